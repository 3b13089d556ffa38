// Compression of decoded image rows for an image stream: each row gets the
// PNG filter that suits it best, or filter None where the caller asks (a PDF
// reader undoes it through /Predictor 15), and the rows are deflated as one
// zlib stream.
//
// The rows are gathered into bands of a few hundred KiB. A picture of one
// band is compressed on the calling thread when it ends. Larger ones have
// their bands filtered and deflated as tasks on the run's executor, a
// bounded number at a time, each band as an independent piece of raw deflate that starts from
// the last 32 KiB before it as its preset dictionary and ends on a byte
// boundary (a sync flush), so that the pieces, in order, between one zlib
// header and the Adler-32 of all the rows, are one ordinary zlib stream. So
// memory stays at the bands in flight whatever the picture's size. The
// compressor (igzip or zlib) is chosen once, from a sample of the first
// band, and every band is compressed once by it.
//
// flate_rows is a stage (stage.h): the rows are written into it, one or
// several at a time or in any pieces it cuts into rows, and the compressed
// bytes go to the next stage, always from the calling thread and in order;
// finish ends the stream and finishes the next stage. zlib failures throw
// std::runtime_error; whatever the next stage throws,
// and whatever a helper thread met (a zlib failure, std::bad_alloc), reaches
// the caller of write or finish. After such an exception the object can
// only be destroyed; its destructor withdraws its bands not yet started and
// waits for those in flight. One object is used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "conversion/executor.h"
#include "conversion/stage.h"

namespace conversion {

class flate_rows final : public byte_stage {
 public:
  // How the rows are divided; the defaults are what the program uses.
  struct tuning {
    // Filtered bytes per band; a band holds at least one row.
    std::size_t band_bytes = std::size_t{256} << 10;
    // Whether the filters are reckoned in the widest vector lanes the
    // processor has (AVX2), or else in those every x86-64 has; the rows
    // come out the same. For tests.
    bool widest_lanes = true;
    // Whether each row gets the filter its costs choose, or filter None,
    // its bytes as they are.
    bool choose_filters = true;
    // How much smaller, as a fraction of its own size, zlib's sample of the
    // first band must come out than igzip's for zlib to compress every band.
    double zlib_margin = 0;
    // Called on the thread that compresses band `index` (from 0), before it
    // does; what it throws is that band's failure. For tests.
    std::function<void(std::size_t index)> before_band;
  };

  // `row_bytes`: bytes per row of samples; `pixel_bytes`: bytes per pixel,
  // rounded up to 1 for samples below 8 bits (the PNG filters' distance).
  // `helpers`: the run's executor, which compresses the bands while more
  // rows come; null keeps every band on the calling thread.
  // The compressed stream goes to `next`, which outlives this object.
  flate_rows(byte_stage& next, std::size_t row_bytes, std::size_t pixel_bytes, executor* helpers);
  flate_rows(byte_stage& next, std::size_t row_bytes, std::size_t pixel_bytes, executor* helpers, tuning how);
  ~flate_rows() override;
  flate_rows(const flate_rows&) = delete;
  flate_rows& operator=(const flate_rows&) = delete;

  // Rows of row_bytes, whole or in pieces.
  void write(const unsigned char* data, std::size_t size) override;
  // Ends the zlib stream and finishes the next stage; no row may follow.
  // Throws std::logic_error when the rows end within a row.
  void finish() override;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace conversion
