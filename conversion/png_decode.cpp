// Decoding a PNG file's rows: inflated by the image data stream (igzip or
// zlib), unfiltered here, interlaced pictures put together pass by pass.

#if defined(__x86_64__)  // SSE2 and 64-bit moves to and from its registers
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "conversion/png_internal.h"

namespace conversion::png_detail {
namespace {

unsigned char paeth(unsigned char a, unsigned char b, unsigned char c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

#if defined(__x86_64__)
// The filters that predict from the pixel to the left (Sub, Average and
// Paeth) undone for every byte of a pixel of up to 8 bytes at once, in
// 16-bit lanes: the row's bytes depend on the pixel to their left, so the
// work goes across a pixel's bytes instead of along the row. The same
// bytes as the loops below: Paeth takes the left byte if nearest, else the
// upper, else the upper left.
template <unsigned char Filter, std::size_t bpp>
void unfilter_pixels(const unsigned char* filtered, unsigned char* row, const unsigned char* previous,
                     std::size_t length) {
  // Pixels of 3 and 6 bytes move as 4 and 8, the byte beyond belonging to
  // the next pixel (and written again by it), except at the row's end; a
  // copy of 3 or 6 bytes would go through memory and stall the loads after.
  constexpr std::size_t wide = bpp <= 4 ? 4 : 8;
  const __m128i zero = _mm_setzero_si128(), low_bytes = _mm_set1_epi16(0xff);
  auto load = [zero](const unsigned char* from, bool room) {
    std::uint64_t bytes = 0;
    if (room || bpp == wide)
      std::memcpy(&bytes, from, wide);
    else
      for (std::size_t k = 0; k < bpp; ++k) bytes |= std::uint64_t{from[k]} << (8 * k);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(bytes)), zero);
  };
  auto magnitude = [zero](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  // The first pixel has nothing to its left: zeros for the left and upper left.
  __m128i a = zero, c = zero;
  for (std::size_t i = 0; i + bpp <= length; i += bpp) {
    const bool room = i + wide <= length;
    const __m128i x = load(filtered + i, room);
    __m128i prediction = a;
    if constexpr (Filter == 3) {
      prediction = _mm_srli_epi16(_mm_add_epi16(a, load(previous + i, room)), 1);
    } else if constexpr (Filter == 4) {
      const __m128i b = load(previous + i, room);
      const __m128i towards_left = _mm_sub_epi16(b, c), towards_up = _mm_sub_epi16(a, c);
      const __m128i pa = magnitude(towards_left), pb = magnitude(towards_up);
      const __m128i pc = magnitude(_mm_add_epi16(towards_left, towards_up));
      const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      const __m128i take_a = _mm_cmpeq_epi16(pa, smallest);
      const __m128i take_b = _mm_andnot_si128(take_a, _mm_cmpeq_epi16(pb, smallest));
      prediction = _mm_or_si128(_mm_or_si128(_mm_and_si128(take_a, a), _mm_and_si128(take_b, b)),
                                _mm_andnot_si128(_mm_or_si128(take_a, take_b), c));
      c = b;
    }
    a = _mm_and_si128(_mm_add_epi16(x, prediction), low_bytes);
    const auto bytes = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(a, zero)));
    if (room || bpp == wide)
      std::memcpy(row + i, &bytes, wide);
    else
      for (std::size_t k = 0; k < bpp; ++k) row[i + k] = static_cast<unsigned char>(bytes >> (8 * k));
  }
}

template <std::size_t bpp>
void unfilter_pixels(unsigned char filter, const unsigned char* filtered, unsigned char* row,
                     const unsigned char* previous, std::size_t length) {
  if (filter == 1)
    unfilter_pixels<1, bpp>(filtered, row, previous, length);
  else if (filter == 3)
    unfilter_pixels<3, bpp>(filtered, row, previous, length);
  else
    unfilter_pixels<4, bpp>(filtered, row, previous, length);
}
#endif

