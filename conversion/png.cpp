#include "conversion/png.h"

#include <libdeflate.h>
#include <spng.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "conversion/errors.h"
#include "conversion/flate.h"
#include "conversion/image.h"
#include "conversion/pdf_output.h"

namespace conversion {

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t max_png_number = 0x7fffffff;
// Deflate cannot make data smaller than this many times over, so image data
// below raw size / 1032 cannot be genuine, whatever the header claims.
constexpr std::uint64_t deflate_max_ratio = 1032;
// What one file may make the program hold: its bytes, or a picture decoded
// whole. Far beyond any real image; a bound for hostile ones.
constexpr std::uint64_t memory_limit = std::uint64_t{1} << 30;

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

unsigned be16(const unsigned char* p) { return unsigned{p[0]} << 8 | p[1]; }

int channels(int color_type) {
  switch (color_type) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

bool allowed_bit_depth(int color_type, int bit_depth) {
  switch (color_type) {
    case 0:
      return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8 || bit_depth == 16;
    case 3:
      return bit_depth == 1 || bit_depth == 2 || bit_depth == 4 || bit_depth == 8;
    default:
      return bit_depth == 8 || bit_depth == 16;
  }
}

// Bytes of one row of samples, without the filter byte.
std::uint64_t row_bytes(std::uint32_t width, int color_type, int bit_depth) {
  return (std::uint64_t{width} * static_cast<std::uint64_t>(channels(color_type) * bit_depth) + 7) / 8;
}

// Sizes beyond any file's reach are counted as this, so sums cannot overflow.
constexpr std::uint64_t size_ceiling = std::uint64_t{1} << 60;

std::uint64_t product_or_ceiling(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > size_ceiling / a) return size_ceiling;
  return std::min(a * b, size_ceiling);
}

// The size of the filtered rows that the image data inflates to, Adam7's
// seven passes counted separately when interlaced.
std::uint64_t filtered_size(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlaced) {
  if (!interlaced) return product_or_ceiling(height, row_bytes(width, color_type, bit_depth) + 1);
  static constexpr std::uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr std::uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::uint64_t total = 0;
  for (int pass = 0; pass < 7; ++pass) {
    std::uint32_t pass_width = width > x0[pass] ? (width - x0[pass] + dx[pass] - 1) / dx[pass] : 0;
    std::uint32_t pass_height = height > y0[pass] ? (height - y0[pass] + dy[pass] - 1) / dy[pass] : 0;
    if (pass_width == 0 || pass_height == 0) continue;
    total += product_or_ceiling(pass_height, row_bytes(pass_width, color_type, bit_depth) + 1);
  }
  return total;
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void fail(const std::string& description) { throw image_error(description); }

std::vector<unsigned char> read_whole_file(const image& img) {
  if (img.file_size > memory_limit) fail("PNG file too large");
  std::vector<unsigned char> data(static_cast<std::size_t>(img.file_size));
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t done = ::pread(img.file.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) fail(std::strerror(errno));
    if (done == 0) break;  // the file became shorter: what is there is the file
    got += static_cast<std::size_t>(done);
  }
  data.resize(got);
  return data;
}

// Reads the tRNS payload into the mask facts.
void settle_transparency(png_facts& png) {
  const std::vector<unsigned char>& t = png.transparency;
  png.mask = png_mask::none;
  png.color_key.clear();
  if (png.color_type == 0 || png.color_type == 2) {
    // A key beyond the bit depth's range matches no pixel, which is what
    // PNG decoders show: no transparency.
    const unsigned max_sample = (1u << png.bit_depth) - 1;
    for (std::size_t i = 0; i < t.size(); i += 2) {
      unsigned value = be16(&t[i]);
      if (value > max_sample) {
        png.color_key.clear();
        return;
      }
      png.color_key.push_back(value);
      png.color_key.push_back(value);
    }
    if (!png.color_key.empty()) png.mask = png_mask::color_key;
    return;
  }
  if (png.color_type != 3 || t.empty()) return;
  // Palette alpha: indices without an entry are opaque. Binary alpha over
  // one run of indices is a colour key; anything else needs a soft mask.
  const unsigned indices = 1u << png.bit_depth;
  int first_clear = -1, last_clear = -1;
  for (unsigned i = 0; i < indices; ++i) {
    unsigned alpha = i < t.size() ? t[i] : 255;
    if (alpha != 0 && alpha != 255) {
      png.mask = png_mask::soft_mask;
      return;
    }
    if (alpha == 0) {
      if (first_clear >= 0 && last_clear != static_cast<int>(i) - 1) {
        png.mask = png_mask::soft_mask;
        return;
      }
      if (first_clear < 0) first_clear = static_cast<int>(i);
      last_clear = static_cast<int>(i);
    }
  }
  if (first_clear < 0) return;
  png.mask = png_mask::color_key;
  png.color_key = {static_cast<unsigned>(first_clear), static_cast<unsigned>(last_clear)};
}

void read_header(image& img, const unsigned char* data) {
  png_facts& png = img.png;
  std::uint32_t width = be32(data), height = be32(data + 4);
  int bit_depth = data[8], color_type = data[9];
  if (width == 0 || width > max_png_number) fail("PNG image width invalid");
  if (height == 0 || height > max_png_number) fail("PNG image height invalid");
  if (color_type != 0 && color_type != 2 && color_type != 3 && color_type != 4 && color_type != 6)
    fail("PNG color type " + std::to_string(color_type) + " invalid");
  if (!allowed_bit_depth(color_type, bit_depth))
    fail("PNG bit depth " + std::to_string(bit_depth) + " invalid for color type " + std::to_string(color_type));
  if (data[10] != 0) fail("PNG compression method invalid");
  if (data[11] != 0) fail("PNG filter method invalid");
  if (data[12] > 1) fail("PNG interlace method invalid");
  img.stored_width = width;
  img.stored_height = height;
  png.bit_depth = bit_depth;
  png.color_type = color_type;
  png.interlaced = data[12] == 1;
}

// The chunk walk. Only the chunks that embedding needs are interpreted; the
// others are checked for their structure and checksum and passed over.
void read_chunks(image& img) {
  png_facts& png = img.png;
  const std::vector<unsigned char>& file = png.file;
  const std::size_t size = file.size();
  if (size < 8 || std::memcmp(file.data(), png_signature, 8) != 0) fail("not a PNG file");

  bool seen_plte = false, seen_trns = false, seen_exif = false, idat_run_ended = false;
  unsigned char zlib_header[2];
  std::size_t zlib_header_bytes = 0;
  std::size_t pos = 8;
  for (int index = 0;; ++index) {
    if (size - pos < 8) fail("PNG file truncated");
    const std::uint32_t length = be32(&file[pos]);
    const unsigned char* type = &file[pos + 4];
    if (length > max_png_number) fail("PNG chunk length invalid");
    if (size - pos - 8 < std::uint64_t{length} + 4) fail("PNG file truncated");
    if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
      fail("PNG chunk type invalid");
    const std::string name(reinterpret_cast<const char*>(type), 4);
    const unsigned char* data = type + 4;
    std::uint32_t crc = static_cast<std::uint32_t>(::crc32(::crc32(0, nullptr, 0), type, length + 4));
    const bool ancillary = (type[0] & 0x20) != 0;
    const bool damaged = crc != be32(data + length);
    if (damaged && !ancillary) fail("PNG " + name + " chunk checksum mismatch");
    const std::size_t chunk_start = pos;
    pos += std::size_t{length} + 12;
    // A damaged ancillary chunk (text, time, transparency...) is passed over,
    // as PNG decoders do: the picture itself is intact.
    if (index == 0 && name != "IHDR") fail("PNG IHDR chunk missing");
    if (damaged) {
      if (png.first_idat != 0) idat_run_ended = true;
      continue;
    }
    const bool before_image_data = png.first_idat == 0;
    if (name == "IHDR") {
      if (index != 0) fail("PNG duplicate IHDR chunk");
      if (length != 13) fail("PNG IHDR chunk size invalid");
      read_header(img, data);
    } else if (name == "PLTE") {
      if (seen_plte) fail("PNG duplicate PLTE chunk");
      if (!before_image_data) fail("PNG PLTE chunk after image data");
      if (png.color_type == 0 || png.color_type == 4) fail("PNG PLTE chunk not allowed for grey images");
      if (seen_trns) fail("PNG tRNS chunk before PLTE");
      std::uint32_t entries = length / 3;
      if (length % 3 != 0 || entries == 0 || entries > 256 || (png.color_type == 3 && entries > (1u << png.bit_depth)))
        fail("PNG PLTE chunk size invalid");
      seen_plte = true;
      // A suggested palette for a true-colour image plays no part in it.
      if (png.color_type == 3) png.palette.assign(data, data + length);
    } else if (name == "tRNS") {
      if (seen_trns) fail("PNG duplicate tRNS chunk");
      if (!before_image_data) fail("PNG tRNS chunk after image data");
      if (png.color_type == 4 || png.color_type == 6) fail("PNG tRNS chunk not allowed with an alpha channel");
      if (png.color_type == 3 && !seen_plte) fail("PNG tRNS chunk before PLTE");
      std::uint32_t expected = png.color_type == 0 ? 2 : png.color_type == 2 ? 6 : 0;
      if (png.color_type == 3 ? length == 0 || length > png.palette.size() / 3 : length != expected)
        fail("PNG tRNS chunk size invalid");
      seen_trns = true;
      png.transparency.assign(data, data + length);
    } else if (name == "IDAT") {
      if (idat_run_ended) fail("PNG IDAT chunks not consecutive");
      if (png.color_type == 3 && !seen_plte) fail("PNG palette missing");
      if (before_image_data) png.first_idat = chunk_start;
      png.idat_end = pos;
      png.idat_size += length;
      for (std::uint32_t i = 0; i < length && zlib_header_bytes < 2; ++i) zlib_header[zlib_header_bytes++] = data[i];
    } else if (name == "IEND") {
      if (length != 0) fail("PNG IEND chunk size invalid");
      break;  // whatever follows is no part of the PNG
    } else {
      if (!(type[0] & 0x20)) fail("PNG unknown critical chunk " + name);
      if (name == "eXIf" && !seen_exif) {
        seen_exif = true;
        static constexpr unsigned char exif_prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
        img.exif.assign(exif_prefix, exif_prefix + 6);
        img.exif.insert(img.exif.end(), data, data + length);
      }
    }
    if (name != "IDAT" && !before_image_data) idat_run_ended = true;
  }

  if (png.first_idat == 0) fail("PNG IDAT chunk missing");
  // The file is at most memory_limit long, so this product stays far below
  // size_ceiling.
  const std::uint64_t raw =
      filtered_size(img.stored_width, img.stored_height, png.color_type, png.bit_depth, png.interlaced);
  if (png.idat_size * deflate_max_ratio < raw) fail("PNG image data too short for its size");
  // The zlib header (RFC 1950): deflate, a window of at most 32 KiB, no
  // preset dictionary, and its check bits.
  if (zlib_header_bytes < 2 || (zlib_header[0] & 0x0f) != 8 || (zlib_header[0] >> 4) > 7 ||
      (zlib_header[1] & 0x20) != 0 || (zlib_header[0] * 256 + zlib_header[1]) % 31 != 0)
    fail("PNG image data is not a zlib stream");
}

// --- Decoding -------------------------------------------------------------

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

// Decodes the picture in the file's own sample layout (big-endian 16-bit
// samples, sub-byte samples packed) and hands each row, top to bottom, to
// `take_row`. Rows are decoded one at a time; an interlaced picture only
// exists whole once its last pass is in, so it is decoded whole first.
template <typename Take>
void decode_rows(const image& img, Take take_row) {
  const png_facts& png = img.png;
  const std::uint64_t row_size = row_bytes(img.stored_width, png.color_type, png.bit_depth);

  spng_source source;
  source.head.assign(reinterpret_cast<const char*>(png.file.data()), 8 + 25);
  if (png.color_type == 3) source.head += chunk_bytes("PLTE", png.palette);
  source.image_data = png.file.data() + png.first_idat;
  source.image_data_size = png.idat_end - png.first_idat;
  source.tail = chunk_bytes("IEND", {});

  spng_handle ctx(spng_ctx_new(0));
  if (!ctx) fail("PNG decoding failed: out of memory");
  int error = spng_set_png_stream(ctx.get(), &spng_source::read, &source);
  if (error) decode_failure(error);
  std::size_t image_size = 0;
  error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RAW, &image_size);
  if (error) decode_failure(error);
  if (image_size != row_size * img.stored_height) fail("PNG decoding failed: unexpected image size");
  const auto row_length = static_cast<std::size_t>(row_size);

