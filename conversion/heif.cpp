// HEIF files (HEIC, and AVIF, which is HEIF with AV1 in it): the header
// facts that open_image reads, and the primary image described for the PDF
// layer, by libheif; built with libheif's headers where libheif is found,
// and libheif itself is loaded at the first HEIF picture on POSIX (a missing
// libheif fails that picture, as a damaged file would) and linked in on
// Windows. Its entry of the table is at the end. AV1 and HEVC are decoded by
// dav1d and libde265 through decoders of the program's own, which libheif
// takes over its own (below): they start no thread.
//
// open_heif reads the file whole, once (within limits::max_decode_bytes), and
// takes the primary image's size from its header; the picture is decoded
// by libheif when it is written and, its coding being lossy, stored as JPEG
// at the coded chroma subsampling (grey as grey), its alpha exactly as a
// soft mask. Pictures coded losslessly are stored losslessly as Flate rows:
// HEVC whose parameter sets allow its lossless coding, and RGB coded without
// a matrix at 4:4:4, as lossless AVIF is written (AV1 has no flag of its own
// for lossless coding: a lossless AV1 picture in YCbCr goes in as JPEG).
// Before libheif reads the file, its derived pictures (grids, overlays,
// identities) are counted and their nesting measured
// ("unsupported HEIF: too many derived images", "... nested too deep"), and
// before it decodes, the canvas of every grid and overlay and the coded size
// of every HEVC and AV1 picture are read and held to the decoding bound
// ("HEIF image too large to decode"; "HEIF image damaged" where they cannot
// be read), since libheif and its decoders build a picture at the size its
// own data gives, not the size the file declares.
//
// Orientation: libheif applies the container's own transformations (irot,
// imir, and the clean-aperture crop) as it decodes, and the size reported
// is that of the transformed picture. HEIF says those boxes are what turns
// the picture; the EXIF Orientation that cameras also write describes the
// same turn and is not applied again, so no EXIF block is kept.
#include <libheif/heif.h>
#ifdef ORVANTA_WITH_DAV1D
#include <dav1d/dav1d.h>
#endif
#ifdef ORVANTA_WITH_DE265
#include <libde265/de265.h>
#endif
#if defined(ORVANTA_WITH_DAV1D) || defined(ORVANTA_WITH_DE265)
#include <libheif/heif_plugin.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/icc.h"
#include "conversion/limits.h"
#if defined(ORVANTA_HEIF_SONAME) || defined(ORVANTA_DAV1D_SONAME) || defined(ORVANTA_DE265_SONAME)
#include "conversion/loaded_library.h"
#endif
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct heif_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool alpha = false;
  bool grey = false;
  bool lossy = true;
  bool deep = false;  // more than 8 bits a sample
  chroma_subsampling chroma = chroma_subsampling::none;  // of a lossy picture
};

using heif_file = opened_picture<heif_facts>;

