#include "conversion/flate.h"
#include "conversion/file_bytes.h"

#ifdef ORVANTA_WITH_ISAL
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// On x86-64 built by GCC or Clang the filters are also reckoned 32 bytes at
// a time where the processor has AVX2, chosen when the program runs: the
// build itself targets every x86-64. Not on Windows, where GCC does not
// align the stack for 32-byte values that it spills (GCC bug 54412).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define ORVANTA_AVX2_FILTERS 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace conversion {

namespace {

// Each band is deflated by ISA-L's igzip at its level 1, which on photo-like
// rows (grain in every pixel) is ten times as fast as zlib's level 4 and
// makes pieces 1 to 5% smaller. On rows that compress well (screenshots,
// flat areas) its pieces come out up to 9% larger, and there zlib's level 4,
// fast on such rows, does better.
//
// The rows of one picture are much alike, so the compressor is chosen once
// for the stream, from the start of its first band: igzip compresses its
// first sample_bytes, and where that comes out below compressible_ratio of
// them, zlib compresses them too; zlib takes every band where its sample is
// smaller by the stream's margin. Then each band is compressed once, by the
// one chosen: compressing a band by igzip and again by zlib, to keep the
// smaller, did the work of both on every such band.
// zlib does not always do better on compressible rows: on the alpha values
// of palette pictures (one byte a pixel, long runs) igzip's pieces were the
// smaller in every band measured, hence the sample.
#ifdef ORVANTA_WITH_ISAL
constexpr int isal_level = 1;
constexpr double compressible_ratio = 0.35;
constexpr std::size_t sample_bytes = std::size_t{32} << 10;
#endif
// zlib's lowest level with lazy matching. Measured on photo-like and
// screenshot-like RGBA pictures: level 6 made the files 2 to 4% smaller but
// took up to 2.6 times as long; level 2 was a quarter faster but 4 to 7%
// larger, and level 3 no faster than 4.
constexpr int compression_level = 4;

// The filters predict from the row as given, never from filtered bytes, so
// each is a loop without a dependency from byte to byte, which the compiler
// can turn into vector code; the first pixel, with nothing to its left, is
// handled apart so the main loop has no test in it.
struct predict_sub {
  static int of(int left, int, int) { return left; }
};
struct predict_up {
  static int of(int, int up, int) { return up; }
};
struct predict_average {
  static int of(int left, int up, int) { return (left + up) >> 1; }
};
struct predict_paeth {
  static int of(int left, int up, int up_left) {
    int towards_left = up - up_left, towards_up = left - up_left;
    int pa = std::abs(towards_left), pb = std::abs(towards_up), pc = std::abs(towards_left + towards_up);
    int nearer = pb <= pc ? up : up_left;
    return pa <= pb && pa <= pc ? left : nearer;
  }
};

// The usual measure for choosing a filter: the sum of the filtered bytes
// taken as signed values; small means the row predicts well.
unsigned magnitude(unsigned char value) { return static_cast<unsigned>(std::abs(static_cast<signed char>(value))); }

// With Store, the filtered bytes go to `out`; without, only their cost is
// reckoned, which reads the rows and writes nothing. Bytes `from` to `n`.
template <typename Predict, bool Store>
unsigned long filter_row(const unsigned char* row, const unsigned char* up, std::size_t from, std::size_t n,
                         std::size_t bpp, unsigned char* out) {
  unsigned long cost = 0;
  for (std::size_t i = from; i < std::min(bpp, n); ++i) {
    auto value = static_cast<unsigned char>(row[i] - Predict::of(0, up[i], 0));
    if constexpr (Store) out[i] = value;
    cost += magnitude(value);
  }
  for (std::size_t i = std::max(from, bpp); i < n; ++i) {
    auto value = static_cast<unsigned char>(row[i] - Predict::of(row[i - bpp], up[i], up[i - bpp]));
    if constexpr (Store) out[i] = value;
    cost += magnitude(value);
  }
  return cost;
}

// The cost of each filter (None, Sub, Up, Average, Paeth) for bytes `from`
// to `n` of a row.
void scalar_costs(const unsigned char* row, const unsigned char* up, std::size_t from, std::size_t n, std::size_t bpp,
                  unsigned long costs[5]) {
  for (std::size_t i = from; i < n; ++i) costs[0] += magnitude(row[i]);
  costs[1] += filter_row<predict_sub, false>(row, up, from, n, bpp, nullptr);
  costs[2] += filter_row<predict_up, false>(row, up, from, n, bpp, nullptr);
  costs[3] += filter_row<predict_average, false>(row, up, from, n, bpp, nullptr);
  costs[4] += filter_row<predict_paeth, false>(row, up, from, n, bpp, nullptr);
}

void scalar_filter(int filter, const unsigned char* row, const unsigned char* up, std::size_t from, std::size_t n,
                   std::size_t bpp, unsigned char* out) {
  switch (filter) {
    case 0: std::memcpy(out + from, row + from, n - from); break;
    case 1: filter_row<predict_sub, true>(row, up, from, n, bpp, out); break;
    case 2: filter_row<predict_up, true>(row, up, from, n, bpp, out); break;
    case 3: filter_row<predict_average, true>(row, up, from, n, bpp, out); break;
    default: filter_row<predict_paeth, true>(row, up, from, n, bpp, out); break;
  }
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the four predictions from the row as given, each
// value's magnitude as min(v, -v) taken unsigned, summed by psadbw. The sums
// are those of the loops above, so the same filter is chosen.
struct filter_lanes {
  __m128i value[5];  // None, Sub, Up, Average, Paeth

  filter_lanes(const unsigned char* row, const unsigned char* up, std::size_t i, std::size_t bpp) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - bpp));
    const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
    const __m128i above_left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i - bpp));
    // pavgb rounds up; the filter's average rounds down.
    const __m128i average = _mm_sub_epi8(_mm_avg_epu8(left, above),
                                         _mm_and_si128(_mm_xor_si128(left, above), _mm_set1_epi8(1)));
    value[0] = x;
    value[1] = _mm_sub_epi8(x, left);
    value[2] = _mm_sub_epi8(x, above);
    value[3] = _mm_sub_epi8(x, average);
    value[4] = _mm_sub_epi8(x, paeth(left, above, above_left));
  }

  static __m128i paeth_half(__m128i left, __m128i up, __m128i up_left) {
    const __m128i towards_left = _mm_sub_epi16(up, up_left), towards_up = _mm_sub_epi16(left, up_left);
    const __m128i both = _mm_add_epi16(towards_left, towards_up);
    const __m128i zero = _mm_setzero_si128();
    const __m128i pa = _mm_max_epi16(towards_left, _mm_sub_epi16(zero, towards_left));
    const __m128i pb = _mm_max_epi16(towards_up, _mm_sub_epi16(zero, towards_up));
    const __m128i pc = _mm_max_epi16(both, _mm_sub_epi16(zero, both));
    const __m128i up_left_nearer = _mm_cmpgt_epi16(pb, pc);
    const __m128i nearer = _mm_or_si128(_mm_andnot_si128(up_left_nearer, up), _mm_and_si128(up_left_nearer, up_left));
    const __m128i not_left = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    return _mm_or_si128(_mm_andnot_si128(not_left, left), _mm_and_si128(not_left, nearer));
  }

  static __m128i paeth(__m128i left, __m128i up, __m128i up_left) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = paeth_half(_mm_unpacklo_epi8(left, zero), _mm_unpacklo_epi8(up, zero),
                                   _mm_unpacklo_epi8(up_left, zero));
    const __m128i high = paeth_half(_mm_unpackhi_epi8(left, zero), _mm_unpackhi_epi8(up, zero),
                                    _mm_unpackhi_epi8(up_left, zero));
    return _mm_packus_epi16(low, high);
  }

  static __m128i magnitude_sums(__m128i v) {
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v)), _mm_setzero_si128());
  }
};

