// JPEG files: the header facts that open_image reads, and the embedding of
// the file into the PDF. Used through image.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace conversion {

struct image;
class pdf_output;

struct jpeg_facts {
  int components = 0;
};

// True when the first bytes of a file are those of a JPEG.
bool looks_like_jpeg(const unsigned char* head, std::size_t size);
// Reads the header of the JPEG open in img.file: fills stored size, exif and
// img.jpeg. Throws image_error.
void open_jpeg(image& img);
// Writes the image XObject as object `number`.
void embed_jpeg(const image& img, pdf_output& out, int number);

}  // namespace conversion
