// Decoding a PNG file's rows: inflated by the image data stream (igzip or
// zlib), unfiltered here, interlaced pictures put together pass by pass.

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "conversion/png_internal.h"

namespace conversion::png_detail {
namespace {

unsigned char paeth(unsigned char a, unsigned char b, unsigned char c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes a row's PNG filter in place: `row` behind its filter byte,
// `previous` the row above, unfiltered (zeros for the first).
void unfilter(unsigned char filter, unsigned char* row, const unsigned char* previous, std::size_t length,
              std::size_t bpp) {
  switch (filter) {
    case 0:
      return;
    case 1:
      for (std::size_t i = bpp; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      return;
    case 2:
      for (std::size_t i = 0; i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + previous[i]);
      return;
    case 3:
      for (std::size_t i = 0; i < bpp && i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + previous[i] / 2);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<unsigned char>(row[i] + (row[i - bpp] + previous[i]) / 2);
      return;
    case 4:
      for (std::size_t i = 0; i < bpp && i < length; ++i) row[i] = static_cast<unsigned char>(row[i] + previous[i]);
      for (std::size_t i = bpp; i < length; ++i)
        row[i] = static_cast<unsigned char>(row[i] + paeth(row[i - bpp], previous[i], previous[i - bpp]));
      return;
    default:
      fail("PNG decoding failed: invalid filter type");
  }
}

// The end of the image data, once every row is in: nothing more, and the
// stream ended with its checksum.
void check_stream_end(image_data_stream& stream) {
  unsigned char beyond = 0;
  if (stream.read(&beyond, 1) != 0) fail("PNG decoding failed: IDAT stream too long");
  if (!stream.ended()) fail("PNG decoding failed: IDAT stream too short");
}

// Bytes per pixel for the filters: at least 1.
std::size_t filter_distance(const png_facts& png) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(channels(png.color_type) * png.bit_depth / 8));
}

// A picture that is not interlaced, row by row: inflated and unfiltered
// here, its data checked as it goes (each row's filter, the stream's length
// and checksum).
void decode_sequential_rows(const png_facts& png, picture_size size, std::size_t row_length,
                            const std::function<void(const unsigned char*)>& take_row) {
  const std::size_t bpp = filter_distance(png);
  image_data_stream stream(png);
  // Each row behind its filter byte; the previous one starts as zeros.
  std::vector<unsigned char> current(row_length + 1), previous(row_length + 1, 0);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (stream.read(current.data(), current.size()) != current.size()) fail("PNG decoding failed: IDAT stream too short");
    unfilter(current[0], current.data() + 1, previous.data() + 1, row_length, bpp);
    take_row(current.data() + 1);
    current.swap(previous);
  }
  check_stream_end(stream);
}

// The seven passes of Adam7: first column and row, and the steps across
// and down between the pixels each pass holds.
struct adam7_pass {
  std::uint32_t x0, y0, dx, dy;
};
constexpr adam7_pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// A pass's row of `Bytes`-byte pixels into its places in the picture's
// row; a size known at compile time makes the copy a few moves, not a call.
template <std::size_t Bytes>
void scatter(const unsigned char* from, unsigned char* to, const adam7_pass& pass, std::uint32_t columns) {
  for (std::uint32_t i = 0; i < columns; ++i) {
    unsigned char* pixel = to + std::size_t{pass.x0 + i * pass.dx} * Bytes;
    for (std::size_t b = 0; b < Bytes; ++b) pixel[b] = from[std::size_t{i} * Bytes + b];
  }
}

// An interlaced picture: each pass inflated and unfiltered here as a small
// picture of its own (a pass without pixels has no rows, not even filter
// bytes), its pixels put in their places in the whole picture, which then
// goes out row by row. Checked as the sequential rows are.
void decode_interlaced_rows(const png_facts& png, picture_size size, std::size_t row_length,
                            const std::function<void(const unsigned char*)>& take_row) {
  const std::size_t bpp = filter_distance(png);
  const unsigned bits = static_cast<unsigned>(channels(png.color_type) * png.bit_depth);
  image_data_stream stream(png);
  // Zeros first: pixels under 8 bits are put in by their bits.
  std::vector<unsigned char> picture(row_length * size.height, 0);
  for (const adam7_pass& pass : adam7) {
    if (size.width <= pass.x0 || size.height <= pass.y0) continue;
    const std::uint32_t columns = (size.width - pass.x0 + pass.dx - 1) / pass.dx;
    const std::uint32_t rows = (size.height - pass.y0 + pass.dy - 1) / pass.dy;
    const auto pass_row_length = static_cast<std::size_t>(row_bytes(columns, png.color_type, png.bit_depth));
    std::vector<unsigned char> current(pass_row_length + 1), previous(pass_row_length + 1, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
      if (stream.read(current.data(), current.size()) != current.size())
        fail("PNG decoding failed: IDAT stream too short");
      unfilter(current[0], current.data() + 1, previous.data() + 1, pass_row_length, bpp);
      const unsigned char* from = current.data() + 1;
      unsigned char* to = picture.data() + std::size_t{pass.y0 + r * pass.dy} * row_length;
      if (bits >= 8) {
        switch (bits / 8) {
          case 1: scatter<1>(from, to, pass, columns); break;
          case 2: scatter<2>(from, to, pass, columns); break;
          case 3: scatter<3>(from, to, pass, columns); break;
          case 4: scatter<4>(from, to, pass, columns); break;
          case 6: scatter<6>(from, to, pass, columns); break;
          default: scatter<8>(from, to, pass, columns); break;
        }
      } else {
        const unsigned mask = (1u << bits) - 1;
        for (std::uint32_t i = 0; i < columns; ++i) {
          const std::size_t in_bit = std::size_t{i} * bits, out_bit = std::size_t{pass.x0 + i * pass.dx} * bits;
          const unsigned value = (from[in_bit / 8] >> (8 - bits - in_bit % 8)) & mask;
          to[out_bit / 8] = static_cast<unsigned char>(to[out_bit / 8] | value << (8 - bits - out_bit % 8));
        }
      }
      current.swap(previous);
    }
  }
  check_stream_end(stream);
  for (std::uint32_t y = 0; y < size.height; ++y) take_row(picture.data() + std::size_t{y} * row_length);
}

}  // namespace

// Rows are decoded one at a time; an interlaced picture only exists whole
// once its last pass is in, so it is decoded whole first.
void decode_rows(const png_facts& png, picture_size size, const std::function<void(const unsigned char*)>& take_row) {
  const auto row_length = static_cast<std::size_t>(row_bytes(size.width, png.color_type, png.bit_depth));
  try {
    if (png.interlaced)
      decode_interlaced_rows(png, size, row_length, take_row);
    else
      decode_sequential_rows(png, size, row_length, take_row);
  } catch (const std::bad_alloc&) {
    fail("PNG decoding failed: out of memory");
  }
}

// Decoding holds a few rows at a time (the decoder's, the split colour and
// alpha rows, and the filter candidates of each compressor), or the whole
// picture when interlaced. The check comes before anything is allocated.
void check_decodable(const png_facts& png, picture_size size) {
  const std::uint64_t row_size = row_bytes(size.width, png.color_type, png.bit_depth);
  const std::uint64_t rows_held = product_or_ceiling(row_size, 24);
  const std::uint64_t needed = png.interlaced ? product_or_ceiling(row_size, size.height) + rows_held : rows_held;
  if (needed > memory_limit) fail("PNG image too large to decode");
}

}  // namespace conversion::png_detail