void filter_costs(const unsigned char* row, const unsigned char* up, std::size_t n, std::size_t bpp,
                  unsigned long costs[5]) {
  for (int f = 0; f < 5; ++f) costs[f] = 0;
  const std::size_t head = std::min(bpp, n);
  scalar_costs(row, up, 0, head, bpp, costs);
  __m128i sums[5];
  for (__m128i& sum : sums) sum = _mm_setzero_si128();
  std::size_t i = head;
  for (; i + 16 <= n; i += 16) {
    const filter_lanes lanes(row, up, i, bpp);
    for (int f = 0; f < 5; ++f) sums[f] = _mm_add_epi64(sums[f], filter_lanes::magnitude_sums(lanes.value[f]));
  }
  for (int f = 0; f < 5; ++f) {
    alignas(16) std::uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums[f]);
    costs[f] += static_cast<unsigned long>(halves[0] + halves[1]);
  }
  scalar_costs(row, up, i, n, bpp, costs);
}

// One loop per filter, so that only its own lane is worked out.
template <int Filter>
std::size_t filter_lanes_into(const unsigned char* row, const unsigned char* up, std::size_t i, std::size_t n,
                              std::size_t bpp, unsigned char* out) {
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), filter_lanes(row, up, i, bpp).value[Filter]);
  return i;
}

