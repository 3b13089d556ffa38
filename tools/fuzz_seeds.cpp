// fuzz_seeds DIR: writes the seed corpus of fuzz_image into DIR: small JPEG
// and PNG files of every kind the image layer tells apart (colour models,
// codings, bit depths, interlacing, transparency, EXIF orientation), and
// WebP, HEIF, GIF, TIFF and BMP files of the kinds their readers tell
// apart, made by the tests' fixture makers. The seeds in tools/fuzz_corpus/ came from here;
// the same program always writes the same bytes.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"

namespace {

using testing_support::bytes;

// The name becomes the whole file name, with no extension added. Two seeds given the same name
// would go to the same path, so a new seed needs a name of its own across all three groups.
void seed(const std::filesystem::path& dir, const std::string& name, const bytes& content) {
  testing_support::write_file(dir / name, content);
}

// The third argument of make_jpeg is the number of colour components (1, 3 or 4), and the flags
// for the coding can be joined with "|", as the arithmetic progressive seed does.
void jpeg_seeds(const std::filesystem::path& dir) {
  using testing_support::make_jpeg;
  constexpr int progressive = testing_support::jpeg_progressive, arithmetic = testing_support::jpeg_arithmetic;
  seed(dir, "jpeg-grey", make_jpeg(16, 12, 1));
  seed(dir, "jpeg-rgb", make_jpeg(16, 12, 3));
  seed(dir, "jpeg-cmyk-adobe", make_jpeg(16, 12, 4));
  seed(dir, "jpeg-progressive", make_jpeg(16, 12, 3, progressive));
  seed(dir, "jpeg-arithmetic", make_jpeg(16, 12, 3, arithmetic));
  seed(dir, "jpeg-arithmetic-progressive", make_jpeg(16, 12, 1, arithmetic | progressive));
  // 0xE0 is APP0, the segment that holds the JFIF header. Without it a reader has to tell the
  // colour model from the rest of the file.
  seed(dir, "jpeg-rgb-without-jfif", testing_support::without_segments(make_jpeg(16, 12, 3), 0xE0));
  // Transform 0 in an Adobe marker says that three components are RGB, not YCbCr.
  seed(dir, "jpeg-adobe-no-transform", testing_support::with_adobe_marker(make_jpeg(16, 12, 3), 0));
  seed(dir, "jpeg-exif-6", testing_support::jpeg_with_orientation(16, 12, 6));
  seed(dir, "jpeg-exif-8-intel",
       testing_support::with_app1(make_jpeg(16, 12, 3), testing_support::exif_with_orientation(8, true)));
  seed(dir, "jpeg-exif-no-orientation",
       testing_support::with_app1(make_jpeg(16, 12, 1), testing_support::exif_without_orientation()));
  // Whole pictures whose end marker is missing: decoded once at opening.
  for (const auto& [name, jpeg] : {std::pair{"jpeg-rgb-no-end-marker", make_jpeg(16, 12, 3)},
                                   std::pair{"jpeg-progressive-no-end-marker", make_jpeg(16, 12, 3, progressive)}})
    seed(dir, name, bytes(jpeg.begin(), jpeg.end() - 2));
}

// The loop writes each allowed pair of colour type and bit depth, 15 in all, and the seeds after
// it add transparency and EXIF. At 7 pixels wide, depths below 8 leave the last byte of a row
// partly used: 7 bits at depth 1, 28 at depth 4.
void png_seeds(const std::filesystem::path& dir) {
  using testing_support::make_png;
  using testing_support::png_picture;
  struct kind {
    int color_type;
    // Shorter lists are filled up with zeros, which end the loop below early. Grey uses all five
    // places and ends with the array.
    int bit_depths[5];
  } kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const kind& k : kinds) {
    for (int depth : k.bit_depths) {
      if (depth == 0) break;
      const std::string name = "png-type" + std::to_string(k.color_type) + "-depth" + std::to_string(depth);
      seed(dir, name, make_png(7, 5, k.color_type, depth));
      // Interlacing is added at depths 1 and 8 only, one below a byte per sample and one at it.
      // All seven passes hold pixels only from five columns and five rows up, so the 7 by 5 size
      // must not shrink below that.
      if (depth == 8 || depth == 1) seed(dir, name + "-interlaced", make_png(7, 5, k.color_type, depth, true));
    }
  }
  auto picture = [](int color_type, int depth) {
    png_picture p;
    p.width = 7;
    p.height = 5;
    p.color_type = color_type;
    p.bit_depth = depth;
    // The rows and the palette are given the same count, 4. At depth 4 an index could otherwise
    // reach 15, past the palette's end.
    p.rows = testing_support::png_test_rows(7, 5, color_type, depth, color_type == 3 ? 4 : 0);
    if (color_type == 3) p.palette = testing_support::png_test_palette(4);
    return p;
  };
  png_picture grey_key = picture(0, 8);
  // A colour key has one value per colour sample: one for grey here, three for RGB below.
  grey_key.transparency = {3};
  seed(dir, "png-grey-colour-key", make_png(grey_key));
  png_picture rgb_key = picture(2, 16);
  rgb_key.transparency = {1, 2, 3};
  seed(dir, "png-rgb16-colour-key", make_png(rgb_key));
  png_picture palette_alpha = picture(3, 4);
  // Three alpha values for four palette entries: PNG takes the missing last one as opaque.
  palette_alpha.transparency = {0, 128, 255};
  seed(dir, "png-palette-alpha", make_png(palette_alpha));
  png_picture turned = picture(2, 8);
  const bytes exif = testing_support::exif_with_orientation(6);
  turned.exif.assign(exif.begin() + 6, exif.end());  // a PNG's eXIf has no "Exif\0\0"
  seed(dir, "png-exif-6", make_png(turned));
}

