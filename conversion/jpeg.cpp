#include "conversion/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conversion/errors.h"
#include "conversion/flate.h"
#include "conversion/icc.h"

namespace conversion {
namespace {

using namespace std::string_view_literals;

// How far back from the end of the file each read looks for the end marker.
// Most files end with it, so the first read is small: every byte read here
// is copied out of the page cache once more than the embedding needs, and
// for small files that was most of their cost. Camera files often carry
// data after it (a second picture, maker data), so the marker is rarely the
// last two bytes of theirs, but nearly always within the next read.
constexpr std::size_t first_tail_chunk = 4 * 1024;
constexpr std::size_t tail_chunk = 64 * 1024;

// The most memory the decoding path may take for one picture: its samples,
// and for progressive files libjpeg's coefficients too (2 bytes a sample at
// most). 128 MiB holds a 40-megapixel colour photo, sequential. The header's
// size is not to be trusted: arithmetic decoding reads zeros once the data
// ends, so a few hundred bytes can claim 65535 by 65535 pixels and would cost
// seconds of decoding as well as the memory.
constexpr std::uint64_t max_decoded_bytes = 128ull * 1024 * 1024;

// libjpeg's own limit on either side: no reader decodes a larger picture.
constexpr std::uint32_t max_side = 65500;
// Far beyond any photo; a larger file is damaged or sparse, and copying it
// would cost a minute and gigabytes of output.
constexpr std::uint64_t max_file_size = std::uint64_t{1} << 30;

// A small window over the file, so that walking the header byte by byte
// costs a few reads, not one per byte.
struct file_window {
  file_reader& file;
  std::uint64_t file_size;
  std::uint64_t start = 0;
  std::size_t length = 0;
  std::vector<unsigned char> data = std::vector<unsigned char>(4096);
};

// The byte at `offset`, or -1 past the end of the file.
int byte_at(file_window& in, std::uint64_t offset) {
  if (offset >= in.file_size) return -1;
  if (offset < in.start || offset >= in.start + in.length) {
    in.start = offset;
    in.length = in.file.read_at(offset, in.data.data(), in.data.size());
    if (in.length == 0) return -1;  // the file shrank since it was measured
  }
  return in.data[offset - in.start];
}

// `size` bytes at `offset`, which the caller has checked against the file
// size; a file that shrank meanwhile reads as truncated.
std::vector<unsigned char> read_exact(file_reader& file, std::uint64_t offset, std::size_t size) {
  std::vector<unsigned char> out(size);
  if (file.read_at(offset, out.data(), size) != size) throw image_error("JPEG header truncated");
  return out;
}

unsigned read16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// Finds the next marker from `pos` and returns its code, leaving `pos` just
// behind it. Like libjpeg, stray bytes before a marker and fill bytes (0xFF)
// are passed over.
int next_marker(file_window& in, std::uint64_t& pos) {
  for (;;) {
    int b = byte_at(in, pos);
    if (b < 0) throw image_error("JPEG header truncated");
    ++pos;
    if (b != 0xFF) continue;
    int marker = byte_at(in, pos);
    while (marker == 0xFF) marker = byte_at(in, ++pos);
    if (marker < 0) throw image_error("JPEG header truncated");
    ++pos;
    if (marker != 0x00) return marker;  // 0xFF 0x00 is a stuffed byte, not a marker
  }
}

struct frame_header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<unsigned char> component_ids;
};

jpeg_coding coding_of(int marker) {
  switch (marker) {
    case 0xC0: return jpeg_coding::baseline;
    case 0xC1: return jpeg_coding::extended;
    case 0xC2: return jpeg_coding::progressive;
    case 0xC9: return jpeg_coding::arithmetic_sequential;
    default: return jpeg_coding::arithmetic_progressive;
  }
}

frame_header read_frame(const std::vector<unsigned char>& s, jpeg_facts& facts) {
  if (s.size() < 6) throw image_error("JPEG frame header damaged");
  int precision = s[0];
  // DCT coding knows 8 and 12 bits; PDF readers take only 8.
  if (precision == 12) throw image_error("unsupported JPEG: 12-bit samples");
  if (precision != 8) throw image_error("JPEG frame header damaged");
  frame_header frame;
  frame.height = read16(&s[1]);
  frame.width = read16(&s[3]);
  if (frame.width > max_side || frame.height > max_side)
    throw image_error("JPEG image too large: " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
                      " pixels");
  int components = s[5];
  if (components == 0 || s.size() != 6 + 3 * static_cast<std::size_t>(components))
    throw image_error("JPEG frame header damaged");
  if (components != 1 && components != 3 && components != 4)
    throw image_error("unsupported JPEG: " + std::to_string(components) + " colour components");
  for (int i = 0; i < components; ++i) {
    const unsigned char* c = &s[6 + 3 * i];
    int horizontal = c[1] >> 4, vertical = c[1] & 0x0F, table = c[2];
    if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4 || table > 3)
      throw image_error("JPEG frame header damaged");
    frame.component_ids.push_back(c[0]);
  }
  facts.components = components;
  return frame;
}