void filter_into(int filter, const unsigned char* row, const unsigned char* up, std::size_t n, std::size_t bpp,
                 unsigned char* out) {
  const std::size_t head = std::min(bpp, n);
  scalar_filter(filter, row, up, 0, head, bpp, out);
  std::size_t i = head;
  switch (filter) {
    case 0: i = filter_lanes_into<0>(row, up, i, n, bpp, out); break;
    case 1: i = filter_lanes_into<1>(row, up, i, n, bpp, out); break;
    case 2: i = filter_lanes_into<2>(row, up, i, n, bpp, out); break;
    case 3: i = filter_lanes_into<3>(row, up, i, n, bpp, out); break;
    default: i = filter_lanes_into<4>(row, up, i, n, bpp, out); break;
  }
  scalar_filter(filter, row, up, i, n, bpp, out);
}

#if defined(ORVANTA_AVX2_FILTERS)
// The same lanes, 32 bytes wide. The byte unpacking and packing of Paeth's
// 16-bit half work within each 128-bit half of the register, so the bytes
// come back in their order; the sums are the same as those above.
[[gnu::target("avx2")]] inline __m256i paeth_half_avx2(__m256i left, __m256i up, __m256i up_left) {
  const __m256i towards_left = _mm256_sub_epi16(up, up_left), towards_up = _mm256_sub_epi16(left, up_left);
  const __m256i both = _mm256_add_epi16(towards_left, towards_up);
  const __m256i pa = _mm256_abs_epi16(towards_left), pb = _mm256_abs_epi16(towards_up), pc = _mm256_abs_epi16(both);
  const __m256i nearer = _mm256_blendv_epi8(up, up_left, _mm256_cmpgt_epi16(pb, pc));
  const __m256i not_left = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
  return _mm256_blendv_epi8(left, nearer, not_left);
}

struct avx2_lanes {
  __m256i value[5];  // None, Sub, Up, Average, Paeth

  [[gnu::target("avx2")]] avx2_lanes(const unsigned char* row, const unsigned char* up, std::size_t i,
                                     std::size_t bpp) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - bpp));
    const __m256i above = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i));
    const __m256i above_left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(up + i - bpp));
    const __m256i average = _mm256_sub_epi8(_mm256_avg_epu8(left, above),
                                            _mm256_and_si256(_mm256_xor_si256(left, above), _mm256_set1_epi8(1)));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i paeth = _mm256_packus_epi16(
        paeth_half_avx2(_mm256_unpacklo_epi8(left, zero), _mm256_unpacklo_epi8(above, zero),
                        _mm256_unpacklo_epi8(above_left, zero)),
        paeth_half_avx2(_mm256_unpackhi_epi8(left, zero), _mm256_unpackhi_epi8(above, zero),
                        _mm256_unpackhi_epi8(above_left, zero)));
    value[0] = x;
    value[1] = _mm256_sub_epi8(x, left);
    value[2] = _mm256_sub_epi8(x, above);
    value[3] = _mm256_sub_epi8(x, average);
    value[4] = _mm256_sub_epi8(x, paeth);
  }

  [[gnu::target("avx2")]] static __m256i magnitude_sums(__m256i v) {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
  }
};

[[gnu::target("avx2")]] void wide_filter_costs(const unsigned char* row, const unsigned char* up, std::size_t n,
                                               std::size_t bpp, unsigned long costs[5]) {
  for (int f = 0; f < 5; ++f) costs[f] = 0;
  const std::size_t head = std::min(bpp, n);
  scalar_costs(row, up, 0, head, bpp, costs);
  __m256i sums[5];
  for (__m256i& sum : sums) sum = _mm256_setzero_si256();
  std::size_t i = head;
  for (; i + 32 <= n; i += 32) {
    const avx2_lanes lanes(row, up, i, bpp);
    for (int f = 0; f < 5; ++f) sums[f] = _mm256_add_epi64(sums[f], avx2_lanes::magnitude_sums(lanes.value[f]));
  }
  for (int f = 0; f < 5; ++f) {
    std::uint64_t quarters[4];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(quarters), sums[f]);
    costs[f] += static_cast<unsigned long>(quarters[0] + quarters[1] + quarters[2] + quarters[3]);
  }
  scalar_costs(row, up, i, n, bpp, costs);
}

