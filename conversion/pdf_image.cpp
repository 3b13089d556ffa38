// Image XObjects: a picture's description turned into PDF syntax.
#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "conversion/pdf_output.h"

namespace conversion {
namespace {

// Two digits for a byte, the high half first, so 0x0A becomes "0A"; the palette goes into the file
// as such a hexadecimal string.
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

// Samples per pixel as stored. Gray and indexed pictures both land in the default: an indexed
// pixel is a single index, whatever its palette holds.
int components_of(pdf_colours colours) {
  switch (colours) {
    case pdf_colours::rgb: return 3;
    case pdf_colours::cmyk: return 4;
    default: return 1;
  }
}

const char* device_space(int components) {
  return components == 1 ? "/DeviceGray" : components == 4 ? "/DeviceCMYK" : "/DeviceRGB";
}

// The profile as a stream of its own, written once per document and shared
// by every picture that carries the same one. The document keeps only its
// digest; it is compressed in pieces straight into the output, so it is held
// no second time.
int profile_object(pdf_output& out, const std::vector<unsigned char>& profile, int components) {
  const content_digest key = sha256(profile.data(), profile.size());
  if (int number = out.shared_object(key)) return number;
  const int number = out.reserve();
  out.begin_stream(number, "/N " + std::to_string(components) + " /Alternate " + device_space(components) +
                               " /Filter /FlateDecode");
  z_stream stream{};
  if (deflateInit(&stream, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("cannot compress a colour profile");
  std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, deflateEnd);
  stream.next_in = const_cast<Bytef*>(profile.data());
  stream.avail_in = static_cast<uInt>(profile.size());  // at most limits::max_profile_bytes
  unsigned char piece[64 * 1024];
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = deflate(&stream, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END)
      throw std::runtime_error("cannot compress a colour profile");
    out.write(piece, sizeof piece - stream.avail_out);
  }
  out.end_stream();
  out.add_shared_object(key, number);
  return number;
}

// The colour space, its profile written first when it has one.
std::string colour_space(pdf_output& out, const pdf_image& picture) {
  // An indexed picture has one sample a pixel, but its colour space and profile describe the
  // palette entries, hence three components here.
  const bool indexed = picture.colours == pdf_colours::indexed_rgb;
  const int components = indexed ? 3 : components_of(picture.colours);
  std::string base = device_space(components);
  if (!picture.icc_profile.empty())
    base = "[/ICCBased " + std::to_string(profile_object(out, picture.icc_profile, components)) + " 0 R]";
  if (!indexed) return base;
  // The number after the base space is the highest index, not the count: a palette of 768 bytes
  // holds 256 colours and gives 255.
  return "[/Indexed " + base + " " + std::to_string(picture.palette.size() / 3 - 1) + " <" + hex(picture.palette) + ">]";
}

std::string image_entries(std::uint32_t width, std::uint32_t height, const std::string& space, int bits) {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
         " /ColorSpace " + space + " /BitsPerComponent " + std::to_string(bits);
}

// The soft mask's compressed stream, held until the picture's own stream is
// complete: both are made in one pass over the rows, and PDF objects cannot
// interleave. Held in blocks of up to block_bytes, so that a large mask is
// never copied to grow.
class held_stream final : public pdf_stream_sink {
 public:
  static constexpr std::size_t block_bytes = std::size_t{1} << 20;
  std::vector<std::string> blocks;
  void write(const unsigned char* data, std::size_t length) override {
    if (blocks.empty() || blocks.back().size() + length > block_bytes) blocks.emplace_back();
    blocks.back().append(reinterpret_cast<const char*>(data), length);
  }
  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    std::string& block = blocks.emplace_back(static_cast<std::size_t>(length), '\0');
    if (source.read_at(offset, block.data(), block.size()) != length)
      throw file_error("the file became shorter while it was read");
  }
};

// A JPEG 2000 picture's entries: readers take its depth from the data, and
// its colours too where the data's own colr box applies (PDF 1.5). An
// opacity channel in the data is not made the soft mask (/SMaskInData):
// poppler then draws the colours wrong, and without it every reader shows
// the picture opaque.
std::string jpx_entries(pdf_output& out, const pdf_image& picture, const jpx_encoding& jpx) {
  std::string entries = "/Type /XObject /Subtype /Image /Width " + std::to_string(picture.width) + " /Height " +
                        std::to_string(picture.height);
  if (!jpx.colours_in_data) entries += " /ColorSpace " + colour_space(out, picture);
  return entries + " /Filter /JPXDecode";
}

}  // namespace

