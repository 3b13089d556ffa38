#include "conversion/heif.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/loaded_library.h"

namespace conversion {
namespace {

// libheif is loaded at the first HEIF picture, not at the program's start
// (loaded_library.h): it brings its decoders and encoders with it
// (libde265, dav1d, libaom, x265), whose loading and initialisation cost
// every run a few milliseconds, more than the whole of a small folder's
// conversion.
#define ORVANTA_LIBHEIF_FUNCTIONS(F)                                                                              \
  F(heif_context_alloc)                                                                                           \
  F(heif_context_free)                                                                                            \
  F(heif_context_set_maximum_image_size_limit)                                                                    \
  F(heif_context_read_from_memory_without_copy)                                                                   \
  F(heif_context_get_primary_image_handle)                                                                        \
  F(heif_image_handle_release)                                                                                    \
  F(heif_image_handle_get_width)                                                                                  \
  F(heif_image_handle_get_height)                                                                                 \
  F(heif_image_handle_has_alpha_channel)                                                                          \
  F(heif_decoding_options_alloc)                                                                                  \
  F(heif_decoding_options_free)                                                                                   \
  F(heif_decode_image)                                                                                            \
  F(heif_image_release)                                                                                           \
  F(heif_image_get_plane_readonly)                                                                                \
  F(heif_image_get_width)                                                                                         \
  F(heif_image_get_height)

struct libheif_functions {
#define ORVANTA_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  ORVANTA_LIBHEIF_FUNCTIONS(ORVANTA_DECLARE_FUNCTION)
#undef ORVANTA_DECLARE_FUNCTION
};

libheif_functions load_libheif() {
  loaded_library library(ORVANTA_LIBHEIF_SONAME, "HEIF", "libheif");
  libheif_functions functions;
#define ORVANTA_LOOK_UP_FUNCTION(name) library.look_up(#name, functions.name);
  ORVANTA_LIBHEIF_FUNCTIONS(ORVANTA_LOOK_UP_FUNCTION)
#undef ORVANTA_LOOK_UP_FUNCTION
  library.keep();
  return functions;
}
#undef ORVANTA_LIBHEIF_FUNCTIONS

// Loaded by the first caller, on whichever thread; a failure is thrown to
// that caller, and the next one tries again.
const libheif_functions& libheif() {
  static const libheif_functions functions = load_libheif();
  return functions;
}

struct context_deleter {
  void operator()(heif_context* context) const { libheif().heif_context_free(context); }
};
struct handle_deleter {
  void operator()(heif_image_handle* handle) const { libheif().heif_image_handle_release(handle); }
};
struct image_deleter {
  void operator()(heif_image* image) const { libheif().heif_image_release(image); }
};
struct options_deleter {
  void operator()(heif_decoding_options* options) const { libheif().heif_decoding_options_free(options); }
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
  primary.context.reset(libheif().heif_context_alloc());
  if (!primary.context) throw image_error("HEIF: out of memory");
  // libheif's own bound on a picture's sides (it refuses either side at or
  // beyond it); the pixel bound is checked on top.
  libheif().heif_context_set_maximum_image_size_limit(primary.context.get(), 1 << 16);
  check(libheif().heif_context_read_from_memory_without_copy(primary.context.get(), file.data(), file.size(), nullptr));
  heif_image_handle* handle = nullptr;
  check(libheif().heif_context_get_primary_image_handle(primary.context.get(), &handle));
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
  const int width = libheif().heif_image_handle_get_width(primary.handle.get());
  const int height = libheif().heif_image_handle_get_height(primary.handle.get());
  if (width < 0 || height < 0) throw image_error("HEIF header damaged");
  result.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  check_picture_size("HEIF", result.size);
  result.facts.alpha = libheif().heif_image_handle_has_alpha_channel(primary.handle.get()) != 0;
  return result;
}

pdf_image describe_heif(const heif_facts& heif, picture_size size) {
  const decoded_layout layout{3, heif.alpha};
  return describe_decoded(size, layout, [&heif, size, layout](const auto& take) {
    // The coded planes, the converted picture and libheif's own buffers:
    // about three pictures of four bytes a pixel at most.
    check_decode_memory("HEIF", std::uint64_t{size.width} * size.height * 12);
    primary_image primary = open_primary(heif.file);
    std::unique_ptr<heif_decoding_options, options_deleter> options(libheif().heif_decoding_options_alloc());
    if (!options) throw image_error("HEIF: out of memory");
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    check(libheif().heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB,
                            layout.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get()));
    std::unique_ptr<heif_image, image_deleter> image(decoded);
    int stride = 0;
    const std::uint8_t* pixels = libheif().heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (pixels == nullptr || libheif().heif_image_get_width(image.get(), heif_channel_interleaved) != static_cast<int>(size.width) ||
        libheif().heif_image_get_height(image.get(), heif_channel_interleaved) != static_cast<int>(size.height))
      throw image_error("HEIF image damaged");
    for (std::uint32_t y = 0; y < size.height; ++y) take(pixels + std::size_t{y} * static_cast<std::size_t>(stride));
  });
}

}  // namespace conversion