namespace {

// libheif is loaded at the first HEIF picture, not at the program's start
// (loaded_library.h), where the build loads it by name (POSIX): it brings its decoders and encoders with it
// (libde265, dav1d, libaom, x265), whose loading and initialisation would
// cost every run, whatever its pictures, a few milliseconds: a large share
// of a small folder's conversion.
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
  F(heif_image_get_height)                                                                                        \
  F(heif_image_get_bits_per_pixel)                                                                                \
  F(heif_image_handle_get_luma_bits_per_pixel)                                                                    \
  F(heif_image_handle_get_color_profile_type)                                                                     \
  F(heif_image_handle_get_raw_color_profile_size)                                                                 \
  F(heif_image_handle_get_raw_color_profile)                                                                      \
  F(heif_register_decoder_plugin)                                                                                 \
  F(heif_image_create)                                                                                            \
  F(heif_image_add_plane)                                                                                         \
  F(heif_image_get_plane)                                                                                         \
  F(heif_image_set_nclx_color_profile)                                                                            \
  F(heif_nclx_color_profile_alloc)                                                                                \
  F(heif_nclx_color_profile_free)                                                                                 \
  F(heif_nclx_color_profile_set_color_primaries)                                                                  \
  F(heif_nclx_color_profile_set_transfer_characteristics)                                                         \
  F(heif_nclx_color_profile_set_matrix_coefficients)

struct libheif_functions {
#define ORVANTA_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  ORVANTA_LIBHEIF_FUNCTIONS(ORVANTA_DECLARE_FUNCTION)
#undef ORVANTA_DECLARE_FUNCTION
};

#ifdef ORVANTA_HEIF_SONAME
libheif_functions load_libheif() {
  loaded_library library(ORVANTA_HEIF_SONAME, "HEIF", "libheif");
  libheif_functions functions;
#define ORVANTA_LOOK_UP_FUNCTION(name) library.look_up(#name, functions.name);
  ORVANTA_LIBHEIF_FUNCTIONS(ORVANTA_LOOK_UP_FUNCTION)
#undef ORVANTA_LOOK_UP_FUNCTION
  library.keep();
  return functions;
}
#else
// Where libheif is linked in (the Windows build, one static program), the
// table holds the linked functions.
libheif_functions load_libheif() {
  libheif_functions functions;
#define ORVANTA_LINKED_FUNCTION(name) functions.name = &::name;
  ORVANTA_LIBHEIF_FUNCTIONS(ORVANTA_LINKED_FUNCTION)
#undef ORVANTA_LINKED_FUNCTION
  return functions;
}
#endif
#undef ORVANTA_LIBHEIF_FUNCTIONS

const libheif_functions& libheif();

// --- Decoders on the thread that asks ----------------------------------------
//
// The run's helpers decode several pictures at once, one a CPU. libheif's
// own decoders start threads of their own for each picture besides: dav1d
// one for each usable CPU (ten AVIFs on five CPUs ran 31 threads, and their
// buffers took the decodings beyond the lookahead's budget), libde265 a
// worker that decodes while the helper waits. These decode on the helper
// that asks, as libheif's own do otherwise, and libheif takes them over its
// own by their higher priority, for every picture of the program. Each
// library is loaded by name where libheif is (libheif has loaded it
// already); one that cannot be leaves libheif's own decoder in place.
#if defined(ORVANTA_WITH_DAV1D) || defined(ORVANTA_WITH_DE265)
heif_error plugin_failure(const char* message) { return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message}; }
constexpr heif_error plugin_success{heif_error_Ok, heif_suberror_Unspecified, "Success"};
constexpr heif_error plugin_out_of_memory{heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
void nothing_to_do() {}

// Where libheif pushes a picture's data: kept until it is decoded.
heif_error keep_data(std::vector<std::uint8_t>& kept, const void* data, std::size_t size) {
  try {
    kept.insert(kept.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  } catch (const std::bad_alloc&) {
    return plugin_out_of_memory;
  }
  return plugin_success;
}

// libheif's picture of `width` by `height` in `colours` at `chroma`, its
// planes copied from `planes` (Y, Cb, Cr, or Y alone) at `bits` a sample.
heif_error make_image(int width, int height, heif_colorspace colours, heif_chroma chroma, int bits,
                      const std::uint8_t* const planes[3], const std::ptrdiff_t strides[3], heif_image** out) {
  heif_image* image = nullptr;
  if (const heif_error made = libheif().heif_image_create(width, height, colours, chroma, &image);
      made.code != heif_error_Ok)
    return made;
  std::unique_ptr<heif_image, void (*)(heif_image*)> owned(image, [](heif_image* i) { libheif().heif_image_release(i); });
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int count = colours == heif_colorspace_monochrome ? 1 : 3;
  const int across = chroma == heif_chroma_444 ? 0 : 1, down = chroma == heif_chroma_420 ? 1 : 0;
  const std::size_t sample_bytes = bits > 8 ? 2 : 1;
  for (int c = 0; c < count; ++c) {
    const int plane_width = c == 0 ? width : (width + across) >> across;
    const int plane_height = c == 0 ? height : (height + down) >> down;
    if (const heif_error added = libheif().heif_image_add_plane(image, channels[c], plane_width, plane_height, bits);
        added.code != heif_error_Ok)
      return added;
    int stride = 0;
    std::uint8_t* to = libheif().heif_image_get_plane(image, channels[c], &stride);
    for (int y = 0; y < plane_height; ++y)
      std::memcpy(to + static_cast<std::ptrdiff_t>(y) * stride, planes[c] + y * strides[c],
                  static_cast<std::size_t>(plane_width) * sample_bytes);
  }
  *out = owned.release();
  return plugin_success;
}

// The colour description of the coded stream on `image`, as libheif's own
// decoders give it: a value libheif does not know keeps its default.
heif_error describe_colours(heif_image* image, int primaries, int transfer, int matrix, bool full_range) {
  heif_color_profile_nclx* nclx = libheif().heif_nclx_color_profile_alloc();
  if (nclx == nullptr) return plugin_out_of_memory;
  libheif().heif_nclx_color_profile_set_color_primaries(nclx, static_cast<std::uint16_t>(primaries));
  libheif().heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<std::uint16_t>(transfer));
  libheif().heif_nclx_color_profile_set_matrix_coefficients(nclx, static_cast<std::uint16_t>(matrix));
  nclx->full_range_flag = full_range ? 1 : 0;
  const heif_error set = libheif().heif_image_set_nclx_color_profile(image, nclx);
  libheif().heif_nclx_color_profile_free(nclx);
  return set;
}

// Above libheif's own decoders.
constexpr int decoder_priority = 1000;
#endif

#ifdef ORVANTA_WITH_DAV1D
// AV1: dav1d with no thread of its own, and no logger (its messages would go
// to standard error).
#define ORVANTA_DAV1D_FUNCTIONS(F) \
  F(dav1d_default_settings)        \
  F(dav1d_open)                    \
  F(dav1d_close)                   \
  F(dav1d_data_create)             \
  F(dav1d_data_unref)              \
  F(dav1d_send_data)               \
  F(dav1d_get_picture)             \
  F(dav1d_picture_unref)

struct dav1d_functions {
#define ORVANTA_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  ORVANTA_DAV1D_FUNCTIONS(ORVANTA_DECLARE_FUNCTION)
#undef ORVANTA_DECLARE_FUNCTION
};

dav1d_functions dav1d_table;  // filled before the decoder is registered

bool load_dav1d() {
#ifdef ORVANTA_DAV1D_SONAME
  try {
    loaded_library library(ORVANTA_DAV1D_SONAME, "HEIF", "dav1d");
#define ORVANTA_LOOK_UP_FUNCTION(name) library.look_up(#name, dav1d_table.name);
    ORVANTA_DAV1D_FUNCTIONS(ORVANTA_LOOK_UP_FUNCTION)
#undef ORVANTA_LOOK_UP_FUNCTION
    library.keep();
  } catch (const image_error&) {
    return false;  // libheif's own decoder, then
  }
#else
#define ORVANTA_LINKED_FUNCTION(name) dav1d_table.name = &::name;
  ORVANTA_DAV1D_FUNCTIONS(ORVANTA_LINKED_FUNCTION)
#undef ORVANTA_LINKED_FUNCTION
#endif
  return true;
}
#undef ORVANTA_DAV1D_FUNCTIONS

struct av1_decoder {
  Dav1dContext* context = nullptr;
  std::vector<std::uint8_t> data;  // what libheif pushed
};

heif_error new_av1_decoder(void** out) {
  auto* decoder = new (std::nothrow) av1_decoder;
  if (decoder == nullptr) return plugin_out_of_memory;
  Dav1dSettings settings;
  dav1d_table.dav1d_default_settings(&settings);
  settings.n_threads = 1;
  settings.max_frame_delay = 1;
  settings.all_layers = 0;
  settings.frame_size_limit = static_cast<unsigned>(limits::max_pixels);
  settings.logger.callback = nullptr;
  if (dav1d_table.dav1d_open(&decoder->context, &settings) < 0) {
    delete decoder;
    return plugin_failure("dav1d cannot start");
  }
  *out = decoder;
  return plugin_success;
}

void free_av1_decoder(void* raw) {
  auto* decoder = static_cast<av1_decoder*>(raw);
  if (decoder == nullptr) return;
  dav1d_table.dav1d_close(&decoder->context);
  delete decoder;
}

heif_error push_av1_data(void* raw, const void* data, std::size_t size) {
  return keep_data(static_cast<av1_decoder*>(raw)->data, data, size);
}

// The one picture of the data pushed, as libheif's own decoder gives it:
// its planes at their depth, and the colour description of its sequence
// header.
heif_error decode_av1_image(void* raw, heif_image** out) {
  auto& decoder = *static_cast<av1_decoder*>(raw);
  if (decoder.data.empty()) return plugin_failure("AV1 data damaged");
  Dav1dData data{};
  std::uint8_t* bytes = dav1d_table.dav1d_data_create(&data, decoder.data.size());
  if (bytes == nullptr) return plugin_failure("AV1 data damaged");
  std::memcpy(bytes, decoder.data.data(), decoder.data.size());
  struct data_release {
    Dav1dData& data;
    ~data_release() {
      if (data.sz > 0) dav1d_table.dav1d_data_unref(&data);
    }
  } data_released{data};
  Dav1dPicture picture{};
  // Data in, until the picture comes out; once all is in, a second asking
  // lets dav1d finish what it holds.
  for (int asked_after_all = 0;;) {
    const int sent = data.sz > 0 ? dav1d_table.dav1d_send_data(decoder.context, &data) : 0;
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) return plugin_failure("AV1 data damaged");
    const int got = dav1d_table.dav1d_get_picture(decoder.context, &picture);
    if (got == 0) break;
    if (got != DAV1D_ERR(EAGAIN) || sent == DAV1D_ERR(EAGAIN) || (data.sz == 0 && ++asked_after_all > 1))
      return plugin_failure("AV1 data damaged");
  }
  struct picture_release {
    Dav1dPicture& picture;
    ~picture_release() { dav1d_table.dav1d_picture_unref(&picture); }
  } picture_released{picture};
  if (picture.data[0] == nullptr) return plugin_failure("AV1 data damaged");
  heif_chroma chroma = heif_chroma_monochrome;
  heif_colorspace colours = heif_colorspace_YCbCr;
  switch (picture.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I400: colours = heif_colorspace_monochrome; break;
    case DAV1D_PIXEL_LAYOUT_I420: chroma = heif_chroma_420; break;
    case DAV1D_PIXEL_LAYOUT_I422: chroma = heif_chroma_422; break;
    case DAV1D_PIXEL_LAYOUT_I444: chroma = heif_chroma_444; break;
    default: return plugin_failure("AV1 data damaged");
  }
  heif_image* image = nullptr;
  const std::uint8_t* const planes[3] = {static_cast<const std::uint8_t*>(picture.data[0]),
                                         static_cast<const std::uint8_t*>(picture.data[1]),
                                         static_cast<const std::uint8_t*>(picture.data[2])};
  const std::ptrdiff_t strides[3] = {picture.stride[0], picture.stride[1], picture.stride[1]};
  if (const heif_error made = make_image(picture.p.w, picture.p.h, colours, chroma, picture.p.bpc, planes, strides, &image);
      made.code != heif_error_Ok)
    return made;
  if (const heif_error set = describe_colours(image, picture.seq_hdr->pri, picture.seq_hdr->trc, picture.seq_hdr->mtrx,
                                              picture.seq_hdr->color_range != 0);
      set.code != heif_error_Ok) {
    libheif().heif_image_release(image);
    return set;
  }
  *out = image;
  return plugin_success;
}

