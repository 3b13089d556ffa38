// BMP files, by a reader of our own (no library needed for them): the
// header facts that open_image reads, and the picture described for the
// PDF layer. Its entry of the table is at the end.
//
// Read: the Windows headers (core, 40-byte and its V2 to V5 successors),
// rows bottom-up or top-down, 1, 4 and 8-bit palette pictures, 16 and
// 32-bit pictures with the default layout or bit fields (an alpha field
// gives a soft mask), and 24-bit ones. Refused with an error line at open:
// run-length coding, embedded JPEG or PNG, OS/2 2.x headers. open_bmp
// reads the headers and the palette only; the rows are read from the file
// when the picture is written, in blocks of whole rows of at least
// read_block_bytes (one read call a row made a tall picture cost seconds),
// and stored losslessly as Flate rows, grey where the palette is all grey.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct bmp_facts {
  std::uint64_t data_offset = 0;  // of the first stored row
  std::size_t stride = 0;         // bytes per stored row, padding included
  int bits_per_pixel = 0;
  bool top_down = false;
  // 16 and 32 bits: red, green, blue and alpha masks of a pixel's value.
  std::uint32_t masks[4] = {};
  // 1 to 8 bits: 256 RGB triples (entries beyond the file's are black).
  std::vector<unsigned char> palette;
  bool grey = false;   // a palette of greys only
  bool alpha = false;  // an alpha mask
};

using bmp_file = opened_picture<bmp_facts>;