// The WebP, HEIF, GIF and TIFF seeds depend on what the build includes, so a build with fewer
// formats writes a smaller corpus. BMP seeds are written in every build.
void other_format_seeds(const std::filesystem::path& dir) {
  using testing_support::test_picture;
  const auto opaque = test_picture(7, 5, false), translucent = test_picture(7, 5, true);
  const auto grey = test_picture(7, 5, false, true);
#ifdef ORVANTA_WITH_WEBP
  seed(dir, "webp-lossless", testing_support::make_webp(opaque, false));
  seed(dir, "webp-lossless-alpha", testing_support::make_webp(translucent, true));
  seed(dir, "webp-exif-6", testing_support::make_webp(opaque, false, testing_support::tiff_orientation_exif(6)));
  bytes webp_profile(300);  // an ICCP chunk, not a whole profile
  // The values wrap at 256: byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < webp_profile.size(); ++i) webp_profile[i] = static_cast<unsigned char>(i * 7);
  seed(dir, "webp-icc-chunk", testing_support::make_webp(opaque, false, {}, webp_profile));
  seed(dir, "webp-lossy", testing_support::make_lossy_webp(opaque));
  // The canvas, 9 by 6, is larger than the 7 by 5 picture, so the frame leaves part of it
  // uncovered.
  seed(dir, "webp-animated", testing_support::make_animated_webp(translucent, 9, 6));
  // Reproducers: files that once made libwebp take gigabytes.
  seed(dir, "oom-webp-animation-canvas-16383x16383",
       testing_support::make_animated_webp(test_picture(16, 16, true), 16383, 16383));
  // At four bytes a pixel, a canvas of this size would take about 1 GiB, claimed by a file that
  // holds no picture data.
  seed(dir, "oom-webp-header-only-16383x16383", testing_support::make_webp_header_only(16383, 16383));
#endif
#ifdef ORVANTA_WITH_HEIF
  std::string codec;
  // This call comes before any name is built, because it fills in the codec that the names
  // contain. An empty result means there is nothing to write, and both seeds are left out.
  const bytes heif = testing_support::make_heif(opaque, false, 1, codec);
  if (!heif.empty()) {
    seed(dir, "heif-" + codec, heif);
    seed(dir, "heif-" + codec + "-alpha-irot", testing_support::make_heif(translucent, true, 6, codec));
  }
  if (const bytes avif = testing_support::make_avif(translucent, true); !avif.empty()) seed(dir, "heif-AV1-alpha", avif);
#endif
#ifdef ORVANTA_WITH_GIF
  // A 7 by 4 frame at offset (1, 1) on a 9 by 6 screen, with index 3 transparent. The frame needs
  // 7 * 4 = 28 indices, each below the palette's 8 colours.
  testing_support::gif_picture gif{9, 6, 1, 1, 7, 4, {}, {}, 3, true};
  for (int i = 0; i < 8; ++i) gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>(i * 30), 40, 200});
  for (int i = 0; i < 28; ++i) gif.indices.push_back(static_cast<unsigned char>(i % 8));
  seed(dir, "gif-interlaced-transparent-offset", testing_support::make_gif(gif));
  // The braces build a complete new value before the assignment, so the palette and indices can
  // still be read from the old one.
  gif = {7, 4, 0, 0, 7, 4, gif.palette, gif.indices, -1, false};
  seed(dir, "gif-plain", testing_support::make_gif(gif));
  // A profile's application extension over two blocks (not a whole profile).
  bytes profile(300);
  // A GIF data block holds at most 255 bytes, so 300 bytes split into 255 and 45.
  for (std::size_t i = 0; i < profile.size(); ++i) profile[i] = static_cast<unsigned char>(i * 7);
  seed(dir, "gif-icc-extension", testing_support::with_gif_icc_profile(testing_support::make_gif(gif), profile));
