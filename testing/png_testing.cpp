/*
 * Produces PNG test data along two routes and brings results into one comparable form. make_png
 * hands rows to libspng, while png_chunk, png_from_chunks and write_sparse_png lay out the bytes
 * by hand, so their headers and data need not agree. decode_png (from a PNG) and pdf_image_pixels
 * (from an image read out of a PDF) both end in png_pixels with 16-bit RGBA samples in host order,
 * so a test can compare the two directly. The functions share no state: a libspng context lives
 * for one call, and its error codes become exceptions in check.
 */
#include "testing/png_testing.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <qpdf/QPDFObjectHandle.hh>
#include <stdexcept>

namespace testing_support {
namespace {

// Lets spng_handle free the context on every way out, including when check throws halfway through
// an encode or decode.
struct spng_free {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using spng_handle = std::unique_ptr<spng_ctx, spng_free>;

// libspng returns 0 for success; `what` names the failed step in front of libspng's own text.
void check(int error, const char* what) {
  if (error) throw std::runtime_error(std::string(what) + ": " + spng_strerror(error));
}

// Samples per pixel. The default covers grey (0) and palette (3), and an unknown colour type also
// counts as one sample instead of failing.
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

// PNG integers are big-endian, so the high byte goes first: 0x01020304 is appended as 01 02 03 04.
void put32(bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// at() throws std::out_of_range when fewer than four bytes are left. The first three bytes are
// widened before the shift so that a high bit never lands in the sign of an int.
std::uint32_t get32(const bytes& data, std::size_t at) {
  return std::uint32_t{data.at(at)} << 24 | std::uint32_t{data.at(at + 1)} << 16 | std::uint32_t{data.at(at + 2)} << 8 |
         data.at(at + 3);
}

}  // namespace

// Rounds up to whole bytes: 5 grey pixels of 1 bit take (5 + 7) / 8 = 1 byte, 3 RGB pixels of 16
// bits take 18. The filter byte that precedes each row in the compressed data is not counted.
std::size_t png_row_bytes(std::uint32_t width, int color_type, int bit_depth) {
  return (std::size_t{width} * static_cast<std::size_t>(channels(color_type) * bit_depth) + 7) / 8;
}

bytes png_test_rows(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                    unsigned palette_entries) {
  const int n = channels(color_type);
  const std::uint32_t max = bit_depth == 16 ? 65535u : (1u << bit_depth) - 1;
  const std::size_t row = png_row_bytes(width, color_type, bit_depth);
  // The rows must start as zeros, because samples below 16 bits are OR-ed into place.
  bytes rows(row * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < n; ++c) {
        std::uint32_t value;
        // Alpha is the last channel. Its ramp is 0 at the top left and max at the bottom right; a
        // 1x1 picture would divide by 0, so the divisor becomes 1 and its single pixel is
        // transparent.
        bool alpha = (color_type == 4 || color_type == 6) && c == n - 1;
        if (color_type == 3) {
          // Without palette_entries every index of the bit depth is used. With 4 entries, x = 5
          // and y = 2 give 11 % 4 = 3.
          value = (x + 3 * y) % (palette_entries ? palette_entries : max + 1);
        } else if (alpha) {
          // Corners fully transparent and opaque, a ramp between.
          value =
              static_cast<std::uint32_t>((std::uint64_t{x + y} * max) / (width + height - 2 ? width + height - 2 : 1));
        } else {
          // The products are taken in 64 bits so that large coordinates don't wrap. At 8 bits, the
          // pixel x = 1, y = 0 gets 7919 % 256 = 239 in channel 0 and 39256 % 256 = 88 in channel
          // 1.
          value =
              static_cast<std::uint32_t>((std::uint64_t{x} * 7919 + std::uint64_t{y} * 104729 + c * 31337) % (max + 1));
        }
        // Position of the sample in its row, counted in bits from the high bit of the first byte.
        // For 2-bit grey, x = 5 starts at bit 10: byte 1, shifted left by 8 - 2 - 2 = 4.
        std::size_t bit = (std::size_t{x} * n + c) * bit_depth;
        unsigned char* p = &rows[y * row + bit / 8];
        if (bit_depth == 16) {
          p[0] = static_cast<unsigned char>(value >> 8);
          p[1] = static_cast<unsigned char>(value);
        } else {
          *p |= static_cast<unsigned char>(value << (8 - bit_depth - bit % 8));
        }
      }
    }
  }
  return rows;
}

// The green byte counts down from 255, which alone keeps up to 256 entries distinct; red and blue
// wrap modulo 256. Entry 2 is 85, 253, 202.
bytes png_test_palette(unsigned entries) {
  bytes palette;
  for (unsigned i = 0; i < entries; ++i) {
    palette.push_back(static_cast<unsigned char>(i * 37 + 11));
    palette.push_back(static_cast<unsigned char>(255 - i));
    palette.push_back(static_cast<unsigned char>(i * 101));
  }
  return palette;
}

// The order of the calls matters: libspng checks the palette and transparency against the header,
// and palette transparency needs the palette, so the header is set first, then PLTE, then tRNS,
// and the image is encoded last.
bytes make_png(const png_picture& picture) {
  spng_handle ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw std::runtime_error("spng_ctx_new failed");
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "SPNG_ENCODE_TO_BUFFER");
  spng_ihdr ihdr{};
  ihdr.width = picture.width;
  ihdr.height = picture.height;
  ihdr.bit_depth = static_cast<std::uint8_t>(picture.bit_depth);
  ihdr.color_type = static_cast<std::uint8_t>(picture.color_type);
  ihdr.interlace_method = picture.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  check(spng_set_ihdr(ctx.get(), &ihdr), "spng_set_ihdr");
  if (!picture.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(picture.palette.size() / 3);
    for (std::uint32_t i = 0; i < plte.n_entries; ++i)
      plte.entries[i] = {picture.palette[3 * i], picture.palette[3 * i + 1], picture.palette[3 * i + 2], 255};
    check(spng_set_plte(ctx.get(), &plte), "spng_set_plte");
  }
  if (!picture.transparency.empty()) {
    spng_trns trns{};
    // The at() calls below throw when the colour type needs more values than were given.
    const auto& t = picture.transparency;
    if (picture.color_type == 0) {
      trns.gray = t.at(0);
    } else if (picture.color_type == 2) {
      trns.red = t.at(0);
      trns.green = t.at(1);
      trns.blue = t.at(2);
    } else {
      // May be shorter than the palette: PNG treats the entries without a value as opaque. Each
      // value is narrowed to 8 bits here.
      trns.n_type3_entries = static_cast<std::uint32_t>(t.size());
      for (std::size_t i = 0; i < t.size(); ++i) trns.type3_alpha[i] = static_cast<std::uint8_t>(t[i]);
    }
    check(spng_set_trns(ctx.get(), &trns), "spng_set_trns");
  }
  if (!picture.exif.empty()) {
    spng_exif exif{};
    exif.length = picture.exif.size();
    // The field is a plain char pointer, hence the const_cast. It refers to the caller's bytes,
    // which outlive the context.
    exif.data = const_cast<char*>(reinterpret_cast<const char*>(picture.exif.data()));
    check(spng_set_exif(ctx.get(), &exif), "spng_set_exif");
  }
  // SPNG_FMT_RAW takes the rows in PNG's own layout, so 16-bit samples stay big-endian as
  // png_test_rows made them. SPNG_ENCODE_FINALIZE also writes the closing IEND chunk.
  check(spng_encode_image(ctx.get(), picture.rows.data(), picture.rows.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE),
        "spng_encode_image");
  std::size_t size = 0;
  int error = 0;
  // The caller owns this buffer and must release it with free. It is wrapped before the error is
  // checked, so a throw there doesn't leak it.
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &error), &std::free);
  check(error, "spng_get_png_buffer");
  const auto* data = static_cast<const unsigned char*>(buffer.get());
  return bytes(data, data + size);
}