  try {
    if (png.interlaced) {
      std::vector<unsigned char> picture(image_size);
      error = spng_decode_image(ctx.get(), picture.data(), picture.size(), SPNG_FMT_RAW, 0);
      if (error) decode_failure(error);
      for (std::uint32_t y = 0; y < img.stored_height; ++y) take_row(picture.data() + y * row_length);
      return;
    }
    error = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RAW, SPNG_DECODE_PROGRESSIVE);
    if (error) decode_failure(error);
    std::vector<unsigned char> row(row_length);
    for (std::uint32_t y = 0; y < img.stored_height; ++y) {
      error = spng_decode_row(ctx.get(), row.data(), row.size());
      if (error != 0 && !(error == SPNG_EOI && y + 1 == img.stored_height)) decode_failure(error);
      take_row(row.data());
    }
  } catch (const std::bad_alloc&) {
    fail("PNG decoding failed: out of memory");
  }
}

// Decoding holds a few rows at a time (libspng's, the split colour and
// alpha rows, and the filter candidates of each compressor), or the whole
// picture when interlaced. The check comes before anything is allocated.
void check_decodable(const image& img) {
  const png_facts& png = img.png;
  const std::uint64_t row_size = row_bytes(img.stored_width, png.color_type, png.bit_depth);
  const std::uint64_t rows_held = product_or_ceiling(row_size, 24);
  const std::uint64_t needed = png.interlaced ? product_or_ceiling(row_size, img.stored_height) + rows_held : rows_held;
  if (needed > memory_limit) fail("PNG image too large to decode");
}

