// What the formats that are decoded to rows (WebP, HEIF, GIF, TIFF, BMP)
// share: the checks of what one file may make the program hold, against the
// bounds of limits.h; the file read whole; and a picture of decoded rows
// (1 to 16 bits a sample, grey, RGB or CMYK) described for the PDF layer:
// the colour samples compressed losslessly as Flate rows (/Predictor 15),
// the alpha samples, if any, as a soft mask, as a decoded PNG is stored; or,
// for a source coded lossily, 8-bit colour samples as JPEG (jpeg_encode.h)
// beside the same soft mask. Failures throw image_error (file_error where the
// file cannot be read; jpeg_rows's own std::runtime_error as it says).
// Nothing here keeps state: safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/jpeg_encode.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"
#include "conversion/stage.h"

namespace conversion {

// Throws image_error "<format> image too large" beyond limits::max_pixels,
// and "<format> width or height is 0" for a picture without pixels.
void check_picture_size(const std::string& format, picture_size size);
// Throws image_error "<format> image too large to decode" unless `bytes`
// fit limits::max_decode_bytes; called before the memory is taken.
void check_decode_memory(const std::string& format, std::uint64_t bytes);

// Every byte of the file, within limits::max_decode_bytes ("<format> file too
// large" otherwise). Throws file_error when the file cannot be read.
std::vector<unsigned char> read_whole_file(file_reader& file, const std::string& format);

// A library's message as one readable line of the log: line breaks and runs
// of spaces become one space, and a clause (up to a ';' or ',') that holds
// a count of 16 digits or more, a negative one printed unsigned ("got
// 18446744071562068109 bytes"), is left out.
std::string library_message(std::string_view text);

// The "Exif\0\0" block of a bare TIFF structure, as a WebP's EXIF chunk or
// a HEIF's Exif item holds it (some writers keep the prefix, most do not).
std::vector<unsigned char> exif_block(const unsigned char* data, std::size_t size);
// A minimal EXIF block that holds only an Orientation tag of `value`.
std::vector<unsigned char> exif_with_orientation(int value);

// How a decoded picture's rows are laid out: `colours` samples a pixel (1
// grey or a palette's index, 3 RGB, 4 CMYK), then one alpha sample when
// `alpha`; `bits` each: 1, 2, 4 (packed, first sample in the high bits,
// each row from a byte boundary, never with alpha), 8 or 16 (big-endian).
struct decoded_layout {
  int colours = 3;
  bool alpha = false;
  int bits = 8;
};

// Bytes in one decoded row of `width` pixels.
std::size_t decoded_row_bytes(std::uint32_t width, decoded_layout layout);

// Writes each decoded row, top to bottom, into `rows`, one or more whole
// rows a write (the caller finishes it); throws image_error when the picture
// fails to decode.
using row_source = std::function<void(byte_stage& rows)>;

// The picture for the PDF layer, in the device colours of `layout` (the
// caller may make it indexed, inverted or give it a profile); `rows` runs
// when it is written and must give exactly size.height rows.
pdf_image describe_decoded(picture_size size, decoded_layout layout, row_source rows);

// The same for a picture whose source was coded lossily (HEIC, AVIF, lossy
// WebP): its 8-bit colour samples as a JPEG stream at `chroma`, the
// source's own subsampling (grey has none), the alpha still exact in a
// Flate soft mask. Its decoded samples kept exactly would make a page six
// to nine times its file and keep nothing the source held. A picture beyond
// JPEG's 65500 a side is described losslessly instead.
pdf_image describe_decoded_lossy(picture_size size, decoded_layout layout, chroma_subsampling chroma, row_source rows);

// What decoding a picture of `size` ahead takes while it runs, the
// library's planes and the rows converted from them, at `per_pixel` bytes a
// pixel; 0 beyond write_ahead_limit: such a picture is decoded at its turn.
inline constexpr std::uint64_t write_ahead_limit = std::uint64_t{128} << 20;
std::uint64_t write_ahead_bytes(picture_size size, std::uint64_t per_pixel);
// The same reckoned as five bytes a pixel: the rows_to_decode_ahead of the
// formats decoded to rows, whose pages are written ahead (image.h,
// prepare_for_pdf).
std::uint64_t bytes_to_write_ahead(const format_facts& facts, picture_size size);

}  // namespace conversion