// One loop per filter, so that only its own lane is worked out.
template <int Filter>
[[gnu::target("avx2")]] std::size_t wide_filter_lanes(const unsigned char* row, const unsigned char* up,
                                                      std::size_t i, std::size_t n, std::size_t bpp,
                                                      unsigned char* out) {
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), avx2_lanes(row, up, i, bpp).value[Filter]);
  return i;
}

[[gnu::target("avx2")]] void wide_filter_into(int filter, const unsigned char* row, const unsigned char* up,
                                              std::size_t n, std::size_t bpp, unsigned char* out) {
  const std::size_t head = std::min(bpp, n);
  scalar_filter(filter, row, up, 0, head, bpp, out);
  std::size_t i = head;
  switch (filter) {
    case 0: i = wide_filter_lanes<0>(row, up, i, n, bpp, out); break;
    case 1: i = wide_filter_lanes<1>(row, up, i, n, bpp, out); break;
    case 2: i = wide_filter_lanes<2>(row, up, i, n, bpp, out); break;
    case 3: i = wide_filter_lanes<3>(row, up, i, n, bpp, out); break;
    default: i = wide_filter_lanes<4>(row, up, i, n, bpp, out); break;
  }
  scalar_filter(filter, row, up, i, n, bpp, out);
}

bool processor_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif
#else
void filter_costs(const unsigned char* row, const unsigned char* up, std::size_t n, std::size_t bpp,
                  unsigned long costs[5]) {
  for (int f = 0; f < 5; ++f) costs[f] = 0;
  scalar_costs(row, up, 0, n, bpp, costs);
}

void filter_into(int filter, const unsigned char* row, const unsigned char* up, std::size_t n, std::size_t bpp,
                 unsigned char* out) {
  scalar_filter(filter, row, up, 0, n, bpp, out);
}
#endif

// What deflate may refer back to, and so what a band is primed with.
constexpr std::size_t window_bytes = 32768;
// zlib's header for a 32 KiB window, no dictionary, levels 2 to 5, as
// deflateInit writes it at compression_level.
constexpr unsigned char zlib_header[2] = {0x78, 0x5e};
static_assert((zlib_header[0] * 256 + zlib_header[1]) % 31 == 0);

// One band: the rows as given, after the row above the first of them (zero
// at the top of the picture), `context` rows from before the band (filtered
// again to make its dictionary) and then its `own` rows.
struct band {
  std::vector<unsigned char> rows;
  std::size_t context = 0;
  std::size_t own = 0;
  std::size_t index = 0;
  bool last = false;
  // Made by compress_band.
  std::vector<unsigned char> compressed;
  uLong adler = 1;  // of the band's own filtered rows
  std::size_t filtered_size = 0;
};