// Palette indices of one row, unpacked to one byte each.
void unpack_indices(const unsigned char* row, std::uint32_t width, int bit_depth, unsigned char* indices) {
  if (bit_depth == 8) {
    std::memcpy(indices, row, width);
    return;
  }
  const unsigned per_byte = 8u / static_cast<unsigned>(bit_depth);
  const unsigned mask = (1u << bit_depth) - 1;
  for (std::uint32_t x = 0; x < width; ++x) {
    unsigned shift = 8 - static_cast<unsigned>(bit_depth) * (x % per_byte + 1);
    indices[x] = static_cast<unsigned char>((row[x / per_byte] >> shift) & mask);
  }
}

// --- The PDF objects -------------------------------------------------------

std::string hex(const std::vector<unsigned char>& data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 2);
  for (unsigned char byte : data) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::string image_entries(const image& img, const std::string& color_space, int bits) {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(img.stored_width) + " /Height " +
         std::to_string(img.stored_height) + " /ColorSpace " + color_space + " /BitsPerComponent " +
         std::to_string(bits);
}

std::size_t pixel_bytes(int components, int bits) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(components * bits / 8));
}

void copy_image_data(const png_facts& png, pdf_output& out) {
  for (std::size_t pos = png.first_idat; pos < png.idat_end;) {
    std::uint32_t length = be32(&png.file[pos]);
    out.write(&png.file[pos + 8], length);
    pos += std::size_t{length} + 12;
  }
}

