/*
 * Builds small test pictures, encodes them as WebP, HEIF, AVIF, GIF, TIFF or BMP bytes, and
 * decodes files back to pixels with libwebp, libheif, giflib and libtiff. Pictures travel as
 * rgba_picture: rows from the top, four bytes a pixel in the order R, G, B, A, no padding between
 * rows. The library formats are compiled in by their ORVANTA_WITH_ macros, while the BMP writer
 * and the picture makers need no library. TIFF goes through a file in a temporary folder, the
 * other formats stay in memory. Library errors that are checked become std::runtime_error, but a
 * missing HEIF or AVIF encoder gives empty bytes instead, so callers must test for that.
 */
#include "testing/formats_testing.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#ifdef ORVANTA_WITH_WEBP
#include <webp/decode.h>
#include <webp/encode.h>
#endif
#ifdef ORVANTA_WITH_HEIF
#include <libheif/heif.h>
#endif
#ifdef ORVANTA_WITH_GIF
#include <gif_lib.h>
#endif
#ifdef ORVANTA_WITH_TIFF
#include <tiffio.h>
#endif

namespace testing_support {
namespace {

// Keeps the low 16 bits, low byte first: the casts drop whatever lies above, so 0x1234 becomes 34
// 12.
void put16le(bytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value));
  out.push_back(static_cast<unsigned char>(value >> 8));
}
// The low half goes first, so that 0x12345678 becomes 78 56 34 12 whatever the byte order of the
// machine.
void put32le(bytes& out, std::uint32_t value) {
  put16le(out, value & 0xFFFF);
  put16le(out, value >> 16);
}

}  // namespace

// Red ramps from left to right, green from top to bottom, blue jumps from pixel to pixel, and
// alpha ramps over the whole picture in reading order. A flipped, turned or shifted result
// therefore differs from the source. With alpha the first pixel is fully transparent and, in a
// picture of more than one pixel, the last is opaque. With grey, green and blue repeat red, but
// alpha keeps its own ramp.
rgba_picture test_picture(std::uint32_t width, std::uint32_t height, bool alpha, bool grey) {
  rgba_picture picture{width, height, bytes(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned char* p = &picture.rgba[(std::size_t{y} * width + x) * 4];
      // Width 4 gives 0, 85, 170 and 255. The max keeps the divisor at 1 for a picture one pixel
      // wide, where x is 0 and red stays 0.
      p[0] = static_cast<unsigned char>(x * 255 / std::max(width - 1, 1u));
      p[1] = grey ? p[0] : static_cast<unsigned char>(y * 255 / std::max(height - 1, 1u));
      p[2] = grey ? p[0] : static_cast<unsigned char>((x * 37 + y * 91) & 0xFF);
      p[3] = alpha ? static_cast<unsigned char>((x + y * width) * 255 / std::max(width * height - 1, 1u)) : 255;
    }
  return picture;
}

// Colours that change by one or two steps between neighbours, apart from where a modulo wraps, so
// that a lossy coder can stay near them. The alpha is test_picture's; its colours are all
// overwritten, which is why grey need not be passed on to it.
rgba_picture smooth_picture(std::uint32_t width, std::uint32_t height, bool alpha, bool grey) {
  rgba_picture picture = test_picture(width, height, alpha);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      unsigned char* p = &picture.rgba[(std::size_t{y} * width + x) * 4];
      // Red stays in 40 to 239, green in 52 to 200 and blue in 90 to 239, clear of both ends of
      // the range. Red wraps when x * 2 + y reaches 200, falling from 239 to 40.
      p[0] = static_cast<unsigned char>(40 + (x * 2 + y) % 200);
      p[1] = grey ? p[0] : static_cast<unsigned char>(200 - y * 2 % 150);
      p[2] = grey ? p[0] : static_cast<unsigned char>(90 + (x + y) % 150);
    }
  return picture;
}

// A 26-byte big-endian TIFF block: the header, a directory at offset 8 with one entry, and a zero
// offset that ends the directory list. The entry is tag 0x0112, type 3 (a 16-bit number), count 1.
// A value that short sits at the front of its four-byte field, so orientation 6 is stored as 00 06
// 00 00.
bytes tiff_orientation_exif(int value) {
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
          static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value), 0, 0, 0, 0, 0, 0};
}

#ifdef ORVANTA_WITH_WEBP
namespace {
// The name must have at least four characters, as exactly four are copied. The length field counts
// the data without the padding, while the chunk itself ends on an even offset: 5 bytes of data
// give a length of 5 and a chunk of 4 + 4 + 5 + 1 = 14 bytes.
bytes riff_chunk(const char* name, const unsigned char* data, std::size_t size) {
  bytes chunk(name, name + 4);
  put32le(chunk, static_cast<std::uint32_t>(size));
  chunk.insert(chunk.end(), data, data + size);
  if (size % 2) chunk.push_back(0);
  return chunk;
}

// Turns a buffer allocated by libwebp into bytes and frees it, so the pointer is dead afterwards.
// The encoders report failure as size 0, not through an error code.
bytes encoded(std::uint8_t* data, std::size_t size) {
  if (size == 0) throw std::runtime_error("libwebp failed to encode");
  bytes out(data, data + size);
  WebPFree(data);
  return out;
}

// Drops the fourth byte of each pixel: the end pointer at i + 3 is exclusive, so R, G and B are
// copied and alpha is skipped.
bytes rgb_of(const rgba_picture& picture) {
  bytes rgb;
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  return rgb;
}
}  // namespace

