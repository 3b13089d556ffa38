// One picture as the PDF layer takes it: a neutral description of an image
// stream (its size, colours, encoding and masks) and a function that writes
// the stream's bytes. Every format describes its pictures this way; only the
// PDF layer turns a description into PDF syntax.
//
// The description refers to the file it came from, so it lives no longer
// than the image it describes. The writing function may throw: image_error
// (or any exception but a run_error) when the picture fails to decode, after
// which the document takes the page back; what the sink throws passes
// through. A description and its sinks are used by one thread at a time.
// A sink is the last stage of the chain that makes a stream (stage.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "conversion/stage.h"

namespace conversion {

class executor;
class file_reader;

enum class pdf_colours { gray, rgb, cmyk, indexed_rgb };

// DCT-coded data: a JPEG's own coded data, never decoded.
struct dct_encoding {
  // Three components stored as RGB, which readers must not convert from
  // YCbCr.
  bool rgb_samples = false;
};

// Rows compressed as one zlib stream, each row behind its PNG filter byte
// (/Predictor 15), as flate_rows makes them and PNG files hold them.
struct flate_encoding {
  int colors = 1;  // samples per pixel
};

// JPEG 2000 data, a JP2 file or a bare codestream as it is (/JPXDecode).
// Readers decode it and take its size and depth from it.
struct jpx_encoding {
  // The data's own colours (a JP2 colr box) apply: the image gives no
  // colour space (pdf_image::colours is not used).
  bool colours_in_data = false;
};

// A fax scan's own CCITT G3 or G4 data, 1-bit grey, never decoded.
struct ccitt_encoding {
  int k = -1;               // -1 G4, 0 G3 one-dimensional, > 0 G3 two-dimensional
  bool black_is_1 = false;  // the coded black runs are samples of 1
  bool byte_aligned = false;  // each row's code starts on a byte boundary
};

using pdf_encoding = std::variant<dct_encoding, flate_encoding, jpx_encoding, ccitt_encoding>;

// A soft mask: one grey sample a pixel, the same size as the picture, flate
// encoded like the picture's own rows.
struct pdf_soft_mask {
  int bits_per_component = 8;
};

// Where a stream's bytes go: the last stage of its chain.
class pdf_stream_sink : public byte_stage {
 public:
  // The run's helpers, which the making of the bytes may share its work
  // with (compressing rows); null keeps all of it on the writing thread.
  executor* helpers = nullptr;
  // The PDF layer ends the stream itself once the picture's writing
  // returns, so a finish from the stage before has nothing left to do.
  void finish() final {}
  // Appends `length` bytes of `source` from `offset`, without passing them
  // through the program where the system can.
  virtual void append(file_reader& source, std::uint64_t offset, std::uint64_t length) = 0;
};

struct pdf_image {
  // The size as stored; the page's drawing matrix turns it upright.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  pdf_colours colours = pdf_colours::rgb;
  // indexed_rgb: the palette, RGB triples, at most 256 of them.
  std::vector<unsigned char> palette;
  // The embedded colour profile the samples are meant in (for indexed_rgb,
  // the palette's), or empty for the device colours. The formats pass only a
  // whole profile whose component count fits.
  std::vector<unsigned char> icc_profile;
  int bits_per_component = 8;
  // Samples are stored inverted (CMYK as Photoshop writes it).
  bool inverted = false;
  pdf_encoding encoding = dct_encoding{};
  // A colour key: per component, the lowest and highest sample value that is
  // fully transparent (for indexed pictures, a range of indices).
  std::vector<unsigned> colour_key;
  std::optional<pdf_soft_mask> soft_mask;
  // With a soft mask, when not empty: the colour (a value per component, as
  // decoded) that the samples are premultiplied over, which the reader
  // divides out again (the mask's /Matte).
  std::vector<int> matte;
  // Writes the picture's stream into `data` and, when there is a soft mask,
  // the mask's stream into `mask` (null otherwise).
  std::function<void(pdf_stream_sink& data, pdf_stream_sink* mask)> write;
};

// How the picture is turned to stand upright on the page: the EXIF
// orientations 1, 3, 6 and 8.
enum class upright_turn { none = 1, half = 3, clockwise = 6, counter_clockwise = 8 };

}  // namespace conversion