// What one thread keeps from band to band: a raw deflate stream (so no
// header or checksum of its own) and room for the filtered rows.
struct band_scratch {
  z_stream zs{};
  bool started = false;
  file_bytes filtered;
  file_bytes isal_level_buffer;
  // Pieces are made here, at the size of their bound, and copied to the
  // band at their own size, so that a band in flight holds only its piece.
  file_bytes piece, second_piece;
#ifdef ORVANTA_WITH_ISAL
  // igzip's state, 80 KB, kept here rather than in the frame of the thread
  // that compresses: a thread's stack pages are given back when it ends,
  // and giving pages back interrupts every core that runs one of the run's
  // threads.
  std::unique_ptr<isal_zstream> isal;
  isal_zstream& isal_stream() {
    if (!isal) isal = std::make_unique<isal_zstream>();
    return *isal;
  }
#endif
  band_scratch() = default;
  band_scratch(const band_scratch&) = delete;
  band_scratch& operator=(const band_scratch&) = delete;
  ~band_scratch() {
    if (started) deflateEnd(&zs);
  }
  z_stream& deflater() {
    if (!started) {
      if (deflateInit2(&zs, compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib failed to start compressing");
      started = true;
    } else if (deflateReset(&zs) != Z_OK) {
      throw std::runtime_error("zlib failed to compress image data");
    }
    return zs;
  }
};

// What every band of a stream is compressed with.
struct band_method {
  std::size_t row_bytes = 0;
  std::size_t pixel_bytes = 1;
  bool wide = false;  // filter costs in AVX2's lanes
  bool choose_filters = true;
  double zlib_margin = 0;
};

// Filters `count` rows that follow the row `up` in memory, each with its tag
// byte in front, into `out`; with `wide`, in AVX2's lanes; without `choose`,
// each as it is, with filter None.
void filter_rows(const unsigned char* up, std::size_t count, std::size_t n, std::size_t bpp, unsigned char* out,
                 bool wide, bool choose) {
  if (!choose) {
    for (std::size_t r = 0; r < count; ++r, up += n, out += n + 1) {
      out[0] = 0;
      std::memcpy(out + 1, up + n, n);
    }
    return;
  }
#if defined(ORVANTA_AVX2_FILTERS)
  auto* const costs_of = wide ? wide_filter_costs : filter_costs;
  auto* const write_filtered = wide ? wide_filter_into : filter_into;
#else
  static_cast<void>(wide);
  auto* const costs_of = filter_costs;
  auto* const write_filtered = filter_into;
#endif
  for (std::size_t r = 0; r < count; ++r, up += n, out += n + 1) {
    const unsigned char* row = up + n;
    // A row that repeats the one above (masks, plain backgrounds) costs
    // nothing with Up, which no filter beats, and only None ties it, when
    // the row is all zeros: the choice below, without the four passes.
    if (std::memcmp(row, up, n) == 0) {
      const bool zeros = n == 0 || (row[0] == 0 && std::memcmp(row, row + 1, n - 1) == 0);
      out[0] = zeros ? 0 : 2;
      std::memset(out + 1, 0, n);
      continue;
    }
    // The costs first, reading only; then the one filter chosen writes its
    // bytes: a fifth of the writes of filtering every way and keeping one.
    unsigned long costs[5];
    costs_of(row, up, n, bpp, costs);
    int best = 0;
    for (int filter = 1; filter < 5; ++filter)
      if (costs[filter] < costs[best]) best = filter;
    out[0] = static_cast<unsigned char>(best);
    write_filtered(best, row, up, n, bpp, out + 1);
  }
}

// Grows `out` until the deflate call in `step` is done; `step(room)`
// compresses into the `room` bytes after `made` and returns how many it used
// and whether it is done.
template <typename Step>
void deflate_into(file_bytes& out, std::size_t first_size, Step step) {
  out.resize(first_size);
  std::size_t made = 0;
  for (;;) {
    if (made == out.size()) out.resize(out.size() * 2);
    auto [used, done] = step(out.data() + made, std::min<std::size_t>(out.size() - made, UINT32_MAX));
    made += used;
    if (done) break;
  }
  out.resize(made);
}

// The band's piece by zlib, primed with `dictionary` bytes before `input`.
void zlib_piece(const unsigned char* input, std::size_t size, std::size_t dictionary, bool last,
                band_scratch& scratch, file_bytes& out) {
  z_stream& zs = scratch.deflater();
  if (dictionary > 0 && deflateSetDictionary(&zs, input - dictionary, static_cast<uInt>(dictionary)) != Z_OK)
    throw std::runtime_error("zlib failed to compress image data");
  zs.next_in = const_cast<unsigned char*>(input);
  zs.avail_in = static_cast<uInt>(size);
  deflate_into(out, deflateBound(&zs, size) + 64, [&](unsigned char* to, std::size_t room) {
    zs.next_out = to;
    zs.avail_out = static_cast<uInt>(room);
    const int result = ::deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib failed to compress image data");
    // Room left over means that the flush is complete.
    const bool done = last ? result == Z_STREAM_END : zs.avail_out != 0;
    return std::pair<std::size_t, bool>{room - zs.avail_out, done};
  });
}

#ifdef ORVANTA_WITH_ISAL
// The same piece by igzip.
void isal_piece(const unsigned char* input, std::size_t size, std::size_t dictionary, bool last,
                band_scratch& scratch, file_bytes& out) {
  isal_zstream& zs = scratch.isal_stream();
  isal_deflate_init(&zs);
  zs.level = isal_level;
  zs.gzip_flag = IGZIP_DEFLATE;  // raw: the header and checksum are the stream's, not the band's
  scratch.isal_level_buffer.resize(ISAL_DEF_LVL1_DEFAULT);
  zs.level_buf = scratch.isal_level_buffer.data();
  zs.level_buf_size = static_cast<std::uint32_t>(scratch.isal_level_buffer.size());
  if (dictionary > 0 &&
      isal_deflate_set_dict(&zs, const_cast<unsigned char*>(input - dictionary), static_cast<std::uint32_t>(dictionary)) !=
          COMP_OK)
    throw std::runtime_error("igzip failed to compress image data");
  zs.next_in = const_cast<unsigned char*>(input);
  zs.avail_in = static_cast<std::uint32_t>(size);
  zs.end_of_stream = last ? 1 : 0;
  zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
  deflate_into(out, size + size / 16 + 1024, [&](unsigned char* to, std::size_t room) {
    zs.next_out = to;
    zs.avail_out = static_cast<std::uint32_t>(room);
    if (isal_deflate(&zs) != COMP_OK) throw std::runtime_error("igzip failed to compress image data");
    // Room left over with all input taken means that the flush is complete.
    const bool done = last ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0 && zs.avail_out != 0;
    return std::pair<std::size_t, bool>{room - zs.avail_out, done};
  });
}
#endif

// The compressor chosen by a stream's first band, for the bands after it.
// Those bands are compressed on several threads at once, and a later band
// waits for the choice, so that the stream's bytes do not depend on which
// thread came first. They are given to the helpers only once the choice is
// known (flate_rows::state holds them until then), so no helper waits.
class compressor_choice {
 public:
  void give(bool zlib) {
    {
      std::lock_guard lock(mutex_);
      given_ = true;
      zlib_ = zlib;
    }
    given_one_.notify_all();
  }
  // Whether the choice is given; never blocks.
  bool known() {
    std::lock_guard lock(mutex_);
    return given_;
  }
  bool zlib() {
    std::unique_lock lock(mutex_);
    given_one_.wait(lock, [this] { return given_; });
    return zlib_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_one_;
  bool given_ = false, zlib_ = false;
};

// The first band gives its choice as soon as its sample is judged, so the
// later bands need not wait for the rest of it; a first band that failed or
// was skipped before that leaves igzip to the others, which are abandoned
// anyway.
struct choice_on_leaving {
  compressor_choice& choice;
  std::size_t index;
  bool zlib = false;
  bool given = false;
  void give(bool use_zlib) {
    zlib = use_zlib;
    given = true;
    choice.give(zlib);
  }
  ~choice_on_leaving() {
    if (index == 0 && !given) choice.give(false);
  }
};

// Filters and deflates one band, on whichever thread: a piece of raw deflate
// that ends on a byte boundary (a sync flush), or the stream's last block.
void compress_band(band& b, const band_method& method, choice_on_leaving& choice) {
  thread_local band_scratch scratch;
  const std::size_t n = method.row_bytes, line = n + 1;
  scratch.filtered.resize((b.context + b.own) * line);
  filter_rows(b.rows.data(), b.context + b.own, n, method.pixel_bytes, scratch.filtered.data(), method.wide,
              method.choose_filters);
  const unsigned char* input = scratch.filtered.data() + b.context * line;
  b.filtered_size = b.own * line;
#ifdef ORVANTA_WITH_ISAL
  // igzip's, in vector lanes: zlib's, a byte at a time, was 6% of the
  // instructions of a palette picture's check.
  b.adler = isal_adler32(1, input, b.filtered_size);
#else
  b.adler = adler32_z(1, input, b.filtered_size);
#endif
  const std::size_t dictionary = std::min(window_bytes, b.context * line);
#ifdef ORVANTA_WITH_ISAL
  if (b.index == 0) {
    // The first band has nothing before it; where it is no larger than the
    // sample, the sample is the band, compressed as the band is, and the
    // smaller of its pieces is kept.
    const std::size_t sample = std::min(b.filtered_size, sample_bytes);
    const bool whole = sample == b.filtered_size;
    const bool sample_last = whole ? b.last : true;
    isal_piece(input, sample, 0, sample_last, scratch, scratch.piece);
    const file_bytes* smaller = &scratch.piece;
    bool zlib = false;
    if (static_cast<double>(scratch.piece.size()) < compressible_ratio * static_cast<double>(sample)) {
      zlib_piece(input, sample, 0, sample_last, scratch, scratch.second_piece);
      zlib = static_cast<double>(scratch.second_piece.size()) * (1 + method.zlib_margin) <
             static_cast<double>(scratch.piece.size());
      if (scratch.second_piece.size() < scratch.piece.size()) smaller = &scratch.second_piece;
    }
    choice.give(zlib);
    if (whole) {
      b.compressed.assign(smaller->begin(), smaller->end());
      return;
    }
  } else {
    choice.zlib = choice.choice.zlib();
  }
  if (choice.zlib)
    zlib_piece(input, b.filtered_size, dictionary, b.last, scratch, scratch.piece);
  else
    isal_piece(input, b.filtered_size, dictionary, b.last, scratch, scratch.piece);
#else
  // A build without ISA-L (the Windows one) gets zlib's pieces alone.
  static_cast<void>(choice);
  zlib_piece(input, b.filtered_size, dictionary, b.last, scratch, scratch.piece);
#endif
  b.compressed.assign(scratch.piece.begin(), scratch.piece.end());
}

void put_be32(unsigned char* out, uLong value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

}  // namespace


struct flate_rows::state {
  byte_stage* out;
  std::size_t row_bytes;
  std::size_t partial = 0;  // bytes of the row being written, in `current`
  tuning how;
  std::size_t rows_per_band;
  std::size_t context_rows;  // enough rows to fill the deflate window

  std::unique_ptr<band> current;
  struct in_flight {
    std::unique_ptr<band> work;
    executor::task done;
  };
  std::deque<in_flight> pending;
  std::size_t in_flight_limit;
  std::vector<std::unique_ptr<band>> spare;  // bands sent out, for reuse
  executor* helpers;  // null: every band here
  band_method method;
  compressor_choice compressor;

  std::size_t next_index = 0;
  uLong adler = 1;
  bool header_written = false;
  bool finished = false;
  bool broken = false;

  std::unique_ptr<band> fresh_band() {
    std::unique_ptr<band> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    } else {
      b = std::make_unique<band>();
    }
    b->rows.reserve((1 + context_rows + rows_per_band) * row_bytes);
    b->context = b->own = 0;
    return b;
  }

  // The band that follows `before`: its context is the end of the rows that
  // `before` holds, with the row above them.
  std::unique_ptr<band> next_band(const band& before) {
    std::unique_ptr<band> b = fresh_band();
    const std::size_t available = before.context + before.own;
    b->context = std::min(context_rows, available);
    const unsigned char* from = before.rows.data() + (available - b->context) * row_bytes;
    b->rows.assign(from, from + (1 + b->context) * row_bytes);
    return b;
  }

  void emit(band& b) {
    if (!header_written) {
      out->write(zlib_header, sizeof zlib_header);
      header_written = true;
    }
    if (!b.compressed.empty()) out->write(b.compressed.data(), b.compressed.size());
    adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.filtered_size));
    if (b.last) {
      unsigned char trailer[4];
      put_be32(trailer, adler);
      out->write(trailer, sizeof trailer);
    }
  }

