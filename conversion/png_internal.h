// What the PNG files share among themselves: byte order, sizes of rows and of
// the image data, and the reading of a file through a window: the IDAT
// chunks' payloads checked as they are read, and their zlib stream. Not for
// use outside the PNG layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>
#ifdef ORVANTA_WITH_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include "conversion/errors.h"
#include "conversion/executor.h"
#include "conversion/limits.h"
#include "conversion/png.h"
#include "conversion/stage.h"

namespace conversion::png_detail {

// Sizes beyond any file's reach are counted as this, so sums cannot overflow.
inline constexpr std::uint64_t size_ceiling = std::uint64_t{1} << 60;

inline std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline unsigned be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

[[noreturn]] inline void fail(const std::string& description) { throw image_error(description); }

inline std::uint64_t product_or_ceiling(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > size_ceiling / a) return size_ceiling;
  return std::min(a * b, size_ceiling);
}

// Samples per pixel of a colour type.
inline int channels(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Bytes of one row of samples, without the filter byte.
inline std::uint64_t row_bytes(std::uint32_t width, int color_type, int bit_depth) {
  return (std::uint64_t{width} * static_cast<std::uint64_t>(channels(color_type) * bit_depth) + 7) / 8;
}

// A CRC-32 continued over `size` more bytes: PNG's is gzip's, which ISA-L
// computes several times as fast as zlib.
inline std::uint32_t crc_update(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
#ifdef ORVANTA_WITH_ISAL
  return crc32_gzip_refl(crc, bytes, size);
#else
  return static_cast<std::uint32_t>(::crc32_z(crc, bytes, size));
#endif
}

// What a picture fails with when its file is no longer what the opening read.
inline constexpr const char* changed_while_read = "the file changed while it was read";

// The bytes `from` to `to` of a file, read in order through a window of at
// most window_bytes, so that a file of any size is held a window at a time.
// A file that became shorter gives fewer bytes; a failure to read throws the
// reader's file_error.
class file_window {
 public:
  // Small enough to stay in the caches and to come from the heap's free
  // memory again, not mapped and faulted in afresh for every pass over a
  // file; large enough that a read costs little beside its copy.
  static constexpr std::size_t window_bytes = std::size_t{512} << 10;

  file_window(file_reader& file, std::uint64_t from, std::uint64_t to) : file_(file), next_read_(from), to_(to) {
    buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes, to - from)));
  }

  // The offset of the next byte, and the bytes left to the range's end.
  std::uint64_t position() const { return next_read_ - (end_ - at_); }
  std::uint64_t left() const { return to_ - position(); }

  // The next bytes, at most `at_most` of them: none only where the range or
  // the file ends. Valid until the next call.
  std::pair<const unsigned char*, std::size_t> take(std::uint64_t at_most) {
    if (at_ == end_ && !refill()) return {buffer_.data(), 0};
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(at_most, end_ - at_));
    const unsigned char* bytes = buffer_.data() + at_;
    at_ += size;
    return {bytes, size};
  }
  // The next `size` bytes into `out`; false when the range or the file ends
  // first.
  bool read(unsigned char* out, std::size_t size) {
    while (size > 0) {
      const auto [bytes, got] = take(size);
      if (got == 0) return false;
      std::memcpy(out, bytes, got);
      out += got;
      size -= got;
    }
    return true;
  }

 private:
  bool refill() {
    if (next_read_ >= to_ || file_ended_) return false;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), to_ - next_read_));
    const std::size_t got = file_.read_at(next_read_, buffer_.data(), wanted);
    file_ended_ = got < wanted;
    at_ = 0;
    end_ = got;
    next_read_ += got;
    return got > 0;
  }

  file_reader& file_;
  file_bytes buffer_;
  std::size_t at_ = 0, end_ = 0;  // the bytes of buffer_ not yet taken
  std::uint64_t next_read_;       // the file's offset of buffer_[end_]
  std::uint64_t to_;
  bool file_ended_ = false;
};