// Undoes a row's PNG filter: `filtered` the row's bytes behind its filter
// byte, `row` where the unfiltered bytes go (apart from `filtered`: the
// vector path writes a byte ahead of the pixel it is at), `previous` the row
// above, unfiltered (zeros for the first).
void unfilter(unsigned char filter, const unsigned char* filtered, unsigned char* row, const unsigned char* previous,
              std::size_t length, std::size_t bpp) {
#if defined(__x86_64__)
  // A pixel of three bytes or more fills enough of a vector; the rows hold
  // whole pixels then, since such pictures have 8 or 16 bits a sample.
  // (A size known at compile time makes each pixel's copy in and out a
  // move, not a call.)
  if (filter == 1 || filter == 3 || filter == 4) {
    switch (bpp) {
      case 3: return unfilter_pixels<3>(filter, filtered, row, previous, length);
      case 4: return unfilter_pixels<4>(filter, filtered, row, previous, length);
      case 6: return unfilter_pixels<6>(filter, filtered, row, previous, length);
      case 8: return unfilter_pixels<8>(filter, filtered, row, previous, length);
      default: break;
    }
  }
#endif
  switch (filter) {
    case 0:
      std::memcpy(row, filtered, length);
      return;
    case 1:
      for (std::size_t i = 0; i < bpp && i < length; ++i) row[i] = filtered[i];
      for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<unsigned char>(filtered[i] + row[i - bpp]);
      return;
    case 2:
      for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<unsigned char>(filtered[i] + previous[i]);
      return;
    case 3:
      for (std::size_t i = 0; i < bpp && i < length; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + previous[i] / 2);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + (row[i - bpp] + previous[i]) / 2);
      return;
    case 4:
      for (std::size_t i = 0; i < bpp && i < length; ++i) row[i] = static_cast<unsigned char>(filtered[i] + previous[i]);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<unsigned char>(filtered[i] + paeth(row[i - bpp], previous[i], previous[i - bpp]));
      return;
    default:
      fail("PNG decoding failed: invalid filter type");
  }
}

// The reads a decoder makes of the image data stream, in order: `count`
// reads of `size` bytes each.
struct planned_reads {
  std::size_t size;
  std::uint64_t count;
};