// Lossless, so opaque pixels come back exactly. libwebp's default settings may change the colour
// under fully transparent pixels, so compare those by alpha alone. With neither EXIF nor a profile
// the encoder's file is returned as it is; otherwise its image chunk is moved into an extended
// file.
bytes make_webp(const rgba_picture& picture, bool alpha, const bytes& exif, const bytes& icc_profile) {
  std::uint8_t* data = nullptr;
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  bytes simple;
  if (alpha) {
    simple = encoded(data, WebPEncodeLosslessRGBA(picture.rgba.data(), w, h, w * 4, &data));
  } else {
    const bytes rgb = rgb_of(picture);
    simple = encoded(data, WebPEncodeLosslessRGB(rgb.data(), w, h, w * 3, &data));
  }
  if (exif.empty() && icc_profile.empty()) return simple;
  // The extended layout: VP8X (ICC, alpha and EXIF flags, canvas size), the
  // ICCP chunk, the simple file's image chunk, then the EXIF chunk.
  bytes vp8x = {static_cast<unsigned char>((exif.empty() ? 0 : 0x08) | (alpha ? 0x10 : 0) | (icc_profile.empty() ? 0 : 0x20)),
                0, 0, 0};
  // The canvas sides are stored less one, in three bytes, low byte first: 640 is kept as 639 and
  // written 7F 02 00. A side of 0 would wrap around, so the picture must not be empty.
  for (std::uint32_t side : {picture.width - 1, picture.height - 1})
    for (int i = 0; i < 3; ++i) vp8x.push_back(static_cast<unsigned char>(side >> (8 * i)));
  bytes body = {'W', 'E', 'B', 'P'};
  std::vector<bytes> chunks = {riff_chunk("VP8X", vp8x.data(), vp8x.size())};
  if (!icc_profile.empty()) chunks.push_back(riff_chunk("ICCP", icc_profile.data(), icc_profile.size()));
  // The first 12 bytes are "RIFF", the length and "WEBP". What follows them in the simple file is
  // its image chunk, already with its header and padding, so it is taken over without another
  // riff_chunk.
  chunks.emplace_back(simple.begin() + 12, simple.end());
  if (!exif.empty()) chunks.push_back(riff_chunk("EXIF", exif.data(), exif.size()));
  for (const bytes& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
  bytes file = {'R', 'I', 'F', 'F'};
  // The RIFF length counts what follows it, so "WEBP" is included through body, but "RIFF" and the
  // length itself are not.
  put32le(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// An animation of a single frame, made by wrapping the chunks of a still file in an ANMF chunk.
// The picture sits at the canvas's top left corner, so the canvas must be at least as large as the
// picture, and larger to test a frame that does not fill it.
bytes make_animated_webp(const rgba_picture& picture, std::uint32_t canvas_width, std::uint32_t canvas_height,
                         bool lossy) {
  // A lossy file with alpha can begin with a VP8X chunk of 8 + 10 bytes, which has no place inside
  // a frame. The image data then starts at 12 + 18 = 30 instead of 12, with the alpha chunk before
  // the colour chunk; both are copied.
  const bytes still = lossy ? make_lossy_webp(picture, true) : make_webp(picture, true);
  // The still file's image chunks, behind its VP8X header where it has one.
  const std::size_t chunks = std::equal(still.begin() + 12, still.begin() + 16, "VP8X") ? 30 : 12;
  auto put24le = [](bytes& out, std::uint32_t value) {
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  bytes vp8x = {0x02 | 0x10, 0, 0, 0};  // animation, alpha
  put24le(vp8x, canvas_width - 1);
  put24le(vp8x, canvas_height - 1);
  const bytes anim = {0, 0, 0, 0, 0, 0};  // a transparent background, looped forever
  // At (0, 0), its size, 100 ms, no blending, no disposal; then the still
  // file's image chunks.
  bytes frame;
  // The frame header is five 24-bit numbers and a flag byte, 16 bytes in all, and must come before
  // the image chunks. Width and height are stored less one, the duration as it is.
  put24le(frame, 0);
  put24le(frame, 0);
  put24le(frame, picture.width - 1);
  put24le(frame, picture.height - 1);
  put24le(frame, 100);
  frame.push_back(0x02);
  frame.insert(frame.end(), still.begin() + static_cast<long>(chunks), still.end());
  bytes body = {'W', 'E', 'B', 'P'};
  for (const bytes& chunk : {riff_chunk("VP8X", vp8x.data(), vp8x.size()), riff_chunk("ANIM", anim.data(), anim.size()),
                             riff_chunk("ANMF", frame.data(), frame.size())})
    body.insert(body.end(), chunk.begin(), chunk.end());
  bytes file = {'R', 'I', 'F', 'F'};
  put32le(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A lossless WebP cut down to its header: enough for code that reads the dimensions, with zeros
// where the pixel data would begin. The lengths are fixed to match: 28 bytes in the file, 20 after
// the RIFF length field, 8 in the VP8L chunk.
bytes make_webp_header_only(std::uint32_t width, std::uint32_t height) {
  bytes file = {'R', 'I', 'F', 'F', 20, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 8, 0, 0, 0, 0x2f};
  // Two 14-bit fields, each side less one, width in the low bits. The shift binds tighter than the
  // |, so 16 by 8 is 15 | 7 << 14 = 114703. Sides must lie in 1 to 16384; a larger width would
  // spill into the height.
  put32le(file, (width - 1) | (height - 1) << 14);
  file.resize(28, 0);
  return file;
}

// Quality 80, so the decoded colours are only near the source and tests need a tolerance. Without
// alpha the fourth byte is dropped before encoding and the decoder reports 255 for it.
bytes make_lossy_webp(const rgba_picture& picture, bool alpha) {
  std::uint8_t* data = nullptr;
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  if (alpha) return encoded(data, WebPEncodeRGBA(picture.rgba.data(), w, h, w * 4, 80, &data));
  const bytes rgb = rgb_of(picture);
  return encoded(data, WebPEncodeRGB(rgb.data(), w, h, w * 3, 80, &data));
}

// The copy is made before libwebp's buffer is freed. The size comes from the file, not from what
// the caller expected, so tests can compare it as well.
rgba_picture decode_webp(const bytes& webp) {
  int w = 0, h = 0;
  std::uint8_t* data = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
  if (data == nullptr) throw std::runtime_error("libwebp failed to decode");
  rgba_picture picture{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       bytes(data, data + std::size_t(w) * h * 4)};
  WebPFree(data);
  return picture;
}
#endif

#ifdef ORVANTA_WITH_HEIF
// x265, which libheif's HEVC encoder runs, keeps a few small buffers to the
// end of the process (Debian's 3.5); that is not the program's leak. Read
// by LeakSanitizer in the sanitizer build, unused elsewhere.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {
struct heif_context_deleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
// The exception copies the message, because the text can belong to a heif_context that is freed
// while the exception unwinds the stack.
void check(const heif_error& error) {
  if (error.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + error.message);
}
// libheif's write callback. It appends, so the output is complete however many pieces it arrives
// in. userdata is the bytes object given to heif_context_write.
heif_error collect(heif_context*, const void* data, std::size_t size, void* userdata) {
  auto* out = static_cast<bytes*>(userdata);
  out->insert(out->end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}
}  // namespace

namespace {
// Declared ahead of its callers, and the one place for the default arguments: C++ does not allow
// the definition further down to give them again.
bytes encode_heif(heif_context* context, heif_encoder* encoder, const rgba_picture& picture, bool alpha,
                  int orientation, const heif_coding& coding = {}, const bytes& icc_profile = {});
}  // namespace

// Tries HEVC first and falls back to AV1. codec tells the caller which was used, or, when the
// result is empty, why there is none. The orientation uses the EXIF numbers, where 1 means as
// stored.
bytes make_heif(const rgba_picture& picture, bool alpha, int orientation, std::string& codec) {
  std::unique_ptr<heif_context, heif_context_deleter> context(heif_context_alloc());
  heif_encoder* encoder = nullptr;
  codec = "HEVC";
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    codec = "AV1";
    if (heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &encoder).code != heif_error_Ok) {
      codec = "libheif has neither an HEVC nor an AV1 encoder";
      return {};
    }
  }
  return encode_heif(context.get(), encoder, picture, alpha, orientation);
}

// Empty bytes mean that this libheif has no AV1 encoder, which a test can treat as a reason to
// skip. An encoding that fails throws instead.
bytes make_avif(const rgba_picture& picture, bool alpha) {
  std::unique_ptr<heif_context, heif_context_deleter> context(heif_context_alloc());
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_AV1, &encoder).code != heif_error_Ok) return {};
  return encode_heif(context.get(), encoder, picture, alpha, 1);
}

// Unlike make_heif this has no fallback: the caller chose the codec, and a file in another one
// would not test what was asked for. A missing encoder gives empty bytes.
bytes make_coded_heif(const rgba_picture& picture, bool alpha, const heif_coding& coding) {
  std::unique_ptr<heif_context, heif_context_deleter> context(heif_context_alloc());
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), coding.av1 ? heif_compression_AV1 : heif_compression_HEVC,
                                          &encoder)
          .code != heif_error_Ok)
    return {};
  return encode_heif(context.get(), encoder, picture, alpha, 1, coding);
}

