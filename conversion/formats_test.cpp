// Pictures whose content is WebP, HEIF, GIF, TIFF or BMP, named .jpg or
// .png, through the real run: each becomes a page whose samples read back
// are those its own library decodes (or, for formats without a library or
// with a lossless encoding, those it was made from), and a file cut short
// is an error line, before the size line where the header is cut. Hostile
// files, whose headers claim far more than they hold or than the libraries
// count, are error lines within a bounded memory, measured in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/run.h"
#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::recording_log;
using testing_support::rgba_picture;
using testing_support::smooth_picture;
using testing_support::temp_dir;
using testing_support::test_picture;
using testing_support::write_file;
namespace fs = std::filesystem;

// What the page must hold: the picture as stored (the page turns it), its
// colour samples (1 or 3 a pixel) and its soft mask's, if any.
struct expected_page {
  std::uint32_t width = 0, height = 0;
  int colours = 3;
  bytes colour;
  bytes alpha;  // empty: no soft mask
  std::string logged;  // the size line's "(w, h)"; empty: none, refused at opening, upright
  bool turned_clockwise = false;
  // For a source coded lossily: the JPEG stream's brightness sampling
  // factors ("2x2" where the colour has half the width and height), its
  // colour samples within least_psnr of `colour`. Empty: Flate, exact.
  std::string sampling;
};

// Pages of lossily coded pictures keep at least this much of the picture
// as its library decodes it.
constexpr double least_psnr = 44;

// `page` as its JPEG stream must hold it, at `sampling`.
expected_page as_jpeg(expected_page page, const std::string& sampling) {
  page.sampling = sampling;
  return page;
}

double psnr(const bytes& a, const bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * (a[i] - b[i]);
  if (squares == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// The first component's sampling factors in a JPEG's baseline frame header.
std::string brightness_sampling(const bytes& jpeg) {
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  const unsigned factors = jpeg.at(frame + 11);
  return std::to_string(factors >> 4) + "x" + std::to_string(factors & 15);
}

// `picture` as a page: grey takes the red samples, and alpha is kept when
// `alpha`.
expected_page page_of(const rgba_picture& picture, int colours, bool alpha, bool turned_clockwise = false) {
  expected_page page{picture.width, picture.height, colours, {}, {}, "", turned_clockwise, ""};
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    page.colour.insert(page.colour.end(), &picture.rgba[i], &picture.rgba[i + static_cast<std::size_t>(colours)]);
    if (alpha) page.alpha.push_back(picture.rgba[i + 3]);
  }
  const std::uint32_t w = turned_clockwise ? picture.height : picture.width;
  const std::uint32_t h = turned_clockwise ? picture.width : picture.height;
  page.logged = "(" + std::to_string(w) + ", " + std::to_string(h) + ")";
  return page;
}

struct format_case {
  std::string name;
  std::string file_name;
  bytes file;
  expected_page page;
};

struct cut_case {
  std::string name;
  bytes file;
  std::size_t kept;     // bytes kept from the start
  bool size_line;       // the header survives: the size line, then the error
};

class FormatsTest : public ::testing::Test {
 protected:
  temp_dir work;
  testing_support::working_directory in_work{work.path()};
  recording_log log;

  // Runs over a folder holding only `file` as `name`; returns its path.
  std::string run_one(const std::string& name, const bytes& file) {
    temp_dir folder;
    const fs::path path = folder.path() / name;
    write_file(path, file);
    log = recording_log();
    conversion::main(folder.str(), log, [](double) {});
    return path.string();
  }

  void expect_page(const format_case& c) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one(c.file_name, c.file);
    EXPECT_NE(log.text.find("图片大小:" + c.page.logged + "------>" + path + "\n"), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    auto pages = testing_support::read_pdf(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& image = pages[0].images[0];
    EXPECT_EQ(image.width, static_cast<int>(c.page.width));
    EXPECT_EQ(image.height, static_cast<int>(c.page.height));
    EXPECT_EQ(image.bits_per_component, 8);
    EXPECT_EQ(image.color_space, c.page.colours == 1 ? "/DeviceGray" : "/DeviceRGB");
    if (c.page.sampling.empty()) {
      EXPECT_EQ(image.filter, "/FlateDecode");
      EXPECT_TRUE(image.samples == c.page.colour) << "colour samples differ";
    } else {
      ASSERT_EQ(image.filter, "/DCTDecode");
      EXPECT_EQ(brightness_sampling(image.raw), c.page.sampling);
      EXPECT_GE(psnr(testing_support::decode_jpeg(image.raw), c.page.colour), least_psnr);
    }
    EXPECT_EQ(image.has_soft_mask, !c.page.alpha.empty());
    EXPECT_TRUE(image.soft_mask_samples == c.page.alpha) << "alpha samples differ";
    // Turned clockwise, the stored top-left corner lands at the top right.
    const auto& m = image.matrix;
    if (c.page.turned_clockwise) {
      EXPECT_NEAR(m[2] + m[4], document_width, 1e-9);
      EXPECT_NEAR(m[3] + m[5], document_height, 1e-9);
    } else {
      EXPECT_NEAR(m[4], 0, 1e-9);
      EXPECT_NEAR(m[3] + m[5], document_height, 1e-9);
    }
  }

  void expect_cut_fails(const cut_case& c) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.kept, c.file.size());
    const std::string path = run_one("cut.jpg", bytes(c.file.begin(), c.file.begin() + static_cast<long>(c.kept)));
    const std::size_t size_line = log.text.find("图片大小:");
    const std::size_t error_line = log.text.find("error:");
    ASSERT_NE(error_line, std::string::npos) << log.text;
    EXPECT_NE(log.text.find(path, error_line), std::string::npos) << log.text;
    // The library's description is one line: nothing breaks it before the path.
    EXPECT_GT(log.text.find('\n', error_line), log.text.find(path, error_line)) << log.text;
    if (c.size_line) {
      EXPECT_LT(size_line, error_line) << log.text;
    } else {
      EXPECT_EQ(size_line, std::string::npos) << log.text;
    }
    EXPECT_TRUE(testing_support::read_pdf(work.path() / "output.pdf").empty());
  }
};