const char* av1_decoder_name() { return "dav1d, on the calling thread"; }
int decodes_av1(heif_compression_format format) { return format == heif_compression_AV1 ? decoder_priority : 0; }

const heif_decoder_plugin av1_on_calling_thread{
    1,                 // plugin_api_version
    av1_decoder_name,  // get_plugin_name
    nothing_to_do,     // init_plugin
    nothing_to_do,     // deinit_plugin
    decodes_av1,       // does_support_format
    new_av1_decoder,   // new_decoder
    free_av1_decoder,  // free_decoder
    push_av1_data,     // push_data
    decode_av1_image,  // decode_image
    nullptr,           // set_strict_decoding, of a later version
    nullptr,           // id_name, of a later version
};
#endif

#ifdef ORVANTA_WITH_DE265
// HEVC: libde265 without its worker thread.
#define ORVANTA_DE265_FUNCTIONS(F)            \
  F(de265_new_decoder)                        \
  F(de265_free_decoder)                       \
  F(de265_push_NAL)                           \
  F(de265_flush_data)                         \
  F(de265_decode)                             \
  F(de265_get_next_picture)                   \
  F(de265_release_next_picture)               \
  F(de265_get_chroma_format)                  \
  F(de265_get_image_width)                    \
  F(de265_get_image_height)                   \
  F(de265_get_bits_per_pixel)                 \
  F(de265_get_image_plane)                    \
  F(de265_get_image_colour_primaries)         \
  F(de265_get_image_transfer_characteristics) \
  F(de265_get_image_matrix_coefficients)      \
  F(de265_get_image_full_range_flag)

struct de265_functions {
#define ORVANTA_DECLARE_FUNCTION(name) decltype(&::name) name = nullptr;
  ORVANTA_DE265_FUNCTIONS(ORVANTA_DECLARE_FUNCTION)
#undef ORVANTA_DECLARE_FUNCTION
};

de265_functions de265_table;  // filled before the decoder is registered

bool load_de265() {
#ifdef ORVANTA_DE265_SONAME
  try {
    loaded_library library(ORVANTA_DE265_SONAME, "HEIF", "libde265");
#define ORVANTA_LOOK_UP_FUNCTION(name) library.look_up(#name, de265_table.name);
    ORVANTA_DE265_FUNCTIONS(ORVANTA_LOOK_UP_FUNCTION)
#undef ORVANTA_LOOK_UP_FUNCTION
    library.keep();
  } catch (const image_error&) {
    return false;
  }
#else
#define ORVANTA_LINKED_FUNCTION(name) de265_table.name = &::name;
  ORVANTA_DE265_FUNCTIONS(ORVANTA_LINKED_FUNCTION)
#undef ORVANTA_LINKED_FUNCTION
#endif
  return true;
}
#undef ORVANTA_DE265_FUNCTIONS

struct hevc_decoder {
  de265_decoder_context* context = nullptr;
  std::vector<std::uint8_t> data;  // NAL units, each after its four-byte size, as libheif pushes them
};

heif_error new_hevc_decoder(void** out) {
  auto* decoder = new (std::nothrow) hevc_decoder;
  if (decoder == nullptr) return plugin_out_of_memory;
  decoder->context = de265_table.de265_new_decoder();
  if (decoder->context == nullptr) {
    delete decoder;
    return plugin_failure("libde265 cannot start");
  }
  *out = decoder;
  return plugin_success;
}

void free_hevc_decoder(void* raw) {
  auto* decoder = static_cast<hevc_decoder*>(raw);
  if (decoder == nullptr) return;
  de265_table.de265_free_decoder(decoder->context);
  delete decoder;
}

heif_error push_hevc_data(void* raw, const void* data, std::size_t size) {
  return keep_data(static_cast<hevc_decoder*>(raw)->data, data, size);
}

