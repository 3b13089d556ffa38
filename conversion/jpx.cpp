#include "conversion/jpx.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/limits.h"

namespace conversion {
namespace {

constexpr unsigned char jp2_signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
constexpr unsigned char codestream_start[4] = {0xFF, 0x4F, 0xFF, 0x51};  // SOC, SIZ

// Far more boxes than any writer puts before the codestream; a file of
// millions of empty boxes would otherwise cost a read for each.
constexpr int max_boxes = 1024;

constexpr std::uint32_t box_type(const char (&name)[5]) {
  return std::uint32_t{static_cast<unsigned char>(name[0])} << 24 |
         std::uint32_t{static_cast<unsigned char>(name[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(name[2])} << 8 | static_cast<unsigned char>(name[3]);
}

std::uint32_t be16(const unsigned char* p) { return std::uint32_t{p[0]} << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint64_t be64(const unsigned char* p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }

[[noreturn]] void truncated() { throw image_error("JPEG 2000 header truncated"); }
[[noreturn]] void damaged() { throw image_error("JPEG 2000 header damaged"); }

// `size` bytes at `offset`, which must lie before `end`.
std::vector<unsigned char> read_exact(file_reader& file, std::uint64_t offset, std::size_t size, std::uint64_t end) {
  if (offset > end || end - offset < size) truncated();
  std::vector<unsigned char> bytes(size);
  if (file.read_at(offset, bytes.data(), size) != size) truncated();
  return bytes;
}

// A box: its type and where its content starts and ends.
struct box {
  std::uint32_t type = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The box whose header is at `at`, inside a box (or the file) that ends at
// `end`. A length of 0 runs to that end; 1 means a 64-bit length follows.
box read_box(file_reader& file, std::uint64_t at, std::uint64_t end) {
  const std::vector<unsigned char> header = read_exact(file, at, 8, end);
  box b;
  b.type = be32(&header[4]);
  std::uint64_t length = be32(&header[0]), header_size = 8;
  if (length == 1) {
    length = be64(read_exact(file, at + 8, 8, end).data());
    header_size = 16;
  } else if (length == 0) {
    length = end - at;
  }
  if (length < header_size) damaged();
  if (length > end - at) truncated();
  b.start = at + header_size;
  b.end = at + length;
  return b;
}

// What the JP2 header box says.
struct jp2_header {
  bool has_ihdr = false;
  std::uint32_t width = 0, height = 0, components = 0;
  int palette_columns = 0;  // 0: no palette
  int alpha_channels = 0;
  bool colours_in_data = false;
};

jp2_header read_jp2_header(file_reader& file, const box& header_box) {
  jp2_header h;
  bool seen_colr = false;
  int boxes = 0;
  for (std::uint64_t at = header_box.start; at < header_box.end;) {
    if (++boxes > max_boxes) throw image_error("unsupported JPEG 2000: too many boxes");
    const box b = read_box(file, at, header_box.end);
    const std::uint64_t length = b.end - b.start;
    if (b.type == box_type("ihdr")) {
      if (length != 14) damaged();
      const std::vector<unsigned char> d = read_exact(file, b.start, 14, b.end);
      h.has_ihdr = true;
      h.height = be32(&d[0]);
      h.width = be32(&d[4]);
      h.components = be16(&d[8]);
    } else if (b.type == box_type("colr") && !seen_colr) {
      // The first colr box is the one readers apply.
      seen_colr = true;
      if (length < 3) damaged();
      const std::vector<unsigned char> d = read_exact(file, b.start, length >= 7 ? 7 : 3, b.end);
      const unsigned method = d[0];
      if (method == 1) {
        if (length < 7) damaged();
        const std::uint32_t space = be32(&d[3]);
        h.colours_in_data = space == 16 || space == 17 || space == 18;  // sRGB, grey, sYCC
      } else {
        h.colours_in_data = method == 2 || method == 3;  // an ICC profile
      }
    } else if (b.type == box_type("pclr")) {
      if (length < 3) damaged();
      h.palette_columns = read_exact(file, b.start, 3, b.end)[2];
    } else if (b.type == box_type("cdef")) {
      if (length < 2) damaged();
      const std::uint32_t count = be16(read_exact(file, b.start, 2, b.end).data());
      if (length != 2 + std::uint64_t{count} * 6) damaged();
      const std::vector<unsigned char> d = read_exact(file, b.start + 2, std::size_t{count} * 6, b.end);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t type = be16(&d[i * 6 + 2]);
        if (type == 1 || type == 2) ++h.alpha_channels;  // opacity, plain or premultiplied
      }
    }
    at = b.end;
  }
  if (!h.has_ihdr) damaged();
  return h;
}

// The codestream's SIZ marker, its image size and components.
struct codestream_size {
  picture_size size;
  std::uint32_t components = 0;
};

codestream_size read_siz(file_reader& file, std::uint64_t start, std::uint64_t end) {
  const std::vector<unsigned char> d = read_exact(file, start, 42, end);
  if (std::memcmp(d.data(), codestream_start, sizeof codestream_start) != 0) damaged();
  const std::uint32_t length = be16(&d[4]);
  const std::uint32_t x = be32(&d[8]), y = be32(&d[12]), x_offset = be32(&d[16]), y_offset = be32(&d[20]);
  const std::uint32_t tile_width = be32(&d[24]), tile_height = be32(&d[28]);
  const std::uint32_t components = be16(&d[40]);
  if (components == 0 || components > 16384 || length != 38 + 3 * components) damaged();
  if (x < x_offset || y < y_offset || tile_width == 0 || tile_height == 0) damaged();
  const std::vector<unsigned char> c = read_exact(file, start + 42, 3 * std::size_t{components}, end);
  for (std::uint32_t i = 0; i < components; ++i) {
    // Sample depth (bit 7 the sign), then the horizontal and vertical
    // subsampling.
    if ((c[3 * i] & 0x7F) + 1 > 38 || c[3 * i + 1] == 0 || c[3 * i + 2] == 0) damaged();
  }
  return {{x - x_offset, y - y_offset}, components};
}

// A codestream ends with its EOC marker; without it the file was cut.
void check_end_marker(file_reader& file, std::uint64_t end) {
  unsigned char marker[2] = {};
  if (file.read_at(end - 2, marker, 2) != 2 || marker[0] != 0xFF || marker[1] != 0xD9)
    throw image_error("JPEG 2000 data truncated");
}

}  // namespace

bool looks_like_jpx(const unsigned char* head, std::size_t size) {
  return (size >= sizeof jp2_signature && std::memcmp(head, jp2_signature, sizeof jp2_signature) == 0) ||
         (size >= sizeof codestream_start && std::memcmp(head, codestream_start, sizeof codestream_start) == 0);
}

opened_picture<jpx_facts> open_jpx(file_reader& file) {
  const std::uint64_t file_size = file.size();
  if (file_size > limits::max_jpeg_file_bytes) throw image_error("JPEG 2000 file too large");
  opened_picture<jpx_facts> result;
  jpx_facts& facts = result.facts;
  std::uint64_t start = 0, end = file_size;
  const bool jp2_file = file_size >= sizeof jp2_signature &&
                     std::memcmp(read_exact(file, 0, sizeof jp2_signature, file_size).data(), jp2_signature,
                                 sizeof jp2_signature) == 0;
  if (!jp2_file) {
    const codestream_size siz = read_siz(file, 0, file_size);
    result.size = siz.size;
    facts.colours = static_cast<int>(siz.components);
  } else {
    // The signature box, the file type box, the header box, and the
    // codestream box; other boxes (metadata) may come between them.
    std::optional<jp2_header> header;
    bool found = false;
    int boxes = 0;
    for (std::uint64_t at = sizeof jp2_signature; !found;) {
      if (at == file_size) truncated();
      if (++boxes > max_boxes) throw image_error("unsupported JPEG 2000: too many boxes");
      const box b = read_box(file, at, file_size);
      if (b.type == box_type("jp2h") && !header) header = read_jp2_header(file, b);
      if (b.type == box_type("jp2c")) {
        if (!header) damaged();
        start = b.start;
        end = b.end;
        found = true;
      }
      at = b.end;
    }
    const codestream_size siz = read_siz(file, start, end);
    if (siz.size.width != header->width || siz.size.height != header->height || siz.components != header->components ||
        header->alpha_channels >= static_cast<int>(siz.components))
      damaged();
    result.size = siz.size;
    facts.colours = header->palette_columns != 0 ? header->palette_columns
                                                 : static_cast<int>(header->components) - header->alpha_channels;
    facts.colours_in_data = header->colours_in_data;
  }
  check_picture_size("JPEG 2000", result.size);
  if (!facts.colours_in_data && facts.colours != 1 && facts.colours != 3 && facts.colours != 4)
    throw image_error("unsupported JPEG 2000: " + std::to_string(facts.colours) + " components");
  check_end_marker(file, end);
  return result;
}

pdf_image describe_jpx(const jpx_facts& facts, picture_size size, file_reader& file) {
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  picture.colours = facts.colours == 1 ? pdf_colours::gray : facts.colours == 4 ? pdf_colours::cmyk : pdf_colours::rgb;
  picture.encoding = jpx_encoding{facts.colours_in_data};
  picture.write = [&file](pdf_stream_sink& data, pdf_stream_sink*) { data.append(file, 0, file.size()); };
  return picture;
}

// The table's entry (picture.h): a JPEG 2000 picture holds only its
// header's facts, and its file is read as it is drawn.
extern const image_format jpx_format{
    .name = "JPEG 2000",
    .recognises = looks_like_jpx,
    .open = [](file_reader& file) -> opened_image { return open_jpx(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader& file) {
      return describe_jpx(facts.get<jpx_facts>(), size, file);
    },
};

}  // namespace conversion