// HEVC without a fallback, opaque and upright, so that the colour profile is the one thing that
// sets the file apart from a plain one.
bytes make_heif_with_profile(const rgba_picture& picture, const bytes& icc_profile) {
  std::unique_ptr<heif_context, heif_context_deleter> context(heif_context_alloc());
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder).code != heif_error_Ok) return {};
  return encode_heif(context.get(), encoder, picture, false, 1, {}, icc_profile);
}

namespace {
bytes encode_heif(heif_context* context, heif_encoder* encoder, const rgba_picture& picture, bool alpha,
                  int orientation, const heif_coding& coding, const bytes& icc_profile) {
  // Takes over the encoder, so callers must not release it, and frees it on every way out,
  // exceptions included. The context stays with the caller, whose unique_ptr outlives this call.
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder_owner(encoder, heif_encoder_release);
  heif_encoder_set_lossy_quality(encoder, 90);
  // Lossless overrides the requested chroma: with 4:2:0 or 4:2:2 the colour samples would be
  // thinned out before the coder sees them, and the picture could not come back exact.
  check(heif_encoder_set_parameter_string(encoder, "chroma", coding.lossless ? "444" : coding.chroma));
  if (coding.lossless) check(heif_encoder_set_lossless(encoder, 1));
  heif_image* image = nullptr;
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  // Grey is tested first and has 8-bit planes, so a coding that asks for both grey and more than 8
  // bits is written as 8-bit grey.
  if (coding.grey) {
    check(heif_image_create(w, h, heif_colorspace_monochrome, heif_chroma_monochrome, &image));
  } else if (coding.bits > 8) {
    check(heif_image_create(w, h, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE, &image));
  } else {
    check(heif_image_create(w, h, heif_colorspace_RGB, alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                            &image));
  }
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image_owner(image, heif_image_release);
  int stride = 0;
  if (coding.grey) {
    // The red samples in Y, the alpha in a plane of its own.
    for (const heif_channel channel : {heif_channel_Y, heif_channel_Alpha}) {
      // Without alpha the plane is not added at all, so the file is opaque by having no alpha, not
      // by having one full of 255.
      if (channel == heif_channel_Alpha && !alpha) break;
      check(heif_image_add_plane(image, channel, w, h, 8));
      std::uint8_t* plane = heif_image_get_plane(image, channel, &stride);
      const std::size_t sample = channel == heif_channel_Y ? 0 : 3;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) plane[y * stride + x] = picture.rgba[(std::size_t(y) * w + x) * 4 + sample];
    }
  } else if (coding.bits > 8) {
    // Each sample widened to `bits` by repeating its top bits, little-endian.
    check(heif_image_add_plane(image, heif_channel_interleaved, w, h, coding.bits));
    // libheif may pad its rows, so the position in the plane goes by stride in bytes, while the
    // position in the picture goes by width.
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const std::size_t samples = alpha ? 4 : 3;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (std::size_t c = 0; c < samples; ++c) {
          const unsigned v = picture.rgba[(std::size_t(y) * w + x) * 4 + c];
          // Repeating the top bits maps the full range onto the full range. At 10 bits, 200
          // becomes 800 | 3 = 803 and 255 becomes 1020 | 3 = 1023; a plain shift would stop at
          // 1020 and white would no longer be white. Works for 9 to 16 bits.
          const unsigned wide = v << (coding.bits - 8) | v >> (16 - coding.bits);
          std::uint8_t* at = plane + y * stride + (x * static_cast<int>(samples) + static_cast<int>(c)) * 2;
          at[0] = static_cast<std::uint8_t>(wide);
          at[1] = static_cast<std::uint8_t>(wide >> 8);
        }
  } else {
    check(heif_image_add_plane(image, heif_channel_interleaved, w, h, 8));
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    const std::size_t pixel = alpha ? 4 : 3;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        std::memcpy(plane + y * stride + x * static_cast<int>(pixel), &picture.rgba[(std::size_t(y) * w + x) * 4], pixel);
  }
  if (!icc_profile.empty())
    check(heif_image_set_raw_color_profile(image, "prof", icc_profile.data(), icc_profile.size()));
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->image_orientation = static_cast<heif_orientation>(orientation);
  // RGB coded as it is: the encoder's own choice of matrix would lose it.
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  // The profile reaches the encoder for lossless coding alone. The options keep just a pointer to
  // it, so it has to live until the encoding is done.
  nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  if (coding.lossless) {
    options->output_nclx_profile = nclx;
    check(heif_image_set_nclx_color_profile(image, nclx));
  }
  heif_image_handle* handle = nullptr;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, options, &handle);
  // Both are freed before the result is checked, since check throws and nothing else owns them.
  // The handle is released once the encoding succeeded; the coded image itself stays in the
  // context, from which it is written.
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  check(encoded);
  heif_image_handle_release(handle);
  bytes out;
  heif_writer writer{1, collect};
  check(heif_context_write(context, &writer, &out));
  return out;
}
}  // namespace