// The IDAT chunks' payloads, in order, read through a window. Each chunk is
// checked as it is read: its type, its length within the image data that
// the opening found, and its CRC; at the end, the digest of every length and
// CRC field must be the opening's. Anything else fails with
// changed_while_read, so that whatever was read whole is exactly the data
// that the opening checked.
class image_data_reader {
 public:
  explicit image_data_reader(const png_facts& png)
      : png_(png), window_(*png.source, png.first_idat, png.idat_end) {}

  // The next piece of the payloads, at most `at_most` bytes; none once every
  // chunk is read and found as it was. Valid until the next call.
  std::pair<const unsigned char*, std::size_t> next(std::uint64_t at_most = UINT64_MAX) {
    while (payload_left_ == 0) {
      if (in_chunk_) end_chunk();
      if (window_.left() == 0) {
        if (digest_ != png_.idat_digest) fail(changed_while_read);
        return {nullptr, 0};
      }
      begin_chunk();
    }
    const auto [bytes, got] = window_.take(std::min(at_most, payload_left_));
    if (got == 0) fail(changed_while_read);
    crc_ = crc_update(crc_, bytes, got);
    payload_left_ -= got;
    return {bytes, got};
  }

 private:
  void begin_chunk() {
    unsigned char header[8];
    if (!window_.read(header, sizeof header) || std::memcmp(header + 4, "IDAT", 4) != 0) fail(changed_while_read);
    payload_left_ = be32(header);
    if (payload_left_ + 4 > window_.left()) fail(changed_while_read);
    digest_ = crc_update(digest_, header, 4);
    crc_ = crc_update(0, header + 4, 4);
    in_chunk_ = true;
  }
  void end_chunk() {
    unsigned char stored[4];
    if (!window_.read(stored, sizeof stored) || be32(stored) != crc_) fail(changed_while_read);
    digest_ = crc_update(digest_, stored, sizeof stored);
    in_chunk_ = false;
  }

  const png_facts& png_;
  file_window window_;
  std::uint64_t payload_left_ = 0;  // of the chunk being read
  bool in_chunk_ = false;
  std::uint32_t crc_ = 0;     // of the chunk being read, so far
  std::uint32_t digest_ = 0;  // of the length and CRC fields read so far
};

// The image data's zlib stream, inflated a piece at a time from the IDAT
// payloads as image_data_reader reads them (small pieces put together
// first), its Adler-32 checked at its end.
// igzip inflates these pictures about three times as fast as zlib.
class image_data_stream {
 public:
  explicit image_data_stream(const png_facts& png) : payloads_(png) {
#ifdef ORVANTA_WITH_ISAL
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
#else
    if (inflateInit(&zs_) != Z_OK) fail("PNG decoding failed: out of memory");
#endif
  }
  ~image_data_stream() {
#ifndef ORVANTA_WITH_ISAL
    inflateEnd(&zs_);
#endif
  }
  image_data_stream(const image_data_stream&) = delete;
  image_data_stream& operator=(const image_data_stream&) = delete;

  // Fills `size` bytes; fewer only where the stream ends. Once it ends, the
  // rest of the image data is read too, so that every byte of it is known to
  // be the opening's.
  std::size_t read(unsigned char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !ended_) {
      if (input_left() == 0 && !payloads_read_) next_input(size >= gather_for_reads_of);
      const std::size_t made = inflate_into(out + done, size - done);
      done += made;
      // With its input spent, inflate may still finish what it holds (the
      // checksum's last bytes); when it makes nothing more, that is all.
      if (made == 0 && input_left() == 0 && payloads_read_) break;
    }
    while (ended_ && !payloads_read_) payloads_read_ = payloads_.next().second == 0;
    return done;
  }
  // True when the stream ended, checksum and all.
  bool ended() const { return ended_; }

 private:
  std::size_t input_left() const {
#ifdef ORVANTA_WITH_ISAL
    return state_->avail_in;
#else
    return zs_.avail_in;
#endif
  }
  void next_input(bool gather) {
    auto [data, length] = payloads_.next();
    if (length == 0) {
      payloads_read_ = true;
      return;
    }
    if (gather && length < gathered_bytes) {
      if (gathered_.empty()) gathered_.resize(gathered_bytes);
      std::memcpy(gathered_.data(), data, length);
      while (length < gathered_bytes) {
        const auto [more, got] = payloads_.next(gathered_bytes - length);
        if (got == 0) {
          payloads_read_ = true;
          break;
        }
        std::memcpy(gathered_.data() + length, more, got);
        length += got;
      }
      data = gathered_.data();
    }
#ifdef ORVANTA_WITH_ISAL
    state_->next_in = const_cast<unsigned char*>(data);
    state_->avail_in = static_cast<std::uint32_t>(length);
#else
    zs_.next_in = const_cast<unsigned char*>(data);
    zs_.avail_in = static_cast<uInt>(length);
#endif
  }
  std::size_t inflate_into(unsigned char* out, std::size_t size) {
#ifdef ORVANTA_WITH_ISAL
    state_->next_out = out;
    state_->avail_out = static_cast<std::uint32_t>(size);
    const int result = isal_inflate(state_.get());
    if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT && result != ISAL_OUT_OVERFLOW)
      fail("PNG decoding failed: damaged image data");
    ended_ = state_->block_state == ISAL_BLOCK_FINISH;
    return size - state_->avail_out;