// The image data stream as a decoder reads it: the reads of a plan, one
// after another, each giving its bytes (fewer only where the stream ended)
// or throwing what the stream threw. Rows of large pictures are inflated a
// chunk at a time, as many of the plan's reads as fit in one call: igzip
// copies about 64 KB through its own buffer at each call (its window in and
// out), as much as such a row, where a chunk pays it once. Smaller rows are
// inflated one at a time, served from igzip's own buffer.
// Large pictures have their chunks made ahead by a task on the run's
// executor, so that inflating the stream and unfiltering its rows take a
// core each; the task makes exactly the chunks that reading them as asked
// for would, so what each read gives and where a failure surfaces (at the
// first read of the run being inflated) are the same either way. A few
// chunks are held at a time; the task ends with the reader, also when the
// decoder stops early, and one that no helper took in time is withdrawn,
// the chunks then made as they are needed.
class planned_reader {
 public:
  planned_reader(const png_facts& png, std::vector<planned_reads> plan, executor* ahead)
      : stream_(png), plan_(std::move(plan)) {
    std::size_t largest = 0;
    std::uint64_t planned = 0;
    for (const planned_reads& reads : plan_) {
      largest = std::max(largest, reads.size);
      planned += product_or_ceiling(reads.size, reads.count);
    }
    together_ = largest >= inflated_together_from;
    // A chunk, or less where the whole plan reads less; a read larger than
    // a chunk, whole.
    const std::size_t capacity =
        std::max(largest, static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, planned)));
    // A row larger than a chunk is read as it is asked for.
    if (ahead != nullptr && largest <= chunk_bytes) {
      chunks_.resize(chunks_held);
      // Room for every chunk in either list, so that moving one between
      // them never allocates.
      free_.reserve(chunks_held);
      ready_.reserve(chunks_held);
      for (chunk& c : chunks_) c.bytes.resize(capacity);
      for (chunk& c : chunks_) free_.push_back(&c);
      maker_ = ahead->submit([this] { make_chunks(); });
      return;
    }
    // Read as asked for: room for one read, or for a chunk's where reads
    // are inflated together.
    chunks_.resize(1);
    chunks_[0].bytes.resize(together_ ? capacity : largest);
    reading_ = &chunks_[0];
  }
  ~planned_reader() {
    if (!maker_.valid()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    chunk_freed_.notify_one();
    if (!maker_.withdraw()) maker_.wait();
  }
  planned_reader(const planned_reader&) = delete;
  planned_reader& operator=(const planned_reader&) = delete;

  // The plan's next read. Valid until the next call.
  std::pair<const unsigned char*, std::size_t> next() {
    while (reading_ == nullptr || read_in_chunk_ == reading_->reads.size()) {
      if (reading_ != nullptr && reading_->failure) std::rethrow_exception(reading_->failure);
      if (maker_.valid() && !maker_started() && maker_.withdraw()) {
        // No helper took it: the chunks are made here, as they are needed.
        maker_ = {};
        reading_ = free_.back();
      }
      if (!maker_.valid()) {
        // Nothing left to read: as a stream that has ended gives.
        if (plan_done()) return {reading_->bytes.data(), 0};
        fill(*reading_);
      } else {
        std::unique_lock lock(mutex_);
        if (reading_ != nullptr) {
          free_.push_back(reading_);
          chunk_freed_.notify_one();
        }
        chunk_made_.wait(lock, [this] { return !ready_.empty(); });
        reading_ = ready_.front();
        ready_.erase(ready_.begin());
      }
      read_in_chunk_ = 0;
    }
    const auto [offset, got] = reading_->reads[read_in_chunk_++];
    return {reading_->bytes.data() + offset, got};
  }
  // Whether the stream ended, checksum and all, by the last read made.
  bool ended() {
    if (!maker_.valid()) return stream_.ended();
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  static constexpr std::size_t chunk_bytes = std::size_t{256} << 10;
  static constexpr std::size_t chunks_held = 4;
  // Reads from this size on are inflated a chunk at a time.
  static constexpr std::size_t inflated_together_from = std::size_t{16} << 10;
  struct chunk {
    file_bytes bytes;
    std::vector<std::pair<std::size_t, std::size_t>> reads;  // offset, bytes got
    std::exception_ptr failure;                                // after the reads
  };

  // The plan is done once every read is made, or one came up short (the
  // decoder stops there), or one failed.
  bool plan_done() const { return plan_index_ == plan_.size() || short_read_ || failed_; }

  // The plan's next reads into `c`, as many as fit, each read inflated by a
  // call of its own, or each run of reads of one size by one call.
  void fill(chunk& c) {
    c.reads.clear();
    c.failure = nullptr;
    std::size_t used = 0;
    try {
      while (!plan_done()) {
        const planned_reads& reads = plan_[plan_index_];
        const std::size_t room = (c.bytes.size() - used) / reads.size;
        if (room == 0) break;
        const auto batch =
            together_ ? static_cast<std::size_t>(std::min<std::uint64_t>(reads.count - reads_done_, room)) : 1;
        const std::size_t got = stream_.read(c.bytes.data() + used, batch * reads.size);
        const std::size_t whole = got / reads.size;
        for (std::size_t i = 0; i < whole; ++i) c.reads.emplace_back(used + i * reads.size, reads.size);
        if (whole < batch) {
          c.reads.emplace_back(used + whole * reads.size, got % reads.size);
          short_read_ = true;
        }
        used += batch * reads.size;
        if ((reads_done_ += batch) == reads.count) ++plan_index_, reads_done_ = 0;
      }
    } catch (...) {
      c.failure = std::current_exception();
      failed_ = true;
    }
  }

  // How long the decoder waits for a helper to take the chunk maker.
  static constexpr std::chrono::milliseconds maker_awaited{1};
  // Whether the maker has begun, waiting a little for it.
  bool maker_started() {
    std::unique_lock lock(mutex_);
    return chunk_made_.wait_for(lock, maker_awaited, [this] { return maker_began_; });
  }

  // On a helper: the chunks of the plan until it is done.
  void make_chunks() {
    {
      std::lock_guard lock(mutex_);
      maker_began_ = true;
    }
    chunk_made_.notify_one();
    while (!plan_done()) {
      chunk* filling = take_free_chunk();
      if (filling == nullptr) return;
      fill(*filling);
      if (plan_done()) {
        std::lock_guard lock(mutex_);
        ended_ = stream_.ended();
      }
      publish(filling);
    }
  }
  chunk* take_free_chunk() {
    std::unique_lock lock(mutex_);
    chunk_freed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
    if (stopping_) return nullptr;
    chunk* c = free_.back();
    free_.pop_back();
    return c;
  }
  void publish(chunk* c) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(c);
    }
    chunk_made_.notify_one();
  }

  image_data_stream stream_;
  const std::vector<planned_reads> plan_;
  bool together_ = false;  // reads inflated a chunk at a time
  // Where the plan stands: the reads made of plan_[plan_index_] so far.
  std::size_t plan_index_ = 0;
  std::uint64_t reads_done_ = 0;
  bool short_read_ = false;
  bool failed_ = false;
  std::vector<chunk> chunks_;
  chunk* reading_ = nullptr;  // the decoder's, apart from the lists below
  std::size_t read_in_chunk_ = 0;
  std::mutex mutex_;
  std::condition_variable chunk_made_, chunk_freed_;
  std::vector<chunk*> free_, ready_;
  bool stopping_ = false;
  bool ended_ = false;
  bool maker_began_ = false;
  executor::task maker_;  // last: it ends before what it uses
};