// The last picture of the units pushed, as libheif's own decoder gives it.
heif_error decode_hevc_image(void* raw, heif_image** out) {
  auto& decoder = *static_cast<hevc_decoder*>(raw);
  const std::vector<std::uint8_t>& data = decoder.data;
  for (std::size_t at = 0; at < data.size();) {
    if (data.size() - at < 4) return plugin_failure("HEVC data damaged");
    const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                               std::size_t{data[at + 2]} << 8 | data[at + 3];
    at += 4;
    if (length > data.size() - at) return plugin_failure("HEVC data damaged");
    de265_table.de265_push_NAL(decoder.context, data.data() + at, static_cast<int>(length), 0, nullptr);
    at += length;
  }
  de265_table.de265_flush_data(decoder.context);
  heif_image* image = nullptr;
  for (int more = 1; more != 0;) {
    more = 0;
    if (de265_table.de265_decode(decoder.context, &more) != DE265_OK) break;
    const de265_image* picture = de265_table.de265_get_next_picture(decoder.context);
    if (picture == nullptr) continue;
    if (image != nullptr) libheif().heif_image_release(image);
    image = nullptr;
    const de265_chroma format = de265_table.de265_get_chroma_format(picture);
    const heif_chroma chroma = format == de265_chroma_420   ? heif_chroma_420
                               : format == de265_chroma_422 ? heif_chroma_422
                               : format == de265_chroma_444 ? heif_chroma_444
                                                            : heif_chroma_monochrome;
    const int count = chroma == heif_chroma_monochrome ? 1 : 3;
    const int bits = de265_table.de265_get_bits_per_pixel(picture, 0);
    const std::uint8_t* planes[3] = {};
    std::ptrdiff_t strides[3] = {};
    bool sound = de265_table.de265_get_image_width(picture, 0) > 0 && de265_table.de265_get_image_height(picture, 0) > 0;
    for (int c = 0; c < count; ++c) {
      int stride = 0;
      planes[c] = de265_table.de265_get_image_plane(picture, c, &stride);
      strides[c] = stride;
      sound = sound && planes[c] != nullptr && de265_table.de265_get_bits_per_pixel(picture, c) == bits;
    }
    heif_error made =
        sound ? make_image(de265_table.de265_get_image_width(picture, 0), de265_table.de265_get_image_height(picture, 0),
                           chroma == heif_chroma_monochrome ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                           chroma, bits, planes, strides, &image)
              : plugin_failure("HEVC data damaged");
    if (made.code == heif_error_Ok)
      made = describe_colours(image, de265_table.de265_get_image_colour_primaries(picture),
                              de265_table.de265_get_image_transfer_characteristics(picture),
                              de265_table.de265_get_image_matrix_coefficients(picture),
                              de265_table.de265_get_image_full_range_flag(picture) != 0);
    de265_table.de265_release_next_picture(decoder.context);
    if (made.code != heif_error_Ok) {
      if (image != nullptr) libheif().heif_image_release(image);
      return made;
    }
  }
  if (image == nullptr) return plugin_failure("HEVC data damaged");
  *out = image;
  return plugin_success;
}

const char* hevc_decoder_name() { return "libde265, on the calling thread"; }
int decodes_hevc(heif_compression_format format) { return format == heif_compression_HEVC ? decoder_priority : 0; }

const heif_decoder_plugin hevc_on_calling_thread{
    1,                  // plugin_api_version
    hevc_decoder_name,  // get_plugin_name
    nothing_to_do,      // init_plugin
    nothing_to_do,      // deinit_plugin
    decodes_hevc,       // does_support_format
    new_hevc_decoder,   // new_decoder
    free_hevc_decoder,  // free_decoder
    push_hevc_data,     // push_data
    decode_hevc_image,  // decode_image
    nullptr,            // set_strict_decoding, of a later version
    nullptr,            // id_name, of a later version
};
#endif

