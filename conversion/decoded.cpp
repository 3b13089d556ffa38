#include "conversion/decoded.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "conversion/errors.h"
#include "conversion/flate.h"
#include "conversion/limits.h"

namespace conversion {

void check_picture_size(const std::string& format, picture_size size) {
  if (size.width == 0 || size.height == 0) throw image_error(format + " width or height is 0");
  if (std::uint64_t{size.width} * size.height > limits::max_pixels) throw image_error(format + " image too large");
}

void check_decode_memory(const std::string& format, std::uint64_t bytes) {
  if (bytes > limits::max_decode_bytes) throw image_error(format + " image too large to decode");
}

std::vector<unsigned char> read_whole_file(file_reader& file, const std::string& format) {
  if (file.size() > limits::max_decode_bytes) throw image_error(format + " file too large");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(file.size()));
  if (file.read_at(0, bytes.data(), bytes.size()) != bytes.size())
    throw file_error("the file became shorter while it was read");
  return bytes;
}

std::string library_message(std::string_view text) {
  auto wrapped = [](std::string_view clause) {
    std::size_t digits = 0;
    for (const char c : clause) {
      digits = c >= '0' && c <= '9' ? digits + 1 : 0;
      if (digits >= 16) return true;
    }
    return false;
  };
  std::string kept;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = text.find_first_of(";,", from);
    const std::size_t to = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view clause = text.substr(from, to - from);
    if (!wrapped(clause)) kept += clause;
    from = to;
  }
  std::string line;
  for (const char c : kept) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!space) line += c;
    else if (!line.empty() && line.back() != ' ') line += ' ';
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';' || line.back() == ',')) line.pop_back();
  return line;
}

std::vector<unsigned char> exif_block(const unsigned char* data, std::size_t size) {
  static constexpr unsigned char prefix[] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<unsigned char> block;
  if (size < sizeof prefix || std::memcmp(data, prefix, sizeof prefix) != 0) block.assign(prefix, prefix + sizeof prefix);
  block.insert(block.end(), data, data + size);
  return block;
}

std::vector<unsigned char> exif_with_orientation(int value) {
  // Big-endian TIFF header, then IFD 0 at offset 8: one entry (tag 0x0112,
  // SHORT, one value) and no next IFD.
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value), 0, 0, 0, 0, 0, 0};
}

pdf_image describe_decoded(picture_size size, decoded_layout layout, row_source rows) {
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  picture.colours = layout.colours == 1 ? pdf_colours::gray : layout.colours == 4 ? pdf_colours::cmyk : pdf_colours::rgb;
  picture.bits_per_component = layout.bits;
  picture.encoding = flate_encoding{layout.colours};
  if (layout.alpha) picture.soft_mask = pdf_soft_mask{layout.bits};
  picture.write = [size, layout, rows = std::move(rows)](pdf_stream_sink& data, pdf_stream_sink* mask) {
    const auto colours = static_cast<std::size_t>(layout.colours);
    const std::size_t sample = layout.bits == 16 ? 2 : 1;  // bytes, where a sample is whole bytes
    const std::size_t width = size.width;
    const std::size_t colour_bytes = (width * colours * static_cast<std::size_t>(layout.bits) + 7) / 8;
    const std::size_t colour_pixel = std::max<std::size_t>(1, colours * static_cast<std::size_t>(layout.bits) / 8);
    flate_rows colour_rows([&data](const unsigned char* bytes, std::size_t length) { data.write(bytes, length); },
                           colour_bytes, colour_pixel, data.helpers);
    std::optional<flate_rows> alpha_rows;
    std::vector<unsigned char> colour, alpha;
    if (layout.alpha) {
      colour.resize(colour_bytes);
      alpha.resize(width * sample);
      if (mask != nullptr)
        alpha_rows.emplace([mask](const unsigned char* bytes, std::size_t length) { mask->write(bytes, length); },
                           width * sample, sample, data.helpers);
    }
    std::uint32_t given = 0;
    rows([&](const unsigned char* row) {
      if (given++ >= size.height) throw image_error("decoded picture has too many rows");
      if (!layout.alpha) {
        colour_rows.add_row(row);
        return;
      }
      const std::size_t pixel = (colours + 1) * sample;
      for (std::size_t x = 0; x < width; ++x) {
        std::memcpy(&colour[x * colours * sample], row + x * pixel, colours * sample);
        std::memcpy(&alpha[x * sample], row + x * pixel + colours * sample, sample);
      }
      colour_rows.add_row(colour.data());
      if (alpha_rows) alpha_rows->add_row(alpha.data());
    });
    if (given != size.height) throw image_error("decoded picture has too few rows");
    colour_rows.finish();
    if (alpha_rows) alpha_rows->finish();
  };
  return picture;
}

pdf_image describe_decoded_lossy(picture_size size, decoded_layout layout, chroma_subsampling chroma, row_source rows) {
  constexpr std::uint32_t jpeg_max_side = 65500;  // libjpeg's JPEG_MAX_DIMENSION
  if (size.width > jpeg_max_side || size.height > jpeg_max_side)
    return describe_decoded(size, layout, std::move(rows));
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  picture.colours = layout.colours == 1 ? pdf_colours::gray : pdf_colours::rgb;
  picture.bits_per_component = 8;
  picture.encoding = dct_encoding{};
  if (layout.alpha) picture.soft_mask = pdf_soft_mask{8};
  picture.write = [size, layout, chroma, rows = std::move(rows)](pdf_stream_sink& data, pdf_stream_sink* mask) {
    const auto colours = static_cast<std::size_t>(layout.colours);
    const std::size_t pixel = colours + (layout.alpha ? 1 : 0);
    const std::size_t width = size.width;
    jpeg_rows colour_rows([&data](const unsigned char* bytes, std::size_t length) { data.write(bytes, length); },
                          size.width, size.height, layout.colours, chroma);
    std::optional<flate_rows> alpha_rows;
    std::vector<unsigned char> colour, alpha;
    if (layout.alpha) {
      colour.resize(width * colours);
      alpha.resize(width);
      if (mask != nullptr)
        alpha_rows.emplace([mask](const unsigned char* bytes, std::size_t length) { mask->write(bytes, length); },
                           width, 1, data.helpers);
    }
    std::uint32_t given = 0;
    rows([&](const unsigned char* row) {
      if (given++ >= size.height) throw image_error("decoded picture has too many rows");
      if (!layout.alpha) {
        colour_rows.add_row(row);
        return;
      }
      for (std::size_t x = 0; x < width; ++x) {
        std::memcpy(&colour[x * colours], row + x * pixel, colours);
        alpha[x] = row[x * pixel + colours];
      }
      colour_rows.add_row(colour.data());
      if (alpha_rows) alpha_rows->add_row(alpha.data());
    });
    if (given != size.height) throw image_error("decoded picture has too few rows");
    colour_rows.finish();
    if (alpha_rows) alpha_rows->finish();
  };
  return picture;
}

}  // namespace conversion