bytes make_png(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth, bool interlaced) {
  png_picture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  picture.bit_depth = bit_depth;
  picture.interlaced = interlaced;
  // A palette picture gets every index its depth allows, 4 for 2 bits. The other colour types get
  // 0, which leaves the palette empty and so writes no PLTE.
  unsigned entries = color_type == 3 ? 1u << bit_depth : 0;
  picture.rows = png_test_rows(width, height, color_type, bit_depth, entries);
  picture.palette = png_test_palette(entries);
  return make_png(picture);
}

// The length field counts `data` alone, while the CRC covers type and data but not the length,
// hence the 4 bytes skipped below. Neither the type nor the contents are checked.
bytes png_chunk(const std::string& type, const bytes& data) {
  bytes chunk;
  put32(chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), data.begin(), data.end());
  put32(chunk, static_cast<std::uint32_t>(
                   ::crc32(::crc32(0, nullptr, 0), chunk.data() + 4, static_cast<uInt>(chunk.size() - 4))));
  return chunk;
}

bytes png_ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, int interlace) {
  bytes data;
  put32(data, width);
  put32(data, height);
  data.push_back(static_cast<unsigned char>(bit_depth));
  data.push_back(static_cast<unsigned char>(color_type));
  // Compression method and filter method; 0 is the only value PNG defines for either. With the
  // interlace byte the data comes to 13 bytes.
  data.push_back(0);
  data.push_back(0);
  data.push_back(static_cast<unsigned char>(interlace));
  return data;
}