#ifdef ORVANTA_WITH_WEBP
TEST_F(FormatsTest, WebpPicturesArePagesOfWhatLibwebpDecodes) {
  using testing_support::decode_webp;
  using testing_support::make_webp;
  const rgba_picture opaque = test_picture(13, 9, false), translucent = test_picture(13, 9, true);
  const bytes lossless = make_webp(opaque, false), with_alpha = make_webp(translucent, true);
  const bytes turned = make_webp(opaque, false, testing_support::tiff_orientation_exif(6));
  const bytes lossy = testing_support::make_lossy_webp(smooth_picture(13, 9, false));
  const bytes lossy_alpha = testing_support::make_lossy_webp(smooth_picture(13, 9, true), true);
  // An animation's first frame, on a canvas of its size.
  const bytes animated = testing_support::make_animated_webp(translucent, 13, 9);
  const bytes animated_lossy = testing_support::make_animated_webp(smooth_picture(13, 9, true), 13, 9, true);
  const format_case cases[] = {
      {"lossless", "a.jpg", lossless, page_of(decode_webp(lossless), 3, false)},
      {"lossless with alpha", "a.png", with_alpha, page_of(decode_webp(with_alpha), 3, true)},
      {"EXIF orientation 6", "a.jpeg", turned, page_of(decode_webp(turned), 3, false, true)},
      // VP8 codes the colour at half the width and height.
      {"lossy", "a.jpg", lossy, as_jpeg(page_of(decode_webp(lossy), 3, false), "2x2")},
      {"lossy with alpha", "a.png", lossy_alpha, as_jpeg(page_of(decode_webp(lossy_alpha), 3, true), "2x2")},
      {"animation of a lossless frame", "a.png", animated, page_of(decode_webp(make_webp(translucent, true)), 3, true)},
      {"animation of a lossy frame", "a.png", animated_lossy,
       as_jpeg(page_of(decode_webp(lossy_alpha), 3, true), "2x2")},
  };
  for (const auto& c : cases) expect_page(c);
  // Lossless keeps the picture's own samples where it is opaque.
  EXPECT_TRUE(page_of(decode_webp(lossless), 3, false).colour == page_of(opaque, 3, false).colour);
}
#endif

#ifdef ORVANTA_WITH_HEIF
TEST_F(FormatsTest, HeifPicturesArePagesOfWhatLibheifDecodes) {
  std::string codec;
  const rgba_picture opaque = smooth_picture(16, 12, false), translucent = smooth_picture(16, 12, true);
  const bytes plain = testing_support::make_heif(opaque, false, 1, codec);
  if (plain.empty()) GTEST_SKIP() << codec;
  const bytes with_alpha = testing_support::make_heif(translucent, true, 1, codec);
  // libheif turns the picture by its irot box as it decodes: the page shows
  // it as decoded, upright already, and turns nothing.
  const bytes turned = testing_support::make_heif(opaque, false, 6, codec);
  const format_case cases[] = {
      {codec + " opaque", "a.jpg", plain, as_jpeg(page_of(testing_support::decode_heif(plain), 3, false), "2x2")},
      {codec + " with alpha", "a.png", with_alpha,
       as_jpeg(page_of(testing_support::decode_heif(with_alpha), 3, true), "2x2")},
      {codec + " turned by irot", "a.jpg", turned,
       as_jpeg(page_of(testing_support::decode_heif(turned), 3, false), "2x2")},
  };
  EXPECT_EQ(cases[2].page.logged, "(12, 16)");
  for (const auto& c : cases) expect_page(c);
}

