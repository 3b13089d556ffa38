// What every format's opening finds out about a file, whatever the format:
// the picture's stored size, its EXIF block, and the format's own facts.
#pragma once

#include <cstdint>
#include <vector>

namespace conversion {

struct picture_size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

template <typename Facts>
struct opened_picture {
  picture_size size;
  // "Exif\0\0" and the TIFF structure, as a JPEG's APP1 segment holds it;
  // empty when the file has none.
  std::vector<unsigned char> exif;
  Facts facts;
};

}  // namespace conversion
