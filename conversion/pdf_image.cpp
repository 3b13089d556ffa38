// Image XObjects: a picture's description turned into PDF syntax.
#include <zlib.h>

#include <stdexcept>
#include <string>

#include "conversion/pdf_output.h"

namespace conversion {
namespace {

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
// by every picture that carries the same one.
int profile_object(pdf_output& out, const std::vector<unsigned char>& profile, int components) {
  const std::string key(profile.begin(), profile.end());
  if (int number = out.shared_object(key)) return number;
  uLongf packed_size = compressBound(static_cast<uLong>(profile.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, profile.data(), static_cast<uLong>(profile.size()),
                Z_BEST_COMPRESSION) != Z_OK)
    throw std::runtime_error("cannot compress a colour profile");
  packed.resize(packed_size);
  const int number = out.reserve();
  out.begin_stream(number, "/N " + std::to_string(components) + " /Alternate " + device_space(components) +
                               " /Filter /FlateDecode");
  out.write(packed);
  out.end_stream();
  out.add_shared_object(key, number);
  return number;
}

// The colour space, its profile written first when it has one.
std::string colour_space(pdf_output& out, const pdf_image& picture) {
  const bool indexed = picture.colours == pdf_colours::indexed_rgb;
  const int components = indexed ? 3 : components_of(picture.colours);
  std::string base = device_space(components);
  if (!picture.icc_profile.empty())
    base = "[/ICCBased " + std::to_string(profile_object(out, picture.icc_profile, components)) + " 0 R]";
  if (!indexed) return base;
  return "[/Indexed " + base + " " + std::to_string(picture.palette.size() / 3 - 1) + " <" + hex(picture.palette) + ">]";
}

std::string image_entries(std::uint32_t width, std::uint32_t height, const std::string& space, int bits) {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
         " /ColorSpace " + space + " /BitsPerComponent " + std::to_string(bits);
}

// The soft mask's compressed stream, held until the picture's own stream is
// complete: both are made in one pass over the rows, and PDF objects cannot
// interleave.
class held_stream final : public pdf_stream_sink {
 public:
  std::string bytes;
  void write(const void* data, std::size_t length) override {
    bytes.append(static_cast<const char*>(data), length);
  }
  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    const std::size_t start = bytes.size();
    bytes.resize(start + static_cast<std::size_t>(length));
    if (source.read_at(offset, bytes.data() + start, static_cast<std::size_t>(length)) != length)
      throw file_error("the file became shorter while it was read");
  }
};

}  // namespace

std::string flate_entries(int colors, int bits, std::uint32_t columns) {
  // One colour and 8 bits are what a reader assumes when they are not
  // given, so those entries are left out.
  std::string parameters = "/Predictor 15";
  if (colors != 1) parameters += " /Colors " + std::to_string(colors);
  if (bits != 8) parameters += " /BitsPerComponent " + std::to_string(bits);
  return "/Filter /FlateDecode /DecodeParms <<" + parameters + " /Columns " + std::to_string(columns) + ">>";
}

int write_image(pdf_output& out, const pdf_image& picture) {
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
  out.write(mask.bytes);
  out.end_stream();
  return number;
}

}  // namespace conversion