// AV1 too, its sequence header read before dav1d decodes.
TEST_F(FormatsTest, AvifPicturesArePagesOfWhatLibheifDecodes) {
  const rgba_picture opaque = smooth_picture(16, 12, false), translucent = smooth_picture(16, 12, true);
  const bytes plain = testing_support::make_avif(opaque, false);
  if (plain.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
  const bytes with_alpha = testing_support::make_avif(translucent, true);
  const format_case cases[] = {
      {"AV1 opaque", "a.jpg", plain, as_jpeg(page_of(testing_support::decode_heif(plain), 3, false), "2x2")},
      {"AV1 with alpha", "a.png", with_alpha,
       as_jpeg(page_of(testing_support::decode_heif(with_alpha), 3, true), "2x2")},
  };
  for (const auto& c : cases) expect_page(c);
}

// HEVC and AV1 pictures go in as JPEG at their own chroma subsampling, grey
// as grey, their alpha exact; lossless HEVC and lossless AV1 (RGB without a
// matrix) stay lossless.
TEST_F(FormatsTest, HeifCodingsGiveJpegAtTheirOwnSamplingOrStayLossless) {
  using testing_support::heif_coding;
  const rgba_picture colour = smooth_picture(64, 48, true), grey = smooth_picture(64, 48, true, true);
  struct coding_case {
    std::string name;
    heif_coding coding;
    bool alpha;
    std::string sampling;  // empty: lossless
  };
  const coding_case cases[] = {
      {"4:2:0", {false, "420"}, false, "2x2"},
      {"4:2:2", {false, "422"}, false, "2x1"},
      {"4:4:4", {false, "444"}, false, "1x1"},
      {"4:4:4 with alpha", {false, "444"}, true, "1x1"},
      {"grey", {false, "420", true}, false, "1x1"},
      {"grey with alpha", {false, "420", true}, true, "1x1"},
      {"lossless", {false, "444", false, true}, false, ""},
      {"lossless with alpha", {false, "444", false, true}, true, ""},
      {"AV1 4:4:4", {true, "444"}, false, "1x1"},
      {"AV1 grey", {true, "420", true}, false, "1x1"},
      {"AV1 lossless", {true, "444", false, true}, false, ""},
      {"AV1 lossless with alpha", {true, "444", false, true}, true, ""},
  };
  if (testing_support::make_coded_heif(colour, false, {false}).empty() ||
      testing_support::make_coded_heif(colour, false, {true}).empty())
    GTEST_SKIP() << "libheif lacks an HEVC or an AV1 encoder";
  for (const auto& c : cases) {
    const bytes file = testing_support::make_coded_heif(c.coding.grey ? grey : colour, c.alpha, c.coding);
    const expected_page page = page_of(testing_support::decode_heif(file), c.coding.grey ? 1 : 3, c.alpha);
    if (c.coding.lossless) {  // the fixture is what it claims
      EXPECT_TRUE(page.colour == page_of(colour, 3, c.alpha).colour) << c.name;
    }
    expect_page({c.name, "a.jpg", file, c.sampling.empty() ? page : as_jpeg(page, c.sampling)});
  }
}
#endif

#ifdef ORVANTA_WITH_GIF
// The first frame's pixels on the screen, as browsers show a GIF: the
// uncovered and the transparent ones transparent.
rgba_picture shown(const testing_support::gif_picture& gif) {
  rgba_picture picture{gif.screen_width, gif.screen_height, bytes(std::size_t{gif.screen_width} * gif.screen_height * 4)};
  for (std::uint32_t y = 0; y < gif.height; ++y)
    for (std::uint32_t x = 0; x < gif.width; ++x) {
      const unsigned index = gif.indices[std::size_t{y} * gif.width + x];
      if (static_cast<int>(index) == gif.transparent_index) continue;
      unsigned char* p = &picture.rgba[((std::size_t{y} + gif.top) * gif.screen_width + x + gif.left) * 4];
      std::copy_n(&gif.palette[3 * index], 3, p);
      p[3] = 255;
    }
  return picture;
}

testing_support::gif_picture gif_of(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t left,
                                    std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  testing_support::gif_picture gif{screen_width, screen_height, left, top, width, height, {}, {}, -1, false};
  for (unsigned i = 0; i < 8; ++i)
    gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>(i * 36), static_cast<unsigned char>(255 - i * 30),
                                           static_cast<unsigned char>(i * 90 % 256)});
  for (std::uint32_t i = 0; i < width * height; ++i) gif.indices.push_back(static_cast<unsigned char>((i * 5 + i / width) % 8));
  return gif;
}

TEST_F(FormatsTest, GifFirstFramesArePages) {
  auto transparent = gif_of(11, 7, 0, 0, 11, 7);
  transparent.transparent_index = 2;
  auto interlaced = gif_of(9, 13, 0, 0, 9, 13);
  interlaced.interlaced = true;
  const struct {
    const char* name;
    testing_support::gif_picture gif;
    bool alpha;
  } gifs[] = {
      {"opaque", gif_of(11, 7, 0, 0, 11, 7), false},
      {"transparent index", transparent, true},
      {"frame inside the screen", gif_of(11, 7, 2, 1, 5, 4), true},
      {"interlaced", interlaced, false},
      {"frame beyond the screen", gif_of(4, 3, 1, 1, 6, 5), true},
  };
  for (const auto& g : gifs) {
    testing_support::gif_picture screen = g.gif;
    screen.screen_width = std::max(g.gif.screen_width, g.gif.left + g.gif.width);
    screen.screen_height = std::max(g.gif.screen_height, g.gif.top + g.gif.height);
    expect_page({g.name, "a.jpg", testing_support::make_gif(g.gif), page_of(shown(screen), 3, g.alpha)});
  }
}
#endif