// Gives the primary image as 8-bit RGBA, whatever its depth and chroma in the file. With null
// decoding options libheif applies the file's rotation and mirroring, so a file with orientation 6
// comes back already turned, with its sides swapped.
rgba_picture decode_heif(const bytes& heif) {
  std::unique_ptr<heif_context, heif_context_deleter> context(heif_context_alloc());
  // The context reads from the caller's bytes without copying them. They outlast it, because the
  // context is destroyed before this function returns.
  check(heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr));
  heif_image_handle* handle = nullptr;
  check(heif_context_get_primary_image_handle(context.get(), &handle));
  std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> handle_owner(handle, heif_image_handle_release);
  heif_image* image = nullptr;
  check(heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr));
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image_owner(image, heif_image_release);
  int stride = 0;
  // Rows are taken one by one, width * 4 bytes from each stride, so that libheif's padding does
  // not end up between the rows of the picture.
  const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  rgba_picture picture;
  picture.width = static_cast<std::uint32_t>(heif_image_get_width(image, heif_channel_interleaved));
  picture.height = static_cast<std::uint32_t>(heif_image_get_height(image, heif_channel_interleaved));
  for (std::uint32_t y = 0; y < picture.height; ++y)
    picture.rgba.insert(picture.rgba.end(), plane + y * stride, plane + y * stride + picture.width * 4);
  return picture;
}
#endif

#ifdef ORVANTA_WITH_GIF
namespace {
// giflib's write callback. It must return the full length, as giflib takes any other count for a
// failed write.
int append_gif(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}
}  // namespace