// Checks the scan header and returns the number of components in the scan.
std::size_t check_scan(const std::vector<unsigned char>& s, const frame_header& frame) {
  if (s.empty()) throw image_error("JPEG scan header damaged");
  std::size_t count = s[0];
  if (count < 1 || count > 4 || s.size() != 4 + 2 * count) throw image_error("JPEG scan header damaged");
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ids = frame.component_ids;
    if (std::find(ids.begin(), ids.end(), s[1 + 2 * i]) == ids.end())
      throw image_error("JPEG scan header damaged");
  }
  return count;
}

// Where the last end-of-image marker between `from` and `to` starts, if
// there is one. The search runs backwards from the end, a chunk at a time,
// so a complete file costs one read of its tail.
std::optional<std::uint64_t> last_end_marker(file_reader& file, std::uint64_t from, std::uint64_t to) {
  std::vector<unsigned char> chunk(first_tail_chunk);
  std::uint64_t end = to;
  while (end >= from + 2) {
    std::uint64_t start = end - std::min<std::uint64_t>(end - from, chunk.size());
    auto size = static_cast<std::size_t>(end - start);
    if (file.read_at(start, chunk.data(), size) != size) return std::nullopt;
    for (std::size_t i = size - 1; i > 0; --i)
      if (chunk[i] == 0xD9 && chunk[i - 1] == 0xFF) return start + i - 1;
    if (start == from) break;
    end = start + 1;  // overlap by a byte: a marker may straddle the chunks
    chunk.resize(tail_chunk);
  }
  return std::nullopt;
}

// The first bytes of a segment's payload, enough to tell what an
// application segment holds.
std::string payload_head(file_window& in, std::uint64_t payload, std::size_t payload_size) {
  std::string head;
  for (std::size_t i = 0; i < std::min<std::size_t>(payload_size, 14); ++i) {
    const int b = byte_at(in, payload + i);
    if (b < 0) throw image_error("JPEG header truncated");
    head.push_back(static_cast<char>(b));
  }
  return head;
}

// Whether an application or comment segment goes into the PDF: only those
// that decide how the samples become colours do (the JFIF marker, a colour
// profile, Adobe's marker). EXIF (GPS positions among it), XMP, IPTC,
// comments, maker data and the index of further pictures are left out: no
// reader shows them, and anyone could take them out of the PDF.
bool decides_colours(int marker, std::string_view head) {
  return (marker == 0xE0 && head.starts_with("JFIF\0"sv)) || (marker == 0xE2 && head.starts_with("ICC_PROFILE\0"sv)) ||
         (marker == 0xEE && head.starts_with("Adobe"sv));
}

bool metadata_marker(int marker) { return marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF); }

// The pieces of the file that make its picture without its metadata,
// gathered as the segments are walked: everything from `from` on is kept
// until a segment is left out. A real file has a handful; a file that
// alternates thousands of tiny segments is refused before its pieces cost
// memory and a system call each.
struct kept_pieces {
  static constexpr std::size_t max_pieces = 4096;
  std::vector<file_range> pieces;
  std::uint64_t from = 0;

  void leave_out(std::uint64_t start, std::uint64_t end) {
    if (start > from) {
      if (pieces.size() == max_pieces) throw image_error("JPEG has too many metadata segments");
      pieces.push_back({from, start - from});
    }
    from = end;
  }
  std::vector<file_range> up_to(std::uint64_t end) {
    if (end > from) pieces.push_back({from, end - from});
    return std::move(pieces);
  }
};