  // Emits the oldest band in flight once it is done; what its thread threw
  // comes out here. A band held for the choice is never the oldest before
  // the first band is emitted, and by then the choice is known.
  void emit_oldest() {
    if (!pending.front().done.valid()) release_held();
    in_flight oldest = std::move(pending.front());
    pending.pop_front();
    oldest.done.get();
    emit(*oldest.work);
    spare.push_back(std::move(oldest.work));
    release_held();
  }

  void run_here(band& b) {
    choice_on_leaving choice{compressor, b.index};
    if (how.before_band) how.before_band(b.index);
    compress_band(b, method, choice);
  }

  void submit(in_flight& entry) {
    band* work = entry.work.get();
    entry.done = helpers->submit([this, work] {
      choice_on_leaving choice{compressor, work->index};
      if (how.before_band) how.before_band(work->index);
      compress_band(*work, method, choice);
    });
  }

  // Gives the helpers the bands held for the first band's choice, in order,
  // once it is known.
  void release_held() {
    if (!compressor.known()) return;
    for (in_flight& entry : pending)
      if (!entry.done.valid()) submit(entry);
  }

  // The first band goes to the helpers at once; a later one waits in the
  // queue, held, until the first band's choice is known, so that no helper
  // is kept waiting for it.
  bool send_out(std::unique_ptr<band>& b) {
    if (helpers == nullptr) return false;
    // In the queue of bands before it is given to the executor, so that the
    // band outlives its task whatever fails.
    pending.push_back({std::move(b), {}});
    try {
      if (pending.back().work->index == 0 || compressor.known()) submit(pending.back());
    } catch (...) {
      b = std::move(pending.back().work);
      pending.pop_back();
      throw;
    }
    release_held();
    return true;
  }