// The end of the image data, once every row is in: nothing more, and the
// stream ended with its checksum. The plan's last read, of one byte.
void check_stream_end(planned_reader& stream) {
  if (stream.next().second != 0) fail("PNG decoding failed: IDAT stream too long");
  if (!stream.ended()) fail("PNG decoding failed: IDAT stream too short");
}
constexpr planned_reads beyond_the_end{1, 1};

// Bytes per pixel for the filters: at least 1.
std::size_t filter_distance(const png_facts& png) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(channels(png.color_type) * png.bit_depth / 8));
}

// A picture that is not interlaced, row by row: inflated and unfiltered
// here, its data checked as it goes (each row's filter, the stream's length
// and checksum).
// With `into`, the rows are unfiltered there, one after another, instead of
// being written into `next`.
void decode_sequential_rows(const png_facts& png, picture_size size, std::size_t row_length, executor* ahead,
                            byte_stage* next,
                            unsigned char* into = nullptr) {
  const std::size_t bpp = filter_distance(png);
  planned_reader stream(png, {{row_length + 1, size.height}, beyond_the_end}, ahead);
  // The previous row starts as zeros.
  std::vector<unsigned char> current(into == nullptr ? row_length : 0), previous(row_length, 0);
  const unsigned char* above = previous.data();
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const auto [filtered, got] = stream.next();
    if (got != row_length + 1) fail("PNG decoding failed: IDAT stream too short");
    if (into != nullptr) {
      unsigned char* row = into + std::size_t{y} * row_length;
      unfilter(filtered[0], filtered + 1, row, above, row_length, bpp);
      above = row;
      continue;
    }
    unfilter(filtered[0], filtered + 1, current.data(), previous.data(), row_length, bpp);
    next->write(current.data(), row_length);
    current.swap(previous);
  }
  check_stream_end(stream);
}

// The seven passes of Adam7: first column and row, and the steps across
// and down between the pixels each pass holds.
struct adam7_pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr adam7_pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// A pass's row of `Bytes`-byte pixels into its places in the picture's
// row; a size known at compile time makes the copy a few moves, not a call.
template <std::size_t Bytes>
void scatter(const unsigned char* from, unsigned char* to, const adam7_pass& pass, std::uint32_t columns) {
  for (std::uint32_t i = 0; i < columns; ++i) {
    unsigned char* pixel = to + std::size_t{pass.x0 + i * pass.dx} * Bytes;
    for (std::size_t b = 0; b < Bytes; ++b) pixel[b] = from[std::size_t{i} * Bytes + b];
  }
}

