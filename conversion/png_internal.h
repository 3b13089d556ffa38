// What the PNG files share among themselves: byte order, sizes of rows and of
// the image data, the limits, and a walk over the IDAT chunks. Not for use
// outside the PNG layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>
#ifdef ORVANTA_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "conversion/errors.h"
#include "conversion/executor.h"
#include "conversion/parallel_inflate.h"
#include "conversion/png.h"

namespace conversion::png_detail {

// What one file may make the program hold: its bytes, or a picture decoded
// whole. Far beyond any real image; a bound for hostile ones.
inline constexpr std::uint64_t memory_limit = std::uint64_t{1} << 30;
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

// Calls take(payload, length) for each IDAT chunk's payload, in order.
template <typename Take>
void for_each_idat(const png_facts& png, Take take) {
  for (std::size_t pos = png.first_idat; pos < png.idat_end;) {
    const std::uint32_t length = be32(&png.file[pos]);
    take(&png.file[pos + 8], length);
    pos += std::size_t{length} + 12;
  }
}

// The picture being drawn, whose inflating the run waits for, has image data
// of this many bytes or more inflated on several threads where there are
// cores to spare. Smaller pictures come in folders of several, whose others
// are checked and decoded on the cores meanwhile (spread from 512 KiB, the
// first of eight palette pictures made their run 18% slower, the first of
// four RGBA photos of 5 MB 7%); and the pieces in flight (about 20 MiB) are to
// stay well below the decoded picture.
inline constexpr std::uint64_t spread_inflate_from = std::uint64_t{32} << 20;
inline constexpr std::uint64_t never_spread = UINT64_MAX;

// The image data's zlib stream, inflated a piece at a time from the IDAT
// payloads (small ones put together first), its Adler-32 checked at its end.
// igzip inflates these pictures about three times as fast as zlib; image data
// of `spread_from` bytes or more, by parallel_inflater, several pieces at once.
class image_data_stream {
 public:
  explicit image_data_stream(const png_facts& png, std::uint64_t spread_from = never_spread)
      : png_(png), next_chunk_(png.first_idat) {
    if (spread_from != never_spread && std::thread::hardware_concurrency() > 2) {
      std::vector<deflate_input> payloads;
      std::uint64_t total = 0;
      for_each_idat(png, [&](const unsigned char* payload, std::uint32_t length) {
        payloads.push_back({payload, length});
        total += length;
      });
      if (total >= spread_from && first_block_has_own_codes(payloads)) {
        parallel_ = std::make_unique<parallel_inflater>(std::move(payloads));
        return;
      }
    }
#ifdef ORVANTA_WITH_ISAL
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_ZLIB;
#else
    if (inflateInit(&zs_) != Z_OK) fail("PNG decoding failed: out of memory");
#endif
  }
  ~image_data_stream() {
#ifndef ORVANTA_WITH_ISAL
    if (!parallel_) inflateEnd(&zs_);
#endif
  }
  image_data_stream(const image_data_stream&) = delete;
  image_data_stream& operator=(const image_data_stream&) = delete;

  // Fills `size` bytes; fewer only where the stream ends.
  std::size_t read(unsigned char* out, std::size_t size) {
    if (parallel_) {
      try {
        return parallel_->read(out, size);
      } catch (const damaged_deflate&) {
        fail("PNG decoding failed: damaged image data");
      }
    }
    std::size_t done = 0;
    while (done < size && !ended_) {
      if (input_left() == 0) next_input(size >= gather_for_reads_of);
      const std::size_t made = inflate_into(out + done, size - done);
      done += made;
      // With its input spent, inflate may still finish what it holds (the
      // checksum's last bytes); when it makes nothing more, that is all.
      if (made == 0 && input_left() == 0 && next_chunk_ >= png_.idat_end) break;
    }
    return done;
  }
  // True when the stream ended, checksum and all.
  bool ended() const { return parallel_ ? parallel_->ended() : ended_; }

 private:
  std::size_t input_left() const {
#ifdef ORVANTA_WITH_ISAL
    return state_->avail_in;
#else
    return zs_.avail_in;
#endif
  }
  // Whether the stream's first block has Huffman codes of its own. The
  // pieces of a stream inflated on several threads start at such blocks:
  // encoders that write one block of the fixed codes (stb_image_write's),
  // or of stored data, would have every piece inflated again on one thread.
  static bool first_block_has_own_codes(const std::vector<deflate_input>& payloads) {
    std::size_t at = 0;
    for (const deflate_input& payload : payloads) {
      if (at + payload.size > 2) return ((payload.data[2 - at] >> 1) & 3) == 2;
      at += payload.size;
    }
    return false;
  }
  bool next_input(bool gather) {
    if (next_chunk_ >= png_.idat_end) return false;
    const unsigned char* data = &png_.file[next_chunk_ + 8];
    std::size_t length = be32(&png_.file[next_chunk_]);
    next_chunk_ += length + 12;
    if (gather && length < gathered_bytes) {
      if (gathered_.empty()) gathered_.resize(gathered_bytes);
      std::memcpy(gathered_.data(), data, length);
      while (next_chunk_ < png_.idat_end) {
        const std::uint32_t next_length = be32(&png_.file[next_chunk_]);
        if (length + next_length > gathered_bytes) break;
        std::memcpy(gathered_.data() + length, &png_.file[next_chunk_ + 8], next_length);
        length += next_length;
        next_chunk_ += std::size_t{next_length} + 12;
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
    return true;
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
  // encoders write them (8 KB). For large reads, payloads smaller than
  // gathered_bytes are put together here first, larger ones inflated where
  // they lie (a screenshot's check: 6% fewer instructions); small reads are
  // served from igzip's own buffer, and a buffer here would only be more
  // memory to fault in. zlib needs no such help.
#ifdef ORVANTA_WITH_ISAL
  static constexpr std::size_t gathered_bytes = std::size_t{256} << 10;
#else
  static constexpr std::size_t gathered_bytes = 0;
#endif
  static constexpr std::size_t gather_for_reads_of = std::size_t{64} << 10;
  const png_facts& png_;
  std::unique_ptr<parallel_inflater> parallel_;
  std::size_t next_chunk_;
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
// `spread`: from spread_inflate_from bytes of image data on several threads.
void check_image_data(const png_facts& png, picture_size size, bool spread = false);

// Fails unless decoding the picture fits the memory bound.
void check_decodable(const png_facts& png, picture_size size);

// Pictures of at least this many bytes of image data, filter bytes
// included, are inflated ahead of their unfiltering, on a thread of their own.
inline constexpr std::uint64_t inflate_ahead_bytes = std::uint64_t{1} << 20;

// Decodes the rows in the file's own sample layout (big-endian 16-bit
// samples, sub-byte samples packed) and hands each, top to bottom, to `take`.
// Inflating ahead is a task on `helpers`; without them, none.
// Either way of inflating (`inflate_ahead_from` bytes or more: ahead; and
// ahead, from `spread_from` bytes of image data on several threads) gives
// the same rows and the same failure at the same row.
void decode_rows(const png_facts& png, picture_size size, const std::function<void(const unsigned char*)>& take,
                 std::uint64_t inflate_ahead_from = inflate_ahead_bytes,
                 std::uint64_t spread_from = spread_inflate_from, executor* helpers = nullptr);

// The same rows, all of them, one after another in one buffer, decoded on
// this thread: each row unfiltered in its place, so the picture is held once.
// Short of memory it throws std::bad_alloc, not the picture's failure: the
// caller may decode the picture later, when less is held.
file_bytes decode_picture(const png_facts& png, picture_size size);

}  // namespace conversion::png_detail