  // Compresses `b` (here, or on a helper thread when more bands follow) and
  // emits whatever is done, in order.
  void dispatch(std::unique_ptr<band> b, bool last) {
    b->index = next_index++;
    b->last = last;
    if (!last && send_out(b)) {
      while (!pending.empty() &&
             (pending.size() >= in_flight_limit ||
              pending.front().done.done()))
        emit_oldest();
      return;
    }
    // The last band is compressed while the helpers finish the others,
    // which are given to them first (emitting the first band makes its
    // choice known).
    while (!pending.empty() && !compressor.known()) emit_oldest();
    release_held();
    run_here(*b);
    while (!pending.empty()) emit_oldest();
    emit(*b);
    spare.push_back(std::move(b));
  }

  // Takes back the bands not started and waits for those in flight, which
  // refer to this object; never throws. The newest go first: a band may wait
  // for the choice of the stream's first band, never the other way.
  void abandon() noexcept {
    for (auto at = pending.rbegin(); at != pending.rend(); ++at)
      if (at->done.valid() && !at->done.withdraw()) at->done.wait();
    pending.clear();
  }

  template <typename Step>
  void guarded(Step step) {
    if (broken) throw std::logic_error("image compression used after a failure");
    try {
      step();
    } catch (...) {
      broken = true;
      abandon();
      throw;
    }
  }
};