#ifdef ORVANTA_WITH_TIFF
bytes samples_of(const rgba_picture& picture, int channels) {
  bytes samples;
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    if (channels <= 2) samples.push_back(picture.rgba[i]);
    if (channels >= 3) samples.insert(samples.end(), &picture.rgba[i], &picture.rgba[i + 3]);
    if (channels == 2 || channels == 4) samples.push_back(picture.rgba[i + 3]);
  }
  return samples;
}

// An uncompressed grey TIFF with its directory before its one strip, as
// some scanners write it: cut in the strip, the header survives.
bytes grey_tiff_directory_first(std::uint32_t width, std::uint32_t height) {
  bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&out](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  const std::uint32_t entries[][3] = {{256, 4, width}, {257, 4, height}, {258, 3, 8},   {259, 3, 1},
                                      {262, 3, 1},     {273, 4, 110},    {277, 3, 1},   {279, 4, width * height}};
  put(8, 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(1, 4);
    put(e[2], 4);
  }
  put(0, 4);
  for (std::uint32_t i = 0; i < width * height; ++i) out.push_back(static_cast<unsigned char>(i * 7));
  return out;
}

TEST_F(FormatsTest, TiffFirstPagesArePagesOfTheirSamples) {
  const rgba_picture colour = test_picture(13, 9, true), grey = test_picture(13, 9, true, true);
  using testing_support::make_tiff;
  const bytes first = grey_tiff_directory_first(5, 3);
  const format_case cases[] = {
      {"RGB", "a.jpg", make_tiff(13, 9, 3, samples_of(colour, 3)), page_of(colour, 3, false)},
      {"grey", "a.png", make_tiff(13, 9, 1, samples_of(grey, 1)), page_of(grey, 1, false)},
      {"RGB and alpha", "a.png", make_tiff(13, 9, 4, samples_of(colour, 4)), page_of(colour, 3, true)},
      {"grey and alpha", "a.png", make_tiff(13, 9, 2, samples_of(grey, 2)), page_of(grey, 1, true)},
      {"Orientation 6", "a.jpg", make_tiff(13, 9, 3, samples_of(colour, 3), 6), page_of(colour, 3, false, true)},
      {"directory first", "a.jpg", first, {5, 3, 1, bytes(first.begin() + 110, first.end()), {}, "(5, 3)", false, ""}},
  };
  for (const auto& c : cases) expect_page(c);
}
#endif

TEST_F(FormatsTest, BmpPicturesArePagesOfTheirPixels) {
  // 13 pixels a row: the rows of every depth are padded.
  const rgba_picture colour = test_picture(13, 9, true), grey = test_picture(13, 9, false, true);
  rgba_picture few = test_picture(13, 9, false);
  for (std::size_t i = 0; i < few.rgba.size(); i += 4)  // 13 * 3 colours at most
    few.rgba[i + 1] = few.rgba[i + 2] = static_cast<unsigned char>(i / 4 / 13 % 3 * 100);
  const rgba_picture tall = test_picture(5, 20011, false);
  using testing_support::make_bmp;
  const format_case cases[] = {
      {"24-bit bottom-up", "a.jpg", make_bmp(colour, 24, false), page_of(colour, 3, false)},
      {"24-bit top-down", "a.jpg", make_bmp(colour, 24, true), page_of(colour, 3, false)},
      {"8-bit palette bottom-up", "a.png", make_bmp(few, 8, false), page_of(few, 3, false)},
      {"8-bit palette top-down", "a.png", make_bmp(few, 8, true), page_of(few, 3, false)},
      {"8-bit grey palette", "a.png", make_bmp(grey, 8, false), page_of(grey, 1, false)},
      {"32-bit with alpha", "a.png", make_bmp(colour, 32, false), page_of(colour, 3, true)},
      // Rows are read in blocks of many: a tall picture spans several, the
      // last one part full, whichever way its rows are stored.
      {"tall, bottom-up", "a.jpg", make_bmp(tall, 24, false), page_of(tall, 3, false)},
      {"tall, top-down", "a.jpg", make_bmp(tall, 24, true), page_of(tall, 3, false)},
  };
  for (const auto& c : cases) expect_page(c);
}