// The image data of a file passed through is not decoded for the page, so it
// is inflated once when drawn, to be thrown away: the stream must be whole
// (checked by its Adler-32), inflate to exactly the picture's rows and give
// each row a known filter. Otherwise a file cut short behind sound chunk
// checksums would become a damaged page.
//
// libdeflate inflates screenshot-like data several times faster than zlib,
// but only whole buffers; pictures beyond whole_buffer_limit are inflated by
// zlib through a small buffer instead, so memory stays bounded.
constexpr std::uint64_t whole_buffer_limit = std::uint64_t{64} << 20;

// Checks the filter byte that opens each row (0 to 4) in `size` inflated
// bytes that start at offset `produced` of the image data.
void check_filter_bytes(const unsigned char* data, std::size_t size, std::uint64_t produced,
                        std::uint64_t row_length, std::uint64_t expected) {
  for (std::uint64_t row_start = (produced + row_length - 1) / row_length * row_length;
       row_start < produced + size && row_start < expected; row_start += row_length) {
    if (data[row_start - produced] > 4) fail("PNG decoding failed: invalid filter type");
  }
}

void check_whole_image_data(const png_facts& png, std::uint64_t row_length, std::uint64_t expected) {
  std::vector<unsigned char> joined;
  const unsigned char* stream = &png.file[png.first_idat + 8];
  std::size_t stream_size = be32(&png.file[png.first_idat]);
  if (png.first_idat + 12 + stream_size != png.idat_end) {
    joined.reserve(static_cast<std::size_t>(png.idat_size));
    for (std::size_t pos = png.first_idat; pos < png.idat_end;) {
      const std::uint32_t length = be32(&png.file[pos]);
      joined.insert(joined.end(), &png.file[pos + 8], &png.file[pos + 8] + length);
      pos += std::size_t{length} + 12;
    }
    stream = joined.data();
    stream_size = joined.size();
  }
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

void check_image_data_stream(const image& img) {
  const png_facts& png = img.png;
  const std::uint64_t row_length = row_bytes(img.stored_width, png.color_type, png.bit_depth) + 1;
  const std::uint64_t expected = product_or_ceiling(img.stored_height, row_length);
  if (expected <= whole_buffer_limit) return check_whole_image_data(png, row_length, expected);

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) fail("PNG decoding failed: cannot start inflating");
  struct inflate_end {
    z_stream* zs;
    ~inflate_end() { inflateEnd(zs); }
  } end_inflate{&zs};
  unsigned char buffer[1 << 16];
  std::uint64_t produced = 0;
  int result = Z_OK;
  for (std::size_t pos = png.first_idat; pos < png.idat_end && result != Z_STREAM_END;) {
    const std::uint32_t length = be32(&png.file[pos]);
    zs.next_in = const_cast<unsigned char*>(&png.file[pos + 8]);
    zs.avail_in = length;
    pos += std::size_t{length} + 12;
    // A full buffer may mean that inflate holds more output back.
    do {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      result = ::inflate(&zs, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
        fail(std::string("PNG decoding failed: ") + (zs.msg ? zs.msg : "damaged image data"));
      const std::size_t made = sizeof buffer - zs.avail_out;
      check_filter_bytes(buffer, made, produced, row_length, expected);
      produced += made;
      if (produced > expected) fail("PNG decoding failed: IDAT stream too long");
    } while ((zs.avail_in > 0 || zs.avail_out == 0) && result != Z_STREAM_END);
  }
  if (result != Z_STREAM_END || produced != expected) fail("PNG decoding failed: IDAT stream too short");
}

}  // namespace