// Loaded by the first caller, on whichever thread, with the decoders above
// registered; a failure is thrown to that caller, and the next one tries
// again.
const libheif_functions& libheif() {
  static const libheif_functions functions = [] {
    const libheif_functions loaded = load_libheif();
#ifdef ORVANTA_WITH_DAV1D
    if (load_dav1d()) loaded.heif_register_decoder_plugin(&av1_on_calling_thread);
#endif
#ifdef ORVANTA_WITH_DE265
    if (load_de265()) loaded.heif_register_decoder_plugin(&hevc_on_calling_thread);
#endif
    return loaded;
  }();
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
  const std::string message = library_message(error.message ? error.message : "");
  throw image_error("HEIF: " + (message.empty() ? std::string("damaged file") : message));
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

// --- The canvases of derived pictures -------------------------------------
//
// libheif (1.15) builds a grid's or an overlay's picture at the size that
// the item's own data gives, and nothing ties that to the size the file
// declares: a file of a few hundred bytes that declares 7x5 pixels can make
// it take 3.6 GB for a grid of 65535x55520 before a tile is decoded, and far
// more to convert that to RGB. So every such item's canvas is read here, the
// boxes found as libheif finds them (the first 'meta' at the top, its first
// 'iinf', 'iloc' and 'idat'), and held to the decoding bound before libheif
// decodes anything. A derived item whose canvas cannot be read makes the
// file damaged: what cannot be checked is not decoded.

constexpr std::uint32_t box_type(const char (&name)[5]) {
  return std::uint32_t{static_cast<unsigned char>(name[0])} << 24 |
         std::uint32_t{static_cast<unsigned char>(name[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(name[2])} << 8 | static_cast<unsigned char>(name[3]);
}

[[noreturn]] void canvas_unreadable() { throw image_error("HEIF image damaged"); }

// Big-endian fields of 0 to 8 bytes from a stretch of the file; reading past
// its end is a damaged file.
class field_reader {
 public:
  field_reader(const std::vector<unsigned char>& file, std::size_t from, std::size_t to)
      : file_(file), at_(from), end_(to) {}
  std::uint64_t next(std::size_t bytes) {
    if (bytes > 8 || end_ - at_ < bytes) canvas_unreadable();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | file_[at_++];
    return value;
  }
  std::size_t at() const { return at_; }

 private:
  const std::vector<unsigned char>& file_;
  std::size_t at_, end_;
};

struct box {
  std::uint32_t type = 0;
  std::size_t body = 0;  // just past its header
  std::size_t end = 0;
};

// The boxes in [from, to), in order; a header that does not fit ends them
// (libheif fails on it, so nothing there is decoded).
std::vector<box> boxes_in(const std::vector<unsigned char>& file, std::size_t from, std::size_t to) {
  std::vector<box> found;
  while (to - from >= 8) {
    field_reader header(file, from, to);
    std::uint64_t size = header.next(4);
    box b{static_cast<std::uint32_t>(header.next(4)), 0, 0};
    if (size == 1) {
      if (to - from < 16) break;
      size = header.next(8);
    } else if (size == 0) {
      size = to - from;
    }
    if (size < header.at() - from || size > to - from) break;
    b.body = header.at();
    b.end = from + static_cast<std::size_t>(size);
    found.push_back(b);
    from = b.end;
  }
  return found;
}

const box* first_of(const std::vector<box>& boxes, std::uint32_t type) {
  for (const box& b : boxes)
    if (b.type == type) return &b;
  return nullptr;
}

// Calls `take(item, data)` with up to `want` bytes of the data of each item
// that `wanted` names, as its 'iloc' entry places them: in the file, or in
// 'idat'. Items kept elsewhere are not decoded by libheif. One pass over
// the entries, however many items the file has.
template <typename Take>
void for_each_item_start(const std::vector<unsigned char>& file, const box& iloc, const box* idat,
                         const std::map<std::uint64_t, std::uint32_t>& wanted, std::size_t want, Take take) {
  field_reader in(file, iloc.body, iloc.end);
  const auto version = in.next(1);
  in.next(3);
  const auto sizes = in.next(1), more_sizes = in.next(1);
  const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_offset_size = more_sizes >> 4;
  const std::size_t index_size = version == 1 || version == 2 ? more_sizes & 15 : 0;
  const auto items = in.next(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < items; ++i) {
    const auto id = in.next(version < 2 ? 2 : 4);
    const auto method = version == 1 || version == 2 ? in.next(2) & 15 : 0;
    in.next(2);  // data reference: this file
    const auto base = in.next(base_offset_size);
    const auto extents = in.next(2);
    const bool is_wanted = wanted.count(id) != 0;
    std::vector<unsigned char> data;
    for (std::uint64_t e = 0; e < extents; ++e) {
      in.next(index_size);
      const auto offset = in.next(offset_size), length = in.next(length_size);
      if (!is_wanted || data.size() >= want) continue;
      std::size_t from = 0, to = file.size();
      if (method == 1) {
        if (idat == nullptr) canvas_unreadable();
        from = idat->body;
        to = idat->end;
      } else if (method != 0) {
        canvas_unreadable();
      }
      if (base > to - from || offset > to - from - base) canvas_unreadable();
      from += static_cast<std::size_t>(base + offset);
      const std::size_t take_bytes =
          std::min<std::uint64_t>({want - data.size(), to - from, length == 0 ? to - from : length});
      data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(from),
                  file.begin() + static_cast<std::ptrdiff_t>(from + take_bytes));
    }
    if (is_wanted) take(id, data);
  }
}

// The width and height a grid ('grid') or overlay ('iovl') item's data gives.
picture_size canvas_of(std::uint32_t type, const std::vector<unsigned char>& data) {
  if (data.size() < 2) canvas_unreadable();
  const bool wide_fields = (data[1] & 1) != 0;
  const std::size_t field = wide_fields ? 4 : 2;
  // A grid: version, flags, rows and columns less one, then the size. An
  // overlay: version, flags, a background colour of four 16-bit values.
  const std::size_t at = type == box_type("grid") ? 4 : 10;
  if (data.size() < at + 2 * field) canvas_unreadable();
  field_reader in(data, at, data.size());
  const auto width = in.next(field), height = in.next(field);
  return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// The items libheif reads: the boxes of the first 'meta' at the top, and
// each item's type from its 'iinf' (none where the file has no such box:
// libheif then decodes nothing).
struct item_table {
  std::vector<box> in_meta;
  std::map<std::uint64_t, std::uint32_t> types;
};

item_table items_of(const std::vector<unsigned char>& file) {
  item_table items;
  const std::vector<box> top = boxes_in(file, 0, file.size());
  const box* meta = first_of(top, box_type("meta"));
  if (meta == nullptr || meta->end - meta->body < 4) return items;
  items.in_meta = boxes_in(file, meta->body + 4, meta->end);
  const box* iinf = first_of(items.in_meta, box_type("iinf"));
  if (iinf == nullptr) return items;
  field_reader list(file, iinf->body, iinf->end);
  const auto version = list.next(1);
  list.next(3);
  list.next(version == 0 ? 2 : 4);  // the count: the boxes themselves are read
  for (const box& entry : boxes_in(file, list.at(), iinf->end)) {
    if (entry.type != box_type("infe")) continue;
    field_reader in(file, entry.body, entry.end);
    const auto entry_version = in.next(1);
    if (entry_version < 2) continue;  // no item type: not a picture to libheif
    in.next(3);
    const auto item = in.next(entry_version == 2 ? 2 : 4);
    in.next(2);
    items.types.emplace(item, static_cast<std::uint32_t>(in.next(4)));
  }
  return items;
}

bool is_derived(std::uint32_t type) {
  return type == box_type("grid") || type == box_type("iovl") || type == box_type("iden");
}

// Throws unless the file's derived pictures (grids, overlays, identities)
// are few and shallow: libheif decodes each one's inputs in turn, however
// deep they nest, its time and memory growing with the chain. A derivation
// that leads back to itself makes the file damaged.
void check_derivations(const std::vector<unsigned char>& file) {
  const item_table items = items_of(file);
  std::map<std::uint64_t, std::vector<std::uint64_t>> inputs;  // of each derived item
  for (const auto& [item, type] : items.types)
    if (is_derived(type)) inputs[item];
  if (inputs.empty()) return;
  if (inputs.size() > limits::max_heif_derived_items) throw image_error("unsupported HEIF: too many derived images");
  const box* iref = first_of(items.in_meta, box_type("iref"));
  if (iref != nullptr) {
    field_reader header(file, iref->body, iref->end);
    const std::size_t id_size = header.next(1) == 0 ? 2 : 4;
    header.next(3);
    for (const box& reference : boxes_in(file, header.at(), iref->end)) {
      if (reference.type != box_type("dimg")) continue;
      field_reader in(file, reference.body, reference.end);
      const auto from = in.next(id_size);
      const auto count = in.next(2);
      const auto derived = inputs.find(from);
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto to = in.next(id_size);
        if (derived != inputs.end() && inputs.count(to) != 0) derived->second.push_back(to);
      }
    }
  }
  // The depth of each derived item over the derived items it takes; a plain
  // grid is 1. At most max_heif_derived_items of them: a walk from each is cheap.
  std::map<std::uint64_t, std::size_t> depth;
  std::vector<std::uint64_t> walking;
  auto depth_of = [&](auto& self, std::uint64_t item) -> std::size_t {
    if (const auto known = depth.find(item); known != depth.end()) return known->second;
    if (std::find(walking.begin(), walking.end(), item) != walking.end()) throw image_error("HEIF image damaged");
    walking.push_back(item);
    std::size_t deepest = 0;
    for (const std::uint64_t input : inputs.at(item)) deepest = std::max(deepest, self(self, input));
    walking.pop_back();
    return depth[item] = deepest + 1;
  };
  for (const auto& derived : inputs)
    if (depth_of(depth_of, derived.first) > limits::max_heif_derivation_depth)
      throw image_error("unsupported HEIF: derived images nested too deep");
}

// Throws unless every grid and overlay in the file fits the decoding bound.
void check_derived_canvases(const std::vector<unsigned char>& file) {
  const item_table items = items_of(file);
  std::map<std::uint64_t, std::uint32_t> derived;  // item, its type
  for (const auto& [item, type] : items.types)
    if (type == box_type("grid") || type == box_type("iovl")) derived.emplace(item, type);
  if (derived.empty()) return;
  const box* iloc = first_of(items.in_meta, box_type("iloc"));
  if (iloc == nullptr) canvas_unreadable();
  std::size_t checked = 0;
  for_each_item_start(file, *iloc, first_of(items.in_meta, box_type("idat")), derived, 12,
                      [&](std::uint64_t item, const std::vector<unsigned char>& data) {
                        const picture_size canvas = canvas_of(derived.at(item), data);
                        // Its planes, and the picture converted from them. The
                        // pixels first: sides of 32 bits each could make the
                        // bytes overflow.
                        if (std::uint64_t{canvas.width} * canvas.height > limits::max_pixels)
                          throw image_error("HEIF image too large to decode");
                        check_decode_memory("HEIF", std::uint64_t{canvas.width} * canvas.height * 12);
                        ++checked;
                      });
  // An item without a place of its own, or with two, is not what was checked.
  if (checked != derived.size()) canvas_unreadable();
}

// --- The coded size of every picture -------------------------------------
//
// libde265 and dav1d decode a picture at the size its own parameters give
// (an HEVC sequence parameter set, an AV1 sequence header), which nothing
// ties to the size the file declares: 61 KB that declare 64x48 can hold a
// stream of 16384x16384. So every such set in the file, in a decoder
// configuration ('hvcC', 'av1C') or in a coded item's own data, is read
// here and held to the decoding bound before libheif decodes.

// Bits of a stretch of bytes, most significant first; reading past its end
// is a damaged file.
class bit_reader {
 public:
  explicit bit_reader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t bits(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ / 8 >= bytes_.size()) canvas_unreadable();
      value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  // An exponential-Golomb number (HEVC's ue(v)).
  std::uint64_t golomb() {
    int zeros = 0;
    while (bits(1) == 0)
      if (++zeros > 31) canvas_unreadable();
    return (std::uint64_t{1} << zeros) - 1 + bits(zeros);
  }
  // AV1's uvlc().
  std::uint64_t uvlc() {
    int zeros = 0;
    while (bits(1) == 0)
      if (++zeros >= 32) return ~std::uint32_t{0};
    return bits(zeros) + (std::uint64_t{1} << zeros) - 1;
  }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t at_ = 0;
};

void check_coded_size(std::uint64_t width, std::uint64_t height) {
  // Its planes, the picture converted from them and the decoder's own
  // buffers, as for the picture declared. The pixels first: 32-bit sides
  // could make the bytes overflow.
  if (width * height > limits::max_pixels) throw image_error("HEIF image too large to decode");
  check_decode_memory("HEIF", width * height * 12);
}

// The bits of an HEVC NAL unit behind its two-byte header, without the
// emulation prevention bytes (a 3 behind two zeros).
bit_reader hevc_payload(const unsigned char* unit, std::size_t size) {
  std::vector<unsigned char> payload;
  int zeros = 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (zeros >= 2 && unit[i] == 3) {
      zeros = 0;
      continue;
    }
    payload.push_back(unit[i]);
    zeros = unit[i] == 0 ? zeros + 1 : 0;
  }
  return bit_reader(std::move(payload));
}

int hevc_unit_type(const unsigned char* unit, std::size_t size) { return size < 2 ? -1 : (unit[0] >> 1) & 0x3f; }

// An HEVC NAL unit (its two-byte header first): a sequence parameter set's
// picture size is checked; other units are not read.
void check_hevc_unit(const unsigned char* unit, std::size_t size) {
  if (hevc_unit_type(unit, size) != 33) return;
  bit_reader in = hevc_payload(unit, size);
  in.bits(4);  // video parameter set
  const int sub_layers = static_cast<int>(in.bits(3));
  in.bits(1);
  in.bits(96);  // the general profile, tier and level
  bool profile_present[8] = {}, level_present[8] = {};
  for (int i = 0; i < sub_layers; ++i) {
    profile_present[i] = in.bits(1) != 0;
    level_present[i] = in.bits(1) != 0;
  }
  if (sub_layers > 0)
    for (int i = sub_layers; i < 8; ++i) in.bits(2);
  for (int i = 0; i < sub_layers; ++i) {
    if (profile_present[i]) in.bits(88);
    if (level_present[i]) in.bits(8);
  }
  in.golomb();  // this set's id
  if (in.golomb() == 3) in.bits(1);  // 4:4:4, and maybe its planes apart
  const std::uint64_t width = in.golomb();
  check_coded_size(width, in.golomb());
}

// An AV1 sequence header OBU's payload: its largest frame is checked.
void check_av1_sequence_header(std::vector<unsigned char> header) {
  bit_reader in(std::move(header));
  in.bits(3);  // profile
  in.bits(1);  // still picture
  if (in.bits(1) != 0) {  // the reduced header of a still picture
    in.bits(5);
  } else {
    bool decoder_model = false;
    int delay_bits = 0;
    if (in.bits(1) != 0) {  // timing
      in.bits(64);
      if (in.bits(1) != 0) in.uvlc();
      decoder_model = in.bits(1) != 0;
      if (decoder_model) {
        delay_bits = static_cast<int>(in.bits(5)) + 1;
        in.bits(32 + 5 + 5);
      }
    }
    const bool display_delay = in.bits(1) != 0;
    const int points = static_cast<int>(in.bits(5)) + 1;
    for (int i = 0; i < points; ++i) {
      in.bits(12);
      if (in.bits(5) > 7) in.bits(1);  // level, and tier
      if (decoder_model && in.bits(1) != 0) in.bits(2 * delay_bits + 1);
      if (display_delay && in.bits(1) != 0) in.bits(4);
    }
  }
  const int width_bits = static_cast<int>(in.bits(4)) + 1, height_bits = static_cast<int>(in.bits(4)) + 1;
  const std::uint64_t width = in.bits(width_bits) + 1;
  check_coded_size(width, in.bits(height_bits) + 1);
}

// A run of AV1 OBUs, as 'av1C' and an item's data hold them: each sequence
// header is checked. Returns how many there were.
std::size_t check_av1_units(const unsigned char* data, std::size_t size) {
  std::size_t headers = 0, at = 0;
  while (at < size) {
    const unsigned char header = data[at++];
    const int type = (header >> 3) & 15;
    if ((header & 4) != 0) ++at;  // the extension
    std::uint64_t length = size - std::min(at, size);
    if ((header & 2) != 0) {
      length = 0;
      for (int i = 0;; ++i) {
        if (at >= size || i == 8) canvas_unreadable();
        const unsigned char byte = data[at++];
        length |= std::uint64_t{byte & 0x7fu} << (7 * i);
        if ((byte & 0x80) == 0) break;
      }
    }
    if (at > size || length > size - at) canvas_unreadable();
    if (type == 1) {
      check_av1_sequence_header(std::vector<unsigned char>(data + at, data + at + length));
      ++headers;
    }
    at += static_cast<std::size_t>(length);
  }
  return headers;
}

// Calls `take(unit, size)` with each NAL unit of an 'hvcC' box's arrays.
template <typename Take>
void for_each_hevc_unit(const std::vector<unsigned char>& file, const box& property, Take take) {
  if (property.end - property.body < 23) canvas_unreadable();
  field_reader in(file, property.body + 22, property.end);
  const auto arrays = in.next(1);
  for (std::uint64_t a = 0; a < arrays; ++a) {
    in.next(1);
    const auto units = in.next(2);
    for (std::uint64_t u = 0; u < units; ++u) {
      const auto length = static_cast<std::size_t>(in.next(2));
      const std::size_t from = in.at();
      if (length > property.end - from) canvas_unreadable();
      take(file.data() + from, length);
      for (std::size_t skipped = 0; skipped < length; ++skipped) in.next(1);
    }
  }
}

// True for a picture parameter set that lets coding units bypass the
// transform and quantisation: how HEVC codes losslessly (encoders enable it
// for that alone).
bool allows_lossless(const unsigned char* unit, std::size_t size) {
  if (hevc_unit_type(unit, size) != 34) return false;
  bit_reader in = hevc_payload(unit, size);
  in.golomb();  // this set's id
  in.golomb();  // its sequence parameter set's
  in.bits(7);  // dependent slices, output flag, extra slice header bits, sign hiding, cabac init
  in.golomb();  // the default reference indices, two
  in.golomb();
  in.golomb();  // the initial quantiser (signed, as long as unsigned)
  in.bits(2);  // constrained intra prediction, transform skip
  if (in.bits(1) != 0) in.golomb();  // quantiser deltas, and their depth
  in.golomb();  // the colour quantisers' offsets (signed)
  in.golomb();
  in.bits(3);  // slice chroma offsets, weighted prediction and biprediction
  return in.bits(1) != 0;
}

// Throws unless every picture coded in the file fits the decoding bound at
// the size its coded parameters give.
void check_coded_sizes(const std::vector<unsigned char>& file) {
  const item_table items = items_of(file);
  if (items.types.empty()) return;
  // The decoder configurations, whichever items they belong to.
  if (const box* iprp = first_of(items.in_meta, box_type("iprp"))) {
    const std::vector<box> properties = boxes_in(file, iprp->body, iprp->end);
    if (const box* ipco = first_of(properties, box_type("ipco"))) {
      for (const box& property : boxes_in(file, ipco->body, ipco->end)) {
        const unsigned char* body = file.data() + property.body;
        const std::size_t size = property.end - property.body;
        if (property.type == box_type("av1C") && size >= 4) check_av1_units(body + 4, size - 4);
        if (property.type == box_type("hvcC")) for_each_hevc_unit(file, property, check_hevc_unit);
      }
    }
  }
  // Parameters in the coded items' own data: HEVC units behind 4-byte
  // lengths (as libheif reads them), AV1 OBUs.
  std::map<std::uint64_t, std::uint32_t> coded;
  for (const auto& [item, type] : items.types)
    if (type == box_type("hvc1") || type == box_type("av01")) coded.emplace(item, type);
  const box* iloc = first_of(items.in_meta, box_type("iloc"));
  if (coded.empty() || iloc == nullptr) return;
  for_each_item_start(file, *iloc, first_of(items.in_meta, box_type("idat")), coded, file.size(),
                      [&](std::uint64_t item, const std::vector<unsigned char>& data) {
                        // An AV1 picture's own data starts with its sequence
                        // header; without one dav1d decodes nothing, and
                        // prints its complaint to standard error.
                        if (coded.at(item) == box_type("av01")) {
                          if (check_av1_units(data.data(), data.size()) == 0) canvas_unreadable();
                          return;
                        }
                        for (std::size_t at = 0; data.size() - at >= 4;) {
                          const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                                                     std::size_t{data[at + 2]} << 8 | data[at + 3];
                          at += 4;
                          if (length > data.size() - at) break;  // libheif fails on it, decoding nothing
                          check_hevc_unit(data.data() + at, length);
                          at += length;
                        }
                      });
}

// --- How the pictures are coded ------------------------------------------
//
// From the decoder configurations and colour boxes among the file's
// properties, whichever items they belong to: an alpha plane's
// configuration is grey, and a thumbnail is coded as its picture is.
struct heif_coding {
  int configurations = 0;
  bool colour = false;
  // The finest colour sampling of the configurations with colour: 1 for
  // every sample, 2 for every other.
  int across = 2, down = 2;
  bool identity_matrix = false;  // RGB coded as it is, by an nclx box
  bool hevc_lossless = false;  // a parameter set allows HEVC's lossless coding
};

heif_coding coding_of(const std::vector<unsigned char>& file) {
  heif_coding coding;
  const item_table items = items_of(file);
  const box* iprp = first_of(items.in_meta, box_type("iprp"));
  if (iprp == nullptr) return coding;
  const std::vector<box> properties = boxes_in(file, iprp->body, iprp->end);
  const box* ipco = first_of(properties, box_type("ipco"));
  if (ipco == nullptr) return coding;
  auto configured = [&coding](bool colour, int across, int down) {
    ++coding.configurations;
    if (!colour) return;
    coding.colour = true;
    coding.across = std::min(coding.across, across);
    coding.down = std::min(coding.down, down);
  };
  for (const box& property : boxes_in(file, ipco->body, ipco->end)) {
    const unsigned char* body = file.data() + property.body;
    const std::size_t size = property.end - property.body;
    if (property.type == box_type("hvcC") && size > 16) {
      const int format = body[16] & 3;  // 0 grey, 1 4:2:0, 2 4:2:2, 3 4:4:4
      configured(format != 0, format == 3 ? 1 : 2, format == 1 ? 2 : 1);
      try {
        for_each_hevc_unit(file, property, [&coding](const unsigned char* unit, std::size_t length) {
          if (allows_lossless(unit, length)) coding.hevc_lossless = true;
        });
      } catch (const image_error&) {
        // Units that cannot be read are the decoder's to refuse, not the coding's.
      }
    } else if (property.type == box_type("av1C") && size > 2) {
      configured((body[2] & 0x10) == 0, (body[2] & 0x08) != 0 ? 2 : 1, (body[2] & 0x04) != 0 ? 2 : 1);
    } else if (property.type == box_type("colr") && size >= 11 && std::memcmp(body, "nclx", 4) == 0) {
      if ((body[8] << 8 | body[9]) == 0) coding.identity_matrix = true;
    }
  }
  return coding;
}

// Where a lossy picture's rows are best kept: grey as grey; colour at its
// own subsampling, 4:4:4 where nothing says.
void take_coding(heif_facts& heif) {
  const heif_coding coding = coding_of(heif.file);
  heif.grey = coding.configurations > 0 && !coding.colour;
  if (!coding.colour) return;
  heif.chroma = coding.across == 1   ? chroma_subsampling::none
                : coding.down == 1 ? chroma_subsampling::across
                                   : chroma_subsampling::half;
  heif.lossy = !coding.hevc_lossless && !(coding.identity_matrix && heif.chroma == chroma_subsampling::none);
}

// The decoded picture's rows into `into`: its red, green, blue and alpha
// planes interleaved, or for a grey picture its red and alpha (libheif gives
// grey pictures as RGB: it converts none of them to its own grey); or,
// where libheif was asked for them (`interleaved`), its RGB(A) samples as
// they are, or the red and alpha of them.
void take_rows(const heif_image* image, picture_size size, decoded_layout layout, bool interleaved, byte_stage& into) {
  std::vector<heif_channel> channels{heif_channel_interleaved};
  if (!interleaved) {
    channels = {heif_channel_R, heif_channel_G, heif_channel_B};
    channels.resize(static_cast<std::size_t>(layout.colours));
    if (layout.alpha) channels.push_back(heif_channel_Alpha);
  }
  std::vector<const std::uint8_t*> planes;
  std::vector<std::size_t> strides;
  for (const heif_channel channel : channels) {
    int stride = 0;
    planes.push_back(libheif().heif_image_get_plane_readonly(image, channel, &stride));
    strides.push_back(static_cast<std::size_t>(stride));
    if (planes.back() == nullptr || stride < 0 ||
        libheif().heif_image_get_width(image, channel) != static_cast<int>(size.width) ||
        libheif().heif_image_get_height(image, channel) != static_cast<int>(size.height) ||
        (!interleaved && libheif().heif_image_get_bits_per_pixel(image, channel) != 8))
      throw image_error("HEIF image damaged");
  }
  // Where the samples are each pixel's own, in the order kept: from where
  // in the pixel each kept sample comes.
  const std::size_t pixel = interleaved ? (layout.alpha ? 4 : 3) : 1;
  const std::size_t kept = static_cast<std::size_t>(layout.colours) + (layout.alpha ? 1 : 0);
  if (interleaved && layout.colours == 3) {
    for (std::uint32_t y = 0; y < size.height; ++y) into.write(planes[0] + y * strides[0], std::size_t{size.width} * pixel);
    return;
  }
  std::vector<unsigned char> row(std::size_t{size.width} * kept);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::size_t c = 0; c < kept; ++c) {
      // Interleaved grey: red, and alpha last; planes: one a sample.
      const std::uint8_t* from = interleaved ? planes[0] + y * strides[0] + (c == 0 ? 0 : 3) : planes[c] + y * strides[c];
      for (std::size_t x = 0; x < size.width; ++x) row[x * kept + c] = from[x * pixel];
    }
    into.write(row.data(), row.size());
  }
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
  // Before libheif reads the items, whose reading takes it longer the more
  // derived ones there are.
  check_derivations(result.facts.file);
  primary_image primary = open_primary(result.facts.file);
  const int width = libheif().heif_image_handle_get_width(primary.handle.get());
  const int height = libheif().heif_image_handle_get_height(primary.handle.get());
  if (width < 0 || height < 0) throw image_error("HEIF header damaged");
  result.size = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  check_picture_size("HEIF", result.size);
  result.facts.alpha = libheif().heif_image_handle_has_alpha_channel(primary.handle.get()) != 0;
  result.facts.deep = libheif().heif_image_handle_get_luma_bits_per_pixel(primary.handle.get()) > 8;
  take_coding(result.facts);
  return result;
}