TEST_F(FormatsTest, UnsupportedBmpCodingsAreErrorLinesAtOpening) {
  const bytes plain = testing_support::make_bmp(test_picture(4, 4, false), 24, false);
  struct {
    const char* name;
    std::size_t at;  // a little-endian 16-bit field of the 40-byte header
    unsigned value;
    const char* error;
  } cases[] = {
      {"RLE8", 30, 1, "unsupported BMP: run-length coding"},
      {"RLE4", 30, 2, "unsupported BMP: run-length coding"},
      {"embedded JPEG", 30, 4, "unsupported BMP: embedded JPEG or PNG"},
      {"bit fields on 24 bits", 30, 3, "BMP bit fields damaged"},
      {"2 bits a pixel", 28, 2, "unsupported BMP: 2 bits per pixel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes file = plain;
    file[c.at] = static_cast<unsigned char>(c.value);
    file[c.at + 1] = static_cast<unsigned char>(c.value >> 8);
    const std::string path = run_one("a.jpg", file);
    EXPECT_EQ(log.text.find("图片大小:"), std::string::npos) << log.text;
    EXPECT_NE(log.text.find(std::string("error:") + c.error + path), std::string::npos) << log.text;
  }
}

TEST_F(FormatsTest, CutFilesAreErrorLines) {
  std::vector<cut_case> cases;
  const rgba_picture picture = test_picture(40, 30, true);
  const bytes bmp = testing_support::make_bmp(picture, 24, false);
  cases.push_back({"BMP header", bmp, 30, false});
  cases.push_back({"BMP rows", bmp, bmp.size() - 200, true});
#ifdef ORVANTA_WITH_WEBP
  const bytes webp = testing_support::make_webp(picture, true);
  cases.push_back({"WebP header", webp, 20, false});
  cases.push_back({"WebP data", webp, webp.size() / 2, true});
#endif
#ifdef ORVANTA_WITH_HEIF
  std::string codec;
  const bytes heif = testing_support::make_heif(picture, false, 1, codec);
  if (!heif.empty()) {
    cases.push_back({"HEIF header", heif, 100, false});
    // libheif checks at opening that the coded data lies inside the file.
    cases.push_back({"HEIF data", heif, heif.size() - 50, false});
  }
#endif
#ifdef ORVANTA_WITH_GIF
  const bytes gif = testing_support::make_gif(gif_of(40, 30, 0, 0, 40, 30));
  cases.push_back({"GIF header", gif, 8, false});
  cases.push_back({"GIF data", gif, gif.size() / 2, true});
#endif
#ifdef ORVANTA_WITH_TIFF
  // libtiff writes the directory behind the rows: a cut anywhere loses it.
  const bytes tiff = testing_support::make_tiff(40, 30, 3, samples_of(picture, 3));
  cases.push_back({"TIFF header", tiff, 6, false});
  cases.push_back({"TIFF directory", tiff, tiff.size() - 20, false});
  const bytes directory_first = grey_tiff_directory_first(40, 30);
  cases.push_back({"TIFF strip", directory_first, directory_first.size() - 300, true});
#endif
  for (const auto& c : cases) expect_cut_fails(c);
}

#ifdef ORVANTA_WITH_HEIF
// ISO boxes for a HEIF made by hand.
bytes heif_box(const char* type, const bytes& body, int version = -1) {
  bytes out(4, 0);
  out.insert(out.end(), type, type + 4);
  if (version >= 0) out.insert(out.end(), {static_cast<unsigned char>(version), 0, 0, 0});
  out.insert(out.end(), body.begin(), body.end());
  const std::size_t size = out.size();
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(size >> (24 - 8 * i));
  return out;
}
bytes joined(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
bytes be(std::uint32_t value, int size) {
  bytes out;
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  return out;
}

// A picture that says it is 7x5: a grid of one 64x64 tile whose own data,
// kept in 'idat', gives the grid `width` x `height` (in the first
// `grid_bytes` of its 12 bytes).
const bytes idr_slice = {0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x06};
bytes grid_heif(std::uint32_t width, std::uint32_t height, std::size_t grid_bytes = 12, const bytes& tile = idr_slice) {
  bytes grid = joined({{0, 1, 0, 0}, be(width, 4), be(height, 4)});
  grid.resize(grid_bytes);
  // The tile's decoder configuration: Main profile, 8 bits, 4:2:0, 4-byte
  // NAL lengths, no parameter sets.
  const bytes hevc_configuration = heif_box(
      "hvcC", {1, 1, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90, 0xf0, 0, 0xfc, 0xfd, 0xf8, 0xf8, 0, 0, 0x0f, 0});
  auto infe = [](std::uint32_t id, const char* type) {
    return heif_box("infe", joined({be(id, 2), be(0, 2), bytes(type, type + 4), {0}}), 2);
  };
  auto meta_with_tile_at = [&](std::uint32_t tile_offset) {
    return heif_box(
        "meta",
        joined({heif_box("hdlr", joined({be(0, 4), bytes{'p', 'i', 'c', 't'}, bytes(13, 0)}), 0),
                heif_box("pitm", be(2, 2), 0), heif_box("iinf", joined({be(2, 2), infe(1, "hvc1"), infe(2, "grid")}), 0),
                heif_box("iref", heif_box("dimg", joined({be(2, 2), be(1, 2), be(1, 2)})), 0),
                heif_box("iloc",
                         joined({{0x44, 0x00}, be(2, 2),                                       // 4-byte fields, two items
                                 be(1, 2), be(0, 2), be(0, 2), be(1, 2), be(tile_offset, 4), be(static_cast<std::uint32_t>(tile.size()), 4),
                                 be(2, 2), be(1, 2), be(0, 2), be(1, 2), be(0, 4), be(static_cast<std::uint32_t>(grid.size()), 4)}),
                         1),
                heif_box("idat", grid),
                heif_box("iprp", joined({heif_box("ipco", joined({heif_box("ispe", joined({be(64, 4), be(64, 4)}), 0),
                                                                  heif_box("ispe", joined({be(7, 4), be(5, 4)}), 0),
                                                                  heif_box("pixi", {3, 8, 8, 8}, 0), hevc_configuration})),
                                         heif_box("ipma", joined({be(2, 4), be(1, 2), {2, 0x81, 0x84}, be(2, 2), {2, 0x82, 0x83}}), 0)}))}),
        0);
  };
  const bytes ftyp = heif_box("ftyp", joined({bytes{'h', 'e', 'i', 'c'}, be(0, 4), bytes{'m', 'i', 'f', '1', 'h', 'e', 'i', 'c'}}));
  const std::size_t tile_offset = ftyp.size() + meta_with_tile_at(0).size() + 8;
  return joined({ftyp, meta_with_tile_at(static_cast<std::uint32_t>(tile_offset)), heif_box("mdat", tile)});
}

// An HEVC sequence parameter set of `size` bytes whose pictures are `width`
// x `height`: its header, then its fields up to the height (Main profile,
// 4:2:0), then 1 bits.
bytes sps_claiming(std::uint32_t width, std::uint32_t height, std::size_t size) {
  std::vector<bool> bits;
  auto put = [&](std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  auto golomb = [&](std::uint64_t value) {
    const int width_bits = static_cast<int>(std::bit_width(value + 1));
    put(0, width_bits - 1);
    put(value + 1, width_bits);
  };
  put(0, 4);            // video parameter set 0
  put(0, 3);            // one sub-layer
  put(1, 1);            // temporal nesting
  put(0x01, 8);         // profile space, tier, Main
  put(0x60000000, 32);  // compatible with Main and Main 10
  put(0x900000000000, 48);
  put(90, 8);           // level 3
  golomb(0);            // this set: 0
  golomb(1);            // 4:2:0
  golomb(width);
  golomb(height);
  bytes unit = {0x42, 0x01};  // a sequence parameter set
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    unsigned char byte = 0xff;
    for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b)
      if (!bits[i + b]) byte = static_cast<unsigned char>(byte & ~(0x80 >> b));
    unit.push_back(byte);
  }
  if (unit.size() > size) throw std::runtime_error("no room for the sequence parameter set");
  unit.resize(size, 0xff);
  return unit;
}

// `heif` with the sequence parameter set of its 'hvcC' claiming `width` x
// `height`, in the same bytes.
bytes with_coded_size(bytes heif, std::uint32_t width, std::uint32_t height) {
  const char name[] = {'h', 'v', 'c', 'C'};
  const auto box = std::search(heif.begin(), heif.end(), name, name + 4);
  if (box == heif.end()) throw std::runtime_error("no hvcC");
  std::size_t at = static_cast<std::size_t>(box - heif.begin()) + 4 + 22;
  const unsigned arrays = heif[at++];
  for (unsigned a = 0; a < arrays; ++a) {
    const int type = heif[at] & 0x3f;
    const unsigned units = unsigned{heif[at + 1]} << 8 | heif[at + 2];
    at += 3;
    for (unsigned u = 0; u < units; ++u) {
      const std::size_t length = std::size_t{heif[at]} << 8 | heif[at + 1];
      at += 2;
      if (type == 33) {
        const bytes sps = sps_claiming(width, height, length);
        std::copy(sps.begin(), sps.end(), heif.begin() + static_cast<long>(at));
        return heif;
      }
      at += length;
    }
  }
  throw std::runtime_error("no sequence parameter set");
}

// A picture of 64x64 that is a chain of `derived` grids, each of one tile,
// the next grid (items 2 and on, the last the primary one), down to one
// HEVC tile (item 1): every grid's data, in 'idat', gives it 64x64. With
// `looped`, the first grid takes the last one in place of the tile.
bytes chained_grids_heif(std::uint32_t derived, bool looped = false) {
  const bytes grid = joined({{0, 0, 0, 0}, be(64, 2), be(64, 2)});
  const bytes tile = {0, 0, 0, 4, 0x26, 0x01, 0xaf, 0x06};
  const bytes hevc_configuration = heif_box(
      "hvcC", {1, 1, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 90, 0xf0, 0, 0xfc, 0xfd, 0xf8, 0xf8, 0, 0, 0x0f, 0});
  const std::uint32_t items = derived + 1;
  bytes infes, references, locations = joined({{0x44, 0x00}, be(items, 2)}), associations = be(items, 4);
  for (std::uint32_t id = 1; id <= items; ++id) {
    const char* type = id == 1 ? "hvc1" : "grid";
    infes = joined({infes, heif_box("infe", joined({be(id, 2), be(0, 2), bytes(type, type + 4), {0}}), 2)});
    const std::uint32_t input = id == 2 && looped ? items : id - 1;
    if (id > 1) references = joined({references, heif_box("dimg", joined({be(id, 2), be(1, 2), be(input, 2)}))});
    // The tile lies in 'mdat' (its offset set below), each grid in 'idat'.
    locations = joined({locations, be(id, 2), be(id == 1 ? 0 : 1, 2), be(0, 2), be(1, 2), be(0, 4),
                        be(static_cast<std::uint32_t>(id == 1 ? tile.size() : grid.size()), 4)});
    associations = joined({associations, be(id, 2), id == 1 ? bytes{2, 0x81, 0x82} : bytes{1, 0x81}});
  }
  auto meta_with_tile_at = [&](std::uint32_t tile_offset) {
    bytes placed = locations;
    const bytes offset = be(tile_offset, 4);
    std::copy(offset.begin(), offset.end(), placed.begin() + 4 + 8);  // item 1's extent offset
    return heif_box(
        "meta",
        joined({heif_box("hdlr", joined({be(0, 4), bytes{'p', 'i', 'c', 't'}, bytes(13, 0)}), 0),
                heif_box("pitm", be(items, 2), 0), heif_box("iinf", joined({be(items, 2), infes}), 0),
                heif_box("iref", references, 0), heif_box("iloc", placed, 1), heif_box("idat", grid),
                heif_box("iprp", joined({heif_box("ipco", joined({heif_box("ispe", joined({be(64, 4), be(64, 4)}), 0),
                                                                  hevc_configuration})),
                                         heif_box("ipma", associations, 0)}))}),
        0);
  };
  const bytes ftyp = heif_box("ftyp", joined({bytes{'h', 'e', 'i', 'c'}, be(0, 4), bytes{'m', 'i', 'f', '1', 'h', 'e', 'i', 'c'}}));
  const std::size_t tile_offset = ftyp.size() + meta_with_tile_at(0).size() + 8;
  return joined({ftyp, meta_with_tile_at(static_cast<std::uint32_t>(tile_offset)), heif_box("mdat", tile)});
}

// libheif decodes the inputs of every derived picture in turn, however deep
// they nest: beyond a few, such a file is refused before libheif reads it.
TEST_F(FormatsTest, HeifDerivedPicturesNestedBeyondAFewAreRefusedAtOpening) {
  const struct {
    std::uint32_t grids;
    bool looped;
    const char* error;
  } cases[] = {
      {3, false, nullptr},  // a grid of a grid of a grid: libheif's, whose tile here is no real HEVC picture
      {4, false, "unsupported HEIF: derived images nested too deep"},
      {33, false, "unsupported HEIF: too many derived images"},
      // Grids that take each other round in a ring would have no end.
      {2, true, "HEIF image damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.grids) + (c.looped ? " looped" : ""));
    const std::string path = run_one("a.jpg", chained_grids_heif(c.grids, c.looped));
    if (c.error != nullptr) {
      EXPECT_EQ(log.text.find("图片大小:"), std::string::npos) << log.text;
      EXPECT_NE(log.text.find(std::string("error:") + c.error + path), std::string::npos) << log.text;
    } else {
      EXPECT_NE(log.text.find("图片大小:(64, 64)"), std::string::npos) << log.text;
      EXPECT_NE(log.text.find("error:"), std::string::npos) << log.text;
      EXPECT_EQ(log.text.find("unsupported HEIF"), std::string::npos) << log.text;
    }
  }
}

// libheif makes a grid's planes at the size the grid's own data gives, not
// at the size the file declares: 65535x55520 would take 3.6 GB each before
// a tile is read. Such a picture fails after its size line, as a picture
// too large to decode does, having taken nothing.
TEST_F(FormatsTest, HeifGridBeyondTheDecodingBoundIsRefusedBeforeLibheifBuildsIt) {
  const struct {
    const char* name;
    std::uint32_t width, height;
    std::size_t grid_bytes;
    const char* error;
  } cases[] = {
      {"far beyond", 65535, 55520, 12, "HEIF image too large to decode"},
      {"beyond the pixels", 16384, 16385, 12, "HEIF image too large to decode"},
      {"beyond the memory", 10000, 9000, 12, "HEIF image too large to decode"},
      // What cannot be read is not handed to libheif either.
      {"its size cut short", 65535, 55520, 10, "HEIF image damaged"},
      // Within the bound the grid goes to libheif, whose tile here is no
      // real HEVC picture.
      {"within", 7, 5, 12, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one("a.jpg", grid_heif(c.width, c.height, c.grid_bytes));
    EXPECT_NE(log.text.find("图片大小:(7, 5)"), std::string::npos) << log.text;
    if (c.error != nullptr) {
      EXPECT_NE(log.text.find(std::string("error:") + c.error + path), std::string::npos) << log.text;
    } else {
      EXPECT_NE(log.text.find("error:"), std::string::npos) << log.text;
      EXPECT_EQ(log.text.find("too large to decode"), std::string::npos) << log.text;
    }
  }
}
#endif

// Files that claim far more than they hold, or that would have a library
// take far more than it counts: each is an error line (or a page), behind
// its size line where it is refused only when drawn, and its run, in a
// child of its own, grows by at most `memory_mib`.
struct hostile_case {
  std::string name;
  bytes file;
  std::string logged;  // the size line's "(w, h)"
  std::string error;   // empty: a page
  long memory_mib = 64;
};

void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

std::vector<hostile_case> hostile_cases() {
  std::vector<hostile_case> cases;
#ifdef ORVANTA_WITH_WEBP
  // libwebp's animation decoder holds two canvases of its own.
  cases.push_back({"WebP animation of one 16x16 frame on a 16383x16383 canvas",
                   testing_support::make_animated_webp(test_picture(16, 16, true), 16383, 16383), "(16383, 16383)",
                   "WebP image too large to decode"});
  cases.push_back({"WebP animation of one 16x16 frame on a 64x48 canvas",
                   testing_support::make_animated_webp(test_picture(16, 16, true), 64, 48), "(64, 48)", ""});
  // libwebp takes the still picture's buffer once its headers are read.
  cases.push_back({"still WebP claiming 16383x16383 in 28 bytes", testing_support::make_webp_header_only(16383, 16383),
                   "(16383, 16383)", "WebP data damaged"});
#endif
#ifdef ORVANTA_WITH_HEIF
  // libde265 decodes at the size the stream's own parameters give.
  std::string codec;
  const bytes heic = testing_support::make_heif(test_picture(64, 48, false), false, 1, codec);
  if (codec == "HEVC") {
    cases.push_back({"HEIC of 64x48 whose stream is 16384x16384", with_coded_size(heic, 16384, 16384), "(64, 48)",
                     "HEIF image too large to decode"});
  }
  const bytes big_tile = joined({be(24, 4), sps_claiming(16384, 16384, 24), idr_slice});
  cases.push_back({"HEIF grid of 128x96 whose tile's stream is 16384x16384", grid_heif(128, 96, 12, big_tile), "(7, 5)",
                   "HEIF image too large to decode"});
  // dav1d decodes nothing without a sequence header, and says so on
  // standard error; the first OBU of the picture's data, its sequence
  // header, made padding.
  bytes avif = testing_support::make_avif(test_picture(16, 12, false), false);
  if (!avif.empty()) {
    const char mdat[] = {'m', 'd', 'a', 't'};
    const auto data = std::search(avif.begin(), avif.end(), mdat, mdat + 4) + 4;
    const auto header = std::find(data, avif.end(), 0x0a);  // a sequence header OBU with its size
    if (header == avif.end()) throw std::runtime_error("no sequence header in the AVIF");
    *header = 0x7a;
    cases.push_back({"AVIF without a sequence header", avif, "(16, 12)", "HEIF image damaged"});
  }
  // libheif's reading of the items alone takes seconds for such chains.
  for (const std::uint32_t grids : {2000u, 8000u})
    cases.push_back({"HEIF chain of " + std::to_string(grids) + " grids", chained_grids_heif(grids), "",
                     "unsupported HEIF: too many derived images"});
#endif
  return cases;
}

class HostileFile : public ::testing::TestWithParam<hostile_case> {
 protected:
  temp_dir work;
  testing_support::working_directory in_work{work.path()};
};

TEST_P(HostileFile, IsAnErrorLineOrAPageWithinItsMemory) {
  const hostile_case& c = GetParam();
  temp_dir folder;
  const fs::path path = folder.path() / "a.jpg";
  write_file(path, c.file);
  const testing_support::child_outcome run = testing_support::run_in_child([&] {
    recording_log log;
    conversion::main(folder.str(), log, [](double) {});
    return log.text;
  });
  EXPECT_EQ(run.ending, "");
  if (c.logged.empty()) {
    EXPECT_EQ(run.output.find("图片大小:"), std::string::npos) << run.output;
  } else {
    EXPECT_NE(run.output.find("图片大小:" + c.logged + "------>" + path.string() + "\n"), std::string::npos)
        << run.output;
  }
  if (c.error.empty()) {
    EXPECT_EQ(run.output.find("error:"), std::string::npos) << run.output;
    EXPECT_EQ(testing_support::read_pdf(work.path() / "output.pdf").size(), 1u);
  } else {
    EXPECT_NE(run.output.find("error:" + c.error + path.string()), std::string::npos) << run.output;
  }
  EXPECT_LT(run.peak_growth_kib, c.memory_mib * 1024) << "KiB of memory the run took beyond what it started with";
}

INSTANTIATE_TEST_SUITE_P(Table, HostileFile, ::testing::ValuesIn(hostile_cases()));

TEST(LibraryMessage, IsOneLineWithoutWrappedCounts) {
  const struct {
    const char* name;
    const char* text;
    const char* line;
  } cases[] = {
      {"libheif's line break", "Unexpected end of file: Extent in iloc box\nreferences data outside of file bounds\n",
       "Unexpected end of file: Extent in iloc box references data outside of file bounds"},
      {"libtiff's wrapped count", "Read error on strip 0; got 18446744071562068109 bytes, expected 1024",
       "Read error on strip 0; expected 1024"},
      {"a wrapped count last", "Read error at scanline 3; got 18446744073709551615 bytes",
       "Read error at scanline 3"},
      {"ordinary counts kept", "Bogus StripByteCounts field, ignoring and calculating from imagelength 4294967295",
       "Bogus StripByteCounts field, ignoring and calculating from imagelength 4294967295"},
      {"spaces of every kind", "  a \r\n\t b  ", "a b"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(library_message(c.text), c.line) << c.name;
}

TEST_F(FormatsTest, OtherContentIsStillNotAJpegOrPng) {
  auto text = [](std::string s) { return bytes(s.begin(), s.end()); };
  const struct {
    const char* name;
    bytes file;
  } cases[] = {
      {"AVI", text("RIFF\x10\0\0\0AVI LIST0000")},
      {"MP4", text(std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24))},
      {"text starting BM", text("BMW is a car maker, not a picture")},
      {"TIFF-like text", text("II is not a TIFF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one("a.jpg", c.file);
    EXPECT_NE(log.text.find("error:not a JPEG or PNG file" + path), std::string::npos) << log.text;
  }
}

}  // namespace
}  // namespace conversion