// Walks from `pos`, in the data of a scan, through the scans and the
// segments between them, to the first end-of-image marker, and returns
// where the picture ends (behind that marker). Segments between the scans
// that decides_colours does not keep are left out of `kept`. The walk reads
// the whole picture, so it runs only for files where the end marker that
// ends the picture may not be the last one: whatever follows it (a motion
// photo's video, further pictures, maker data) stays out of the PDF.
std::uint64_t end_of_scans(file_reader& file, std::uint64_t pos, kept_pieces& kept) {
  file_window in{file, file.size()};
  in.data.resize(64 * 1024);
  for (;;) {
    // Entropy-coded data holds 0xFF only before a stuffed 0x00, a restart
    // marker or the marker that ends it.
    if (byte_at(in, pos) < 0) throw image_error("JPEG data truncated");
    const unsigned char* here = in.data.data() + (pos - in.start);
    const auto* found = static_cast<const unsigned char*>(std::memchr(here, 0xFF, in.length - (pos - in.start)));
    if (found == nullptr) {
      pos = in.start + in.length;
      continue;
    }
    pos += static_cast<std::uint64_t>(found - here);
    const int marker = byte_at(in, pos + 1);
    if (marker < 0) throw image_error("JPEG data truncated");
    if (marker == 0xD9) return pos + 2;
    const bool segment = metadata_marker(marker) || marker == 0xC4 || marker == 0xCC || marker == 0xDA ||
                         marker == 0xDB || marker == 0xDC || marker == 0xDD;
    if (!segment) {
      // A stuffed byte, a restart marker, or damage that is the decoder's
      // business; a fill byte may stand before a marker.
      pos += marker == 0xFF ? 1 : 2;
      continue;
    }
    const int high = byte_at(in, pos + 2), low = byte_at(in, pos + 3);
    if (high < 0 || low < 0) throw image_error("JPEG data truncated");
    const std::uint64_t length = static_cast<unsigned>(high) << 8 | static_cast<unsigned>(low);
    if (length < 2) throw image_error("bad JPEG marker length");
    if (pos + 2 + length > in.file_size) throw image_error("JPEG data truncated");
    if (metadata_marker(marker) &&
        !decides_colours(marker, payload_head(in, pos + 4, static_cast<std::size_t>(length - 2))))
      kept.leave_out(pos, pos + 2 + length);
    pos += 2 + length;
  }
}

// The APP2 segments of an embedded colour profile ("ICC_PROFILE\0", then
// the segment's number from 1 and their count), in the order met: where each
// part lies in the file, which is read again only while the page is written.
struct profile_segments {
  std::vector<std::pair<int, file_range>> parts;
  int count = 0;
  bool damaged = false;

  void take(int number, int total, file_range part) {
    if (number < 1 || number > total || (count != 0 && total != count)) damaged = true;
    count = total;
    parts.emplace_back(number, part);
  }

  // The parts in order, or none when a segment is missing or repeated.
  std::vector<file_range> ordered() {
    if (damaged || parts.empty() || parts.size() != static_cast<std::size_t>(count)) return {};
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<file_range> ranges;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].first != static_cast<int>(i) + 1) return {};
      ranges.push_back(parts[i].second);
    }
    return ranges;
  }
};

// The first `wanted` bytes of the profile whose parts are `ranges` (fewer
// where it holds fewer).
std::vector<unsigned char> profile_bytes(file_reader& file, const std::vector<file_range>& ranges,
                                         std::uint64_t wanted) {
  std::vector<unsigned char> profile;
  for (const file_range& part : ranges) {
    if (profile.size() >= wanted) break;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(part.length, wanted - profile.size()));
    const std::vector<unsigned char> bytes = read_exact(file, part.offset, take);
    profile.insert(profile.end(), bytes.begin(), bytes.end());
  }
  return profile;
}

// How many colours the profile describes (0: damaged or none), from its
// header and tag table alone.
int profile_components(file_reader& file, const std::vector<file_range>& ranges) {
  std::uint64_t size = 0;
  for (const file_range& part : ranges) size += part.length;
  std::vector<unsigned char> head = profile_bytes(file, ranges, 132);
  if (head.size() < 132) return 0;
  const std::uint64_t tags = std::uint64_t{head[128]} << 24 | std::uint64_t{head[129]} << 16 |
                             std::uint64_t{head[130]} << 8 | head[131];
  head = profile_bytes(file, ranges, std::min(132 + 12 * tags, size));
  return icc_components(head.data(), head.size(), size);
}

