// What the PNG files share among themselves: byte order, sizes of rows and of
// the image data, the limits, and a walk over the IDAT chunks. Not for use
// outside the PNG layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "conversion/errors.h"
#include "conversion/png.h"

namespace conversion::png_detail {

// What one file may make the program hold: its bytes, or a picture decoded
// whole. Far beyond any real image; a bound for hostile ones.
inline constexpr std::uint64_t memory_limit = std::uint64_t{1} << 30;
// Sizes beyond any file's reach are counted as this, so sums cannot overflow.
inline constexpr std::uint64_t size_ceiling = std::uint64_t{1} << 60;

inline std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline unsigned be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

[[noreturn]] inline void fail(const std::string& description) { throw image_error(description); }

inline std::uint64_t product_or_ceiling(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > size_ceiling / a) return size_ceiling;
  return std::min(a * b, size_ceiling);
}

// Samples per pixel of a colour type.
inline int channels(int color_type) {
  switch (color_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Bytes of one row of samples, without the filter byte.
inline std::uint64_t row_bytes(std::uint32_t width, int color_type, int bit_depth) {
  return (std::uint64_t{width} * static_cast<std::uint64_t>(channels(color_type) * bit_depth) + 7) / 8;
}

// Calls take(payload, length) for each IDAT chunk's payload, in order.
template <typename Take>
void for_each_idat(const png_facts& png, Take take) {
  for (std::size_t pos = png.first_idat; pos < png.idat_end;) {
    const std::uint32_t length = be32(&png.file[pos]);
    take(&png.file[pos + 8], length);
    pos += std::size_t{length} + 12;
  }
}

// Inflates the image data once, to be thrown away, and checks that it makes
// exactly the picture's rows, each behind a known filter. Throws image_error.
void check_image_data(const png_facts& png, picture_size size);

// Fails unless decoding the picture fits the memory bound.
void check_decodable(const png_facts& png, picture_size size);

// Decodes the rows in the file's own sample layout (big-endian 16-bit
// samples, sub-byte samples packed) and hands each, top to bottom, to `take`.
void decode_rows(const png_facts& png, picture_size size, const std::function<void(const unsigned char*)>& take);

}  // namespace conversion::png_detail
