// Compression of decoded image rows for an image stream: each row gets the
// PNG filter that suits it best (a PDF reader undoes it through /Predictor
// 15) and the rows are deflated as one zlib stream, in pieces, so memory
// stays at a few rows whatever the picture's size.
//
// The compressed bytes go to a sink as they are made. zlib failures throw
// std::runtime_error; whatever the sink throws passes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace conversion {

class flate_rows {
 public:
  using sink = std::function<void(const unsigned char* data, std::size_t size)>;

  // `row_bytes`: bytes per row of samples; `pixel_bytes`: bytes per pixel,
  // rounded up to 1 for samples below 8 bits (the PNG filters' distance).
  flate_rows(sink out, std::size_t row_bytes, std::size_t pixel_bytes);
  ~flate_rows();
  flate_rows(const flate_rows&) = delete;
  flate_rows& operator=(const flate_rows&) = delete;

  void add_row(const unsigned char* row);
  // Ends the zlib stream; no row may follow.
  void finish();


 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace conversion
