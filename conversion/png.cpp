// A PNG picture described for the PDF layer, and the writing of its streams:
// the file's image data as it is, or decoded rows compressed again.
#include "conversion/png.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "conversion/flate.h"
#include "conversion/icc.h"
#include "conversion/png_internal.h"

namespace conversion {

using namespace png_detail;

namespace {

std::size_t pixel_bytes(int components, int bits) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(components * bits / 8));
}

// Colour samples per pixel, alpha left out.
int colours_of(int color_type) { return color_type == 2 || color_type == 6 ? 3 : 1; }

// The soft mask: 8-bit from a palette's alpha values, else the alpha
// channel at the picture's own depth.
int mask_bits(const png_facts& png) { return png.alpha_channel() ? png.bit_depth : 8; }

// The bytes written into it, appended to a vector the caller owns.
class append_to final : public byte_stage {
 public:
  explicit append_to(std::vector<unsigned char>& bytes) : bytes_(bytes) {}
  void write(const unsigned char* data, std::size_t size) override { bytes_.insert(bytes_.end(), data, data + size); }
  void finish() override {}

 private:
  std::vector<unsigned char>& bytes_;
};

// The palette index of pixel `x` of a row of packed indices.
unsigned index_at(const unsigned char* row, std::uint32_t x, int bit_depth) {
  if (bit_depth == 8) return row[x];
  const unsigned per_byte = 8u / static_cast<unsigned>(bit_depth);
  const unsigned shift = 8 - static_cast<unsigned>(bit_depth) * (x % per_byte + 1);
  return (row[x / per_byte] >> shift) & ((1u << bit_depth) - 1);
}

// Splits decoded rows into the picture's colour samples and its alpha
// values; each buffer is one row, reused for the next, and only made where
// it is used.
class row_splitter {
 public:
  row_splitter(const png_facts& png, std::uint32_t width)
      : png_(png), width_(width), sample_(static_cast<std::size_t>(std::max(png.bit_depth / 8, 1))) {
    const std::size_t colours = static_cast<std::size_t>(colours_of(png.color_type));
    if (png.alpha_channel()) colour_.resize(width * sample_ * colours);
    if (png.mask == png_mask::soft_mask) alpha_.resize(width * static_cast<std::size_t>(mask_bits(png) / 8));
    if (png.color_type == 3 && png.mask == png_mask::soft_mask) {
      std::memset(palette_alpha_, 255, sizeof palette_alpha_);
      std::memcpy(palette_alpha_, png.transparency.data(), png.transparency.size());
    }
  }

  // The colour samples of a decoded row: the row itself unless it carries
  // an alpha channel.
  const unsigned char* colour(const unsigned char* row) {
    if (!png_.alpha_channel()) return row;
    // Byte counts known at compile time make these plain loops the compiler
    // unrolls, where a memcpy of run-time size per pixel costs a call each.
    const bool rgb = colours_of(png_.color_type) == 3;
    if (sample_ == 1)
      rgb ? split<3, 1>(row) : split<1, 1>(row);
    else
      rgb ? split<3, 2>(row) : split<1, 2>(row);
    return colour_.data();
  }

  // The soft mask's samples of a decoded row.
  const unsigned char* alpha(const unsigned char* row) {
    // The colour split of the same row took the alpha samples already.
    if (std::exchange(alpha_split_, false)) return alpha_.data();
    if (png_.color_type == 3) {
      // Locals, not members: the stores through unsigned char may alias
      // them, and the compiler would load each again for every pixel.
      unsigned char* out = alpha_.data();
      const unsigned char* alpha_of = palette_alpha_;
      const std::uint32_t width = width_;
      if (const int depth = png_.bit_depth; depth == 8) {
        // Eight at a time, the count and test once for them.
        std::uint32_t x = 0;
        for (; x + 8 <= width; x += 8)
          for (std::uint32_t k = 0; k < 8; ++k) out[x + k] = alpha_of[row[x + k]];
        for (; x < width; ++x) out[x] = alpha_of[row[x]];
      } else {
        for (std::uint32_t x = 0; x < width; ++x) out[x] = alpha_of[index_at(row, x, depth)];
      }
    } else {
      const std::size_t colours = static_cast<std::size_t>(colours_of(png_.color_type));
      const std::size_t pixel = sample_ * (colours + 1);
      for (std::uint32_t x = 0; x < width_; ++x) std::memcpy(&alpha_[x * sample_], row + x * pixel + colours * sample_, sample_);
    }
    return alpha_.data();
  }

