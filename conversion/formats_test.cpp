// Pictures whose content is WebP, HEIF, GIF, TIFF or BMP, named .jpg or
// .png, through the real run: each becomes a page whose samples read back
// are those its own library decodes (or, for formats without a library or
// with a lossless encoding, those it was made from), and a file cut short
// is an error line, before the size line where the header is cut. Hostile
// files, whose headers claim far more than they hold or than the libraries
// count, are error lines within a bounded memory, measured in a child.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/file_system.h"
#include "conversion/image.h"
#include "conversion/pdf_document.h"
#ifdef ORVANTA_WITH_TIFF
#include <tiffio.h>
#endif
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

// A palette or profile as qpdf writes a string of bytes.
[[maybe_unused]] std::string hex_text(const bytes& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : data) text.append({digits[byte >> 4], digits[byte & 15]});
  return text;
}

// A colour profile that Debian's icc-profiles-free installs, or none.
[[maybe_unused]] bytes system_profile(const char* name) {
  const fs::path path = fs::path("/usr/share/color/icc") / name;
  return fs::exists(path) ? testing_support::read_file(path) : bytes();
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

#ifdef __linux__
// The threads of this process now, from the kernel.
int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// HEIC and AVIF pictures are decoded on the thread that asks: libde265
// and dav1d start no thread of their own (by default libde265 starts a
// worker for each picture, dav1d one for each usable CPU).
TEST_F(FormatsTest, HeifIsDecodedOnTheThreadThatAsks) {
  if (usable_cpus() <= 1) GTEST_SKIP() << "on one CPU dav1d starts no thread either";
  std::string codec;
  const std::pair<std::string, bytes> files[] = {
      {"HEVC", testing_support::make_heif(test_picture(640, 480, false), false, 1, codec)},
      {"AV1", testing_support::make_avif(test_picture(640, 480, false), false)},
  };
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    if (file.empty()) continue;  // libheif has no encoder for it
    write_file(work.path() / "a.jpg", file);
    const int before = threads_now();
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::thread watcher([&] {
      do {
        most = std::max(most.load(), threads_now());
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      } while (!done);
    });
    {
      pdf_document doc((work.path() / "heif.pdf").string());
      doc.set_page_size(595, 842);
      for (int i = 0; i < 3; ++i) {
        testing_support::draw(doc, rotate_img_to_proper(open_image((work.path() / "a.jpg").string())), 0, 0, 100, 100);
        doc.end_page();
      }
      doc.save();
    }
    done = true;
    watcher.join();
    EXPECT_LE(most.load(), before + 1) << "threads beside this one and the watcher";
    EXPECT_EQ(testing_support::read_pdf(work.path() / "heif.pdf").size(), 3u);
  }
}

// Pictures of sides that are no multiple of a coding block, and of 10 bits
// a sample, come out of the decoders whole and exact where they were coded
// losslessly (10 bits narrowed back to the 8 they were widened from).
TEST_F(FormatsTest, LosslessHeifOfOddSidesOrDeeperSamplesIsThePictureItself) {
  const rgba_picture odd = smooth_picture(33, 21, true);
  // libaom, libheif's AV1 encoder in Debian 12, fails on 10 bits.
  const std::pair<bool, int> codings[] = {{false, 8}, {false, 10}, {true, 8}};
  for (const auto& [av1, bits] : codings) {
    const std::string name = std::string(av1 ? "AV1" : "HEVC") + ", " + std::to_string(bits) + " bits";
    SCOPED_TRACE(name);
    const bytes file = testing_support::make_coded_heif(odd, true, {av1, "444", false, true, bits});
    if (file.empty()) continue;  // libheif has no encoder for it
    expect_page({name, "a.jpg", file, page_of(odd, 3, true)});
  }
}
#endif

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
testing_support::gif_picture gif_of(std::uint32_t screen_width, std::uint32_t screen_height, std::uint32_t left,
                                    std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  testing_support::gif_picture gif{screen_width, screen_height, left, top, width, height, {}, {}, -1, false};
  for (unsigned i = 0; i < 8; ++i)
    gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>(i * 36), static_cast<unsigned char>(255 - i * 30),
                                           static_cast<unsigned char>(i * 90 % 256)});
  for (std::uint32_t i = 0; i < width * height; ++i) gif.indices.push_back(static_cast<unsigned char>((i * 5 + i / width) % 8));
  return gif;
}