struct tj_deleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using tj_handle = std::unique_ptr<void, tj_deleter>;

// Whether the scans from the one at `offset` (its marker) to the end of
// `data` give every component all its coefficients at full precision. A file
// cut between two scans decodes without a warning, as a lesser picture, so
// only this tells it from a whole one.
bool scans_complete(const std::vector<unsigned char>& data, std::size_t offset, const frame_header& frame,
                    bool progressive) {
  const std::size_t components = frame.component_ids.size();
  // Per component, one bit per coefficient given to full precision (every
  // bit for a sequential scan).
  std::vector<std::uint64_t> done(components, 0);
  for (std::size_t at = offset; at + 1 < data.size();) {
    if (data[at] != 0xFF) {
      ++at;
      continue;
    }
    const int marker = data[at + 1];
    if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) {
      ++at;  // a stuffed byte, fill, or a restart marker inside the data
      continue;
    }
    if (marker == 0xD9) break;
    if (at + 4 > data.size()) return false;
    const std::size_t length = read16(&data[at + 2]);
    if (length < 2 || at + 2 + length > data.size()) return false;
    if (marker == 0xDA) {
      const unsigned char* scan = &data[at + 4];
      const std::size_t count = scan[0];
      if (length != 6 + 2 * count) return false;
      const int first = scan[1 + 2 * count], last = scan[2 + 2 * count], low_bit = scan[3 + 2 * count] & 0x0F;
      std::uint64_t coefficients = ~std::uint64_t{0};
      if (progressive) {
        if (first > last || last > 63) return false;
        const std::uint64_t up_to_last = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
        coefficients = low_bit == 0 ? up_to_last & ~((std::uint64_t{1} << first) - 1) : 0;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const auto& ids = frame.component_ids;
        const auto id = std::find(ids.begin(), ids.end(), scan[1 + 2 * i]);
        if (id == ids.end()) return false;
        done[static_cast<std::size_t>(id - ids.begin())] |= coefficients;
      }
    } else if (!(marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDD || marker == 0xFE ||
                 (marker >= 0xE0 && marker <= 0xEF))) {
      return false;  // only tables, comments and application data come between scans
    }
    at += 2 + length;
  }
  return std::all_of(done.begin(), done.end(), [](std::uint64_t bits) { return bits == ~std::uint64_t{0}; });
}