// Adds nothing but the signature: IHDR and IEND must be among the chunks if the file is to have
// them.
bytes png_from_chunks(const std::vector<bytes>& chunks) {
  bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const bytes& chunk : chunks) png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

bytes zlib_compress(const bytes& data) {
  // compressBound gives the worst case for the buffer; compress2 then overwrites `size` with the
  // length really used, to which the result is cut.
  uLongf size = ::compressBound(static_cast<uLong>(data.size()));
  bytes out(size);
  if (::compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

void write_sparse_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int color_type,
                      std::uint64_t rows_size, std::uint64_t bad_filter_at) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto put = [&out](const bytes& data) { out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size())); };
  // The zlib stream's two header bytes get an IDAT chunk of their own. Decoders join the data of
  // all IDAT chunks, so the stream may be split anywhere.
  put(png_from_chunks({png_chunk("IHDR", png_ihdr_data(width, height, 8, color_type)), png_chunk("IDAT", {0x78, 0x01})}));
  // The largest stored deflate block, since its LEN field has 16 bits. 100000 bytes of rows become
  // blocks of 65535 and 34465 bytes.
  constexpr std::size_t block_size = 65535;
  bytes block(block_size, 0);
  // Runs over the uncompressed bytes of all blocks, unlike the CRC, which starts afresh for each
  // chunk.
  uLong adler = ::adler32(0, nullptr, 0);
  for (std::uint64_t at = 0; at < rows_size; at += block_size) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, rows_size - at));
    // The default of UINT64_MAX lies in no block, so nothing is damaged then.
    const bool damaged = bad_filter_at >= at && bad_filter_at < at + size;
    if (damaged) block[static_cast<std::size_t>(bad_filter_at - at)] = 5;
    const bool last = at + size == rows_size;
    // Length, "IDAT", the stored block's header (final or not, LEN, NLEN),
    // the block's bytes, the chunk's CRC.
    bytes header;
    // The chunk's data is the 5-byte header of the stored block (one flag byte, LEN, NLEN) and the
    // block itself.
    put32(header, static_cast<std::uint32_t>(size + 5));
    header.insert(header.end(), {'I', 'D', 'A', 'T', static_cast<unsigned char>(last ? 1 : 0),
                                 static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
                                 static_cast<unsigned char>(~size), static_cast<unsigned char>(~size >> 8)});
    // Skips the length field and covers 9 bytes: the 4 of the type and the 5 of the block's
    // header.
    uLong crc = ::crc32(::crc32(0, nullptr, 0), header.data() + 4, 9);
    crc = ::crc32(crc, block.data(), static_cast<uInt>(size));
    adler = ::adler32(adler, block.data(), static_cast<uInt>(size));
    put(header);
    // A block of zeros is passed over with a seek, which reads back as zeros. The CRC written
    // behind it makes the file extend over the gap.
    if (damaged)
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    else
      out.seekp(static_cast<std::streamoff>(size), std::ios::cur);
    bytes stored;
    put32(stored, static_cast<std::uint32_t>(crc));
    put(stored);
    // The buffer serves every block, so it must be all zeros again before the next one.
    if (damaged) block[static_cast<std::size_t>(bad_filter_at - at)] = 0;
  }
  bytes checksum;
  put32(checksum, static_cast<std::uint32_t>(adler));
  put(png_chunk("IDAT", checksum));
  put(png_chunk("IEND", {}));
  // A stream stays failed once a write or seek has failed, so this single test covers all the
  // steps above.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// nth is counted down only at chunks of the right type, since && skips the decrement otherwise.