#else
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(size);
    const int result = ::inflate(&zs_, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
      fail("PNG decoding failed: damaged image data");
    ended_ = result == Z_STREAM_END;
    return size - zs_.avail_out;
#endif
  }

  // igzip copies about 64 KB through a buffer of its own at each call (the
  // window, in and out), eight times the payload of an IDAT chunk as most
  // encoders write them (8 KB). For large reads, pieces smaller than
  // gathered_bytes are put together here first, larger ones inflated where
  // they lie in the window; small reads are served from igzip's own buffer,
  // and a buffer here would only be more memory to fault in. zlib needs no
  // such help.
#ifdef ORVANTA_WITH_ISAL
  static constexpr std::size_t gathered_bytes = std::size_t{256} << 10;
#else
  static constexpr std::size_t gathered_bytes = 0;
#endif
  static constexpr std::size_t gather_for_reads_of = std::size_t{64} << 10;
  image_data_reader payloads_;
  bool payloads_read_ = false;  // every one of them, and found as they were
  file_bytes gathered_;
  bool ended_ = false;
#ifdef ORVANTA_WITH_ISAL
  // On the heap, not in the frame of whichever thread inflates: 85 KB
  // there would be pages its stack gives back when the thread ends, and
  // giving pages back interrupts every core that runs one of the run's
  // threads.
  std::unique_ptr<inflate_state> state_ = std::make_unique<inflate_state>();
#else
  z_stream zs_{};
#endif
};

// Inflates the image data once, to be thrown away, and checks that it makes
// exactly the picture's rows, each behind a known filter. Throws image_error.
void check_image_data(const png_facts& png, picture_size size);

// The profile of an iCCP chunk's payload, inflated (at most
// limits::max_profile_bytes); empty where it is damaged.
std::vector<unsigned char> inflate_profile(const std::vector<unsigned char>& payload);

// Fails unless decoding the picture fits the memory bound.
void check_decodable(const png_facts& png, picture_size size);

// Pictures of at least this many bytes of image data, filter bytes
// included, are inflated ahead of their unfiltering, on a thread of their own.
inline constexpr std::uint64_t inflate_ahead_bytes = std::uint64_t{1} << 20;

// Decodes the rows in the file's own sample layout (big-endian 16-bit
// samples, sub-byte samples packed) and writes them, top to bottom, one row
// a write, into `rows`, which the caller finishes.
// Inflating ahead is a task on `helpers`; without them, none. Either way
// (`inflate_ahead_from` bytes or more: ahead) gives the same rows and the
// same failure at the same row.
void decode_rows(const png_facts& png, picture_size size, byte_stage& rows,
                 std::uint64_t inflate_ahead_from = inflate_ahead_bytes, executor* helpers = nullptr);

// The same rows, all of them, one after another in one buffer, decoded on
// this thread: each row unfiltered in its place, so the picture is held once.
// Short of memory it throws std::bad_alloc, not the picture's failure: the
// caller may decode the picture later, when less is held.
file_bytes decode_picture(const png_facts& png, picture_size size);

}  // namespace conversion::png_detail