// Three colours of 8 bits and 640 columns give /Predictor 15 /Colors 3 /Columns 640. The columns
// are always written, because a reader needs the row length to find each row's filter byte.
std::string flate_entries(int colors, int bits, std::uint32_t columns) {
  // One colour and 8 bits are what a reader assumes when they are not
  // given, so those entries are left out.
  std::string parameters = "/Predictor 15";
  if (colors != 1) parameters += " /Colors " + std::to_string(colors);
  if (bits != 8) parameters += " /BitsPerComponent " + std::to_string(bits);
  return "/Filter /FlateDecode /DecodeParms <<" + parameters + " /Columns " + std::to_string(columns) + ">>";
}

int write_image(pdf_output& out, const pdf_image& picture) {
  if (const auto* jpx = std::get_if<jpx_encoding>(&picture.encoding)) {
    const std::string entries = jpx_entries(out, picture, *jpx);
    const int number = out.reserve();
    out.begin_stream(number, entries);
    picture.write(out, nullptr);
    out.end_stream();
    return number;
  }
  const std::string space = colour_space(out, picture);
  const int number = out.reserve();
  std::string entries = image_entries(picture.width, picture.height, space, picture.bits_per_component);
  if (picture.inverted) {
    entries += " /Decode [";
    for (int i = 0; i < components_of(picture.colours); ++i) entries += i ? " 1 0" : "1 0";
    entries += "]";
  }
  if (!picture.colour_key.empty()) {
    entries += " /Mask [";
    for (std::size_t i = 0; i < picture.colour_key.size(); ++i)
      entries.append(i ? " " : "").append(std::to_string(picture.colour_key[i]));
    entries += "]";
  }
  int mask_number = 0;
  if (picture.soft_mask) {
    mask_number = out.reserve();
    entries.append(" /SMask ").append(std::to_string(mask_number)).append(" 0 R");
  }
  if (const auto* dct = std::get_if<dct_encoding>(&picture.encoding)) {
    entries += " /Filter /DCTDecode";
    if (dct->rgb_samples) entries += " /DecodeParms <</ColorTransform 0>>";
  } else if (const auto* fax = std::get_if<ccitt_encoding>(&picture.encoding)) {
    entries += " /Filter /CCITTFaxDecode /DecodeParms <</K " + std::to_string(fax->k) + " /Columns " +
               std::to_string(picture.width) + " /Rows " + std::to_string(picture.height);
    if (fax->black_is_1) entries += " /BlackIs1 true";
    if (fax->byte_aligned) entries += " /EncodedByteAlign true";
    entries += ">>";
  } else {
    const auto& flate = std::get<flate_encoding>(picture.encoding);
    entries.append(" ").append(flate_entries(flate.colors, picture.bits_per_component, picture.width));
  }

  held_stream mask;
  out.begin_stream(number, entries);
  picture.write(out, picture.soft_mask ? &mask : nullptr);
  out.end_stream();
  if (!picture.soft_mask) return number;
  const int mask_bits = picture.soft_mask->bits_per_component;
  std::string mask_entries = image_entries(picture.width, picture.height, "/DeviceGray", mask_bits);
  if (!picture.matte.empty()) {
    mask_entries += " /Matte [";
    for (std::size_t i = 0; i < picture.matte.size(); ++i)
      mask_entries.append(i ? " " : "").append(std::to_string(picture.matte[i]));
    mask_entries += "]";
  }
  out.begin_stream(mask_number, mask_entries + " " + flate_entries(1, mask_bits, picture.width));
  for (const std::string& block : mask.blocks) out.write(block);
  out.end_stream();
  return number;
}

}  // namespace conversion
