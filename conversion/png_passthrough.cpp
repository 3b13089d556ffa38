// The check of image data that goes into the PDF as the file holds it.
#ifndef ORVANTA_WITH_ISAL
#include <libdeflate.h>
#endif

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/png_internal.h"

namespace conversion::png_detail {
namespace {

// The image data of a file passed through is not decoded for the page, so it
// is inflated once when drawn, to be thrown away: the stream must be whole
// (checked by its Adler-32), inflate to exactly the picture's rows and give
// each row a known filter. Otherwise a file cut short behind sound chunk
// checksums would become a damaged page.
//
// Where igzip is not built (Windows), libdeflate inflates screenshot-like
// data several times faster than zlib, but only whole buffers; pictures
// or image data beyond whole_buffer_limit are inflated by zlib through a
// small buffer instead, so memory stays bounded.
#ifndef ORVANTA_WITH_ISAL
constexpr std::uint64_t whole_buffer_limit = std::uint64_t{64} << 20;
#endif

// Checks the filter byte that opens each row (0 to 4) in `size` inflated
// bytes that start at offset `produced` of the image data.
void check_filter_bytes(const unsigned char* data, std::size_t size, std::uint64_t produced,
                        std::uint64_t row_length, std::uint64_t expected) {
  for (std::uint64_t row_start = (produced + row_length - 1) / row_length * row_length;
       row_start < produced + size && row_start < expected; row_start += row_length) {
    if (data[row_start - produced] > 4) fail("PNG decoding failed: invalid filter type");
  }
}

#ifndef ORVANTA_WITH_ISAL
void check_whole_image_data(const png_facts& png, std::uint64_t row_length, std::uint64_t expected) {
  std::vector<unsigned char> joined;
  joined.reserve(static_cast<std::size_t>(png.idat_size));
  image_data_reader payloads(png);
  for (auto piece = payloads.next(); piece.second != 0; piece = payloads.next())
    joined.insert(joined.end(), piece.first, piece.first + piece.second);
  const unsigned char* stream = joined.data();
  const std::size_t stream_size = joined.size();
  struct decompressor_free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, decompressor_free> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) throw std::bad_alloc();
  // One byte more than needed tells a stream that is too long from one
  // that is exactly right.
  // Not zeroed first: inflate writes every byte that is read afterwards.
  const std::size_t rows_size = static_cast<std::size_t>(expected) + 1;
  std::unique_ptr<unsigned char[]> rows(new unsigned char[rows_size]);
  std::size_t used = 0, made = 0;
  switch (libdeflate_zlib_decompress_ex(decompressor.get(), stream, stream_size, rows.get(), rows_size, &used,
                                        &made)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      fail("PNG decoding failed: IDAT stream too long");
    default:
      // Cut short and damaged look the same to the decoder.
      fail("PNG decoding failed: IDAT stream too short");
  }
  if (made > expected) fail("PNG decoding failed: IDAT stream too long");
  if (made < expected) fail("PNG decoding failed: IDAT stream too short");
  check_filter_bytes(rows.get(), made, 0, row_length, expected);
}

#endif

// Through a small buffer. With igzip this is about as fast as libdeflate on
// whole buffers: memory stays at that buffer, and the pictures checked side
// by side ahead of the run fault in no large ones. igzip copies about 64 KB
// at each call (its window, in and out): with 64 KB read at a time that was
// as much again as it inflated, with 256 KB a quarter.
void check_streaming(const png_facts& png, std::uint64_t row_length, std::uint64_t expected) {
  image_data_stream stream(png);
  file_bytes buffer(std::size_t{1} << 18);
  std::uint64_t produced = 0;
  for (;;) {
    const std::size_t made = stream.read(buffer.data(), buffer.size());
    check_filter_bytes(buffer.data(), made, produced, row_length, expected);
    produced += made;
    if (produced > expected) fail("PNG decoding failed: IDAT stream too long");
    if (made < buffer.size()) break;
  }
  if (!stream.ended() || produced != expected) fail("PNG decoding failed: IDAT stream too short");
}

}  // namespace

void check_image_data(const png_facts& png, picture_size size) {
  const std::uint64_t row_length = row_bytes(size.width, png.color_type, png.bit_depth) + 1;
  const std::uint64_t expected = product_or_ceiling(size.height, row_length);
#ifdef ORVANTA_WITH_ISAL
  check_streaming(png, row_length, expected);
#else
  if (expected <= whole_buffer_limit && png.idat_size <= whole_buffer_limit)
    check_whole_image_data(png, row_length, expected);
  else
    check_streaming(png, row_length, expected);
#endif
}

}  // namespace conversion::png_detail