// Writes a single frame in the order the format demands: screen with the global palette,
// transparency if there is any, frame descriptor, rows. The palette holds three bytes a colour,
// and giflib accepts only a power of two as the number of colours. A negative transparent_index
// means that no colour is transparent.
bytes make_gif(const gif_picture& p) {
  bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_gif, &error);
  if (gif == nullptr) throw std::runtime_error("giflib cannot open a writer");
  auto fail = [&](const char* what) {
    EGifCloseFile(gif, &error);
    throw std::runtime_error(std::string("giflib: ") + what);
  };
  const int colours = static_cast<int>(p.palette.size() / 3);
  ColorMapObject* map = GifMakeMapObject(colours, reinterpret_cast<const GifColorType*>(p.palette.data()));
  // Has to come before the screen descriptor, with which giflib writes the version. The graphics
  // control extension used for transparency belongs to GIF89a.
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, static_cast<int>(p.screen_width), static_cast<int>(p.screen_height), 8, 0, map) == GIF_ERROR)
    fail("screen");
  // The extension applies to the image that follows it, so it must be written before the frame
  // descriptor.
  if (p.transparent_index >= 0) {
    GraphicsControlBlock control{};
    control.TransparentColor = p.transparent_index;
    GifByteType extension[4];
    const std::size_t length = EGifGCBToExtension(&control, extension);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) == GIF_ERROR) fail("GCE");
  }
  if (EGifPutImageDesc(gif, static_cast<int>(p.left), static_cast<int>(p.top), static_cast<int>(p.width),
                       static_cast<int>(p.height), p.interlaced, nullptr) == GIF_ERROR)
    fail("descriptor");
  // EGifPutLine wants a writable row and the picture is const, so every row passes through this
  // copy.
  bytes line(p.width);
  auto put = [&](std::uint32_t y) {
    std::memcpy(line.data(), &p.indices[std::size_t{y} * p.width], p.width);
    if (EGifPutLine(gif, line.data(), static_cast<int>(p.width)) == GIF_ERROR) fail("line");
  };
  // giflib stores rows in the order given and does not sort them for an interlaced frame. For a
  // height of 10 the four passes put rows 0 8, then 4, then 2 6, then 1 3 5 7 9, which makes each
  // row appear once.
  if (p.interlaced) {
    const std::uint32_t starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (std::uint32_t y = starts[pass]; y < p.height; y += steps[pass]) put(y);
  } else {
    for (std::uint32_t y = 0; y < p.height; ++y) put(y);
  }
  // The screen descriptor made its own copy of the map, so this one can go before the file is
  // closed. Closing writes the trailer byte into out, which is why out is returned only
  // afterwards.
  GifFreeMapObject(map);
  if (EGifCloseFile(gif, &error) == GIF_ERROR) throw std::runtime_error("giflib cannot finish the file");
  return out;
}

// Inserts the profile as an application extension right behind the global palette, ahead of the
// first frame. The rest of the file is carried over unchanged.
bytes with_gif_icc_profile(const bytes& gif, const bytes& profile) {
  std::size_t at = 13;
  if (gif.size() < at) throw std::runtime_error("with_gif_icc_profile: no screen descriptor");
  // The screen descriptor ends at byte 13. The top bit of byte 10 says that a palette follows, and
  // its low three bits n give 2 << n colours of three bytes: n = 1 means 4 colours, 12 bytes, so
  // the extension goes in at 25.
  if (gif[10] & 0x80) at += 3 * (std::size_t{2} << (gif[10] & 7));
  bytes extension = {0x21, 0xFF, 11, 'I', 'C', 'C', 'R', 'G', 'B', 'G', '1', '0', '1', '2'};
  // A sub-block's length is a single byte, so the profile is split: 600 bytes become blocks of
  // 255, 255 and 90. A block of length 0 ends the extension, and an empty profile leaves just
  // that.
  for (std::size_t from = 0; from < profile.size(); from += 255) {
    const std::size_t length = std::min<std::size_t>(255, profile.size() - from);
    extension.push_back(static_cast<unsigned char>(length));
    extension.insert(extension.end(), profile.begin() + static_cast<long>(from),
                     profile.begin() + static_cast<long>(from + length));
  }
  extension.push_back(0);
  bytes out(gif.begin(), gif.begin() + static_cast<long>(at));
  out.insert(out.end(), extension.begin(), extension.end());
  out.insert(out.end(), gif.begin() + static_cast<long>(at), gif.end());
  return out;
}

namespace {
struct gif_source {
  const bytes* data;
  std::size_t at = 0;
};
// giflib's read callback. Near the end it gives what is left, then 0, so a truncated file shows up
// as a giflib error and not as a read past the bytes.
int read_gif(GifFileType* gif, GifByteType* into, int length) {
  auto* source = static_cast<gif_source*>(gif->UserData);
  const std::size_t count = std::min(static_cast<std::size_t>(length), source->data->size() - source->at);
  std::memcpy(into, source->data->data() + source->at, count);
  source->at += count;
  return static_cast<int>(count);
}
}  // namespace

// Draws the first frame on a transparent canvas; later frames are decoded by DGifSlurp but not
// used. DGifSlurp also puts interlaced rows back in order, so the loop can read them from top to
// bottom.
rgba_picture decode_gif(const bytes& file) {
  gif_source source{&file};
  int error = 0;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(DGifOpen(&source, read_gif, &error), [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  });
  if (!gif) throw std::runtime_error(std::string("giflib cannot open the file: ") + GifErrorString(error));
  if (DGifSlurp(gif.get()) == GIF_ERROR || gif->ImageCount < 1)
    throw std::runtime_error(std::string("giflib cannot decode the file: ") + GifErrorString(gif->Error));
  const SavedImage& frame = gif->SavedImages[0];
  const GifImageDesc& at = frame.ImageDesc;
  // A palette of the frame's own takes precedence over the global one.
  const ColorMapObject* map = at.ColorMap ? at.ColorMap : gif->SColorMap;
  if (map == nullptr) throw std::runtime_error("GIF without a colour table");
  GraphicsControlBlock control{};
  // Set beforehand because a frame without a graphics control extension leaves control untouched.
  // The value is negative, so it matches no pixel; with the zero from the initialiser, colour 0
  // would vanish.
  control.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(gif.get(), 0, &control);
  rgba_picture picture;
  // The canvas grows when the frame reaches past the screen, so the writes below stay inside it: a
  // screen 10 wide with a frame 8 wide at left 5 gives a width of 13.
  picture.width = static_cast<std::uint32_t>(std::max(gif->SWidth, at.Left + at.Width));
  picture.height = static_cast<std::uint32_t>(std::max(gif->SHeight, at.Top + at.Height));
  picture.rgba.assign(std::size_t{picture.width} * picture.height * 4, 0);
  for (int y = 0; y < at.Height; ++y)
    for (int x = 0; x < at.Width; ++x) {
      const int index = frame.RasterBits[y * at.Width + x];
      if (index == control.TransparentColor || index >= map->ColorCount) continue;
      unsigned char* p = &picture.rgba[(std::size_t(y + at.Top) * picture.width + std::size_t(x + at.Left)) * 4];
      p[0] = map->Colors[index].Red;
      p[1] = map->Colors[index].Green;
      p[2] = map->Colors[index].Blue;
      p[3] = 255;
    }
  return picture;
}
#endif