// Each step adds 12 for the length, type and CRC fields: IHDR at 8 with 13 bytes of data puts the
// next chunk at 33.
std::size_t png_chunk_offset(const bytes& png, const std::string& type, int nth) {
  for (std::size_t pos = 8; pos + 8 <= png.size();) {
    if (std::memcmp(&png[pos + 4], type.data(), 4) == 0 && nth-- == 0) return pos;
    pos += std::size_t{get32(png, pos)} + 12;
  }
  throw std::runtime_error("no " + type + " chunk");
}

// The result is still zlib-compressed. Chunks are found by their length fields alone, and no CRC
// is checked.
bytes png_image_data(const bytes& png) {
  bytes data;
  for (std::size_t pos = 8; pos + 8 <= png.size();) {
    std::uint32_t length = get32(png, pos);
    if (std::memcmp(&png[pos + 4], "IDAT", 4) == 0)
      data.insert(data.end(), png.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
    pos += std::size_t{length} + 12;
  }
  return data;
}

// Inverting all eight bits changes the byte whatever it was. An offset past the end throws
// std::out_of_range.
bytes with_byte_flipped(bytes data, std::size_t offset) {
  data.at(offset) = static_cast<unsigned char>(~data.at(offset));
  return data;
}

// Only ever shortens: a size at or beyond the end returns the data whole.
bytes truncated(bytes data, std::size_t size) {
  if (size < data.size()) data.resize(size);
  return data;
}

png_pixels decode_png(const bytes& png) {
  spng_handle ctx(spng_ctx_new(0));
  if (!ctx) throw std::runtime_error("spng_ctx_new failed");
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "spng_set_png_buffer");
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr), "spng_get_ihdr");
  std::size_t size = 0;
  // The size is in bytes, and each element of rgba takes two: a 2 x 3 picture has 48 bytes and 24
  // elements.
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size), "spng_decoded_image_size");
  png_pixels pixels;
  pixels.width = ihdr.width;
  pixels.height = ihdr.height;
  pixels.rgba.resize(size / 2);
  // Without SPNG_DECODE_TRNS, a tRNS chunk would be ignored and its pixels would come out opaque.
  check(spng_decode_image(ctx.get(), pixels.rgba.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS), "spng_decode_image");
  return pixels;
}

