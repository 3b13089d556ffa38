// JPEG 2000 pictures, a JP2 file (its signature box first) or a bare
// codestream (SOC and SIZ markers first), whatever the file is named: the
// header facts that open_image reads, and the file described for the PDF
// layer, which passes it through as it is under /JPXDecode for the reader
// to decode. Used through image.h.
//
// open_jpx reads a JP2 file's boxes up to its codestream box (the ihdr,
// colr, pclr and cdef boxes of its header) and the codestream's SIZ marker,
// one small read at a time, whatever lengths the boxes claim; it holds no
// more than a few dozen bytes. The picture is held to limits::max_pixels
// and the file to limits::max_jpeg_file_bytes. A damaged header (boxes that
// overrun the file or each other, a size of 0, an ihdr that disagrees with
// the codestream), a codestream without its end marker, and what PDF
// cannot show (components other than 1, 3 or 4 without a colr box the
// reader applies) fail there with image_error and a
// short description. An opacity channel is not kept: the page shows the
// picture opaque. JPEG 2000 files carry no EXIF orientation: they stand as
// stored. Nothing here keeps state: safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct jpx_facts {
  // The colour samples a pixel: the codestream's components (less those
  // marked as opacity), or a palette's columns.
  int colours = 0;
  // The file's own colours (its colr box) are ones that readers apply (sRGB,
  // sYCC, grey, or an ICC profile): the PDF gives no colour space of its own.
  bool colours_in_data = false;
};

bool looks_like_jpx(const unsigned char* head, std::size_t size);
opened_picture<jpx_facts> open_jpx(file_reader& file);
pdf_image describe_jpx(const jpx_facts& facts, picture_size size, file_reader& file);

}  // namespace conversion
