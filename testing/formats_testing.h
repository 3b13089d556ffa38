// Fixture makers for the formats decoded by a library of their own: small
// WebP, HEIF, GIF and TIFF files made by each library's own encoder, BMP
// files built by hand, and each picture as its own library decodes it, for
// comparing with what a PDF holds. The makers of a format whose library the
// program was built without are missing (ORVANTA_WITH_WEBP and so on).
//
// Everything returns fresh bytes; failures of the libraries throw
// std::runtime_error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace testing_support {

// 8-bit RGBA, rows from the top.
struct rgba_picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bytes rgba;
};

// A picture whose pixels differ from pixel to pixel, with alpha values from
// 0 to 255 when `alpha` (opaque otherwise); grey (R = G = B) when `grey`.
rgba_picture test_picture(std::uint32_t width, std::uint32_t height, bool alpha, bool grey = false);

// The same with colours of smooth light, as photos mostly have, for lossy
// coding: gradients, each sample a few levels from its neighbours.
rgba_picture smooth_picture(std::uint32_t width, std::uint32_t height, bool alpha, bool grey = false);

// The EXIF block's TIFF structure (without "Exif\0\0") with an Orientation
// of `value`.
bytes tiff_orientation_exif(int value);

#ifdef ORVANTA_WITH_WEBP
// Lossless; with an alpha channel when `alpha`. A non-empty `exif` (a bare
// TIFF structure) goes into an EXIF chunk, and a non-empty `icc_profile`
// into an ICCP chunk, behind a VP8X header.
bytes make_webp(const rgba_picture& picture, bool alpha, const bytes& exif = {}, const bytes& icc_profile = {});
// A lossy one (VP8), with its alpha (coded losslessly) when `alpha`.
bytes make_lossy_webp(const rgba_picture& picture, bool alpha = false);
// An animation of one frame, `picture` with alpha (losslessly, or lossily
// when `lossy`), at the top left of a canvas of `canvas_width` by
// `canvas_height` (as large as the format allows, 16384 a side, whatever the
// frame's size).
bytes make_animated_webp(const rgba_picture& picture, std::uint32_t canvas_width, std::uint32_t canvas_height,
                         bool lossy = false);
// 28 bytes: a lossless picture's header claiming `width` x `height` (at most
// 16384 a side), then three bytes of data.
bytes make_webp_header_only(std::uint32_t width, std::uint32_t height);
rgba_picture decode_webp(const bytes& webp);
#endif

#ifdef ORVANTA_WITH_HEIF
// HEVC, else AV1, where libheif has an encoder for it (else empty bytes:
// `codec` then says why); `orientation` becomes irot/imir boxes.
bytes make_heif(const rgba_picture& picture, bool alpha, int orientation, std::string& codec);
// AV1 (an AVIF file), where libheif has an AV1 encoder; else empty bytes.
bytes make_avif(const rgba_picture& picture, bool alpha);
// How make_coded_heif codes a picture: AV1 or HEVC; the colour at "420",
// "422" or "444"; grey (the red samples, without colour); or lossless, as
// lossless AVIF is written (RGB at 4:4:4 without a matrix, its nclx box
// saying so).
struct heif_coding {
  bool av1 = false;
  const char* chroma = "420";  // libheif's encoder parameter
  bool grey = false;
  bool lossless = false;
  int bits = 8;  // 8, or 10 for colour: each sample widened
};
// Empty bytes where libheif has no encoder for the codec.
bytes make_coded_heif(const rgba_picture& picture, bool alpha, const heif_coding& coding);
// An HEVC picture whose colr box holds `icc_profile` (type prof); empty
// bytes where libheif has no HEVC encoder.
bytes make_heif_with_profile(const rgba_picture& picture, const bytes& icc_profile);
// The primary image as libheif decodes it, its transformations applied.
rgba_picture decode_heif(const bytes& heif);
#endif

#ifdef ORVANTA_WITH_GIF
struct gif_picture {
  std::uint32_t screen_width = 0, screen_height = 0;
  std::uint32_t left = 0, top = 0, width = 0, height = 0;  // the frame
  bytes palette;  // RGB triples, a power of two of them
  bytes indices;  // width * height
  int transparent_index = -1;
  bool interlaced = false;
};
bytes make_gif(const gif_picture& picture);
// `gif` with an ICCRGBG1012 application extension carrying `profile` in
// blocks of 255 bytes, right after its global colour table.
bytes with_gif_icc_profile(const bytes& gif, const bytes& profile);
// The first frame as giflib's DGifSlurp decodes the file, laid on its screen
// (grown to hold the frame, as the program grows it): pixels the frame does
// not cover, and those of the transparent index, have alpha 0.
rgba_picture decode_gif(const bytes& gif);
#endif

#ifdef ORVANTA_WITH_TIFF
// 8-bit samples, contiguous: 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and
// unassociated alpha; `samples` rows from the top as stored.
bytes make_tiff(std::uint32_t width, std::uint32_t height, int channels, const bytes& samples, int orientation = 1);

// How make_tiff lays out a file: libtiff's tag values.
struct tiff_layout {
  std::uint32_t width = 0, height = 0;
  int bits = 8;
  int samples = 3;
  int photometric = 2;        // PHOTOMETRIC_RGB
  int extra = -1;             // the last sample's EXTRASAMPLE type; none when negative
  bool planar = false;        // each sample in a plane of its own
  std::uint32_t tile = 0;     // square tiles of this side (a multiple of 16); strips when 0
  std::uint32_t rows_per_strip = 4;
  int compression = 8;        // COMPRESSION_ADOBE_DEFLATE
  int sample_format = 1;      // SAMPLEFORMAT_UINT
  int fill_order = 1;
  std::uint32_t group3_options = 0;
  std::vector<std::uint16_t> colormap;  // every red entry, then green, then blue
  bytes icc_profile;
  int ink_set = 0;            // 0: no InkSet tag
  int orientation = 1;
};
// `samples`: the rows from the top, each as a contiguous TIFF stores it
// (packed from the high bits below 8 bits, 16-bit samples in the
// machine's order); written as `layout` says, by libtiff.
bytes make_tiff(const tiff_layout& layout, const bytes& samples);
// The first strip's (or tile's) coded bytes as the file stores them.
bytes tiff_raw_strip(const bytes& tiff);
// The first page as libtiff's TIFFReadRGBAImage gives it (rows as stored,
// alpha as it computes it).
rgba_picture decode_tiff_rgba(const bytes& tiff);
// The first page's 1-bit rows as libtiff decodes them (TIFFReadScanline):
// rows from a byte boundary, first pixel in the high bit, 1 for the
// samples' value 1.
bytes decode_tiff_bits(const bytes& tiff);

// The first page as libtiff reads its rows (TIFFReadScanline: rows as
// stored, not turned), for the 8-bit contiguous files make_tiff writes;
// grey spread to R = G = B, opaque without an alpha sample. Its Orientation
// tag goes into `orientation` (1 when absent).
rgba_picture decode_tiff(const bytes& tiff, int& orientation);
#endif

// bits: 8 (a palette of the picture's colours, at most 256), 24, or 32 (a
// V4 header with bit fields, alpha included). Rows bottom-up unless
// `top_down`.
bytes make_bmp(const rgba_picture& picture, int bits, bool top_down);

}  // namespace testing_support