#ifdef ORVANTA_WITH_TIFF
namespace {

// Reads one sample from a packed row. 16-bit samples are in the machine's byte order, as libtiff
// expects them in memory; narrower ones are collected from the top bit down. With 4 bits and the
// byte A7, index 0 is 10 and index 1 is 7.
unsigned sample_of(const unsigned char* row, std::size_t index, int bits) {
  if (bits == 16) {
    std::uint16_t value;
    std::memcpy(&value, row + index * 2, 2);
    return value;
  }
  unsigned value = 0;
  for (int i = 0; i < bits; ++i) {
    const std::size_t at = index * static_cast<std::size_t>(bits) + static_cast<std::size_t>(i);
    value = value << 1 | ((row[at / 8] >> (7 - at % 8)) & 1u);
  }
  return value;
}

// The counterpart of sample_of, with the same bit order. Below 16 bits it can set bits but not
// clear them, so the row must start as zeros.
void put_sample_of(unsigned char* row, std::size_t index, int bits, unsigned value) {
  if (bits == 16) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(row + index * 2, &v, 2);
    return;
  }
  for (int i = 0; i < bits; ++i) {
    const std::size_t at = index * static_cast<std::size_t>(bits) + static_cast<std::size_t>(i);
    if (value >> (bits - 1 - i) & 1u) row[at / 8] |= static_cast<unsigned char>(0x80u >> (at % 8));
  }
}

// path is initialised from dir, so dir has to stay the first member.
struct tiff_file_in_dir {
  temp_dir dir;
  std::string path = (dir.path() / "picture.tif").string();
};

// The caller owns the folder and must declare it before the returned handle, so that the file is
// closed before the folder object is destroyed.
std::unique_ptr<TIFF, void (*)(TIFF*)> open_tiff_bytes(const tiff_file_in_dir& at, const bytes& file) {
  write_file(at.path, file);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(at.path.c_str(), "r"), TIFFClose);
  if (!tiff) throw std::runtime_error("libtiff cannot read " + at.path);
  return tiff;
}

}  // namespace

// 8-bit shorthand for the layout version below, as far as the layout's defaults go: 1 or 2
// channels are grey, 3 or 4 RGB, and an even count carries unassociated alpha last. Fields not set
// here keep the layout's defaults.
bytes make_tiff(std::uint32_t width, std::uint32_t height, int channels, const bytes& samples, int orientation) {
  tiff_layout layout;
  layout.width = width;
  layout.height = height;
  layout.samples = channels;
  layout.photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  layout.extra = channels == 2 || channels == 4 ? EXTRASAMPLE_UNASSALPHA : -1;
  layout.orientation = orientation;
  return make_tiff(layout, samples);
}

