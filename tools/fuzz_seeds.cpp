// fuzz_seeds DIR: writes the seed corpus of fuzz_image into DIR: small JPEG
// and PNG files of every kind the image layer tells apart (colour models,
// codings, bit depths, interlacing, transparency, EXIF orientation), made by
// the tests' fixture makers. The seeds in tools/fuzz_corpus/ came from here;
// the same program always writes the same bytes.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>

#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"

namespace {

using testing_support::bytes;

void seed(const std::filesystem::path& dir, const std::string& name, const bytes& content) {
  testing_support::write_file(dir / name, content);
}

void jpeg_seeds(const std::filesystem::path& dir) {
  using testing_support::make_jpeg;
  constexpr int progressive = testing_support::jpeg_progressive, arithmetic = testing_support::jpeg_arithmetic;
  seed(dir, "jpeg-grey", make_jpeg(16, 12, 1));
  seed(dir, "jpeg-rgb", make_jpeg(16, 12, 3));
  seed(dir, "jpeg-cmyk-adobe", make_jpeg(16, 12, 4));
  seed(dir, "jpeg-progressive", make_jpeg(16, 12, 3, progressive));
  seed(dir, "jpeg-arithmetic", make_jpeg(16, 12, 3, arithmetic));
  seed(dir, "jpeg-arithmetic-progressive", make_jpeg(16, 12, 1, arithmetic | progressive));
  seed(dir, "jpeg-rgb-without-jfif", testing_support::without_segments(make_jpeg(16, 12, 3), 0xE0));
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

void png_seeds(const std::filesystem::path& dir) {
  using testing_support::make_png;
  using testing_support::png_picture;
  struct kind {
    int color_type;
    int bit_depths[5];
  } kinds[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  for (const kind& k : kinds) {
    for (int depth : k.bit_depths) {
      if (depth == 0) break;
      const std::string name = "png-type" + std::to_string(k.color_type) + "-depth" + std::to_string(depth);
      seed(dir, name, make_png(7, 5, k.color_type, depth));
      if (depth == 8 || depth == 1) seed(dir, name + "-interlaced", make_png(7, 5, k.color_type, depth, true));
    }
  }
  auto picture = [](int color_type, int depth) {
    png_picture p;
    p.width = 7;
    p.height = 5;
    p.color_type = color_type;
    p.bit_depth = depth;
    p.rows = testing_support::png_test_rows(7, 5, color_type, depth, color_type == 3 ? 4 : 0);
    if (color_type == 3) p.palette = testing_support::png_test_palette(4);
    return p;
  };
  png_picture grey_key = picture(0, 8);
  grey_key.transparency = {3};
  seed(dir, "png-grey-colour-key", make_png(grey_key));
  png_picture rgb_key = picture(2, 16);
  rgb_key.transparency = {1, 2, 3};
  seed(dir, "png-rgb16-colour-key", make_png(rgb_key));
  png_picture palette_alpha = picture(3, 4);
  palette_alpha.transparency = {0, 128, 255};
  seed(dir, "png-palette-alpha", make_png(palette_alpha));
  png_picture turned = picture(2, 8);
  const bytes exif = testing_support::exif_with_orientation(6);
  turned.exif.assign(exif.begin() + 6, exif.end());  // a PNG's eXIf has no "Exif\0\0"
  seed(dir, "png-exif-6", make_png(turned));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  try {
    std::filesystem::create_directories(argv[1]);
    jpeg_seeds(argv[1]);
    png_seeds(argv[1]);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", failure.what());
    return 1;
  }
  return 0;
}