#endif
#ifdef ORVANTA_WITH_TIFF
  // Grey takes the red sample; alpha comes last.
  auto samples = [](const testing_support::rgba_picture& p, int channels) {
    // Indexed by channel count, then by output channel. With two channels, the pixel (10, 20, 30,
    // 40) gives 10 and 40.
    static constexpr int taken[5][4] = {{}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    bytes out;
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
      for (int c = 0; c < channels; ++c) out.push_back(p.rgba[i + static_cast<std::size_t>(taken[channels][c])]);
    return out;
  };
  seed(dir, "tiff-rgb", testing_support::make_tiff(7, 5, 3, samples(opaque, 3)));
  seed(dir, "tiff-rgba-orientation-6", testing_support::make_tiff(7, 5, 4, samples(translucent, 4), 6));
  seed(dir, "tiff-grey", testing_support::make_tiff(7, 5, 1, samples(grey, 1)));
  seed(dir, "tiff-grey-alpha", testing_support::make_tiff(7, 5, 2, samples(translucent, 2)));
  // Samples kept as stored: each depth, colour model, layout and the fax
  // pass-through.
  struct tiff_seed {
    const char* name;
    // An extra of -1 marks the rows without an alpha sample.
    int bits, samples, photometric, extra, compression;
    bool planar;
    // 0 means strips. TIFF tile sides are multiples of 16, so one tile of 16 covers the whole 7 by
    // 5 picture.
    std::uint32_t tile;
  } tiff_seeds[] = {
      {"tiff-grey-1-bit-min-is-white", 1, 1, 0, -1, 8, false, 0},
      {"tiff-grey-12-bit", 12, 1, 1, -1, 8, false, 0},
      {"tiff-rgba-16-bit-planar-tiled", 16, 4, 2, 2, 8, true, 16},
      {"tiff-rgba-associated-tiled", 8, 4, 2, 1, 8, false, 16},
      {"tiff-cmyk-16-bit", 16, 4, 5, -1, 8, false, 0},
      {"tiff-palette-4-bit", 4, 1, 3, -1, 8, false, 0},
      {"tiff-ycbcr-jpeg", 8, 3, 6, -1, 7, false, 16},
      {"tiff-g4", 1, 1, 0, -1, 4, false, 0},
      {"tiff-g3-2d", 1, 1, 0, -1, 3, false, 0},
      {"tiff-cielab", 8, 3, 8, -1, 8, false, 0},
  };
  for (const tiff_seed& t : tiff_seeds) {
    testing_support::tiff_layout layout;
    layout.width = 7;
    layout.height = 5;
    layout.bits = t.bits;
    layout.samples = t.samples;
    layout.photometric = t.photometric;
    layout.extra = t.extra;
    layout.compression = t.compression;
    layout.planar = t.planar;
    layout.tile = t.tile;
    // The fax seeds keep all 5 rows in one strip; other stripped seeds get three, of 2, 2 and 1
    // rows.
    layout.rows_per_strip = t.compression == 3 || t.compression == 4 ? 5 : 2;
    layout.group3_options = 1;  // two-dimensional
    // A colour map has 2^bits entries for each of red, green and blue. The count 16 fits only the
    // 4-bit seed, so another depth needs its own. The largest value, 47 * 1361 = 63967, still fits
    // in 16 bits.
    if (t.photometric == 3)
      for (int i = 0; i < 3 * 16; ++i) layout.colormap.push_back(static_cast<std::uint16_t>(i * 1361));
    // Bits per row rounded up to whole bytes: 7 samples of 12 bits are 84 bits, so 11 bytes. The 7
    // here and the 5 below must match the layout's width and height.
    const std::size_t row = (7 * static_cast<std::size_t>(t.bits * t.samples) + 7) / 8;
    bytes content(row * 5);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i * 37 + 11);
    seed(dir, t.name, testing_support::make_tiff(layout, content));
  }
#endif
  seed(dir, "bmp-24-bottom-up", testing_support::make_bmp(opaque, 24, false));
  seed(dir, "bmp-24-top-down", testing_support::make_bmp(opaque, 24, true));
  seed(dir, "bmp-8-palette", testing_support::make_bmp(grey, 8, false));
  seed(dir, "bmp-32-bitfields-alpha", testing_support::make_bmp(translucent, 32, true));
}

}  // namespace

// A failure stops at the first seed that cannot be made or written, and the files written before
// it stay in DIR.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  try {
    // An existing directory is no error, so the corpus can be written again into the same place.
    std::filesystem::create_directories(argv[1]);
    jpeg_seeds(argv[1]);
    png_seeds(argv[1]);
    other_format_seeds(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", failure.what());
    return 1;
  }
  return 0;
}
