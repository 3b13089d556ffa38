// BMP files, by a reader of our own (no library needed for them): the
// header facts that open_image reads, and the picture described for the
// PDF layer. Used through image.h.
//
// Read: the Windows headers (core, 40-byte and its V2 to V5 successors),
// rows bottom-up or top-down, 1, 4 and 8-bit palette pictures, 16 and
// 32-bit pictures with the default layout or bit fields (an alpha field
// gives a soft mask), and 24-bit ones. Refused with an error line at open:
// run-length coding, embedded JPEG or PNG, OS/2 2.x headers. open_bmp
// reads the headers and the palette only; the rows are read from the file,
// one at a time, when the picture is written, and stored losslessly as
// Flate rows, grey where the palette is all grey.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct bmp_facts {
  std::uint64_t data_offset = 0;  // of the first stored row
  std::size_t stride = 0;         // bytes per stored row, padding included
  int bits_per_pixel = 0;
  bool top_down = false;
  // 16 and 32 bits: red, green, blue and alpha masks of a pixel's value.
  std::uint32_t masks[4] = {};
  // 1 to 8 bits: 256 RGB triples (entries beyond the file's are black).
  std::vector<unsigned char> palette;
  bool grey = false;   // a palette of greys only
  bool alpha = false;  // an alpha mask
};

using bmp_file = opened_picture<bmp_facts>;

// True when the first bytes (at least 18) are a BMP file header followed
// by a known DIB header size.
bool looks_like_bmp(const unsigned char* head, std::size_t size);
bmp_file open_bmp(file_reader& file);
// The picture for the PDF layer; its writing reads `file`, which must
// outlive it.
pdf_image describe_bmp(const bmp_facts& bmp, picture_size size, file_reader& file);

}  // namespace conversion