namespace {

enum compression : std::uint32_t { bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_jpeg = 4, bi_png = 5,
                                   bi_alphabitfields = 6 };

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters; widening
// first keeps the shift by 24 out of signed arithmetic.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
unsigned le16(const unsigned char* p) { return unsigned{p[0]} | unsigned{p[1]} << 8; }

// The least that one read of stored rows asks for.
constexpr std::size_t read_block_bytes = std::size_t{64} << 10;

// 64 is listed although open_bmp refuses it, so such a file is recognised as a BMP and gets its
// own message.
bool known_header_size(std::uint32_t size) {
  return size == 12 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

std::vector<unsigned char> read_exact(file_reader& file, std::uint64_t offset, std::size_t size) {
  std::vector<unsigned char> bytes(size);
  if (offset > file.size() || file.read_at(offset, bytes.data(), size) != size) throw image_error("BMP header truncated");
  return bytes;
}

// A pixel value's field under `mask`, scaled to 8 bits.
struct field {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t maximum = 0;

  // Fields under 8 bits are scaled with rounding: with maximum 31, 16 gives (16 * 255 + 15) / 31 =
  // 132. Wider ones keep their top 8 bits: 10 bits are shifted right by 2. An absent mask gives 0.
  unsigned char of(std::uint32_t value) const {
    if (mask == 0) return 0;
    const std::uint32_t v = (value & mask) >> shift;
    if (maximum == 255) return static_cast<unsigned char>(v);
    if (maximum > 255) return static_cast<unsigned char>(v >> (std::bit_width(maximum) - 8));
    return static_cast<unsigned char>((v * 255 + maximum / 2) / maximum);
  }
};

field field_of(std::uint32_t mask) {
  field f;
  // A zero mask means an absent channel and is no error; it has to leave here, since countr_zero
  // would give 32, too large a shift for 32 bits.
  if (mask == 0) return f;
  f.mask = mask;
  f.shift = std::countr_zero(mask);
  f.maximum = mask >> f.shift;
  // 0x03E0 becomes 31, and 31 & 32 is 0; 0x0500 becomes 5, and 5 & 6 is 4, so it is refused.
  if ((f.maximum & (f.maximum + 1)) != 0) throw image_error("BMP bit fields damaged");  // not one run of bits
  return f;
}

}  // namespace

bool looks_like_bmp(const unsigned char* head, std::size_t size) {
  return size >= 18 && head[0] == 'B' && head[1] == 'M' && known_header_size(le32(head + 14));
}

bmp_file open_bmp(file_reader& file) {
  bmp_file result;
  bmp_facts& bmp = result.facts;
  const std::vector<unsigned char> start = read_exact(file, 0, 18);
  const std::uint32_t header_size = le32(&start[14]);
  if (header_size == 64) throw image_error("unsupported BMP: OS/2 2.x header");
  const std::vector<unsigned char> h = read_exact(file, 14, header_size);
  bmp.data_offset = le32(&start[10]);

  // 64 bits wide, so that negating the lowest 32-bit height cannot overflow.
  std::int64_t width = 0, height = 0;
  std::uint32_t compression = bi_rgb, colours_used = 0;
  if (header_size == 12) {
    width = le16(&h[4]);
    height = le16(&h[6]);
    bmp.bits_per_pixel = static_cast<int>(le16(&h[10]));
  } else {
    width = static_cast<std::int32_t>(le32(&h[4]));
    height = static_cast<std::int32_t>(le32(&h[8]));
    bmp.bits_per_pixel = static_cast<int>(le16(&h[14]));
    compression = le32(&h[16]);
    colours_used = le32(&h[32]);
  }
  if (le16(&h[header_size == 12 ? 8 : 12]) != 1) throw image_error("BMP header damaged");  // planes
  if (height < 0) {
    bmp.top_down = true;
    height = -height;
  }
  if (width < 0) throw image_error("BMP header damaged");
  result.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  check_picture_size("BMP", result.size);

  const int bits = bmp.bits_per_pixel;
  switch (compression) {
    case bi_rgb: break;
    case bi_rle8: case bi_rle4: throw image_error("unsupported BMP: run-length coding");
    case bi_jpeg: case bi_png: throw image_error("unsupported BMP: embedded JPEG or PNG");
    case bi_bitfields: case bi_alphabitfields:
      if (bits != 16 && bits != 32) throw image_error("BMP bit fields damaged");
      break;
    default: throw image_error("unsupported BMP compression " + std::to_string(compression));
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    throw image_error("unsupported BMP: " + std::to_string(bits) + " bits per pixel");

  if (compression == bi_rgb && bits == 16) {
    bmp.masks[0] = 0x7C00, bmp.masks[1] = 0x03E0, bmp.masks[2] = 0x001F;
  } else if (compression == bi_rgb && bits == 32) {
    bmp.masks[0] = 0xFF0000, bmp.masks[1] = 0xFF00, bmp.masks[2] = 0xFF;  // the fourth byte is unused
  } else if (compression != bi_rgb) {
    // Behind a 40-byte header the masks follow it; later headers hold them.
    const std::size_t count = compression == bi_alphabitfields || header_size >= 56 ? 4 : 3;
    // The division limits the count to what the header holds: 52 bytes have room for three masks,
    // 56 for four. A mask not read stays 0, which leaves alpha off.
    const std::vector<unsigned char> masks =
        header_size >= 52 ? std::vector<unsigned char>(h.begin() + 40, h.begin() + 40 + 4 * std::min<std::size_t>(count, (header_size - 40) / 4))
                          : read_exact(file, 14 + header_size, 4 * count);
    for (std::size_t i = 0; i < masks.size() / 4; ++i) bmp.masks[i] = le32(&masks[4 * i]);
    for (std::uint32_t mask : bmp.masks) field_of(mask);  // checks them
    bmp.alpha = bmp.masks[3] != 0;
  }

  if (bits <= 8) {
    const std::size_t entry = header_size == 12 ? 3 : 4;
    const std::size_t most = std::size_t{1} << bits;
    // Zero stands for a full table, and a larger count is cut to what the depth can index: 300
    // colours at 4 bits become 16.
    const std::size_t count = colours_used == 0 || colours_used > most ? most : colours_used;
    const std::vector<unsigned char> table = read_exact(file, 14 + header_size, count * entry);
    // Full size at every depth, so any index up to 255 can be looked up without a range check.
    bmp.palette.assign(256 * 3, 0);
    bmp.grey = true;
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* e = &table[i * entry];  // blue, green, red
      bmp.palette[3 * i] = e[2], bmp.palette[3 * i + 1] = e[1], bmp.palette[3 * i + 2] = e[0];
      bmp.grey = bmp.grey && e[0] == e[1] && e[1] == e[2];
    }
    // Indices beyond the table are black, a grey too.
  }
  // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // units, 16 bytes. The product is taken in 64 bits, as width times depth can exceed 32.
  bmp.stride = static_cast<std::size_t>((std::uint64_t{result.size.width} * static_cast<unsigned>(bits) + 31) / 32 * 4);
  return result;
}

pdf_image describe_bmp(const bmp_facts& bmp, picture_size size, file_reader& file) {
  const decoded_layout layout{bmp.grey ? 1 : 3, bmp.alpha};
  return describe_decoded(size, layout, [&bmp, size, layout, &file](byte_stage& into) {
    const std::size_t colours = static_cast<std::size_t>(layout.colours);
    const std::size_t pixel = colours + (layout.alpha ? 1 : 0);
    const field fields[4] = {field_of(bmp.masks[0]), field_of(bmp.masks[1]), field_of(bmp.masks[2]),
                             field_of(bmp.masks[3])};
    const std::size_t block_rows = std::min<std::size_t>(std::max<std::size_t>(1, read_block_bytes / bmp.stride), size.height);
    check_decode_memory("BMP", std::uint64_t{bmp.stride} * block_rows + std::uint64_t{size.width} * pixel);
    std::vector<unsigned char> block(bmp.stride * block_rows), row(std::size_t{size.width} * pixel);
    // The stored rows in `block`: [first, first + block_rows), once read.
    std::uint64_t first = 0;
    bool read = false;
    const int bits = bmp.bits_per_pixel;
    for (std::uint32_t y = 0; y < size.height; ++y) {
      const std::uint64_t stored_row = bmp.top_down ? y : size.height - 1 - y;
      if (!read || stored_row < first || stored_row >= first + block_rows) {
        // The block runs on in the order the rows are drawn: up the file for
        // a bottom-up picture.
        first = bmp.top_down ? stored_row : stored_row + 1 - std::min<std::uint64_t>(block_rows, stored_row + 1);
        const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(block_rows, size.height - first));
        if (file.read_at(bmp.data_offset + first * bmp.stride, block.data(), rows * bmp.stride) != rows * bmp.stride)
          throw image_error("BMP data truncated");
        read = true;
      }
      const unsigned char* stored = &block[static_cast<std::size_t>(stored_row - first) * bmp.stride];
      for (std::uint32_t x = 0; x < size.width; ++x) {
        unsigned char* out = &row[x * pixel];
        if (bits <= 8) {
          const unsigned per_byte = 8u / static_cast<unsigned>(bits);
          const unsigned shift = 8 - static_cast<unsigned>(bits) * (x % per_byte + 1);
          const unsigned index = (stored[x / per_byte] >> shift) & ((1u << bits) - 1);
          if (bmp.grey)
            out[0] = bmp.palette[3 * index];
          else
            std::copy_n(&bmp.palette[3 * index], 3, out);
        } else if (bits == 24) {
          const unsigned char* p = &stored[std::size_t{x} * 3];
          out[0] = p[2], out[1] = p[1], out[2] = p[0];
        } else {
          const std::uint32_t value = bits == 16 ? le16(&stored[std::size_t{x} * 2]) : le32(&stored[std::size_t{x} * 4]);
          for (int c = 0; c < 3; ++c) out[c] = fields[c].of(value);
          if (layout.alpha) out[3] = fields[3].of(value);
        }
      }
      into.write(row.data(), row.size());
    }
  });
}

// The table's entry (picture.h).
extern const image_format bmp_format{
    .name = "BMP",
    .recognises = looks_like_bmp,
    .open = [](file_reader& file) -> opened_image { return open_bmp(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader& file) {
      return describe_bmp(facts.get<bmp_facts>(), size, file);
    },
    .rows_to_decode_ahead = bytes_to_write_ahead,
};

}  // namespace conversion