// An interlaced picture: each pass inflated and unfiltered here as a small
// picture of its own (a pass without pixels has no rows, not even filter
// bytes), its pixels put in their places in the whole picture, whose rows
// go out as they are complete: during the last pass, which holds every odd
// row. Checked as the sequential rows are.
// With `whole`, the picture is left there and no row is written into `next`.
void decode_interlaced_rows(const png_facts& png, picture_size size, std::size_t row_length, executor* ahead,
                            byte_stage* next,
                            file_bytes* whole = nullptr) {
  const std::size_t bpp = filter_distance(png);
  const unsigned bits = static_cast<unsigned>(channels(png.color_type) * png.bit_depth);
  struct pass_size {
    std::uint32_t columns, rows;
    std::size_t row_length;
  };
  pass_size sizes[7] = {};
  std::vector<planned_reads> plan;
  for (std::size_t p = 0; p < 7; ++p) {
    const adam7_pass& pass = adam7[p];
    if (size.width <= pass.x0 || size.height <= pass.y0) continue;
    sizes[p].columns = (size.width - pass.x0 + pass.dx - 1) / pass.dx;
    sizes[p].rows = (size.height - pass.y0 + pass.dy - 1) / pass.dy;
    sizes[p].row_length = static_cast<std::size_t>(row_bytes(sizes[p].columns, png.color_type, png.bit_depth));
    plan.push_back({sizes[p].row_length + 1, sizes[p].rows});
  }
  plan.push_back(beyond_the_end);
  planned_reader stream(png, std::move(plan), ahead);
  // Pixels under 8 bits are put in by their bits, over zeros; every byte of
  // larger ones is written by its pass.
  file_bytes picture;
  picture.resize(row_length * size.height);
  if (bits < 8) std::memset(picture.data(), 0, picture.size());
  std::uint32_t taken = 0;  // rows written into `next`
  for (std::size_t p = 0; p < 7; ++p) {
    const adam7_pass& pass = adam7[p];
    const auto [columns, rows, pass_row_length] = sizes[p];
    std::vector<unsigned char> current(pass_row_length), previous(pass_row_length, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const auto [filtered, got] = stream.next();
      if (got != pass_row_length + 1) fail("PNG decoding failed: IDAT stream too short");
      unfilter(filtered[0], filtered + 1, current.data(), previous.data(), pass_row_length, bpp);
      const unsigned char* from = current.data();
      unsigned char* to = picture.data() + std::size_t{pass.y0 + r * pass.dy} * row_length;
      if (bits >= 8) {
        switch (bits / 8) {
          case 1: scatter<1>(from, to, pass, columns); break;
          case 2: scatter<2>(from, to, pass, columns); break;
          case 3: scatter<3>(from, to, pass, columns); break;
          case 4: scatter<4>(from, to, pass, columns); break;
          case 6: scatter<6>(from, to, pass, columns); break;
          default: scatter<8>(from, to, pass, columns); break;
        }
      } else {
        const unsigned mask = (1u << bits) - 1;
        for (std::uint32_t i = 0; i < columns; ++i) {
          const std::size_t in_bit = std::size_t{i} * bits, out_bit = std::size_t{pass.x0 + i * pass.dx} * bits;
          const unsigned value = (from[in_bit / 8] >> (8 - bits - in_bit % 8)) & mask;
          to[out_bit / 8] = static_cast<unsigned char>(to[out_bit / 8] | value << (8 - bits - out_bit % 8));
        }
      }
      current.swap(previous);
      // The last pass fills the odd rows, each row's the whole of it; the
      // rows above are complete by then and go out as it goes.
      if (p == 6 && whole == nullptr)
        for (; taken <= pass.y0 + r * pass.dy; ++taken)
          next->write(picture.data() + std::size_t{taken} * row_length, row_length);
    }
  }
  check_stream_end(stream);
  if (whole != nullptr) {
    *whole = std::move(picture);
    return;
  }
  for (; taken < size.height; ++taken) next->write(picture.data() + std::size_t{taken} * row_length, row_length);
}

}  // namespace

// Rows are decoded one at a time; an interlaced picture's rows are complete
// only in its last pass, so the picture is held whole while it is decoded.
void decode_rows(const png_facts& png, picture_size size, byte_stage& rows,
                 std::uint64_t inflate_ahead_from, executor* helpers) {
  const auto row_length = static_cast<std::size_t>(row_bytes(size.width, png.color_type, png.bit_depth));
  // Inflating ahead pays for its task from about a megabyte of rows. With a
  // single helper, the chunk maker waiting for room would leave none for the
  // compression this thread waits for.
  executor* const ahead = helpers != nullptr && helpers->helpers() >= 2 &&
                                  product_or_ceiling(row_length + 1, size.height) >= inflate_ahead_from
                              ? helpers
                              : nullptr;
  try {
    if (png.interlaced)
      decode_interlaced_rows(png, size, row_length, ahead, &rows);
    else
      decode_sequential_rows(png, size, row_length, ahead, &rows);
  } catch (const std::bad_alloc&) {
    fail("PNG decoding failed: out of memory");
  }
}

file_bytes decode_picture(const png_facts& png, picture_size size) {
  const auto row_length = static_cast<std::size_t>(row_bytes(size.width, png.color_type, png.bit_depth));
  file_bytes picture;
  if (png.interlaced) {
    decode_interlaced_rows(png, size, row_length, nullptr, nullptr, &picture);
  } else {
    picture.resize(row_length * size.height);
    decode_sequential_rows(png, size, row_length, nullptr, nullptr, picture.data());
  }
  return picture;
}

// Decoding holds a few rows at a time (the decoder's, the split colour and
// alpha rows, and each compressor's band of filtered rows), or the whole
// picture when interlaced. The check comes before anything is allocated.
void check_decodable(const png_facts& png, picture_size size) {
  const std::uint64_t row_size = row_bytes(size.width, png.color_type, png.bit_depth);
  const std::uint64_t rows_held = product_or_ceiling(row_size, 24);
  const std::uint64_t needed = png.interlaced ? product_or_ceiling(row_size, size.height) + rows_held : rows_held;
  if (needed > limits::max_decode_bytes) fail("PNG image too large to decode");
}

}  // namespace conversion::png_detail
