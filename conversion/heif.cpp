#include "conversion/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "conversion/decoded.h"
#include "conversion/errors.h"

namespace conversion {
namespace {

struct context_deleter {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct handle_deleter {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct image_deleter {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct options_deleter {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
using context_ptr = std::unique_ptr<heif_context, context_deleter>;
using handle_ptr = std::unique_ptr<heif_image_handle, handle_deleter>;

void check(const heif_error& error) {
  if (error.code == heif_error_Ok) return;
  throw image_error(std::string("HEIF: ") + (error.message ? error.message : "damaged file"));
}

// The file parsed, and its primary image's handle; the context refers to
// the bytes of `heif`, which outlive it.
struct primary_image {
  context_ptr context;
  handle_ptr handle;
};

primary_image open_primary(const std::vector<unsigned char>& file) {
  primary_image primary;
  primary.context.reset(heif_context_alloc());
  if (!primary.context) throw image_error("HEIF: out of memory");
  // libheif's own bound on a picture's sides (it refuses either side at or
  // beyond it); the pixel bound is checked on top.
  heif_context_set_maximum_image_size_limit(primary.context.get(), 1 << 16);
  check(heif_context_read_from_memory_without_copy(primary.context.get(), file.data(), file.size(), nullptr));
  heif_image_handle* handle = nullptr;
  check(heif_context_get_primary_image_handle(primary.context.get(), &handle));
  primary.handle.reset(handle);
  return primary;
}

bool is_heif_brand(const unsigned char* brand) {
  static constexpr const char* brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                           "hevs", "mif1", "msf1", "avif", "avis"};
  for (const char* known : brands)
    if (std::memcmp(brand, known, 4) == 0) return true;
  return false;
}

}  // namespace

bool looks_like_heif(const unsigned char* head, std::size_t size) {
  if (size < 12 || std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  const std::size_t box = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3];
  if (box < 16) return is_heif_brand(head + 8);
  const std::size_t end = std::min(box, size);
  if (is_heif_brand(head + 8)) return true;
  for (std::size_t at = 16; at + 4 <= end; at += 4)  // behind the minor version
    if (is_heif_brand(head + at)) return true;
  return false;
}

heif_file open_heif(file_reader& file) {
  heif_file result;
  result.facts.file = read_whole_file(file, "HEIF");
  primary_image primary = open_primary(result.facts.file);
  const int width = heif_image_handle_get_width(primary.handle.get());
  const int height = heif_image_handle_get_height(primary.handle.get());
  if (width < 0 || height < 0) throw image_error("HEIF header damaged");
  result.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  check_picture_size("HEIF", result.size);
  result.facts.alpha = heif_image_handle_has_alpha_channel(primary.handle.get()) != 0;
  return result;
}

pdf_image describe_heif(const heif_facts& heif, picture_size size) {
  const decoded_layout layout{3, heif.alpha};
  return describe_decoded(size, layout, [&heif, size, layout](const auto& take) {
    // The coded planes, the converted picture and libheif's own buffers:
    // about three pictures of four bytes a pixel at most.
    check_decode_memory("HEIF", std::uint64_t{size.width} * size.height * 12);
    primary_image primary = open_primary(heif.file);
    std::unique_ptr<heif_decoding_options, options_deleter> options(heif_decoding_options_alloc());
    if (!options) throw image_error("HEIF: out of memory");
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    check(heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB,
                            layout.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get()));
    std::unique_ptr<heif_image, image_deleter> image(decoded);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (pixels == nullptr || heif_image_get_width(image.get(), heif_channel_interleaved) != static_cast<int>(size.width) ||
        heif_image_get_height(image.get(), heif_channel_interleaved) != static_cast<int>(size.height))
      throw image_error("HEIF image damaged");
    for (std::uint32_t y = 0; y < size.height; ++y) take(pixels + std::size_t{y} * static_cast<std::size_t>(stride));
  });
}

}  // namespace conversion