bool looks_like_png(const unsigned char* head, std::size_t size) {
  return size >= 8 && std::memcmp(head, png_signature, 8) == 0;
}

void open_png(image& img) {
  img.png = png_facts{};
  img.exif.clear();
  try {
    img.png.file = read_whole_file(img);
  } catch (const std::bad_alloc&) {
    fail("PNG file too large");
  }
  read_chunks(img);
  png_facts& png = img.png;
  settle_transparency(png);
  png.passthrough = !png.interlaced && (png.color_type == 0 || png.color_type == 2 || png.color_type == 3);
  if (png.color_type == 4 || png.color_type == 6) png.mask = png_mask::soft_mask;
}

void embed_png(const image& img, pdf_output& out, int number) {
  const png_facts& png = img.png;
  if (png.decodes())
    check_decodable(img);
  else
    check_image_data_stream(img);
  const int bits = png.bit_depth;
  const std::uint32_t width = img.stored_width;
  const bool alpha_channel = png.color_type == 4 || png.color_type == 6;
  const int colors = png.color_type == 2 || png.color_type == 6 ? 3 : 1;

  std::string color_space = colors == 3 ? "/DeviceRGB" : "/DeviceGray";
  if (png.color_type == 3)
    color_space = "[/Indexed /DeviceRGB " + std::to_string(png.palette.size() / 3 - 1) + " <" + hex(png.palette) + ">]";
  std::string entries = image_entries(img, color_space, bits);
  int soft_mask = 0;
  if (png.mask == png_mask::color_key) {
    entries += " /Mask [";
    for (std::size_t i = 0; i < png.color_key.size(); ++i) entries += (i ? " " : "") + std::to_string(png.color_key[i]);
    entries += "]";
  } else if (png.mask == png_mask::soft_mask) {
    soft_mask = out.reserve();
    entries += " /SMask " + std::to_string(soft_mask) + " 0 R";
  }
  entries += " " + flate_rows::stream_entries(colors, bits, width);

  // The soft mask: 8-bit from a palette's alpha values, else the alpha
  // channel at the image's own depth.
  const int alpha_bits = alpha_channel ? bits : 8;
  const std::string alpha_entries =
      image_entries(img, "/DeviceGray", alpha_bits) + " " + flate_rows::stream_entries(1, alpha_bits, width);
  const std::size_t alpha_row = width * static_cast<std::size_t>(alpha_bits / 8);

  unsigned char palette_alpha[256];
  std::memset(palette_alpha, 255, sizeof palette_alpha);
  if (png.color_type == 3 && !png.transparency.empty()) std::memcpy(palette_alpha, png.transparency.data(), png.transparency.size());
  std::vector<unsigned char> indices(png.color_type == 3 ? width : 0);
  std::vector<unsigned char> alpha(alpha_row);
  // One row's alpha values, for the soft mask.
  auto alpha_of = [&](const unsigned char* row) -> const unsigned char* {
    if (png.color_type == 3) {
      unpack_indices(row, width, bits, indices.data());
      for (std::uint32_t x = 0; x < width; ++x) alpha[x] = palette_alpha[indices[x]];
    } else {
      const std::size_t sample = static_cast<std::size_t>(bits / 8), pixel = sample * (colors + 1);
      for (std::uint32_t x = 0; x < width; ++x)
        std::memcpy(&alpha[x * sample], row + x * pixel + colors * sample, sample);
    }
    return alpha.data();
  };
  auto to_output = [&out](const unsigned char* data, std::size_t size) { out.write(data, size); };

  if (png.passthrough) {
    out.begin_stream(number, entries);
    copy_image_data(png, out);
    out.end_stream();
    if (soft_mask == 0) return;
    // The colour stream is complete, so the mask can go straight out too.
    out.begin_stream(soft_mask, alpha_entries);
    flate_rows alpha_rows(to_output, alpha_row, 1);
    decode_rows(img, [&](const unsigned char* row) { alpha_rows.add_row(alpha_of(row)); });
    alpha_rows.finish();
    out.end_stream();
    return;
  }

  out.begin_stream(number, entries);
  const auto color_row = static_cast<std::size_t>((std::uint64_t{width} * colors * bits + 7) / 8);
  flate_rows color_rows(to_output, color_row, pixel_bytes(colors, bits));
  // The colour stream is still open, so the compressed mask waits here.
  std::string held_alpha;
  std::optional<flate_rows> alpha_rows;
  if (soft_mask)
    alpha_rows.emplace(
        [&held_alpha](const unsigned char* data, std::size_t size) {
          held_alpha.append(reinterpret_cast<const char*>(data), size);
        },
        alpha_row, pixel_bytes(1, alpha_bits));
  std::vector<unsigned char> color(alpha_channel ? color_row : 0);
  decode_rows(img, [&](const unsigned char* row) {
    if (alpha_channel) {
      const std::size_t sample = static_cast<std::size_t>(bits / 8), pixel = sample * (colors + 1);
      for (std::uint32_t x = 0; x < width; ++x)
        std::memcpy(&color[x * sample * colors], row + x * pixel, sample * colors);
      color_rows.add_row(color.data());
    } else {
      color_rows.add_row(row);
    }
    if (alpha_rows) alpha_rows->add_row(alpha_of(row));
  });
  color_rows.finish();
  out.end_stream();
  if (!alpha_rows) return;
  alpha_rows->finish();
  out.begin_stream(soft_mask, alpha_entries);
  out.write(held_alpha);
  out.end_stream();
}

}  // namespace conversion