  // The colour and alpha bytes of each pixel of `row`, `Colours` samples
  // of `Bytes` bytes each and then the alpha sample, into their own rows.
  template <std::size_t Colours, std::size_t Bytes>
  void split(const unsigned char* row) {
    constexpr std::size_t colour_bytes = Colours * Bytes, pixel = colour_bytes + Bytes;
    const bool with_alpha = !alpha_.empty();
    // Locals, as in alpha(): no store can change them.
    unsigned char* colour = colour_.data();
    unsigned char* alpha = alpha_.data();
    const std::uint32_t width = width_;
    if (with_alpha) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned char* from = row + x * pixel;
        for (std::size_t i = 0; i < colour_bytes; ++i) colour[x * colour_bytes + i] = from[i];
        for (std::size_t i = 0; i < Bytes; ++i) alpha[x * Bytes + i] = from[colour_bytes + i];
      }
    } else {
      for (std::uint32_t x = 0; x < width; ++x)
        for (std::size_t i = 0; i < colour_bytes; ++i) colour[x * colour_bytes + i] = row[x * pixel + i];
    }
    alpha_split_ = with_alpha;
  }

  std::size_t colour_row_bytes() const {
    return static_cast<std::size_t>(
        (std::uint64_t{width_} * static_cast<std::uint64_t>(colours_of(png_.color_type) * png_.bit_depth) + 7) / 8);
  }
  std::size_t alpha_row_bytes() const { return alpha_.size(); }

 private:
  const png_facts& png_;
  std::uint32_t width_;
  std::size_t sample_;
  std::vector<unsigned char> colour_, alpha_;
  // Whether alpha_ holds the alpha samples of the row colour() split last.
  bool alpha_split_ = false;
  unsigned char palette_alpha_[256] = {};
};

// Decoded rows, whole ones, split: each row's colour samples written into
// `colour` and its soft mask's into `alpha`, either of them null for none.
class split_rows final : public byte_stage {
 public:
  split_rows(row_splitter& split, const png_facts& png, picture_size size, byte_stage* colour, byte_stage* alpha)
      : split_(split),
        row_length_(static_cast<std::size_t>(row_bytes(size.width, png.color_type, png.bit_depth))),
        colour_(colour),
        alpha_(alpha) {}

  void write(const unsigned char* data, std::size_t size) override {
    for (const unsigned char* row = data; row < data + size; row += row_length_) {
      if (colour_ != nullptr) colour_->write(split_.colour(row), split_.colour_row_bytes());
      if (alpha_ != nullptr) alpha_->write(split_.alpha(row), split_.alpha_row_bytes());
    }
  }
  void finish() override {
    if (colour_ != nullptr) colour_->finish();
    if (alpha_ != nullptr) alpha_->finish();
  }

 private:
  row_splitter& split_;
  std::size_t row_length_;
  byte_stage* colour_;
  byte_stage* alpha_;
};

// A palette picture's soft mask: its rows decoded, which checks the data as
// thoroughly as an inflation does, and their alpha values compressed.
// Without `helpers`, neither the compression's helpers nor a task that
// inflates ahead help: the picture is prepared beside others, each on a
// thread of its own, which keep the cores busy, and more work spread for
// each only made the folder slower.
void write_palette_mask(const png_facts& png, picture_size size, byte_stage& out, executor* helpers) {
  row_splitter split(png, size.width);
  flate_rows::tuning how;
  // A palette's alpha values follow its indices: runs and repeats, which
  // deflate finds as they are and a filter's differences break up; so
  // filter None, not the filters chosen by their costs. zlib compresses the
  // mask only where the first band's sample beats igzip's by 3%: on most
  // masks it gains less than that, at five times the work.
  how.choose_filters = false;
  how.zlib_margin = 0.03;
  flate_rows alpha_rows(out, split.alpha_row_bytes(), 1, helpers, how);
  split_rows rows(split, png, size, nullptr, &alpha_rows);
  decode_rows(png, size, rows, helpers == nullptr ? std::numeric_limits<std::uint64_t>::max() : inflate_ahead_bytes,
              helpers);
  rows.finish();
}

// The file's image data as it is; a palette's alpha values, when they need a
// soft mask, are decoded for it (or were, by its check ahead). Data not yet
// checked is written first and checked after, by the mask's decoding where
// there is one: a failure takes back the page and all of it.
void write_passed_through(const png_facts& png, picture_size size, pdf_stream_sink& data, pdf_stream_sink* mask) {
  if (png.data_checked && !png.data_failure.empty()) fail(png.data_failure);
  // From the window, each chunk's CRC found again as it goes: a file changed
  // since its check fails here, and its page with it.
  image_data_reader payloads(png);
  for (auto piece = payloads.next(); piece.second != 0; piece = payloads.next()) data.write(piece.first, piece.second);
  if (mask == nullptr) {
    if (!png.data_checked) check_image_data(png, size);
    return;
  }
  if (!png.palette_mask.empty()) {
    mask->write(png.palette_mask.data(), png.palette_mask.size());
    return;
  }
  write_palette_mask(png, size, *mask, data.helpers);
}

