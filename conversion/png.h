// PNG files: the header facts that open_image reads, and the embedding of
// the file into the PDF. Used through image.h.
//
// open_png reads the whole file once into png_facts::file and checks its
// chunk structure there (signature, header values, every chunk's CRC, chunk
// order, palette and transparency sizes, the image data's length against the
// picture's size), so that embedding works on exactly the bytes that were
// checked. Pictures are always kept lossless and as stored: where PDF can
// read the file's own compressed data, the IDAT payloads are copied as they
// are; otherwise libspng decodes the rows (one at a time unless the file is
// interlaced) and they are compressed again. Every failure throws
// image_error with a short description; a decoding failure uses libspng's
// own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace conversion {

struct image;
class pdf_output;

// How the picture's transparency reaches the PDF.
enum class png_mask {
  none,
  // One sample value (grey, RGB) or one range of palette indices is fully
  // transparent and everything else opaque: a /Mask colour key, exact.
  color_key,
  // Partial transparency (an alpha channel, or a palette with alpha
  // values): a soft mask image of its own.
  soft_mask,
};

struct png_facts {
  std::vector<unsigned char> file;  // every byte of the file
  int bit_depth = 0;
  int color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGB+alpha
  bool interlaced = false;
  std::vector<unsigned char> palette;       // colour type 3: the PLTE payload, RGB triples
  std::vector<unsigned char> transparency;  // the tRNS payload as stored
  std::size_t first_idat = 0;               // offset of the first IDAT chunk
  std::size_t idat_end = 0;                 // offset just past the last IDAT chunk
  std::uint64_t idat_size = 0;              // the IDAT payloads together

  // True when the colour stream is the IDAT payloads as they are, which PDF
  // reads with its PNG predictor: a file that is not interlaced and has no
  // alpha channel.
  bool passthrough = false;
  png_mask mask = png_mask::none;
  // For color_key: the /Mask array's numbers, low and high per component.
  std::vector<unsigned> color_key;

  // True when embedding needs libspng to decode the rows.
  bool decodes() const { return !passthrough || mask == png_mask::soft_mask; }
};

// True when the first bytes of a file are those of a PNG.
bool looks_like_png(const unsigned char* head, std::size_t size);
// Reads the PNG open in img.file and checks its structure: fills stored size,
// exif and img.png. Throws image_error.
void open_png(image& img);
// Writes the image XObject as object `number`, with its soft mask (if any)
// as an object of its own. Throws image_error when the data fails to decode.
void embed_png(const image& img, pdf_output& out, int number);

}  // namespace conversion