// samples holds interleaved rows, each padded to a whole byte, even for a planar file; the split
// into planes happens here. Sample sizes, compression and the tags that depend on them are set
// before any pixel is written, because libtiff fixes the layout with the first write.
bytes make_tiff(const tiff_layout& l, const bytes& samples) {
  tiff_file_in_dir at;
  TIFF* tiff = TIFFOpen(at.path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("libtiff cannot write " + at.path);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.samples);
  if (l.sample_format != SAMPLEFORMAT_UINT) TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, l.sample_format);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
  // Must precede the Group 3 and JPEG settings below: libtiff knows those tags only after the
  // codec has been chosen.
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
  if (l.fill_order != FILLORDER_MSB2LSB) TIFFSetField(tiff, TIFFTAG_FILLORDER, l.fill_order);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, l.orientation);
  if (l.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, l.group3_options);
  if (l.compression == COMPRESSION_JPEG) {
    TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
    // Lets the caller pass RGB samples, which libtiff converts to YCbCr itself.
    if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (l.extra >= 0) {
    const std::uint16_t extra[] = {static_cast<std::uint16_t>(l.extra)};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!l.colormap.empty()) {
    // Three runs of equal length, reds, greens, then blues. libtiff reads 2 to the power of the
    // bit depth from each, so a 4-bit picture needs 16 of each, 48 in all.
    const std::size_t n = l.colormap.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, l.colormap.data(), l.colormap.data() + n, l.colormap.data() + 2 * n);
  }
  if (!l.icc_profile.empty())
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(l.icc_profile.size()), l.icc_profile.data());
  if (l.ink_set != 0) TIFFSetField(tiff, TIFFTAG_INKSET, l.ink_set);
  // The default subsampling is 2 by 2, which packs samples in blocks. With 1 by 1 every pixel
  // keeps its own three samples, and the row sizes computed below hold.
  if (l.photometric == PHOTOMETRIC_YCBCR && l.compression != COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);

  // Rounded up to whole bytes: 5 pixels of three 4-bit samples are 60 bits, 8 bytes. In a planar
  // file the row of one plane is 20 bits, 3 bytes.
  const std::size_t row_bytes = (std::size_t{l.width} * static_cast<std::size_t>(l.samples * l.bits) + 7) / 8;
  const int planes = l.planar ? l.samples : 1;
  const int plane_samples = l.planar ? 1 : l.samples;
  const std::size_t plane_row = (std::size_t{l.width} * static_cast<std::size_t>(plane_samples * l.bits) + 7) / 8;
  // One plane's rows, packed.
  auto plane_rows = [&](int plane) {
    // A contiguous file has one plane, which is the input itself. Otherwise sample number x *
    // samples + plane is picked from each interleaved row into zeroed, packed rows.
    if (!l.planar) return samples;
    bytes out(plane_row * l.height);
    for (std::uint32_t y = 0; y < l.height; ++y)
      for (std::uint32_t x = 0; x < l.width; ++x)
        put_sample_of(&out[y * plane_row], x, l.bits,
                      sample_of(&samples[y * row_bytes], std::size_t{x} * static_cast<std::size_t>(l.samples) +
                                                             static_cast<std::size_t>(plane), l.bits));
    return out;
  };
  // Stands before the first call of plane_rows and the copies below, whose offsets rely on samples
  // having its full size.
  if (samples.size() != row_bytes * l.height) throw std::runtime_error("make_tiff: samples of the wrong size");
  if (l.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, l.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, l.tile);
    const std::size_t tile_row = (std::size_t{l.tile} * static_cast<std::size_t>(plane_samples * l.bits) + 7) / 8;
    for (int p = 0; p < planes; ++p) {
      const bytes rows = plane_rows(p);
      for (std::uint32_t top = 0; top < l.height; top += l.tile)
        for (std::uint32_t left = 0; left < l.width; left += l.tile) {
          // Starts as zeros, so a tile that hangs over the right or bottom edge is padded. With a
          // width of 20 and 8-bit grey tiles of 16, the second tile copies 4 bytes a row and
          // leaves 12 zero.
          bytes tile(tile_row * l.tile);
          // Comes out as a whole byte because libtiff's tile sides are multiples of 16: even at 1
          // bit a sample, each tile starts 2 bytes after the one before.
          const std::size_t from = std::size_t{left} * static_cast<std::size_t>(plane_samples * l.bits) / 8;
          for (std::uint32_t y = top; y < std::min(l.height, top + l.tile); ++y)
            std::memcpy(&tile[(y - top) * tile_row], &rows[y * plane_row + from], std::min(tile_row, plane_row - from));
          if (TIFFWriteTile(tiff, tile.data(), left, top, 0, static_cast<std::uint16_t>(p)) < 0)
            throw std::runtime_error("libtiff cannot write a tile");
        }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rows_per_strip);
    // One plane is finished before the next begins, rows in ascending order, as compressed strips
    // cannot be written out of order. rows is not const because TIFFWriteScanline takes a writable
    // buffer.
    for (int p = 0; p < planes; ++p) {
      bytes rows = plane_rows(p);
      for (std::uint32_t y = 0; y < l.height; ++y)
        if (TIFFWriteScanline(tiff, &rows[y * plane_row], y, static_cast<std::uint16_t>(p)) < 0)
          throw std::runtime_error("libtiff cannot write a row");
    }
  }
  // Closing flushes the last strip and writes the directory, so the file can be read back only
  // after this.
  TIFFClose(tiff);
  return read_file(at.path);
}

// Gives the first strip or tile as stored, still compressed, so tests can look at the coded data
// itself. Later strips are not included.
bytes tiff_raw_strip(const bytes& file) {
  tiff_file_in_dir at;
  auto tiff = open_tiff_bytes(at, file);
  const bool tiled = TIFFIsTiled(tiff.get());
  std::uint64_t* counts = nullptr;
  if (!TIFFGetField(tiff.get(), tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts))
    throw std::runtime_error("libtiff finds no byte counts");
  // counts points into memory of the open TIFF, so it is used while the handle lives and must not
  // be freed here.
  bytes raw(static_cast<std::size_t>(counts[0]));
  const tmsize_t size = static_cast<tmsize_t>(raw.size());
  if ((tiled ? TIFFReadRawTile(tiff.get(), 0, raw.data(), size) : TIFFReadRawStrip(tiff.get(), 0, raw.data(), size)) != size)
    throw std::runtime_error("libtiff cannot read the strip");
  return raw;
}

// Uses libtiff's own conversion to RGBA, which covers palettes, bit depths and colour models that
// decode_tiff refuses or leaves unconverted. It multiplies colours by alpha: 200 under an
// unassociated alpha of 128 comes back as about 100.
rgba_picture decode_tiff_rgba(const bytes& file) {
  tiff_file_in_dir at;
  auto tiff = open_tiff_bytes(at, file);
  rgba_picture picture;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &picture.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &picture.height);
  std::vector<std::uint32_t> raster(std::size_t{picture.width} * picture.height);
  // The orientation asks for the top row first, where the plain TIFFReadRGBAImage would start at
  // the bottom. The final 1 makes a decoding error fail the call instead of leaving part of the
  // raster unfilled.
  if (!TIFFReadRGBAImageOriented(tiff.get(), picture.width, picture.height, raster.data(), ORIENTATION_TOPLEFT, 1))
    throw std::runtime_error("libtiff cannot decode the picture");
  for (const std::uint32_t pixel : raster)
    picture.rgba.insert(picture.rgba.end(), {static_cast<unsigned char>(TIFFGetR(pixel)), static_cast<unsigned char>(TIFFGetG(pixel)),
                                             static_cast<unsigned char>(TIFFGetB(pixel)), static_cast<unsigned char>(TIFFGetA(pixel))});
  return picture;
}

// Decompressed rows in their packed form, with no conversion of samples. It reads plane 0 through
// the scanline calls, so it suits contiguous files in strips; libtiff refuses scanlines from a
// tiled one.
bytes decode_tiff_bits(const bytes& file) {
  tiff_file_in_dir at;
  auto tiff = open_tiff_bytes(at, file);
  std::uint32_t height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  const auto row_bytes = static_cast<std::size_t>(TIFFScanlineSize(tiff.get()));
  bytes rows(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y)
    if (TIFFReadScanline(tiff.get(), &rows[y * row_bytes], y, 0) < 0) throw std::runtime_error("libtiff cannot read a row");
  return rows;
}

