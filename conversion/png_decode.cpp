// Decoding a PNG file's rows with libspng.
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/png_internal.h"

namespace conversion::png_detail {
namespace {

struct spng_free {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using spng_handle = std::unique_ptr<spng_ctx, spng_free>;

std::string chunk_bytes(const char* type, const std::vector<unsigned char>& data) {
  std::string chunk(12 + data.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(chunk.data());
  auto length = static_cast<std::uint32_t>(data.size());
  p[0] = static_cast<unsigned char>(length >> 24);
  p[1] = static_cast<unsigned char>(length >> 16);
  p[2] = static_cast<unsigned char>(length >> 8);
  p[3] = static_cast<unsigned char>(length);
  std::memcpy(p + 4, type, 4);
  if (!data.empty()) std::memcpy(p + 8, data.data(), data.size());
  auto crc = static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), p + 4, length + 4));
  p[8 + length] = static_cast<unsigned char>(crc >> 24);
  p[9 + length] = static_cast<unsigned char>(crc >> 16);
  p[10 + length] = static_cast<unsigned char>(crc >> 8);
  p[11 + length] = static_cast<unsigned char>(crc);
  return chunk;
}

// What libspng reads: the checked file reduced to its header, palette and
// image data. Leaving the ancillary chunks out keeps libspng from spending
// memory on them (compressed text can inflate a long way).
struct spng_source {
  std::string head;  // signature, IHDR and PLTE
  const unsigned char* image_data;
  std::size_t image_data_size;
  std::string tail;  // IEND
  std::size_t position = 0;

  static int read(spng_ctx*, void* user, void* dest, std::size_t length) {
    auto& source = *static_cast<spng_source*>(user);
    auto* out = static_cast<unsigned char*>(dest);
    const std::size_t parts[3] = {source.head.size(), source.image_data_size, source.tail.size()};
    const unsigned char* bases[3] = {reinterpret_cast<const unsigned char*>(source.head.data()), source.image_data,
                                     reinterpret_cast<const unsigned char*>(source.tail.data())};
    while (length > 0) {
      std::size_t offset = source.position;
      int part = 0;
      while (part < 3 && offset >= parts[part]) offset -= parts[part++];
      if (part == 3) return SPNG_IO_EOF;
      std::size_t take = std::min(length, parts[part] - offset);
      std::memcpy(out, bases[part] + offset, take);
      out += take;
      length -= take;
      source.position += take;
    }
    return 0;
  }
};

[[noreturn]] void decode_failure(int error) { fail(std::string("PNG decoding failed: ") + spng_strerror(error)); }

spng_source source_of(const png_facts& png) {
  spng_source source;
  source.head.assign(reinterpret_cast<const char*>(png.file.data()), 8 + 25);
  if (png.color_type == 3) source.head += chunk_bytes("PLTE", png.palette);
  source.image_data = png.file.data() + png.first_idat;
  source.image_data_size = png.idat_end - png.first_idat;
  source.tail = chunk_bytes("IEND", {});
  return source;
}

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

// A picture that is not interlaced, row by row: inflated and unfiltered
// here, its data checked as it goes (each row's filter, the stream's length
// and checksum).
void decode_sequential_rows(const png_facts& png, picture_size size, std::size_t row_length,
                            const std::function<void(const unsigned char*)>& take_row) {
  const std::size_t bpp = std::max<std::size_t>(1, static_cast<std::size_t>(channels(png.color_type) * png.bit_depth / 8));
  image_data_stream stream(png);
  // Each row behind its filter byte; the previous one starts as zeros.
  std::vector<unsigned char> current(row_length + 1), previous(row_length + 1, 0);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (stream.read(current.data(), current.size()) != current.size()) fail("PNG decoding failed: IDAT stream too short");
    unfilter(current[0], current.data() + 1, previous.data() + 1, row_length, bpp);
    take_row(current.data() + 1);
    current.swap(previous);
  }
  unsigned char beyond = 0;
  if (stream.read(&beyond, 1) != 0) fail("PNG decoding failed: IDAT stream too long");
  if (!stream.ended()) fail("PNG decoding failed: IDAT stream too short");
}

}  // namespace

// Rows are decoded one at a time; an interlaced picture only exists whole
// once its last pass is in, so libspng decodes it whole first.
void decode_rows(const png_facts& png, picture_size size, const std::function<void(const unsigned char*)>& take_row) {
  const std::uint64_t row_size = row_bytes(size.width, png.color_type, png.bit_depth);
  if (!png.interlaced) {
    try {
      decode_sequential_rows(png, size, static_cast<std::size_t>(row_size), take_row);
    } catch (const std::bad_alloc&) {
      fail("PNG decoding failed: out of memory");
    }
    return;
  }
  spng_source source = source_of(png);
  spng_handle ctx(spng_ctx_new(0));
  if (!ctx) fail("PNG decoding failed: out of memory");
  int error = spng_set_png_stream(ctx.get(), &spng_source::read, &source);
  if (error) decode_failure(error);
  std::size_t image_size = 0;
  error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RAW, &image_size);
  if (error) decode_failure(error);
  if (image_size != row_size * size.height) fail("PNG decoding failed: unexpected image size");
  const auto row_length = static_cast<std::size_t>(row_size);

  try {
    std::vector<unsigned char> picture(image_size);
    error = spng_decode_image(ctx.get(), picture.data(), picture.size(), SPNG_FMT_RAW, 0);
    if (error) decode_failure(error);
    for (std::uint32_t y = 0; y < size.height; ++y) take_row(picture.data() + y * row_length);
  } catch (const std::bad_alloc&) {
    fail("PNG decoding failed: out of memory");
  }
}

// Decoding holds a few rows at a time (libspng's, the split colour and
// alpha rows, and the filter candidates of each compressor), or the whole
// picture when interlaced. The check comes before anything is allocated.
void check_decodable(const png_facts& png, picture_size size) {
  const std::uint64_t row_size = row_bytes(size.width, png.color_type, png.bit_depth);
  const std::uint64_t rows_held = product_or_ceiling(row_size, 24);
  const std::uint64_t needed = png.interlaced ? product_or_ceiling(row_size, size.height) + rows_held : rows_held;
  if (needed > memory_limit) fail("PNG image too large to decode");
}

}  // namespace conversion::png_detail