// The primary picture's embedded colour profile (a colr box of type prof or
// rICC; an nclx box gives none), where it is whole and describes `colours`
// components; empty otherwise. Read when the page is written, from the file
// the picture holds anyway.
std::vector<unsigned char> colour_profile(const std::vector<unsigned char>& file, int colours) {
  const primary_image primary = open_primary(file);
  const heif_color_profile_type type = libheif().heif_image_handle_get_color_profile_type(primary.handle.get());
  if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
  const std::size_t size = libheif().heif_image_handle_get_raw_color_profile_size(primary.handle.get());
  if (size == 0 || size > limits::max_profile_bytes) return {};
  std::vector<unsigned char> profile(size);
  if (libheif().heif_image_handle_get_raw_color_profile(primary.handle.get(), profile.data()).code != heif_error_Ok)
    return {};
  return icc_components(profile) == colours ? profile : std::vector<unsigned char>{};
}

pdf_image describe_heif(const heif_facts& heif, picture_size size) {
  const decoded_layout layout{heif.grey ? 1 : 3, heif.alpha};
  row_source decode = [&heif, size, layout](byte_stage& into) {
    // The coded planes, the converted picture and libheif's own buffers:
    // about three pictures of four bytes a pixel at most.
    check_decode_memory("HEIF", std::uint64_t{size.width} * size.height * 12);
    check_derived_canvases(heif.file);
    check_coded_sizes(heif.file);
    primary_image primary = open_primary(heif.file);
    std::unique_ptr<heif_decoding_options, options_deleter> options(libheif().heif_decoding_options_alloc());
    if (!options) throw image_error("HEIF: out of memory");
    options->convert_hdr_to_8bit = 1;
    heif_image* decoded = nullptr;
    // Planes of 8 bits are made sooner than interleaved samples, and without
    // the planes libheif makes before interleaving them; deeper planes stay
    // at their depth, and libheif narrows only interleaved samples.
    const heif_chroma wanted = !heif.deep   ? heif_chroma_444
                               : layout.alpha ? heif_chroma_interleaved_RGBA
                                              : heif_chroma_interleaved_RGB;
    check(libheif().heif_decode_image(primary.handle.get(), &decoded, heif_colorspace_RGB, wanted, options.get()));
    std::unique_ptr<heif_image, image_deleter> image(decoded);
    take_rows(image.get(), size, layout, heif.deep, into);
  };
  pdf_image picture = heif.lossy ? describe_decoded_lossy(size, layout, heif.chroma, std::move(decode))
                                 : describe_decoded(size, layout, std::move(decode));
  picture.icc_profile = colour_profile(heif.file, layout.colours);
  return picture;
}

// The table's entry (picture.h).
extern const image_format heif_format{
    .name = "HEIF",
    .recognises = looks_like_heif,
    .open = [](file_reader& file) -> opened_image { return open_heif(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader&) {
      return describe_heif(facts.get<heif_facts>(), size);
    },
    .bytes_held = [](const format_facts& facts) -> std::uint64_t { return facts.get<heif_facts>().file.size(); },
    // Deeper pictures hold their planes at two bytes a sample, and RGB
    // planes of those beside the rows made from them.
    .rows_to_decode_ahead = [](const format_facts& facts, picture_size size) {
      return write_ahead_bytes(size, facts.get<heif_facts>().deep ? 12 : 5);
    },
};

}  // namespace conversion