// Reports the orientation tag but does not apply it: the pixels come in stored order. The
// photometric tag is not consulted, so 1 or 2 channels are taken as grey and 3 or 4 as RGB, with
// alpha last.
rgba_picture decode_tiff(const bytes& file, int& orientation) {
  temp_dir dir;
  const std::string path = (dir.path() / "picture.tif").string();
  write_file(path, file);
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "r"), TIFFClose);
  if (!tiff) throw std::runtime_error("libtiff cannot read " + path);
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, channels = 0, planar = 0, stored_orientation = 1;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // The defaulted getter fills in the standard's value when a tag is absent, so a file without a
  // planar or orientation tag still passes as contiguous and upright.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &stored_orientation);
  if (bits != 8 || planar != PLANARCONFIG_CONTIG || channels < 1 || channels > 4)
    throw std::runtime_error("decode_tiff reads 8-bit contiguous samples only");
  orientation = stored_orientation;
  rgba_picture picture{width, height, {}};
  bytes row(static_cast<std::size_t>(TIFFScanlineSize(tiff.get())));
  for (std::uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tiff.get(), row.data(), y, 0) < 0) throw std::runtime_error("libtiff cannot read a row");
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = &row[std::size_t{x} * channels];
      const bool colour = channels >= 3, alpha = channels == 2 || channels == 4;
      // A named unsigned char, because a literal 255 would turn the conditional into an int, and
      // the braced list below does not accept that narrowing.
      const unsigned char opaque = 255;
      picture.rgba.insert(picture.rgba.end(),
                          {p[0], colour ? p[1] : p[0], colour ? p[2] : p[0], alpha ? p[channels - 1] : opaque});
    }
  }
  return picture;
}
#endif

// Handles 8 bits with a palette, 24 bits, and 32 bits with alpha; the first two drop the alpha.
// Header, palette and rows are put together by hand, so the sizes computed up front must match
// what is appended later.
bytes make_bmp(const rgba_picture& picture, int bits, bool top_down) {
  const std::uint32_t w = picture.width, h = picture.height;
  std::map<std::uint32_t, unsigned> index_of;
  bytes palette;
  if (bits == 8)
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
      const std::uint32_t colour = picture.rgba[i] << 16 | picture.rgba[i + 1] << 8 | picture.rgba[i + 2];
      // Colours are numbered in the order they first appear, and emplace changes nothing for one
      // already seen. The size is taken before the insertion, so the first colour gets 0. Entries
      // are stored B, G, R, 0.
      if (index_of.emplace(colour, static_cast<unsigned>(index_of.size())).second)
        palette.insert(palette.end(), {picture.rgba[i + 2], picture.rgba[i + 1], picture.rgba[i], 0});
    }
  if (index_of.size() > 256) throw std::runtime_error("more than 256 colours for an 8-bit BMP");
  // 108 bytes are a version 4 header, which has room for the alpha mask; 40 are the plain one. The
  // fields below fill 40, and the masks, colour space and 48 spare bytes add 16 + 4 + 48 to reach
  // 108.
  const std::uint32_t header = bits == 32 ? 108 : 40;
  // Rows are padded to four bytes: 5 pixels at 24 bits take 15 bytes and a stride of 16.
  const std::size_t stride = (std::size_t{w} * static_cast<unsigned>(bits) + 31) / 32 * 4;
  const std::uint32_t offset = 14 + header + static_cast<std::uint32_t>(palette.size());
  bytes out = {'B', 'M'};
  put32le(out, offset + static_cast<std::uint32_t>(stride * h));
  put32le(out, 0);
  put32le(out, offset);
  put32le(out, header);
  put32le(out, w);
  // A negative height marks rows stored from the top, so 3 rows are written as FD FF FF FF.
  put32le(out, top_down ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(h)) : h);
  put16le(out, 1);
  put16le(out, static_cast<unsigned>(bits));
  put32le(out, bits == 32 ? 3 : 0);  // BI_BITFIELDS or BI_RGB
  put32le(out, static_cast<std::uint32_t>(stride * h));
  put32le(out, 2835);
  put32le(out, 2835);
  // Tells readers how short the palette is. With 5 colours it takes 20 bytes and the pixels start
  // at 14 + 40 + 20 = 74; a 0 here would mean a full 256 entries.
  put32le(out, static_cast<std::uint32_t>(index_of.size()));
  put32le(out, 0);
  if (bits == 32) {
    // In the order red, green, blue, alpha. Read as little-endian numbers, they match the B, G, R,
    // A bytes written for each pixel below.
    for (std::uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) put32le(out, mask);
    put32le(out, 0x73524742);  // "sRGB"
    out.resize(out.size() + 48);  // endpoints and gamma, unused
  }
  out.insert(out.end(), palette.begin(), palette.end());
  for (std::uint32_t r = 0; r < h; ++r) {
    // Without top_down the last row of the picture is written first, as a positive height demands.
    const std::uint32_t y = top_down ? r : h - 1 - r;
    bytes row;
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned char* p = &picture.rgba[(std::size_t{y} * w + x) * 4];
      if (bits == 8)
        row.push_back(static_cast<unsigned char>(index_of.at(p[0] << 16 | p[1] << 8 | p[2])));
      else
        row.insert(row.end(), {p[2], p[1], p[0]});
      if (bits == 32) row.push_back(p[3]);
    }
    // Adds the zero padding up to the stride that the file size and image size above already
    // count.
    row.resize(stride);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace testing_support
