// The image layer: an image file opened by its content, measured from its
// header, turned upright from its EXIF orientation, and described for the
// PDF layer.
//
// open_image reads the first bytes and asks each format of the table
// (picture.h) in turn whether they are its own; the first that says so
// opens the file. JPEG and PNG are always built; WebP, HEIF (HEIC, AVIF),
// GIF and TIFF where the program was built with their library, and BMP by
// a reader of our own, whatever the file's name. An image owns its open
// file and the facts its format read, so it is moved, not copied. Every
// failure (no such file, not a picture of a known format, damaged,
// unsupported) throws image_error with a short description; a file of no
// known format is "unknown picture format". Images are independent: each
// may be opened, prepared and described on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

// A page's streams written ahead of drawing, which drawing then writes as
// they are; or the picture's failure met while writing them.
struct written_streams {
  std::vector<unsigned char> data;
  std::vector<unsigned char> mask;
  std::string failure;
};

struct image {
  std::unique_ptr<file_reader> file;
  // The pixel size as stored in the file.
  std::uint32_t stored_width = 0;
  std::uint32_t stored_height = 0;
  // What drawing does to stand the picture upright.
  upright_turn orientation = upright_turn::none;
  // The EXIF block as a JPEG's APP1 segment holds it ("Exif\0\0", then the
  // TIFF structure); empty when the file has none.
  std::vector<unsigned char> exif;
  // The table's entry that opened the file, and what it found there.
  const image_format* format = nullptr;
  format_facts facts;
  // Set where prepare_for_pdf wrote the page's streams ahead.
  std::optional<written_streams> written;

  // The pixel size of the upright picture.
  std::uint32_t width() const { return turned() ? stored_height : stored_width; }
  std::uint32_t height() const { return turned() ? stored_width : stored_height; }
  bool turned() const {
    return orientation == upright_turn::clockwise || orientation == upright_turn::counter_clockwise;
  }
};

image open_image(const std::string& path, file_system& files = system_file_system());

// Sets the orientation from the EXIF Orientation tag (3, 6 and 8 are acted
// on). Never fails: anything wrong with the EXIF data leaves the image as it
// was.
image rotate_img_to_proper(image img);

// The bytes the image holds in memory: its file, for the formats that read
// it whole at opening (0 for those that read it as drawn), and what its data
// check decoded for drawing.
std::uint64_t bytes_held(const image& img);

// Does ahead of drawing the checks that drawing would otherwise make, and
// keeps their outcome for it, so that they can run on another thread while
// an earlier picture is drawn. Never throws for the picture's own faults:
// those still fail the drawing, after the size line.
//
// Several pictures are prepared at once, each on a thread of its own, so
// the work stays on the calling thread. `decode_ahead`: a picture whose
// rows are decoded for the PDF is decoded now, and holds the
// rows_to_decode_ahead bytes of its rows until drawn. A format with no
// preparation of its own but rows to decode (WebP, HEIF, TIFF, GIF, BMP)
// has its page's streams written now instead, into memory and without the
// run's helpers: for a lossy source its JPEG stream, else its compressed
// rows; drawing writes them as they are, or fails with the failure met.
// While written so, it holds rows_to_decode_ahead bytes; then what it wrote.
void prepare_for_pdf(image& img, bool decode_ahead = false);
// The bytes of rows that preparing the picture with `decode_ahead` would
// hold: 0 for pictures that are not decoded for the PDF or are too large.
std::uint64_t rows_to_decode_ahead(const image& img);
// Whether preparing the picture with `decode_ahead` writes its page's
// streams, which it then holds in place of its rows.
bool writes_ahead(const image& img);

// The picture as stored, for the PDF layer (the page's drawing matrix turns
// it). The description refers to `img`, which must outlive it.
pdf_image describe_for_pdf(const image& img);

}  // namespace conversion
