// PNG files: the header facts that open_image reads, and the embedding of
// the file into the PDF. Used through image.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conversion {

struct image;
class pdf_output;

struct png_facts {
  int bit_depth = 0;
};

// True when the first bytes of a file are those of a PNG.
bool looks_like_png(const unsigned char* head, std::size_t size);
// Reads the header of the PNG open in img.file: fills stored size, exif and
// img.png. Throws image_error.
void open_png(image& img);
// Writes the image XObject as object `number`, with its soft mask (if any)
// as an object of its own.
void embed_png(const image& img, pdf_output& out, int number);

}  // namespace conversion