TEST_F(FormatsTest, GifFirstFramesArePagesOfTheirIndices) {
  auto transparent = gif_of(11, 7, 0, 0, 11, 7);
  transparent.transparent_index = 2;
  auto interlaced = gif_of(9, 13, 0, 0, 9, 13);
  interlaced.interlaced = true;
  auto transparent_inside = gif_of(11, 7, 2, 1, 5, 4);
  transparent_inside.transparent_index = 5;
  const struct {
    const char* name;
    testing_support::gif_picture gif;
  } gifs[] = {
      {"opaque", gif_of(11, 7, 0, 0, 11, 7)},
      {"transparent index", transparent},
      {"frame inside the screen", gif_of(11, 7, 2, 1, 5, 4)},
      {"frame inside the screen, transparent index", transparent_inside},
      {"interlaced", interlaced},
      {"frame beyond the screen", gif_of(4, 3, 1, 1, 6, 5)},
  };
  for (const auto& g : gifs) {
    SCOPED_TRACE(g.name);
    const bytes file = testing_support::make_gif(g.gif);
    const std::string path = run_one("a.jpg", file);
    const rgba_picture decoded = testing_support::decode_gif(file);
    EXPECT_NE(log.text.find("图片大小:(" + std::to_string(decoded.width) + ", " + std::to_string(decoded.height) +
                            ")------>" + path + "\n"),
              std::string::npos)
        << log.text;
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    auto pages = testing_support::read_pdf(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& image = pages[0].images[0];
    const int t = g.gif.transparent_index;
    // The palette of 8 colours, which a code size of 3 bits holds exactly.
    EXPECT_EQ(image.color_space, "[ /Indexed /DeviceRGB 7 <" + hex_text(g.gif.palette) + "> ]");
    EXPECT_EQ(image.bits_per_component, 8);
    EXPECT_EQ(image.filter, "/FlateDecode");
    EXPECT_EQ(image.mask, t >= 0 ? "[ " + std::to_string(t) + " " + std::to_string(t) + " ]" : "");
    const bool uncovered = decoded.width * decoded.height != g.gif.width * g.gif.height;
    EXPECT_EQ(image.has_soft_mask, uncovered && t < 0);
    ASSERT_EQ(image.width, static_cast<int>(decoded.width));
    ASSERT_EQ(image.height, static_cast<int>(decoded.height));
    ASSERT_EQ(image.samples.size(), std::size_t{decoded.width} * decoded.height);
    // The page as a reader shows it is the frame as giflib decodes it.
    for (std::size_t i = 0; i < image.samples.size(); ++i) {
      const unsigned index = image.samples[i];
      const bool shown = static_cast<int>(index) != t && (!image.has_soft_mask || image.soft_mask_samples[i] == 255);
      ASSERT_EQ(shown ? 255 : 0, decoded.rgba[i * 4 + 3]) << "pixel " << i;
      if (shown) {
        ASSERT_TRUE(std::equal(&g.gif.palette[index * 3], &g.gif.palette[index * 3 + 3], &decoded.rgba[i * 4]))
            << "pixel " << i;
      }
    }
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

// A little-endian TIFF header and its one directory, right after it: each
// entry a tag, its type and its one value. What follows is the caller's, at
// offset 8 + 2 + 12 a entry + 4.
bytes tiff_directory(const std::vector<std::array<std::uint32_t, 3>>& entries) {
  bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put = [&out](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(1, 4);
    put(e[2], 4);
  }
  put(0, 4);
  return out;
}

// An uncompressed grey TIFF with its directory before its one strip, as
// some scanners write it: cut in the strip, the header survives.
bytes grey_tiff_directory_first(std::uint32_t width, std::uint32_t height) {
  bytes out = tiff_directory({{256, 4, width}, {257, 4, height}, {258, 3, 8}, {259, 3, 1},
                              {262, 3, 1}, {273, 4, 110}, {277, 3, 1}, {279, 4, width * height}});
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

// Samples that differ from pixel to pixel and reach both ends of `bits`,
// `samples` a pixel, rows from the top.
struct sample_grid {
  std::uint32_t width = 0, height = 0;
  int samples = 1;
  int bits = 8;
  std::vector<unsigned> values;
};

sample_grid grid_of(std::uint32_t width, std::uint32_t height, int samples, int bits) {
  sample_grid grid{width, height, samples, bits, {}};
  const unsigned top = (1u << bits) - 1;
  for (std::size_t i = 0; i < std::size_t{width} * height * static_cast<std::size_t>(samples); ++i)
    grid.values.push_back(i % 5 == 0 ? top : i % 7 == 0 ? 0 : static_cast<unsigned>((i * 2654435761u) >> 7) & top);
  return grid;
}

// Samples `first` to `first + count - 1` of each pixel, at `bits` (scaled
// from the grid's own depth where it differs, unless not `scaled`), rows from a byte boundary:
// as a contiguous TIFF holds them (16 bits in the machine's order), or as
// PDF holds them (16 bits big-endian).
bytes packed(const sample_grid& grid, int first, int count, int bits, bool for_pdf, bool scaled = true) {
  const unsigned from_top = (1u << grid.bits) - 1, to_top = (1u << bits) - 1;
  const std::size_t row_bytes = (std::size_t{grid.width} * static_cast<std::size_t>(count * bits) + 7) / 8;
  bytes out(row_bytes * grid.height);
  for (std::uint32_t y = 0; y < grid.height; ++y)
    for (std::uint32_t x = 0; x < grid.width; ++x)
      for (int s = 0; s < count; ++s) {
        unsigned value = grid.values[(std::size_t{y} * grid.width + x) * static_cast<std::size_t>(grid.samples) +
                                     static_cast<std::size_t>(first + s)];
        if (bits != grid.bits && scaled) value = (value * to_top + from_top / 2) / from_top;
        const std::size_t index = std::size_t{x} * static_cast<std::size_t>(count) + static_cast<std::size_t>(s);
        unsigned char* row = &out[y * row_bytes];
        if (bits == 16 && !for_pdf) {
          const auto v = static_cast<std::uint16_t>(value);
          std::memcpy(row + index * 2, &v, 2);
        } else if (bits == 16) {
          row[index * 2] = static_cast<unsigned char>(value >> 8);
          row[index * 2 + 1] = static_cast<unsigned char>(value);
        } else {
          for (int i = 0; i < bits; ++i) {
            const std::size_t bit = index * static_cast<std::size_t>(bits) + static_cast<std::size_t>(i);
            if (value >> (bits - 1 - i) & 1u) row[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
          }
        }
      }
  return out;
}


// What a TIFF's page must hold, as qpdf reads it back.
struct tiff_case {
  std::string name;
  bytes file;
  std::string colour_space;  // exact; or, ending in "...", its beginning
  int bits = 8;
  bytes colour;              // the samples as the page stores them
  bytes alpha;               // empty: no soft mask
  std::string decode;
  std::string matte;
};

TEST_F(FormatsTest, TiffSamplesAreKeptAtTheirOwnDepthAndInTheirOwnColours) {
  using testing_support::make_tiff;
  using testing_support::tiff_layout;
  constexpr std::uint32_t w = 37, h = 21;  // tiles of 16 that the picture does not fill
  auto layout = [](int bits, int samples, int photometric, int extra = -1) {
    tiff_layout l;
    l.width = w;
    l.height = h;
    l.bits = bits;
    l.samples = samples;
    l.photometric = photometric;
    l.extra = extra;
    return l;
  };
  std::vector<tiff_case> cases;
  // A TIFF of the grid's samples, and the page it must make: `colours`
  // colour samples, then alpha when the layout has it, at `page_bits`.
  auto add = [&](std::string name, tiff_layout l, std::string space, int page_bits, std::string decode = "",
                 std::string matte = "") {
    const sample_grid grid = grid_of(w, h, l.samples, l.bits);
    const int colours = l.extra >= 0 ? l.samples - 1 : l.photometric == PHOTOMETRIC_RGB ? 3
                                                     : l.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
    const bytes alpha = l.extra == EXTRASAMPLE_ASSOCALPHA || l.extra == EXTRASAMPLE_UNASSALPHA
                            ? packed(grid, colours, 1, page_bits, true)
                            : bytes();
    cases.push_back({std::move(name), make_tiff(l, packed(grid, 0, l.samples, l.bits, false)), std::move(space),
                     page_bits, packed(grid, 0, colours, page_bits, true, l.photometric != PHOTOMETRIC_PALETTE), alpha, std::move(decode), std::move(matte)});
  };
  for (const int bits : {1, 2, 4, 8, 16})
    add("grey " + std::to_string(bits) + " bits", layout(bits, 1, PHOTOMETRIC_MINISBLACK), "/DeviceGray", bits);
  add("grey 1 bit, MinIsWhite", layout(1, 1, PHOTOMETRIC_MINISWHITE), "/DeviceGray", 1, "[ 1 0 ]");
  add("grey 16 bits, MinIsWhite", layout(16, 1, PHOTOMETRIC_MINISWHITE), "/DeviceGray", 16, "[ 1 0 ]");
  add("grey 12 bits, widened", layout(12, 1, PHOTOMETRIC_MINISBLACK), "/DeviceGray", 16);
  add("grey 14 bits, widened", layout(14, 1, PHOTOMETRIC_MINISBLACK), "/DeviceGray", 16);
  add("grey 4 bits and alpha, widened", layout(4, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA), "/DeviceGray", 8);
  add("grey 16 bits and alpha", layout(16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA), "/DeviceGray", 16);
  add("RGB 16 bits", layout(16, 3, PHOTOMETRIC_RGB), "/DeviceRGB", 16);
  add("RGB and alpha, 16 bits", layout(16, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA), "/DeviceRGB", 16);
  tiff_layout tiled = layout(8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA);
  tiled.tile = 16;
  add("RGB and alpha, tiled", tiled, "/DeviceRGB", 8);
  tiff_layout planar = layout(8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA);
  planar.planar = true;
  add("RGB and alpha, planar", planar, "/DeviceRGB", 8);
  tiff_layout planar_tiled = layout(16, 3, PHOTOMETRIC_RGB);
  planar_tiled.planar = true;
  planar_tiled.tile = 16;
  add("RGB 16 bits, planar and tiled", planar_tiled, "/DeviceRGB", 16);
  tiff_layout one_strip = layout(2, 3, PHOTOMETRIC_RGB);
  one_strip.rows_per_strip = h;
  add("RGB 2 bits in one strip", one_strip, "/DeviceRGB", 2);
  tiff_layout tiled_bits = layout(1, 1, PHOTOMETRIC_MINISBLACK);
  tiled_bits.tile = 16;
  add("grey 1 bit, tiled", tiled_bits, "/DeviceGray", 1);
  add("RGB and associated alpha: premultiplied over black", layout(8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_ASSOCALPHA),
      "/DeviceRGB", 8, "", "[ 0 0 0 ]");
  add("grey 16 bits and associated alpha", layout(16, 2, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_ASSOCALPHA), "/DeviceGray",
      16, "", "[ 0 ]");
  add("RGB and an unspecified extra sample, left out", layout(8, 4, PHOTOMETRIC_RGB, EXTRASAMPLE_UNSPECIFIED),
      "/DeviceRGB", 8);
  add("CMYK 8 bits", layout(8, 4, PHOTOMETRIC_SEPARATED), "/DeviceCMYK", 8);
  add("CMYK 16 bits", layout(16, 4, PHOTOMETRIC_SEPARATED), "/DeviceCMYK", 16);
  add("CMYK and alpha", layout(8, 5, PHOTOMETRIC_SEPARATED, EXTRASAMPLE_UNASSALPHA), "/DeviceCMYK", 8);

  // Palettes: 16-bit colour maps scaled to 8 bits; one of 8-bit values, as
  // some writers make them, kept.
  for (const bool eight_bit_map : {false, true}) {
    for (const int bits : {4, 8}) {
      tiff_layout l = layout(bits, 1, PHOTOMETRIC_PALETTE);
      const std::size_t entries = std::size_t{1} << bits;
      bytes palette(entries * 3);
      l.colormap.resize(entries * 3);
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < entries; ++i) {
          const unsigned eight = static_cast<unsigned>((i * 37 + c * 90) % 256);
          palette[i * 3 + c] = static_cast<unsigned char>(eight);
          // 16-bit maps as some writers round them: within the 8-bit value's 257.
          // Within rounding of the 8-bit value, as writers round it.
          const int near = static_cast<int>(eight * 257) + static_cast<int>(i % 3) * 40 - 40;
          l.colormap[c * entries + i] = static_cast<std::uint16_t>(eight_bit_map ? eight : std::clamp(near, 0, 65535));
        }
      add(std::string("palette ") + std::to_string(bits) + " bits" + (eight_bit_map ? ", 8-bit colour map" : ""), l,
          "[ /Indexed /DeviceRGB " + std::to_string(entries - 1) + " <" + hex_text(palette) + "> ]", bits);
    }
  }
  // A fax-coded palette is no fax scan: its colours are the palette's.
  tiff_layout fax_palette = layout(1, 1, PHOTOMETRIC_PALETTE);
  fax_palette.compression = COMPRESSION_CCITTFAX4;
  fax_palette.rows_per_strip = h;
  fax_palette.colormap = {65535, 0, 0, 65535, 0, 65535};  // red, then cyan
  add("palette 1 bit, G4-coded", fax_palette, "[ /Indexed /DeviceRGB 1 <ff000000ffff> ]", 1);
  tiff_layout palette_alpha = layout(4, 2, PHOTOMETRIC_PALETTE, EXTRASAMPLE_UNASSALPHA);
  palette_alpha.colormap.assign(16 * 3, 0);
  add("palette 4 bits and alpha: indices at 8 bits", palette_alpha,
      "[ /Indexed /DeviceRGB 15 <" + hex_text(bytes(48, 0)) + "> ]", 8);

  // Colours PDF has no space for, opaque: the RGB of libtiff's RGBA reader.
  for (const int photometric : {PHOTOMETRIC_CIELAB, PHOTOMETRIC_YCBCR}) {
    const bytes file = make_tiff(layout(8, 3, photometric), packed(grid_of(w, h, 3, 8), 0, 3, 8, false));
    const rgba_picture decoded = testing_support::decode_tiff_rgba(file);
    cases.push_back({photometric == PHOTOMETRIC_CIELAB ? "CIE L*a*b*" : "YCbCr, Deflate", file, "/DeviceRGB", 8,
                     page_of(decoded, 3, false).colour, {}, "", ""});
  }
  // JPEG-compressed YCbCr: the RGB libtiff converts it to.
  {
    tiff_layout jpeg = layout(8, 3, PHOTOMETRIC_YCBCR);
    jpeg.compression = COMPRESSION_JPEG;
    jpeg.tile = 16;
    const bytes file = make_tiff(jpeg, packed(grid_of(w, h, 3, 8), 0, 3, 8, false));
    const rgba_picture decoded = testing_support::decode_tiff_rgba(file);
    cases.push_back({"YCbCr JPEG, tiled", file, "/DeviceRGB", 8, page_of(decoded, 3, false).colour, {}, "", ""});
  }

  for (const tiff_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one("a.jpg", c.file);
    EXPECT_NE(log.text.find("图片大小:(37, 21)------>" + path + "\n"), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    auto pages = testing_support::read_pdf(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& image = pages[0].images[0];
    EXPECT_EQ(image.width, 37);
    EXPECT_EQ(image.height, 21);
    if (c.colour_space.ends_with("...")) {
      EXPECT_EQ(image.color_space.substr(0, c.colour_space.size() - 3), c.colour_space.substr(0, c.colour_space.size() - 3));
    } else {
      EXPECT_EQ(image.color_space, c.colour_space);
    }
    EXPECT_EQ(image.bits_per_component, c.bits);
    EXPECT_EQ(image.filter, "/FlateDecode");
    EXPECT_EQ(image.decode, c.decode);
    EXPECT_TRUE(image.samples == c.colour) << "colour samples differ";
    EXPECT_EQ(image.has_soft_mask, !c.alpha.empty());
    EXPECT_TRUE(image.soft_mask_samples == c.alpha) << "alpha samples differ";
    EXPECT_EQ(image.soft_mask_matte, c.matte);
  }
}

TEST_F(FormatsTest, TiffSamplesThatCannotBeKeptAreErrorLinesAtOpening) {
  using testing_support::tiff_layout;
  auto file = [](int bits, int samples, int photometric, int sample_format, int compression = COMPRESSION_ADOBE_DEFLATE,
                 int ink_set = 0, bool alpha = false) {
    tiff_layout l;
    l.width = 6;
    l.height = 5;
    l.bits = bits;
    l.samples = samples;
    l.photometric = photometric;
    l.sample_format = sample_format;
    l.compression = compression;
    l.ink_set = ink_set;
    l.extra = alpha ? EXTRASAMPLE_UNASSALPHA : -1;
    return testing_support::make_tiff(l, bytes(std::size_t{6} * 5 * static_cast<std::size_t>(samples * bits / 8), 9));
  };
  const struct {
    const char* name;
    bytes file;
    const char* error;
  } cases[] = {
      {"32-bit floating point", file(32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP),
       "TIFF floating-point samples not supported"},
      {"16-bit floating point", file(16, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP),
       "TIFF floating-point samples not supported"},
      {"signed", file(16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT), "TIFF signed or complex samples not supported"},
      {"32-bit integers", file(32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT), "TIFF samples of 32 bits not supported"},
      // libtiff's RGBA reader, which converts Lab, takes it without alpha only.
      {"CIE L*a*b* and alpha", file(8, 4, PHOTOMETRIC_CIELAB, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, 0, true),
       "unsupported TIFF: Sorry, can not handle image with Samples/pixel=4, colorchannels=3 and Bits/sample=8"},
      {"inks other than CMYK", file(8, 4, PHOTOMETRIC_SEPARATED, SAMPLEFORMAT_UINT, COMPRESSION_ADOBE_DEFLATE, INKSET_MULTIINK),
       "unsupported TIFF: inks other than CMYK"},
      {"RGB of two samples", file(8, 2, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT), "TIFF has too few samples a pixel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one("a.tif.jpg", c.file);
    EXPECT_NE(log.text.find("error:" + std::string(c.error) + path), std::string::npos) << log.text;
    EXPECT_EQ(log.text.find("图片大小:"), std::string::npos) << log.text;
  }
}

// A scan of 1-bit samples, runs of black and white.
bytes scan_rows(std::uint32_t width, std::uint32_t height) {
  const std::size_t row_bytes = (width + 7) / 8;
  bytes rows(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if ((x / 3 + y / 2) % 3 == 0 || x == y) rows[y * row_bytes + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
  return rows;
}

TEST_F(FormatsTest, SingleStripFaxScansKeepTheirCodedData) {
  using testing_support::tiff_layout;
  constexpr std::uint32_t w = 45, h = 23;
  const struct {
    const char* name;
    int compression;
    std::uint32_t group3_options;
    int fill_order;
    int photometric;
    const char* parameters;
  } cases[] = {
      {"G4", COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE, "<< /Columns 45 /K -1 /Rows 23 >>"},
      {"G4, 0 is black", COMPRESSION_CCITTFAX4, 0, FILLORDER_MSB2LSB, PHOTOMETRIC_MINISBLACK,
       "<< /BlackIs1 true /Columns 45 /K -1 /Rows 23 >>"},
      {"G4, low bits first", COMPRESSION_CCITTFAX4, 0, FILLORDER_LSB2MSB, PHOTOMETRIC_MINISWHITE,
       "<< /Columns 45 /K -1 /Rows 23 >>"},
      {"G3 one-dimensional", COMPRESSION_CCITTFAX3, 0, FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE,
       "<< /Columns 45 /K 0 /Rows 23 >>"},
      {"G3 two-dimensional", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING, FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE,
       "<< /Columns 45 /K 4 /Rows 23 >>"},
      {"G3 with fill bits", COMPRESSION_CCITTFAX3, GROUP3OPT_FILLBITS, FILLORDER_MSB2LSB, PHOTOMETRIC_MINISWHITE,
       "<< /Columns 45 /EncodedByteAlign true /K 0 /Rows 23 >>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tiff_layout l;
    l.width = w;
    l.height = h;
    l.bits = 1;
    l.samples = 1;
    l.photometric = c.photometric;
    l.compression = c.compression;
    l.group3_options = c.group3_options;
    l.fill_order = c.fill_order;
    l.rows_per_strip = h;
    const bytes file = testing_support::make_tiff(l, scan_rows(w, h));
    bytes coded = testing_support::tiff_raw_strip(file);
    if (c.fill_order == FILLORDER_LSB2MSB)
      for (unsigned char& byte : coded) byte = static_cast<unsigned char>(((byte * 0x0802u & 0x22110u) | (byte * 0x8020u & 0x88440u)) * 0x10101u >> 16);
    const std::string path = run_one("scan.png", file);
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    auto pages = testing_support::read_pdf(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& image = pages[0].images[0];
    EXPECT_EQ(image.filter, "/CCITTFaxDecode");
    EXPECT_EQ(image.decode_parms, c.parameters);
    EXPECT_EQ(image.color_space, "/DeviceGray");
    EXPECT_EQ(image.bits_per_component, 1);
    EXPECT_EQ(image.decode, "");
    EXPECT_TRUE(image.raw == coded) << "the coded data differs from the file's strip";
  }

  // In several strips, the scan is decoded and stored as 1-bit rows.
  tiff_layout strips;
  strips.width = w;
  strips.height = h;
  strips.bits = 1;
  strips.samples = 1;
  strips.photometric = PHOTOMETRIC_MINISWHITE;
  strips.compression = COMPRESSION_CCITTFAX4;
  strips.rows_per_strip = 8;
  const bytes file = testing_support::make_tiff(strips, scan_rows(w, h));
  run_one("scan.png", file);
  EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
  auto pages = testing_support::read_pdf(work.path() / "output.pdf");
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].images.size(), 1u);
  EXPECT_EQ(pages[0].images[0].filter, "/FlateDecode");
  EXPECT_EQ(pages[0].images[0].decode, "[ 1 0 ]");
  EXPECT_TRUE(pages[0].images[0].samples == testing_support::decode_tiff_bits(file));
  EXPECT_TRUE(pages[0].images[0].samples == scan_rows(w, h));
}
// The coded data of each new way of reading damaged in place (the directory,
// which libtiff writes behind it, intact): an error line after the size
// line, never a page.
TEST_F(FormatsTest, DamagedTiffDataIsAnErrorLineWhenDrawn) {
  using testing_support::tiff_layout;
  auto damaged = [](tiff_layout l, int compression) {
    l.width = 45;
    l.height = 23;
    l.compression = compression;
    const std::size_t row = (std::size_t{45} * static_cast<std::size_t>(l.samples * l.bits) + 7) / 8;
    bytes samples(row * 23);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<unsigned char>(i * 7 % 251);
    bytes file = testing_support::make_tiff(l, samples);
    // The first strip or tile's coded bytes, found in the file, made noise.
    const bytes coded = testing_support::tiff_raw_strip(file);
    const auto at = std::search(file.begin(), file.end(), coded.begin(), coded.end());
    for (auto p = at; p != at + static_cast<long>(coded.size()); ++p) *p = static_cast<unsigned char>((p - at) * 151 + 3);
    return file;
  };
  tiff_layout scan;
  scan.bits = 1;
  scan.samples = 1;
  scan.photometric = PHOTOMETRIC_MINISWHITE;
  scan.rows_per_strip = 23;
  tiff_layout tiled;
  tiled.samples = 4;
  tiled.extra = EXTRASAMPLE_UNASSALPHA;
  tiled.tile = 16;
  tiff_layout planar;
  planar.bits = 16;
  planar.planar = true;
  const struct {
    const char* name;
    bytes file;
    const char* error;
  } cases[] = {
      {"G4 scan in one strip", damaged(scan, COMPRESSION_CCITTFAX4),
       "TIFF data damaged: Uncompressed data (not supported) at line 0 of strip 0 (x 0)"},
      // libtiff only warns here, and decodes fewer rows than there are.
      {"G3 scan in one strip", damaged(scan, COMPRESSION_CCITTFAX3), "TIFF data damaged"},
      {"Deflate tiles", damaged(tiled, COMPRESSION_ADOBE_DEFLATE), "TIFF data damaged: Decoding error at scanline 0"},
      {"LZW planar strips", damaged(planar, COMPRESSION_LZW), "TIFF data damaged: Using code not yet in table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one("a.jpg", c.file);
    const std::size_t size_line = log.text.find("图片大小:(45, 23)------>" + path + "\n");
    const std::size_t error_line = log.text.find(std::string("error:") + c.error + path);
    EXPECT_NE(size_line, std::string::npos) << log.text;
    EXPECT_NE(error_line, std::string::npos) << log.text;
    EXPECT_LT(size_line, error_line) << log.text;
    EXPECT_TRUE(testing_support::read_pdf(work.path() / "output.pdf").empty());
  }
}
#endif

#if defined(ORVANTA_WITH_WEBP) || defined(ORVANTA_WITH_GIF) || defined(ORVANTA_WITH_HEIF) || defined(ORVANTA_WITH_TIFF)
// Profiles of every format: a whole one of the picture's colours is
// carried, any other left out.
TEST_F(FormatsTest, ColourProfilesAreCarriedWhereTheyFit) {
  const bytes rgb_profile = system_profile("sRGB.icc"), grey_profile = system_profile("Gray.icc"),
              cmyk_profile = system_profile("ghostscript/default_cmyk.icc");
  if (rgb_profile.empty() || grey_profile.empty() || cmyk_profile.empty())
    GTEST_FAIL() << "sRGB.icc, Gray.icc or ghostscript/default_cmyk.icc missing from /usr/share/color/icc "
                    "(icc-profiles-free, libgs-common; scripts/setup.sh)";
  bytes damaged = rgb_profile;
  damaged.resize(damaged.size() / 2);
  struct profile_case {
    std::string name;
    bytes file;
    std::string space;  // how the colour space begins
  };
  std::vector<profile_case> cases;
#ifdef ORVANTA_WITH_WEBP
  const rgba_picture picture = test_picture(11, 7, false);
  cases.push_back({"WebP, RGB profile", testing_support::make_webp(picture, false, {}, rgb_profile), "[ /ICCBased "});
  cases.push_back({"WebP, grey profile", testing_support::make_webp(picture, false, {}, grey_profile), "/DeviceRGB"});
  cases.push_back({"WebP, damaged profile", testing_support::make_webp(picture, false, {}, damaged), "/DeviceRGB"});
#endif
#ifdef ORVANTA_WITH_GIF
  const bytes gif = testing_support::make_gif(gif_of(11, 7, 0, 0, 11, 7));
  cases.push_back({"GIF, RGB profile", testing_support::with_gif_icc_profile(gif, rgb_profile), "[ /Indexed [ /ICCBased "});
  cases.push_back({"GIF, grey profile", testing_support::with_gif_icc_profile(gif, grey_profile), "[ /Indexed /DeviceRGB "});
  cases.push_back({"GIF, damaged profile", testing_support::with_gif_icc_profile(gif, damaged), "[ /Indexed /DeviceRGB "});
#endif
#ifdef ORVANTA_WITH_HEIF
  const rgba_picture heif_picture = test_picture(16, 8, false);
  if (!testing_support::make_heif_with_profile(heif_picture, rgb_profile).empty()) {
    cases.push_back({"HEIF, RGB profile", testing_support::make_heif_with_profile(heif_picture, rgb_profile),
                     "[ /ICCBased "});
    cases.push_back({"HEIF, grey profile", testing_support::make_heif_with_profile(heif_picture, grey_profile),
                     "/DeviceRGB"});
    cases.push_back({"HEIF, damaged profile", testing_support::make_heif_with_profile(heif_picture, damaged),
                     "/DeviceRGB"});
  }
#endif
#ifdef ORVANTA_WITH_TIFF
  auto tiff = [](int samples, int photometric, const bytes& profile) {
    testing_support::tiff_layout l;
    l.width = 11;
    l.height = 7;
    l.samples = samples;
    l.photometric = photometric;
    l.icc_profile = profile;
    return testing_support::make_tiff(l, bytes(std::size_t{11} * 7 * static_cast<std::size_t>(samples), 100));
  };
  cases.push_back({"TIFF, RGB profile", tiff(3, PHOTOMETRIC_RGB, rgb_profile), "[ /ICCBased "});
  cases.push_back({"TIFF, grey profile on RGB", tiff(3, PHOTOMETRIC_RGB, grey_profile), "/DeviceRGB"});
  cases.push_back({"TIFF, damaged profile", tiff(3, PHOTOMETRIC_RGB, damaged), "/DeviceRGB"});
  cases.push_back({"TIFF, grey profile on grey", tiff(1, PHOTOMETRIC_MINISBLACK, grey_profile), "[ /ICCBased "});
  cases.push_back({"TIFF, CMYK profile on CMYK", tiff(4, PHOTOMETRIC_SEPARATED, cmyk_profile), "[ /ICCBased "});
  cases.push_back({"TIFF, RGB profile on CMYK", tiff(4, PHOTOMETRIC_SEPARATED, rgb_profile), "/DeviceCMYK"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_one("a.png", c.file);
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    auto pages = testing_support::read_pdf(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    EXPECT_EQ(pages[0].images[0].color_space.rfind(c.space, 0), 0u) << pages[0].images[0].color_space;
  }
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

// A folder of decoded pictures, opened and written ahead by the run's
// helpers once its first file (named as a PNG) starts them: each damaged
// picture's size line, then its error line, at its own place among the
// others' pages, as drawing each at its turn gives them.
TEST_F(FormatsTest, DecodedPicturesFailAtTheirTurnWhenWrittenAhead) {
  temp_dir folder;
  const rgba_picture colour = test_picture(31, 17, true), opaque = test_picture(29, 13, false);
  const bytes whole = testing_support::make_bmp(opaque, 24, false);
  const bytes cut(whole.begin(), whole.end() - 100);
  struct entry {
    std::string name;
    bytes file;
    std::string error;  // empty for a page
  };
  std::vector<entry> entries = {
      {"01.png", testing_support::make_bmp(colour, 32, false), ""},
      {"02.jpg", cut, "BMP data truncated"},
      {"03.png", testing_support::make_bmp(opaque, 24, true), ""},
      {"04.jpg", cut, "BMP data truncated"},
  };
#ifdef ORVANTA_WITH_WEBP
  const bytes lossy = testing_support::make_lossy_webp(test_picture(64, 64, false));
  entries.push_back({"05.png", testing_support::make_webp(colour, true), ""});
  entries.push_back({"06.jpg", bytes(lossy.begin(), lossy.begin() + static_cast<long>(lossy.size() / 2)),
                     "WebP data truncated"});
  entries.push_back({"07.jpg", testing_support::make_lossy_webp(opaque, false), ""});
#endif
  entries.push_back({"08.png", testing_support::make_bmp(colour, 24, true), ""});
  for (const entry& e : entries) write_file(folder.path() / e.name, e.file);
  log = recording_log();
  conversion::main(folder.str(), log, [](double) {});
  std::size_t at = 0, pages = 0;
  for (const entry& e : entries) {
    SCOPED_TRACE(e.name);
    const std::string path = (folder.path() / e.name).string();
    const std::size_t size_line = log.text.find("------>" + path + "\n", at);
    ASSERT_NE(size_line, std::string::npos) << log.text;
    at = size_line;
    if (e.error.empty()) {
      ++pages;
      continue;
    }
    const std::size_t error_line = log.text.find("error:" + e.error + path, at);
    ASSERT_NE(error_line, std::string::npos) << log.text;
    at = error_line;
  }
  EXPECT_EQ(testing_support::read_pdf(work.path() / "output.pdf").size(), pages);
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
#ifdef ORVANTA_WITH_TIFF
  // One Deflate strip of 16 bytes that claims 512 MiB of 16-bit grey rows.
  bytes tiff = tiff_directory({{256, 4, 16384}, {257, 4, 16384}, {258, 3, 16}, {259, 3, 8}, {262, 3, 1},
                               {273, 4, 122}, {277, 3, 1}, {278, 4, 16384}, {279, 4, 16}});
  for (int i = 0; i < 16; ++i) tiff.push_back(static_cast<unsigned char>(0x78 + i * 13));
  // Its rows' buffer is taken but hardly touched; AddressSanitizer's shadow
  // of it, an eighth of its 512 MiB, is.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long tiff_mib = 16 + 64;
#else
  constexpr long tiff_mib = 16;
#endif
  cases.push_back({"TIFF strip of 16 bytes claiming 16384x16384 16-bit samples", tiff, "(16384, 16384)",
                   "TIFF data damaged: Decoding error at scanline 0", tiff_mib});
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

TEST_F(FormatsTest, OtherContentIsAnUnknownPictureFormat) {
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
    EXPECT_NE(log.text.find("error:unknown picture format" + path), std::string::npos) << log.text;
  }
}

}  // namespace
}  // namespace conversion
