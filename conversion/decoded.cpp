/*
 * Describes decoded pictures for the PDF layer without decoding them yet: each description carries
 * a write callback that runs the row source later. The source then pushes whole rows into
 * split_rows, which parts colour from alpha and feeds each to its own Flate or JPEG stage. The
 * other functions bound sizes before memory is taken, tidy library messages and build EXIF blocks.
 */
#include "conversion/decoded.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "conversion/errors.h"
#include "conversion/flate.h"
#include "conversion/limits.h"

namespace conversion {

void check_picture_size(const std::string& format, picture_size size) {
  if (size.width == 0 || size.height == 0) throw image_error(format + " width or height is 0");
  // Widening one side first keeps the product exact: 65536 x 65536 would wrap to 0 in 32 bits and
  // pass.
  if (std::uint64_t{size.width} * size.height > limits::max_pixels) throw image_error(format + " image too large");
}

void check_decode_memory(const std::string& format, std::uint64_t bytes) {
  if (bytes > limits::max_decode_bytes) throw image_error(format + " image too large to decode");
}

std::vector<unsigned char> read_whole_file(file_reader& file, const std::string& format) {
  // Tested before the narrowing cast and the allocation below, so neither meets an oversized
  // length.
  if (file.size() > limits::max_decode_bytes) throw image_error(format + " file too large");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(file.size()));
  // A short read throws, as the rest of the buffer would otherwise pass for file content made of
  // zeros.
  if (file.read_at(0, bytes.data(), bytes.size()) != bytes.size())
    throw file_error("the file became shorter while it was read");
  return bytes;
}

std::string library_message(std::string_view text) {
  // Counts consecutive digits only: any other character restarts the count, so two 10-digit
  // numbers in one clause do not add up to 16.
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
    // The separator belongs to the clause before it and is dropped with it: "a, got
    // 18446744071562068109 bytes; b" becomes "a, b".
    const std::size_t to = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view clause = text.substr(from, to - from);
    if (!wrapped(clause)) kept += clause;
    from = to;
  }
  // Blanks at the start add nothing because the line is still empty. The final trim also removes a
  // separator left behind when the last clause was dropped.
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
  // The length test comes first, so memcmp never reads beyond a block shorter than the prefix. A
  // block that already has the prefix is copied unchanged.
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

std::uint64_t write_ahead_bytes(picture_size size, std::uint64_t per_pixel) {
  const std::uint64_t bytes = std::uint64_t{size.width} * size.height * per_pixel;
  // At five bytes a pixel, 6000 x 4000 gives 120,000,000 and is returned; 6000 x 5000 gives
  // 150,000,000, above 134,217,728, so 0.
  return bytes <= write_ahead_limit ? bytes : 0;
}

std::uint64_t bytes_to_write_ahead(const format_facts&, picture_size size) { return write_ahead_bytes(size, 5); }

std::size_t decoded_row_bytes(std::uint32_t width, decoded_layout layout) {
  const auto samples = static_cast<std::size_t>(layout.colours + (layout.alpha ? 1 : 0));
  // Rounds up to a whole byte: 10 one-bit grey pixels take (10 + 7) / 8 = 2 bytes.
  return (std::size_t{width} * samples * static_cast<std::size_t>(layout.bits) + 7) / 8;
}

namespace {

// The decoded rows, whole ones, counted, and split into each row's colour
// samples and alpha samples, which are written on to their own stages (the
// alpha to none when there is no mask to make).
class split_rows final : public byte_stage {
 public:
  split_rows(picture_size size, decoded_layout layout, byte_stage& colour, byte_stage* alpha)
      : size_(size),
        layout_(layout),
        row_bytes_(decoded_row_bytes(size.width, layout)),
        sample_(layout.bits == 16 ? 2 : 1),
        colour_out_(colour),
        alpha_out_(alpha) {
    // Without alpha the rows pass straight through, so the scratch buffers stay empty.
    if (!layout.alpha) return;
    colour_.resize(std::size_t{size.width} * static_cast<std::size_t>(layout.colours) * sample_);
    alpha_.resize(std::size_t{size.width} * sample_);
  }

