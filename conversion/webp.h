// WebP files (still or animated, whose first frame is taken): the header
// facts that open_image reads, and the picture described for the PDF layer.
// Used through image.h; built with libwebp when ORVANTA_WITH_WEBP is set.
//
// open_webp reads the file whole, once (within max_decoded_memory), and
// takes the size and the EXIF chunk from its header; the picture is decoded
// by libwebp when it is written, whole, and stored losslessly as Flate rows,
// its alpha as a soft mask. Failures throw image_error.
#pragma once

#include <cstddef>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct webp_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool alpha = false;
  bool animated = false;
};

using webp_file = opened_picture<webp_facts>;

// True when the first bytes (at least 12) are those of a WebP file.
bool looks_like_webp(const unsigned char* head, std::size_t size);
webp_file open_webp(file_reader& file);
// The picture for the PDF layer; it refers to `webp`, which must outlive it.
pdf_image describe_webp(const webp_facts& webp, picture_size size);

}  // namespace conversion