flate_rows::flate_rows(byte_stage& next, std::size_t row_bytes, std::size_t pixel_bytes, executor* helpers)
    : flate_rows(next, row_bytes, pixel_bytes, helpers, tuning{}) {}

flate_rows::flate_rows(byte_stage& next, std::size_t row_bytes, std::size_t pixel_bytes, executor* helpers,
                       tuning how)
    : state_(std::make_unique<state>()) {
  state& s = *state_;
  s.out = &next;
  s.row_bytes = row_bytes;
  s.how = std::move(how);
  const std::size_t line = row_bytes + 1;
  s.rows_per_band = std::max<std::size_t>(1, s.how.band_bytes / line);
  s.context_rows = (window_bytes + line - 1) / line;
  s.helpers = helpers != nullptr && helpers->helpers() > 0 ? helpers : nullptr;
  s.method.row_bytes = row_bytes;
  s.method.pixel_bytes = pixel_bytes == 0 ? 1 : pixel_bytes;
#if defined(ORVANTA_AVX2_FILTERS)
  s.method.wide = s.how.widest_lanes && processor_has_avx2();
#endif
  s.method.choose_filters = s.how.choose_filters;
  s.method.zlib_margin = s.how.zlib_margin;
  // Enough bands to keep every thread busy while the caller makes the next.
  s.in_flight_limit = 2 * std::max(1u, helpers == nullptr ? 0u : helpers->helpers());
  s.current = s.fresh_band();
  s.current->rows.assign(row_bytes, 0);  // nothing above the first row
}

flate_rows::~flate_rows() { state_->abandon(); }

void flate_rows::write(const unsigned char* data, std::size_t size) {
  state& s = *state_;
  if (s.finished) throw std::logic_error("image row added after the end");
  s.guarded([&] {
    while (size > 0) {
      if (s.partial == 0 && s.current->own == s.rows_per_band) {
        std::unique_ptr<band> full = std::move(s.current);
        s.current = s.next_band(*full);
        s.dispatch(std::move(full), false);
      }
      const std::size_t taken = std::min(size, s.row_bytes - s.partial);
      s.current->rows.insert(s.current->rows.end(), data, data + taken);
      data += taken;
      size -= taken;
      s.partial += taken;
      if (s.partial == s.row_bytes) {
        s.partial = 0;
        ++s.current->own;
      }
    }
  });
}

void flate_rows::finish() {
  state& s = *state_;
  if (s.finished) return;
  if (s.partial != 0) throw std::logic_error("image rows end within a row");
  s.guarded([&] {
    s.dispatch(std::move(s.current), true);
    s.out->finish();
  });
  s.finished = true;
}

}  // namespace conversion