  void write(const unsigned char* data, std::size_t size) override {
    // The row size must not be 0 here, so the picture needs a width of at least 1.
    if (size % row_bytes_ != 0) throw std::logic_error("decoded rows written in pieces");
    for (const unsigned char* row = data; row != data + size; row += row_bytes_) {
      // Tested before the row is passed on, so a surplus row never reaches the encoders.
      if (given_++ >= size_.height) throw image_error("decoded picture has too many rows");
      if (!layout_.alpha) {
        colour_out_.write(row, row_bytes_);
        continue;
      }
      const auto colours = static_cast<std::size_t>(layout_.colours);
      // For 8-bit RGB with alpha a pixel is 4 bytes: pixel 2 starts at byte 8, its colour goes to
      // colour_[6] to colour_[8] and its alpha, byte 11, to alpha_[2].
      const std::size_t pixel = (colours + 1) * sample_;
      for (std::size_t x = 0; x < size_.width; ++x) {
        std::memcpy(&colour_[x * colours * sample_], row + x * pixel, colours * sample_);
        std::memcpy(&alpha_[x * sample_], row + x * pixel + colours * sample_, sample_);
      }
      colour_out_.write(colour_.data(), colour_.size());
      if (alpha_out_ != nullptr) alpha_out_->write(alpha_.data(), alpha_.size());
    }
  }

  void finish() override {
    // Checked before either stage is finished, so a picture cut short fails instead of ending as a
    // complete stream.
    if (given_ != size_.height) throw image_error("decoded picture has too few rows");
    colour_out_.finish();
    if (alpha_out_ != nullptr) alpha_out_->finish();
  }

 private:
  picture_size size_;
  decoded_layout layout_;
  std::size_t row_bytes_;
  std::size_t sample_;  // bytes, where a sample is whole bytes
  byte_stage& colour_out_;
  byte_stage* alpha_out_;
  std::vector<unsigned char> colour_, alpha_;
  std::uint32_t given_ = 0;
};

}  // namespace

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
    // Byte distance between neighbouring pixels, at least 1: 16-bit RGB gives 6, while 1-bit grey
    // would give 0.
    const std::size_t colour_pixel = std::max<std::size_t>(1, colours * static_cast<std::size_t>(layout.bits) / 8);
    flate_rows colour_rows(data, colour_bytes, colour_pixel, data.helpers);
    std::optional<flate_rows> alpha_rows;
    if (layout.alpha && mask != nullptr) alpha_rows.emplace(*mask, width * sample, sample, data.helpers);
    // Holds references to the two encoders above, so all three live and end within this one call.
    split_rows split(size, layout, colour_rows, alpha_rows ? &*alpha_rows : nullptr);
    rows(split);
    split.finish();
  };
  return picture;
}

pdf_image describe_decoded_lossy(picture_size size, decoded_layout layout, chroma_subsampling chroma, row_source rows) {
  if (size.width > limits::max_jpeg_side || size.height > limits::max_jpeg_side)
    return describe_decoded(size, layout, std::move(rows));
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  // Expects grey or RGB at 8 bits: the depth is fixed at 8 here, while split_rows still cuts rows
  // by layout.bits.
  picture.colours = layout.colours == 1 ? pdf_colours::gray : pdf_colours::rgb;
  picture.bits_per_component = 8;
  picture.encoding = dct_encoding{};
  if (layout.alpha) picture.soft_mask = pdf_soft_mask{8};
  picture.write = [size, layout, chroma, rows = std::move(rows)](pdf_stream_sink& data, pdf_stream_sink* mask) {
    jpeg_rows colour_rows(data, size.width, size.height, layout.colours, chroma);
    std::optional<flate_rows> alpha_rows;
    if (layout.alpha && mask != nullptr) alpha_rows.emplace(*mask, size.width, 1, data.helpers);
    split_rows split(size, layout, colour_rows, alpha_rows ? &*alpha_rows : nullptr);
    rows(split);
    split.finish();
  };
  return picture;
}

}  // namespace conversion
