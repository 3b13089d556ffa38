#include "conversion/flate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace conversion {

namespace {

constexpr std::size_t out_chunk = 1 << 16;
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

template <typename Predict>
unsigned long filter_row(const unsigned char* row, const unsigned char* up, std::size_t n, std::size_t bpp,
                         unsigned char* out) {
  unsigned long cost = 0;
  const std::size_t first = std::min(bpp, n);
  for (std::size_t i = 0; i < first; ++i) {
    auto value = static_cast<unsigned char>(row[i] - Predict::of(0, up[i], 0));
    out[i] = value;
    cost += magnitude(value);
  }
  for (std::size_t i = first; i < n; ++i) {
    auto value = static_cast<unsigned char>(row[i] - Predict::of(row[i - bpp], up[i], up[i - bpp]));
    out[i] = value;
    cost += magnitude(value);
  }
  return cost;
}

unsigned long row_cost(const unsigned char* row, std::size_t n) {
  unsigned long cost = 0;
  for (std::size_t i = 0; i < n; ++i) cost += magnitude(row[i]);
  return cost;
}

}  // namespace

struct flate_rows::state {
  sink out;
  std::size_t row_bytes;
  std::size_t pixel_bytes;
  std::vector<unsigned char> previous;                   // the last row as given
  std::vector<unsigned char> candidates[5];              // tag byte + filtered row, per filter
  std::vector<unsigned char> compressed;
  z_stream zs{};
  bool finished = false;

  void deflate_some(const unsigned char* data, std::size_t size, int flush) {
    zs.next_in = const_cast<unsigned char*>(data);
    zs.avail_in = static_cast<uInt>(size);
    for (;;) {
      zs.next_out = compressed.data();
      zs.avail_out = static_cast<uInt>(compressed.size());
      int result = ::deflate(&zs, flush);
      if (result == Z_STREAM_ERROR) throw std::runtime_error("zlib failed to compress image data");
      std::size_t made = compressed.size() - zs.avail_out;
      if (made > 0) out(compressed.data(), made);
      // Without Z_FINISH, room left over means all the input was taken.
      if (flush == Z_FINISH ? result == Z_STREAM_END : zs.avail_out != 0) break;
    }
  }
};

flate_rows::flate_rows(sink out, std::size_t row_bytes, std::size_t pixel_bytes)
    : state_(std::make_unique<state>()) {
  state_->out = std::move(out);
  state_->row_bytes = row_bytes;
  state_->pixel_bytes = pixel_bytes == 0 ? 1 : pixel_bytes;
  state_->previous.assign(row_bytes, 0);
  for (std::size_t filter = 0; filter < 5; ++filter) {
    state_->candidates[filter].resize(row_bytes + 1);
    state_->candidates[filter][0] = static_cast<unsigned char>(filter);
  }
  state_->compressed.resize(out_chunk);
  if (deflateInit(&state_->zs, compression_level) != Z_OK) throw std::runtime_error("zlib failed to start compressing");
}

flate_rows::~flate_rows() { deflateEnd(&state_->zs); }

void flate_rows::add_row(const unsigned char* row) {
  state& s = *state_;
  const std::size_t n = s.row_bytes, bpp = s.pixel_bytes;
  const unsigned char* up = s.previous.data();
  unsigned long costs[5];
  costs[0] = row_cost(row, n);
  costs[1] = filter_row<predict_sub>(row, up, n, bpp, s.candidates[1].data() + 1);
  costs[2] = filter_row<predict_up>(row, up, n, bpp, s.candidates[2].data() + 1);
  costs[3] = filter_row<predict_average>(row, up, n, bpp, s.candidates[3].data() + 1);
  costs[4] = filter_row<predict_paeth>(row, up, n, bpp, s.candidates[4].data() + 1);
  std::size_t best = 0;
  for (std::size_t filter = 1; filter < 5; ++filter)
    if (costs[filter] < costs[best]) best = filter;
  if (best == 0) std::copy(row, row + n, s.candidates[0].begin() + 1);
  s.deflate_some(s.candidates[best].data(), n + 1, Z_NO_FLUSH);
  std::copy(row, row + n, s.previous.begin());
}

void flate_rows::finish() {
  if (state_->finished) return;
  state_->deflate_some(nullptr, 0, Z_FINISH);
  state_->finished = true;
}

}  // namespace conversion