// Decoded rows, compressed again: interlaced files, and the colour samples of
// files with an alpha channel, whose alpha becomes the soft mask.
void write_decoded(const png_facts& png, picture_size size, pdf_stream_sink& data, pdf_stream_sink* mask) {
  if (png.decoded_ahead && !png.decode_failure.empty()) fail(png.decode_failure);
  if (!png.decoded_ahead) check_decodable(png, size);
  row_splitter split(png, size.width);
  flate_rows colour_rows(data, split.colour_row_bytes(), pixel_bytes(colours_of(png.color_type), png.bit_depth),
                         data.helpers);
  std::optional<flate_rows> alpha_rows;
  if (mask != nullptr)
    alpha_rows.emplace(*mask, split.alpha_row_bytes(), pixel_bytes(1, mask_bits(png)), data.helpers);
  split_rows rows(split, png, size, &colour_rows, alpha_rows ? &*alpha_rows : nullptr);
  if (png.decoded_ahead) {
    const auto row_length = static_cast<std::size_t>(row_bytes(size.width, png.color_type, png.bit_depth));
    rows.write(png.decoded_rows.data(), row_length * size.height);
  } else {
    decode_rows(png, size, rows, inflate_ahead_bytes, data.helpers);
  }
  rows.finish();
}

// The rows of a decoded picture, decoded on this thread and kept.
void decode_ahead(png_facts& png, picture_size size) {
  try {
    check_decodable(png, size);
    png.decoded_rows = decode_picture(png, size);
  } catch (const image_error& failure) {
    png.decode_failure = failure.what();
    file_bytes().swap(png.decoded_rows);
  } catch (const std::exception&) {
    // Not the picture's fault (memory): decoded when drawn, as it would be.
    file_bytes().swap(png.decoded_rows);
    return;
  }
  png.decoded_ahead = true;
}

}  // namespace

std::uint64_t png_rows_to_decode_ahead(const png_facts& png, picture_size size) {
  if (png.passthrough || png.decoded_ahead) return 0;
  const std::uint64_t rows =
      product_or_ceiling(row_bytes(size.width, png.color_type, png.bit_depth), size.height);
  return rows <= decode_ahead_limit ? rows : 0;
}

void prepare_png(png_facts& png, picture_size size, bool decode_rows_ahead) {
  if (decode_rows_ahead && png_rows_to_decode_ahead(png, size) > 0) return decode_ahead(png, size);
  if (!png.passthrough || png.data_checked) return;
  // A palette's soft mask needs the rows decoded: decoding them checks the
  // data as thoroughly, so that is done once, here, and the mask made and
  // kept as drawing would write it.
  const bool make_mask = png.color_type == 3 && png.mask == png_mask::soft_mask &&
                         std::uint64_t{size.width} * size.height <= palette_mask_limit;
  try {
    if (make_mask) {
      append_to mask(png.palette_mask);
      write_palette_mask(png, size, mask, nullptr);
      png.palette_mask.shrink_to_fit();
    } else {
      check_image_data(png, size);
    }
  } catch (const image_error& failure) {
    png.data_failure = failure.what();
    std::vector<unsigned char>().swap(png.palette_mask);
  } catch (const std::exception&) {
    // Not the picture's fault (memory, the compressor): left unchecked, so
    // that drawing does the work again and meets the failure there.
    std::vector<unsigned char>().swap(png.palette_mask);
    return;
  }
  png.data_checked = true;
}

pdf_image describe_png(const png_facts& png, picture_size size) {
  pdf_image picture;
  picture.width = size.width;
  picture.height = size.height;
  picture.bits_per_component = png.bit_depth;
  const int colours = colours_of(png.color_type);
  picture.colours = png.color_type == 3 ? pdf_colours::indexed_rgb : colours == 3 ? pdf_colours::rgb : pdf_colours::gray;
  if (png.color_type == 3) {
    // PNG decoders show an index beyond the palette's entries as black; PDF
    // readers would show the last entry. An entry for every index the bit
    // depth allows, black beyond the file's own, makes them agree.
    picture.palette = png.palette;
    picture.palette.resize(std::size_t{3} << png.bit_depth, 0);
  }
  // A palette picture's profile is its palette's: RGB.
  if (png.icc_components == (png.color_type == 3 ? 3 : colours)) picture.icc_profile = inflate_profile(png.icc_chunk);
  picture.encoding = flate_encoding{colours};
  if (png.mask == png_mask::color_key) picture.colour_key = png.color_key;
  if (png.mask == png_mask::soft_mask) picture.soft_mask = pdf_soft_mask{mask_bits(png)};
  const bool passed_through = png.passthrough;
  picture.write = [&png, size, passed_through](pdf_stream_sink& data, pdf_stream_sink* mask) {
    if (passed_through)
      write_passed_through(png, size, data, mask);
    else
      write_decoded(png, size, data, mask);
  };
  return picture;
}

// The table's entry (picture.h).
extern const image_format png_format{
    .name = "PNG",
    .recognises = looks_like_png,
    .open = [](file_reader& file) -> opened_image { return open_png(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader&) {
      return describe_png(facts.get<png_facts>(), size);
    },
    .bytes_held = [](const format_facts& facts) -> std::uint64_t {
      const png_facts& png = facts.get<png_facts>();
      return png.palette_mask.size() + png.decoded_rows.size();
    },
    .prepare = [](format_facts& facts, picture_size size, bool decode_ahead) {
      prepare_png(facts.get<png_facts>(), size, decode_ahead);
    },
    .rows_to_decode_ahead = [](const format_facts& facts, picture_size size) {
      return png_rows_to_decode_ahead(facts.get<png_facts>(), size);
    },
};

}  // namespace conversion
