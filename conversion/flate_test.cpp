#include "conversion/flate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;

struct shape {
  const char* name;
  std::uint32_t width;
  int color_type;
  int bit_depth;
};

std::size_t pixel_bytes_of(const shape& s) {
  const int channels = s.color_type == 2 ? 3 : s.color_type == 4 ? 2 : s.color_type == 6 ? 4 : 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(channels * s.bit_depth / 8));
}

bytes compress_rows(const bytes& rows, std::size_t row_bytes, std::size_t pixel_bytes) {
  bytes stream;
  flate_rows compressor([&](const unsigned char* data, std::size_t size) { stream.insert(stream.end(), data, data + size); },
                        row_bytes, pixel_bytes);
  for (std::size_t offset = 0; offset < rows.size(); offset += row_bytes) compressor.add_row(&rows[offset]);
  compressor.finish();
  return stream;
}

// The filter tag that starts each row of the inflated stream.
std::vector<int> filter_tags(const bytes& stream, std::size_t row_bytes, std::size_t rows) {
  bytes raw(rows * (row_bytes + 1));
  uLongf size = raw.size();
  EXPECT_EQ(::uncompress(raw.data(), &size, stream.data(), stream.size()), Z_OK);
  EXPECT_EQ(size, raw.size());
  std::vector<int> tags;
  for (std::size_t y = 0; y < rows; ++y) tags.push_back(raw[y * (row_bytes + 1)]);
  return tags;
}

int paeth(int left, int up, int up_left) {
  int p = left + up - up_left;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
  if (pa <= pb && pa <= pc) return left;
  return pb <= pc ? up : up_left;
}

// Rows of every kind a picture has: noise, a row like the one above, a
// gradient, nothing, and rows that the averaging and Paeth predictors foresee
// exactly, so that every filter gets chosen somewhere, Paeth where its ties
// decide.
bytes varied_rows(std::size_t row_bytes, std::size_t bpp, std::size_t count) {
  bytes rows(row_bytes * count);
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (std::size_t y = 0; y < count; ++y) {
    unsigned char* row = &rows[y * row_bytes];
    const unsigned char* up = y > 0 ? row - row_bytes : nullptr;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int above = up ? up[i] : 0, left = i >= bpp ? row[i - bpp] : 0;
      const int above_left = up && i >= bpp ? up[i - bpp] : 0;
      int value = 0;
      switch (y % 8) {
        case 0: case 2: case 7: value = noise(); break;
        case 1: value = 0; break;
        case 3: value = above; break;
        // Darkening to the right: Sub leaves bytes of -1, which cost little
        // only when bytes are weighed as signed values.
        case 4: value = i < bpp ? 120 : left - 1; break;
        // Faint noise: many of the Paeth predictor's ties in the row below.
        case 5: value = noise() & 3; break;
        case 6:
          if (y % 16 == 6)
            value = (left + above) / 2;
          else  // the first pixel off from the one above, or Paeth would copy that row
            value = i < bpp ? above + 5 : paeth(left, above, above_left);
          break;
      }
      row[i] = static_cast<unsigned char>(value);
    }
  }
  return rows;
}

// What libspng decodes from a PNG whose image data is exactly the stream:
// an independent reader undoing the filters.
TEST(FlateRowsTest, ReadersGetTheRowsBackForEveryPixelLayout) {
  const shape shapes[] = {
      {"grey 1-bit, rows of 2 bytes", 13, 0, 1},
      {"grey 8-bit, one byte per row", 1, 0, 8},
      {"RGB 8-bit", 31, 2, 8},
      {"RGBA 8-bit, a single pixel per row", 1, 6, 8},
      {"grey and alpha 16-bit", 5, 4, 16},
      {"RGBA 16-bit", 9, 6, 16},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::uint32_t height = 32;
    const std::size_t row_bytes = testing_support::png_row_bytes(s.width, s.color_type, s.bit_depth);
    testing_support::png_picture picture;
    picture.width = s.width;
    picture.height = height;
    picture.color_type = s.color_type;
    picture.bit_depth = s.bit_depth;
    picture.rows = varied_rows(row_bytes, pixel_bytes_of(s), height);

    const bytes stream = compress_rows(picture.rows, row_bytes, pixel_bytes_of(s));
    const bytes ours = testing_support::png_from_chunks(
        {testing_support::png_chunk("IHDR", testing_support::png_ihdr_data(s.width, height, s.bit_depth, s.color_type)),
         testing_support::png_chunk("IDAT", stream), testing_support::png_chunk("IEND", {})});
    const auto expected = testing_support::decode_png(testing_support::make_png(picture));
    const auto shown = testing_support::decode_png(ours);
    ASSERT_EQ(shown.rgba.size(), expected.rgba.size());
    for (std::size_t i = 0; i < shown.rgba.size(); ++i)
      ASSERT_EQ(shown.rgba[i], expected.rgba[i]) << "pixel " << i / 4 << " channel " << i % 4;
  }
}

TEST(FlateRowsTest, EachRowGetsTheFilterThatPredictsIt) {
  const std::size_t row_bytes = 3 * 40, bpp = 3, height = 24;
  const bytes rows = varied_rows(row_bytes, bpp, height);
  const std::vector<int> tags = filter_tags(compress_rows(rows, row_bytes, bpp), row_bytes, height);
  ASSERT_EQ(tags.size(), height);
  // Per row kind (y % 8): nothing is best left alone (0); a row like the one
  // above takes Up (2); the gradient takes Sub (1); the predicted rows take
  // Average (3) and Paeth (4). Noise rows may take any.
  for (std::size_t y = 0; y < height; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    switch (y % 8) {
      case 1: EXPECT_EQ(tags[y], 0); break;
      case 3: EXPECT_EQ(tags[y], 2); break;
      case 4: EXPECT_EQ(tags[y], 1); break;
      case 6: EXPECT_EQ(tags[y], y % 16 == 6 ? 3 : 4); break;
      default: EXPECT_GE(tags[y], 0); EXPECT_LE(tags[y], 4); break;
    }
  }
}

}  // namespace
}  // namespace conversion