// Whether a file without an end marker holds its whole picture: every scan
// is there, and decoding with the marker supplied meets no warning (which
// is how data that ends early shows). Only Huffman coding tells: an
// arithmetic decoder reads zeros past the data's end without a word. The
// check decodes at an eighth of the size, within the decoding memory bound:
// the file, and for progressive or multi-scan files the coefficients too;
// a progressive file of absurdly many scans is not decoded either.
bool whole_without_end_marker(file_reader& file, const jpeg_facts& facts, const frame_header& frame,
                              std::size_t first_scan, std::size_t first_scan_components) {
  if (facts.arithmetic() || frame.width == 0 || frame.height == 0) return false;
  const auto components = static_cast<std::uint64_t>(facts.components);
  const std::uint64_t scaled_width = (std::uint64_t{frame.width} + 7) / 8;
  const std::uint64_t scaled_height = (std::uint64_t{frame.height} + 7) / 8;
  const bool progressive = facts.coding == jpeg_coding::progressive;
  const bool multi_scan = progressive || first_scan_components < frame.component_ids.size();
  const std::uint64_t coefficient_bytes = multi_scan ? 2 * std::uint64_t{frame.width} * frame.height * components : 0;
  if (file.size() + 2 + scaled_width * scaled_height * components + coefficient_bytes > max_decoded_bytes)
    return false;

  std::vector<unsigned char> data(static_cast<std::size_t>(file.size()) + 2);
  if (file.read_at(0, data.data(), data.size() - 2) != data.size() - 2) return false;
  data[data.size() - 2] = 0xFF;
  data[data.size() - 1] = 0xD9;
  if (multi_scan && !scans_complete(data, first_scan, frame, progressive)) return false;

  tj_handle decoder(tjInitDecompress());
  if (!decoder) throw image_error(tjGetErrorStr2(nullptr));
  const int format = components == 1 ? TJPF_GRAY : components == 4 ? TJPF_CMYK : TJPF_RGB;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(scaled_width * scaled_height * components));
  return tjDecompress2(decoder.get(), data.data(), static_cast<unsigned long>(data.size()), pixels.data(),
                       static_cast<int>(scaled_width), 0, static_cast<int>(scaled_height), format,
                       TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

pdf_colours colours_of(int components) {
  return components == 1 ? pdf_colours::gray : components == 4 ? pdf_colours::cmyk : pdf_colours::rgb;
}

// Decodes an arithmetic-coded file whole and writes its samples as
// compressed rows.
void write_decoded(const jpeg_facts& facts, picture_size size, file_reader& file, pdf_stream_sink& out) {
  const std::uint32_t width = size.width, height = size.height;
  const auto components = static_cast<std::size_t>(facts.components);
  const std::uint64_t sample_bytes = std::uint64_t{width} * height * components;
  const std::uint64_t coefficient_bytes =
      facts.coding == jpeg_coding::arithmetic_progressive ? 2 * sample_bytes : 0;
  if (sample_bytes + coefficient_bytes > max_decoded_bytes || file.size() > max_decoded_bytes)
    throw image_error("JPEG too large to decode");

  std::vector<unsigned char> pixels;
  {
    std::vector<unsigned char> data(static_cast<std::size_t>(file.size()));
    if (file.read_at(0, data.data(), data.size()) != data.size()) throw image_error("JPEG data truncated");
    tj_handle decoder(tjInitDecompress());
    if (!decoder) throw image_error(tjGetErrorStr2(nullptr));
    int format = components == 1 ? TJPF_GRAY : components == 4 ? TJPF_CMYK : TJPF_RGB;
    pixels.resize(static_cast<std::size_t>(sample_bytes));
    // A warning (data ended early, a damaged scan) fails too: the gaps would
    // be filled with grey, and the page would not show the file as it is.
    if (tjDecompress2(decoder.get(), data.data(), static_cast<unsigned long>(data.size()), pixels.data(),
                      static_cast<int>(width), 0, static_cast<int>(height), format, 0) != 0)
      throw image_error(tjGetErrorStr2(decoder.get()));
  }

  const std::size_t row_bytes = std::size_t{width} * components;
  flate_rows rows(out, row_bytes, components, out.helpers);
  rows.write(pixels.data(), pixels.size());
  rows.finish();
}

}  // namespace