namespace {

// Sample `index` of a row of packed samples of `bits` bits.
unsigned sample_at(const unsigned char* row, std::size_t index, int bits) {
  if (bits == 16) return unsigned{row[2 * index]} << 8 | row[2 * index + 1];
  if (bits == 8) return row[index];
  // For 1, 2 and 4 bits, the reverse of the packing in png_test_rows: 2-bit sample 5 starts at bit
  // 10, so byte 1 is shifted right by 4 and masked with 3.
  std::size_t bit = index * static_cast<std::size_t>(bits);
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// 2^b - 1 divides 65535 for 1, 2, 4, 8 and 16 bits, so the division is exact: 1 of 2 bits becomes
// 21845, 128 of 8 bits becomes 32896.
std::uint16_t to_16_bits(unsigned value, int bits) {
  return static_cast<std::uint16_t>(std::uint64_t{value} * 65535 / ((std::uint64_t{1} << bits) - 1));
}

}  // namespace

png_pixels pdf_image_pixels(const pdf_image& image) {
  const auto width = static_cast<std::size_t>(image.width), height = static_cast<std::size_t>(image.height);
  const int bits = image.bits_per_component;
  int components = 0;
  std::string palette;
  if (image.color_space == "/DeviceGray") {
    components = 1;
  } else if (image.color_space == "/DeviceRGB") {
    components = 3;
  } else {
    QPDFObjectHandle space = QPDFObjectHandle::parse(image.color_space);
    if (!space.isArray() || space.getArrayNItems() != 4 || space.getArrayItem(0).getName() != "/Indexed" ||
        space.getArrayItem(1).getName() != "/DeviceRGB")
      throw std::runtime_error("unexpected colour space " + image.color_space);
    palette = space.getArrayItem(3).getStringValue();
    // The third item is the highest index, not a count: 3 means 4 colours and 12 bytes.
    if (palette.size() != 3 * static_cast<std::size_t>(space.getArrayItem(2).getIntValue() + 1))
      throw std::runtime_error("palette size does not match hival in " + image.color_space);
    components = 1;
  }
  const std::size_t row = (width * static_cast<std::size_t>(components * bits) + 7) / 8;
  // The loops below index the samples without further checks and rely on this exact size.
  if (image.samples.size() != row * height) throw std::runtime_error("image samples have the wrong size");

  // Holds a lowest and a highest value for each component, in terms of the stored samples before
  // any scaling.
  std::vector<long long> key;
  if (!image.mask.empty()) {
    QPDFObjectHandle mask = QPDFObjectHandle::parse(image.mask);
    for (int i = 0; i < mask.getArrayNItems(); ++i) key.push_back(mask.getArrayItem(i).getIntValue());
    if (key.size() != 2 * static_cast<std::size_t>(components)) throw std::runtime_error("bad /Mask " + image.mask);
  }
  // The soft mask's depth is told from its size, one or two bytes per pixel, which takes it to
  // have the image's own width and height. 0 means there is no mask.
  int mask_bits = 0;
  if (image.has_soft_mask) {
    if (image.soft_mask_samples.size() == width * height)
      mask_bits = 8;
    else if (image.soft_mask_samples.size() == 2 * width * height)
      mask_bits = 16;
    else
      throw std::runtime_error("soft mask samples have an unexpected size");
  }

  png_pixels pixels;
  pixels.width = static_cast<std::uint32_t>(width);
  pixels.height = static_cast<std::uint32_t>(height);
  pixels.rgba.reserve(width * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* samples = image.samples.data() + y * row;
    for (std::size_t x = 0; x < width; ++x) {
      unsigned values[3];
      for (int c = 0; c < components; ++c) values[c] = sample_at(samples, x * components + c, bits);
      bool keyed = !key.empty();
      // A pixel is keyed out only if all its components lie in their ranges. For a palette image
      // it is the index that is compared, not the colour.
      for (int c = 0; c < components && keyed; ++c) keyed = values[c] >= key[2 * c] && values[c] <= key[2 * c + 1];
      if (!palette.empty()) {
        // An index beyond the palette shows its last entry, as PDF readers
        // clamp it.
        const std::size_t at = std::min<std::size_t>(values[0], palette.size() / 3 - 1) * 3;
        // Palette colours have 8 bits whatever the depth of the index. The cast keeps bytes above
        // 127 from turning negative where char is signed.
        for (int c = 0; c < 3; ++c) pixels.rgba.push_back(to_16_bits(static_cast<unsigned char>(palette[at + c]), 8));
      } else {
        for (int c = 0; c < 3; ++c) pixels.rgba.push_back(to_16_bits(values[components == 3 ? c : 0], bits));
      }
      std::uint16_t alpha = 65535;
      if (keyed) alpha = 0;
      // A soft mask replaces the result of the colour key, as PDF gives /SMask precedence over
      // /Mask.
      if (mask_bits)
        alpha = to_16_bits(sample_at(image.soft_mask_samples.data() + y * width * (mask_bits / 8), x, mask_bits),
                           mask_bits);
      pixels.rgba.push_back(alpha);
    }
  }
  return pixels;
}

bytes with_icc_profile_chunk(const bytes& png, const bytes& profile) {
  // The profile's name with its terminating zero, then compression method 0 (zlib).
  bytes data = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  const bytes packed = zlib_compress(profile);
  data.insert(data.end(), packed.begin(), packed.end());
  const bytes chunk = png_chunk("iCCP", data);
  // The 8-byte signature and the whole IHDR chunk (13 bytes of data and 12 around it). PNG wants
  // iCCP before PLTE and IDAT, which this place ensures.
  const std::size_t after_header = 8 + 25;
  bytes result(png.begin(), png.begin() + after_header);
  result.insert(result.end(), chunk.begin(), chunk.end());
  result.insert(result.end(), png.begin() + after_header, png.end());
  return result;
}

}  // namespace testing_support
