// TIFF files, of which the first page is taken: the header facts that
// open_image reads, and the picture described for the PDF layer. Used
// through image.h; built with libtiff's headers when ORVANTA_WITH_TIFF is
// set, and on POSIX libtiff itself is loaded at the first TIFF picture (a
// missing libtiff fails that picture, as a damaged file would).
//
// open_tiff reads the file whole, once (within max_decoded_memory), and its
// first directory. The page is decoded when it is written: 8-bit grey or
// RGB strips, alpha or not (what scanners and editors write), row by row as
// they are stored; anything else libtiff reads (palettes, CMYK, YCbCr,
// tiles, other depths) through its RGBA interface, whole, samples reduced
// to 8 bits. It is stored as Flate rows, grey where the page is grey, its
// alpha as a soft mask; colours stored premultiplied by their alpha
// (associated alpha, and every picture with alpha that the RGBA interface
// reads) are divided by it again, as PDF wants them. The Orientation tag becomes the
// image's EXIF block, so the page is turned as a JPEG would be.
#pragma once

#include <cstddef>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct tiff_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool grey = false;
  bool alpha = false;
  bool premultiplied = false;  // associated alpha
  // 8-bit grey or RGB strips, read row by row; else the RGBA interface.
  bool rows_as_stored = false;
  int orientation = 1;         // the tag's value, by which the page is read as stored
};

using tiff_file = opened_picture<tiff_facts>;

bool looks_like_tiff(const unsigned char* head, std::size_t size);
tiff_file open_tiff(file_reader& file);
// The picture for the PDF layer; it refers to `tiff`, which must outlive it.
pdf_image describe_tiff(const tiff_facts& tiff, picture_size size);

}  // namespace conversion