bool looks_like_jpeg(const unsigned char* head, std::size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

jpeg_file open_jpeg(file_reader& file) {
  const std::uint64_t file_size = file.size();
  if (file_size > max_file_size) throw image_error("JPEG file too large");
  file_window in{file, file_size};
  jpeg_file result;
  jpeg_facts& facts = result.facts;
  profile_segments profile;
  kept_pieces kept;
  frame_header frame;
  bool have_frame = false, jfif = false;
  // An index of further pictures behind this one (a depth map, a gain map).
  bool more_pictures = false;
  std::uint64_t pos = 2;  // behind SOI, which open_image has seen
  for (;;) {
    const int marker = next_marker(in, pos);
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length, nothing to read
    if (marker == 0xD8) throw image_error("JPEG header damaged");
    if (marker == 0xD9) throw image_error(have_frame ? "JPEG has no image data" : "JPEG has no frame header");

    int high = byte_at(in, pos), low = byte_at(in, pos + 1);
    if (high < 0 || low < 0) throw image_error("JPEG header truncated");
    const std::uint64_t length = static_cast<unsigned>(high) << 8 | static_cast<unsigned>(low);
    if (length < 2) throw image_error("bad JPEG marker length");
    if (pos + length > file_size) throw image_error("JPEG header truncated");
    const std::uint64_t segment = pos - 2, payload = pos + 2;
    const auto payload_size = static_cast<std::size_t>(length - 2);
    pos += length;

    if (metadata_marker(marker)) {
      const std::string head = payload_head(in, payload, payload_size);
      if (marker == 0xE0 && !jfif) jfif = head.starts_with("JFIF\0"sv);
      // Other APP1 segments (XMP) can be as large; only EXIF is read whole,
      // for the orientation, before it is left out.
      if (marker == 0xE1 && result.exif.empty() && head.starts_with("Exif\0\0"sv))
        result.exif = read_exact(file, payload, payload_size);
      if (marker == 0xE2 && payload_size > 14 && head.starts_with("ICC_PROFILE\0"sv))
        profile.take(static_cast<unsigned char>(head[12]), static_cast<unsigned char>(head[13]),
                     {payload + 14, payload_size - 14});
      if (marker == 0xE2 && head.starts_with("MPF\0"sv)) more_pictures = true;
      if (marker == 0xEE && payload_size >= 12 && head.starts_with("Adobe"sv)) facts.adobe = true;
      if (!decides_colours(marker, head)) kept.leave_out(segment, pos);
      continue;
    }
    switch (marker) {
      case 0xC0: case 0xC1: case 0xC2: case 0xC9: case 0xCA:
        if (have_frame) throw image_error("JPEG has two frame headers");
        frame = read_frame(read_exact(file, payload, payload_size), facts);
        facts.coding = coding_of(marker);
        have_frame = true;
        break;
      case 0xC3: case 0xCB:
        throw image_error("unsupported JPEG: lossless coding");
      case 0xC5: case 0xC6: case 0xC7: case 0xCD: case 0xCE: case 0xCF: case 0xDE: case 0xDF:
        throw image_error("unsupported JPEG: hierarchical coding");
      case 0xDA: {
        if (!have_frame) throw image_error("JPEG has no frame header");
        const std::size_t scan_components = check_scan(read_exact(file, payload, payload_size), frame);
        std::uint64_t end = file_size;
        if (const auto end_marker = last_end_marker(file, pos, file_size); !end_marker) {
          // The marker alone may be missing or damaged behind a whole scan.
          if (!whole_without_end_marker(file, facts, frame, static_cast<std::size_t>(payload - 4), scan_components))
            throw image_error("JPEG data truncated");
          facts.end_marker_missing = true;
        } else if (*end_marker + 2 != file_size || more_pictures) {
          // Something follows the picture: only its scans tell where it ends.
          end = end_of_scans(file, pos, kept);
        }
        facts.image_data = kept.up_to(end);
        facts.rgb_without_marker = facts.components == 3 && !facts.adobe && !jfif &&
                                   frame.component_ids == std::vector<unsigned char>{'R', 'G', 'B'};
        facts.icc_profile = profile.ordered();
        facts.icc_components = profile_components(file, facts.icc_profile);
        result.size = {frame.width, frame.height};
        return result;
      }
      case 0xC4: case 0xCC: case 0xDB: case 0xDC: case 0xDD:
        break;  // tables and restart interval: the reader's business
      default:
        throw image_error("unknown JPEG marker");
    }
  }
}

pdf_image describe_jpeg(const jpeg_facts& facts, picture_size size, file_reader& file) {
  if (size.width == 0 || size.height == 0) throw image_error("JPEG width or height is 0");
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  picture.colours = colours_of(facts.components);
  picture.inverted = facts.inverted_cmyk();
  if (facts.icc_components == facts.components) picture.icc_profile = profile_bytes(file, facts.icc_profile, UINT64_MAX);
  if (facts.arithmetic()) {
    picture.encoding = flate_encoding{facts.components};
    picture.write = [facts, size, &file](pdf_stream_sink& data, pdf_stream_sink*) {
      write_decoded(facts, size, file, data);
    };
  } else {
    picture.encoding = dct_encoding{facts.rgb_without_marker};
    picture.write = [&file, pieces = facts.image_data, supply_end_marker = facts.end_marker_missing](
                        pdf_stream_sink& data, pdf_stream_sink*) {
      for (const file_range& piece : pieces) data.append(file, piece.offset, piece.length);
      if (supply_end_marker) {
        static constexpr unsigned char end_marker[2] = {0xFF, 0xD9};
        data.write(end_marker, sizeof end_marker);
      }
    };
  }
  return picture;
}

// The table's entry (picture.h): a JPEG holds only its header's facts, and
// its file is read as it is drawn.
extern const image_format jpeg_format{
    .name = "JPEG",
    .recognises = looks_like_jpeg,
    .open = [](file_reader& file) -> opened_image { return open_jpeg(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader& file) {
      return describe_jpeg(facts.get<jpeg_facts>(), size, file);
    },
};

}  // namespace conversion
