// Opening a PNG file: its chunks walked and checked through a window, and
// the facts that embedding needs settled.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "conversion/icc.h"
#include "conversion/limits.h"
#include "conversion/png_internal.h"

namespace conversion {

using namespace png_detail;

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t max_png_number = 0x7fffffff;
// Deflate cannot make data smaller than this many times over, so image data
// below raw size / 1032 cannot be genuine, whatever the header claims.
constexpr std::uint64_t deflate_max_ratio = 1032;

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

void read_header(png_file& result, const unsigned char* data) {
  png_facts& png = result.facts;
  std::uint32_t width = be32(data), height = be32(data + 4);
  int bit_depth = data[8], color_type = data[9];
  if (width == 0 || width > max_png_number) fail("PNG image width invalid");
  if (height == 0 || height > max_png_number) fail("PNG image height invalid");
  // Beyond the bound, a small file of repeated bytes costs seconds of inflating.
  if (std::uint64_t{width} * height > limits::max_pixels)
    fail("PNG image too large: " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  if (color_type != 0 && color_type != 2 && color_type != 3 && color_type != 4 && color_type != 6)
    fail("PNG color type " + std::to_string(color_type) + " invalid");
  if (!allowed_bit_depth(color_type, bit_depth))
    fail("PNG bit depth " + std::to_string(bit_depth) + " invalid for color type " + std::to_string(color_type));
  if (data[10] != 0) fail("PNG compression method invalid");
  if (data[11] != 0) fail("PNG filter method invalid");
  if (data[12] > 1) fail("PNG interlace method invalid");
  result.size = {width, height};
  png.bit_depth = bit_depth;
  png.color_type = color_type;
  png.interlaced = data[12] == 1;
}

// One chunk as the walk meets it, its checksum already checked; `data` holds
// its payload where the walk keeps it (the chunks below that embedding
// reads, up to their bounds), and is empty otherwise.
struct chunk {
  std::string name;
  std::vector<unsigned char> data;
  std::uint32_t length;
  std::uint64_t start;  // offset of its length field
  std::uint64_t end;    // offset just past its CRC
  std::uint32_t crc;    // as stored
};

// What the walk has seen so far, for the rules of chunk order.
struct chunk_walk {
  png_file& result;
  file_window& in;
  bool seen_plte = false, seen_trns = false, seen_exif = false, seen_iccp = false, idat_run_ended = false;
  unsigned char zlib_header[2] = {};
  std::size_t zlib_header_bytes = 0;

  png_facts& png() { return result.facts; }
  bool before_image_data() { return png().first_idat == 0; }
};

void take_palette(chunk_walk& walk, const chunk& c) {
  png_facts& png = walk.png();
  if (walk.seen_plte) fail("PNG duplicate PLTE chunk");
  if (!walk.before_image_data()) fail("PNG PLTE chunk after image data");
  if (png.color_type == 0 || png.color_type == 4) fail("PNG PLTE chunk not allowed for grey images");
  if (walk.seen_trns) fail("PNG tRNS chunk before PLTE");
  std::uint32_t entries = c.length / 3;
  if (c.length % 3 != 0 || entries == 0 || entries > 256 || (png.color_type == 3 && entries > (1u << png.bit_depth)))
    fail("PNG PLTE chunk size invalid");
  walk.seen_plte = true;
  // A suggested palette for a true-colour image plays no part in it.
  if (png.color_type == 3) png.palette = c.data;
}

void take_transparency(chunk_walk& walk, const chunk& c) {
  png_facts& png = walk.png();
  if (walk.seen_trns) fail("PNG duplicate tRNS chunk");
  if (!walk.before_image_data()) fail("PNG tRNS chunk after image data");
  if (png.alpha_channel()) fail("PNG tRNS chunk not allowed with an alpha channel");
  if (png.color_type == 3 && !walk.seen_plte) fail("PNG tRNS chunk before PLTE");
  std::uint32_t expected = png.color_type == 0 ? 2 : png.color_type == 2 ? 6 : 0;
  if (png.color_type == 3 ? c.length == 0 || c.length > png.palette.size() / 3 : c.length != expected)
    fail("PNG tRNS chunk size invalid");
  walk.seen_trns = true;
  png.transparency = c.data;
}

void take_image_data(chunk_walk& walk, const chunk& c) {
  png_facts& png = walk.png();
  if (walk.idat_run_ended) fail("PNG IDAT chunks not consecutive");
  if (png.color_type == 3 && !walk.seen_plte) fail("PNG palette missing");
  if (walk.before_image_data()) png.first_idat = c.start;
  png.idat_end = c.end;
  png.idat_size += c.length;
  const unsigned char fields[8] = {
      static_cast<unsigned char>(c.length >> 24), static_cast<unsigned char>(c.length >> 16),
      static_cast<unsigned char>(c.length >> 8),  static_cast<unsigned char>(c.length),
      static_cast<unsigned char>(c.crc >> 24),    static_cast<unsigned char>(c.crc >> 16),
      static_cast<unsigned char>(c.crc >> 8),     static_cast<unsigned char>(c.crc)};
  png.idat_digest = crc_update(png.idat_digest, fields, sizeof fields);
}

// Inflates the profile of an iCCP chunk's payload (a name of 1 to 79 bytes,
// a zero byte, the compression method 0 and the zlib stream) a piece at a
// time, handing each piece to `take`; false where any of it is wrong or the
// profile is beyond limits::max_profile_bytes: a damaged profile is passed
// over as if it were absent.
template <typename Take>
bool inflate_profile_pieces(const std::vector<unsigned char>& payload, Take take) {
  const unsigned char* begin = payload.data();
  const unsigned char* end = begin + payload.size();
  const unsigned char* name_end = std::find(begin, end, 0);
  if (name_end == begin || name_end - begin > 79 || end - name_end < 3 || name_end[1] != 0) return false;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = const_cast<unsigned char*>(name_end + 2);
  zs.avail_in = static_cast<uInt>(end - name_end - 2);
  std::vector<unsigned char> piece(65536);
  std::uint64_t total = 0;
  int result = Z_OK;
  while (result == Z_OK && total < limits::max_profile_bytes) {
    zs.next_out = piece.data();
    zs.avail_out = static_cast<uInt>(piece.size());
    result = ::inflate(&zs, Z_NO_FLUSH);
    const std::size_t made = piece.size() - zs.avail_out;
    take(piece.data(), made);
    total += made;
  }
  inflateEnd(&zs);
  return result == Z_STREAM_END;
}

// How many colours the profile of an iCCP chunk's payload describes (0:
// damaged, or none), inflated without holding more of it than its header and
// tag table.
int profile_components(const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> head;
  std::size_t wanted = 132;  // the header and the tag count, then the tags
  std::uint64_t size = 0;
  const bool whole = inflate_profile_pieces(payload, [&](const unsigned char* data, std::size_t length) {
    size += length;
    while (length > 0 && head.size() < wanted) {
      const std::size_t kept = std::min(length, wanted - head.size());
      head.insert(head.end(), data, data + kept);
      data += kept;
      length -= kept;
      if (head.size() == 132 && wanted == 132)
        wanted = static_cast<std::size_t>(std::min<std::uint64_t>(132 + 12 * std::uint64_t{be32(&head[128])},
                                                                  limits::max_profile_bytes));
    }
  });
  return whole ? icc_components(head.data(), head.size(), size) : 0;
}

}  // namespace

std::vector<unsigned char> png_detail::inflate_profile(const std::vector<unsigned char>& payload) {
  std::vector<unsigned char> profile;
  const bool whole = inflate_profile_pieces(payload, [&profile](const unsigned char* data, std::size_t length) {
    profile.insert(profile.end(), data, data + length);
  });
  if (!whole) return {};
  profile.shrink_to_fit();
  return profile;
}

namespace {

void take_ancillary(chunk_walk& walk, const chunk& c) {
  if (!(c.name[0] & 0x20)) fail("PNG unknown critical chunk " + c.name);
  // The profile belongs before the palette and the image data.
  // Checked whole here, and kept as the chunk holds it: a profile of
  // megabytes in a few KB is inflated again only while its page is written.
  if (c.name == "iCCP" && !walk.seen_plte && walk.before_image_data() && !walk.seen_iccp) {
    walk.seen_iccp = true;
    if (c.data.size() == c.length) {
      walk.png().icc_components = profile_components(c.data);
      if (walk.png().icc_components != 0) walk.png().icc_chunk = c.data;
    }
  }
  // One beyond its bound is passed over, as a damaged one is.
  if (c.name == "eXIf" && !walk.seen_exif && c.data.size() == c.length) {
    walk.seen_exif = true;
    static constexpr unsigned char exif_prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    walk.result.exif.assign(exif_prefix, exif_prefix + 6);
    walk.result.exif.insert(walk.result.exif.end(), c.data.begin(), c.data.end());
  }
}

// The payload bytes the walk keeps of a chunk: those of the chunks that
// embedding reads, within bounds that every sound chunk keeps (a palette of
// 256 colours; a profile's compressed form, beyond which it could not
// inflate to a kept profile; an EXIF block).
std::uint64_t kept_bytes(const std::string& name) {
  if (name == "IHDR" || name == "PLTE" || name == "tRNS") return 768;
  if (name == "iCCP") return 2 * limits::max_profile_bytes;
  if (name == "eXIf") return limits::max_exif_bytes;
  return 0;
}

// The next chunk of the walk, its structure and (for critical chunks) its
// checksum checked, its payload read through the window (and kept where
// kept_bytes says); `damaged` tells whether an ancillary one failed its
// checksum. The first two bytes of image data go to the walk's zlib header.
chunk next_chunk(chunk_walk& walk, bool& damaged) {
  file_window& in = walk.in;
  const std::uint64_t start = in.position();
  unsigned char header[8];
  if (!in.read(header, sizeof header)) fail("PNG file truncated");
  const std::uint32_t length = be32(header);
  const unsigned char* type = header + 4;
  if (length > max_png_number) fail("PNG chunk length invalid");
  if (in.left() < std::uint64_t{length} + 4) fail("PNG file truncated");
  if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
    fail("PNG chunk type invalid");
  chunk c{std::string(reinterpret_cast<const char*>(type), 4), {}, length, start, start + std::uint64_t{length} + 12, 0};
  const bool keep = length <= kept_bytes(c.name), image_data = c.name == "IDAT";
  if (keep) c.data.reserve(length);
  std::uint32_t crc = crc_update(0, type, 4);
  for (std::uint32_t left = length; left > 0;) {
    const auto [bytes, got] = in.take(left);
    if (got == 0) fail("PNG file truncated");
    crc = crc_update(crc, bytes, got);
    if (keep) c.data.insert(c.data.end(), bytes, bytes + got);
    for (std::size_t i = 0; image_data && i < got && walk.zlib_header_bytes < 2; ++i)
      walk.zlib_header[walk.zlib_header_bytes++] = bytes[i];
    left -= static_cast<std::uint32_t>(got);
  }
  unsigned char stored[4];
  if (!in.read(stored, sizeof stored)) fail("PNG file truncated");
  c.crc = be32(stored);
  damaged = crc != c.crc;
  const bool ancillary = (type[0] & 0x20) != 0;
  if (damaged && !ancillary) fail("PNG " + c.name + " chunk checksum mismatch");
  return c;
}

// The zlib header (RFC 1950): deflate, a window of at most 32 KiB, no preset
// dictionary, and its check bits.
bool is_zlib_header(const unsigned char* h, std::size_t bytes) {
  return bytes == 2 && (h[0] & 0x0f) == 8 && (h[0] >> 4) <= 7 && (h[1] & 0x20) == 0 && (h[0] * 256 + h[1]) % 31 == 0;
}

// The chunk walk. Only the chunks that embedding needs are interpreted; the
// others are checked for their structure and checksum and passed over.
void read_chunks(png_file& result, file_reader& file) {
  png_facts& png = result.facts;
  file_window in(file, 0, file.size());
  unsigned char signature[8];
  if (!in.read(signature, sizeof signature) || std::memcmp(signature, png_signature, 8) != 0)
    fail("not a PNG file");

  chunk_walk walk{result, in};
  for (std::size_t index = 0;; ++index) {
    bool damaged = false;
    const chunk c = next_chunk(walk, damaged);
    if (index == 0 && c.name != "IHDR") fail("PNG IHDR chunk missing");
    // A damaged ancillary chunk (text, time, transparency...) is passed over,
    // as PNG decoders do: the picture itself is intact.
    if (damaged) {
      if (!walk.before_image_data()) walk.idat_run_ended = true;
      continue;
    }
    const bool before_image_data = walk.before_image_data();
    if (c.name == "IHDR") {
      if (index != 0) fail("PNG duplicate IHDR chunk");
      if (c.length != 13) fail("PNG IHDR chunk size invalid");
      read_header(result, c.data.data());
    } else if (c.name == "PLTE") {
      take_palette(walk, c);
    } else if (c.name == "tRNS") {
      take_transparency(walk, c);
    } else if (c.name == "IDAT") {
      take_image_data(walk, c);
    } else if (c.name == "IEND") {
      if (c.length != 0) fail("PNG IEND chunk size invalid");
      break;  // whatever follows is no part of the PNG
    } else {
      take_ancillary(walk, c);
    }
    if (c.name != "IDAT" && !before_image_data) walk.idat_run_ended = true;
  }

  if (png.first_idat == 0) fail("PNG IDAT chunk missing");
  const std::uint64_t raw =
      filtered_size(result.size.width, result.size.height, png.color_type, png.bit_depth, png.interlaced);
  if (product_or_ceiling(png.idat_size, deflate_max_ratio) < raw) fail("PNG image data too short for its size");
  if (!is_zlib_header(walk.zlib_header, walk.zlib_header_bytes)) fail("PNG image data is not a zlib stream");
}

}  // namespace

bool looks_like_png(const unsigned char* head, std::size_t size) {
  return size >= 8 && std::memcmp(head, png_signature, 8) == 0;
}

png_file open_png(file_reader& file) {
  png_file result;
  png_facts& png = result.facts;
  png.source = &file;
  read_chunks(result, file);
  settle_transparency(png);
  png.passthrough = !png.interlaced && (png.color_type == 0 || png.color_type == 2 || png.color_type == 3);
  if (png.alpha_channel()) png.mask = png_mask::soft_mask;
  return result;
}

}  // namespace conversion
