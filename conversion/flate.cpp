#include "conversion/flate.h"

#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace conversion {

namespace {

constexpr std::size_t out_chunk = 1 << 16;

unsigned char paeth(int left, int up, int up_left) {
  int p = left + up - up_left;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
  if (pa <= pb && pa <= pc) return static_cast<unsigned char>(left);
  if (pb <= pc) return static_cast<unsigned char>(up);
  return static_cast<unsigned char>(up_left);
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
  for (auto& candidate : state_->candidates) candidate.resize(row_bytes + 1);
  state_->compressed.resize(out_chunk);
  if (deflateInit(&state_->zs, 6) != Z_OK) throw std::runtime_error("zlib failed to start compressing");
}

flate_rows::~flate_rows() { deflateEnd(&state_->zs); }

void flate_rows::add_row(const unsigned char* row) {
  state& s = *state_;
  const std::size_t n = s.row_bytes, bpp = s.pixel_bytes;
  const unsigned char* up = s.previous.data();
  // Each filter's output, and the usual heuristic for choosing among them:
  // the smallest sum of the filtered bytes taken as signed values.
  std::size_t best = 0;
  unsigned long best_cost = ~0ul;
  for (int filter = 0; filter < 5; ++filter) {
    unsigned char* f = s.candidates[filter].data();
    f[0] = static_cast<unsigned char>(filter);
    unsigned long cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
      int left = i >= bpp ? row[i - bpp] : 0;
      int up_left = i >= bpp ? up[i - bpp] : 0;
      int predicted = 0;
      switch (filter) {
        case 1: predicted = left; break;
        case 2: predicted = up[i]; break;
        case 3: predicted = (left + up[i]) / 2; break;
        case 4: predicted = paeth(left, up[i], up_left); break;
        default: break;
      }
      auto value = static_cast<unsigned char>(row[i] - predicted);
      f[i + 1] = value;
      cost += value < 128 ? value : 256 - value;
    }
    if (cost < best_cost) {
      best_cost = cost;
      best = static_cast<std::size_t>(filter);
    }
  }
  s.deflate_some(s.candidates[best].data(), n + 1, Z_NO_FLUSH);
  std::copy(row, row + n, s.previous.begin());
}

void flate_rows::finish() {
  if (state_->finished) return;
  state_->deflate_some(nullptr, 0, Z_FINISH);
  state_->finished = true;
}

std::string flate_rows::stream_entries(int colors, int bits_per_component, std::uint32_t columns) {
  return "/Filter /FlateDecode /DecodeParms <</Predictor 15 /Colors " + std::to_string(colors) +
         " /BitsPerComponent " + std::to_string(bits_per_component) + " /Columns " + std::to_string(columns) +
         ">>";
}

}  // namespace conversion
