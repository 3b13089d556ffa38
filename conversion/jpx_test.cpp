// JPEG 2000 pictures, JP2 files and bare codestreams under JPEG and PNG
// names, through the real run: each becomes a page whose stream is the file
// byte for byte under /JPXDecode, with a colour space only where the file's
// own does not apply; a damaged header is an error line with its exact
// description. Headers are built here byte by byte; whole pictures are made
// by OpenJPEG's opj_compress and rendered by poppler's pdftoppm, where
// installed (scripts/setup.sh installs both).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

#include "conversion/limits.h"
#include "conversion/run.h"
#include "testing/formats_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::read_file;
using testing_support::recording_log;
using testing_support::temp_dir;
using testing_support::write_file;
namespace fs = std::filesystem;

void put16(bytes& out, std::uint32_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}
void put32(bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}
void append(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A codestream's main header (SOC, SIZ) for `components` 8-bit components,
// then `rest` (standing for the tiles) and EOC.
struct siz_fields {
  std::uint32_t width = 13, height = 9, x_offset = 0, y_offset = 0;
  std::uint32_t components = 3;
  std::uint32_t tile_size = 13;
  unsigned subsampling = 1;
};
bytes codestream(const siz_fields& f, bool end_marker = true) {
  bytes out = {0xFF, 0x4F, 0xFF, 0x51};
  put16(out, 38 + 3 * f.components);
  put16(out, 0);  // capabilities
  put32(out, f.x_offset + f.width);
  put32(out, f.y_offset + f.height);
  put32(out, f.x_offset);
  put32(out, f.y_offset);
  put32(out, f.tile_size);
  put32(out, f.tile_size);
  put32(out, 0);
  put32(out, 0);
  put16(out, f.components);
  for (std::uint32_t i = 0; i < f.components; ++i)
    out.insert(out.end(), {7, static_cast<unsigned char>(f.subsampling), 1});
  out.insert(out.end(), {0xFF, 0x90, 0, 0});  // stands for the tiles
  if (end_marker) out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

bytes box(const char* type, const bytes& content) {
  bytes out;
  put32(out, static_cast<std::uint32_t>(8 + content.size()));
  out.insert(out.end(), type, type + 4);
  append(out, content);
  return out;
}
bytes ihdr(std::uint32_t width, std::uint32_t height, std::uint32_t components) {
  bytes d;
  put32(d, height);
  put32(d, width);
  put16(d, components);
  d.insert(d.end(), {7, 7, 0, 0});
  return box("ihdr", d);
}
bytes enumerated_colr(std::uint32_t space) {
  bytes d = {1, 0, 0};
  put32(d, space);
  return box("colr", d);
}
const bytes signature = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
const bytes file_type = box("ftyp", {'j', 'p', '2', ' ', 0, 0, 0, 0, 'j', 'p', '2', ' '});

// A JP2 file: signature, file type, `header`'s boxes in a jp2h box, then
// the codestream box.
bytes jp2(const bytes& header, const bytes& stream) {
  bytes out = signature;
  append(out, file_type);
  append(out, box("jp2h", header));
  append(out, box("jp2c", stream));
  return out;
}
bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& part : parts) append(out, part);
  return out;
}

// The picture's XObject entries and its stream as stored, read back by qpdf.
struct jpx_page {
  std::string filter, colour_space, bits;
  bytes raw;
};
std::vector<jpx_page> jpx_pages(const fs::path& path) {
  std::vector<jpx_page> pages;
  QPDF pdf;
  pdf.processFile(path.string().c_str());
  for (QPDFObjectHandle page : pdf.getAllPages()) {
    for (auto [name, xobject] : page.getKey("/Resources").getKey("/XObject").getDictAsMap()) {
      QPDFObjectHandle dict = xobject.getDict();
      auto text = [&dict](const char* key) {
        return dict.getKey(key).isNull() ? std::string() : dict.getKey(key).unparse();
      };
      std::shared_ptr<Buffer> raw = xobject.getRawStreamData();
      pages.push_back({text("/Filter"), text("/ColorSpace"), text("/BitsPerComponent"),
                       bytes(raw->getBuffer(), raw->getBuffer() + raw->getSize())});
    }
  }
  EXPECT_FALSE(pdf.anyWarnings());
  return pages;
}

class JpxTest : public ::testing::Test {
 protected:
  temp_dir work;
  testing_support::working_directory in_work{work.path()};
  temp_dir folder;
  recording_log log;

  // Runs over a folder holding only `file` as `name`; returns its path.
  std::string run_one(const std::string& name, const bytes& file) {
    fs::remove_all(folder.path());
    fs::create_directory(folder.path());
    const fs::path path = folder.path() / name;
    write_file(path, file);
    log = recording_log();
    conversion::main(folder.str(), log, [](double) {});
    return path.string();
  }
};

// What a file's run must log and, for a page, the colour space it gets
// ("" where the file's own applies).
struct header_case {
  std::string name;
  bytes file;
  std::string logged;  // "(w, h)", or empty: refused at opening
  std::string error;   // empty: a page
  std::string colour_space;
};

TEST_F(JpxTest, HeadersGiveTheSizeAndColoursOrAnExactError) {
  const siz_fields rgb;
  siz_fields grey, cmyk, two, offset, empty_width, huge, unsampled, no_tiles;
  grey.components = 1;
  cmyk.components = 4;
  two.components = 2;
  offset.x_offset = 100, offset.y_offset = 7;
  empty_width.width = 0;
  huge.width = huge.height = 20000;
  unsampled.subsampling = 0;
  no_tiles.tile_size = 0;
  const bytes good = codestream(rgb);
  const bytes rgb_header = concat({ihdr(13, 9, 3), enumerated_colr(16)});
  bytes bad_siz_length = good;
  bad_siz_length[5] += 3;
  bytes long_length_box = signature;  // the codestream box with a 64-bit length
  append(long_length_box, file_type);
  append(long_length_box, box("jp2h", rgb_header));
  put32(long_length_box, 1);
  long_length_box.insert(long_length_box.end(), {'j', 'p', '2', 'c'});
  put32(long_length_box, 0);
  put32(long_length_box, static_cast<std::uint32_t>(16 + good.size()));
  append(long_length_box, good);
  bytes to_the_end = concat({signature, file_type, box("jp2h", rgb_header)});  // length 0: to the end of the file
  put32(to_the_end, 0);
  to_the_end.insert(to_the_end.end(), {'j', 'p', '2', 'c'});
  append(to_the_end, good);
  bytes box_overrunning = jp2(rgb_header, good);
  box_overrunning[12 + 20 + 3] += 100;  // the jp2h box's length
  bytes box_too_short = jp2(rgb_header, good);
  box_too_short[12 + 3] = 4;  // the file type box's length
  bytes many_boxes = concat({signature, file_type});
  for (int i = 0; i < 2000; ++i) append(many_boxes, box("free", {}));
  append(many_boxes, box("jp2h", rgb_header));
  append(many_boxes, box("jp2c", good));

  const std::string truncated = "JPEG 2000 header truncated", damaged = "JPEG 2000 header damaged";
  const header_case cases[] = {
      {"bare RGB codestream", good, "(13, 9)", "", "/DeviceRGB"},
      {"bare grey codestream", codestream(grey), "(13, 9)", "", "/DeviceGray"},
      {"bare CMYK codestream", codestream(cmyk), "(13, 9)", "", "/DeviceCMYK"},
      {"bare codestream with an image offset", codestream(offset), "(13, 9)", "", "/DeviceRGB"},
      {"bare codestream of 2 components", codestream(two), "", "unsupported JPEG 2000: 2 components", ""},
      {"bare codestream cut in its SIZ marker", bytes(good.begin(), good.begin() + 30), "", truncated, ""},
      {"bare codestream cut before its end marker", codestream(rgb, false), "", "JPEG 2000 data truncated", ""},
      {"bare codestream whose SIZ length is wrong", bad_siz_length, "", damaged, ""},
      {"bare codestream of width 0", codestream(empty_width), "", "JPEG 2000 width or height is 0", ""},
      {"bare codestream of 20000x20000", codestream(huge), "", "JPEG 2000 image too large", ""},
      {"bare codestream with a subsampling of 0", codestream(unsampled), "", damaged, ""},
      {"bare codestream with tiles of 0", codestream(no_tiles), "", damaged, ""},
      {"JP2 in sRGB", jp2(rgb_header, good), "(13, 9)", "", ""},
      {"JP2 in grey", jp2(concat({ihdr(13, 9, 1), enumerated_colr(17)}), codestream(grey)), "(13, 9)", "", ""},
      {"JP2 with an ICC profile", jp2(concat({ihdr(13, 9, 3), box("colr", {2, 0, 0, 1, 2, 3})}), good), "(13, 9)",
       "", ""},
      {"JP2 in enumerated CMYK", jp2(concat({ihdr(13, 9, 4), enumerated_colr(12)}), codestream(cmyk)), "(13, 9)", "",
       "/DeviceCMYK"},
      // Without a colr box that readers apply, the colours
      // counted: a palette's columns, the components less those of opacity.
      {"JP2 with a 3-column palette in a vendor's colours",
       jp2(concat({ihdr(13, 9, 1), box("colr", {4, 0, 0, 'v', 'n', 'd', 'r'}),
                   box("pclr", {0, 2, 3, 7, 7, 7, 0, 0, 0, 255, 255, 255})}),
           codestream(grey)),
       "(13, 9)", "", "/DeviceRGB"},
      {"JP2 of RGB and opacity in CIELab",
       jp2(concat({ihdr(13, 9, 4), enumerated_colr(14), box("cdef", {0, 1, 0, 3, 0, 1, 0, 0})}), codestream(cmyk)),
       "(13, 9)", "", "/DeviceRGB"},
      {"JP2 whose only channel is opacity",
       jp2(concat({ihdr(13, 9, 1), enumerated_colr(17), box("cdef", {0, 1, 0, 0, 0, 1, 0, 0})}), codestream(grey)), "",
       damaged, ""},
      {"JP2 whose channel definitions overrun their box",
       jp2(concat({ihdr(13, 9, 3), enumerated_colr(16), box("cdef", {0, 2, 0, 0, 0, 1, 0, 0})}), good), "", damaged,
       ""},
      {"JP2 with a 64-bit box length", long_length_box, "(13, 9)", "", ""},
      {"JP2 whose codestream box runs to the end", to_the_end, "(13, 9)", "", ""},
      {"JP2 cut in its header box", bytes(box_overrunning.begin(), box_overrunning.begin() + 50), "", truncated, ""},
      {"JP2 cut behind its header box", concat({signature, file_type, box("jp2h", rgb_header)}), "", truncated, ""},
      {"JP2 whose header box overruns the file", box_overrunning, "", truncated, ""},
      {"JP2 with a box shorter than its header", box_too_short, "", damaged, ""},
      {"JP2 without an ihdr box", jp2(enumerated_colr(16), good), "", damaged, ""},
      {"JP2 whose ihdr disagrees with its codestream", jp2(concat({ihdr(14, 9, 3), enumerated_colr(16)}), good), "",
       damaged, ""},
      {"JP2 with its codestream before its header", concat({signature, file_type, box("jp2c", good)}), "", damaged,
       ""},
      {"JP2 with 2000 boxes before its header", many_boxes, "", "unsupported JPEG 2000: too many boxes", ""},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = run_one(c.name.size() % 2 ? "a.jpg" : "a.png", c.file);
    const std::string size_line = "图片大小:" + c.logged + "------>" + path + "\n";
    EXPECT_EQ(log.text.find(size_line) != std::string::npos, !c.logged.empty()) << log.text;
    const auto pages = jpx_pages(work.path() / "output.pdf");
    if (!c.error.empty()) {
      EXPECT_NE(log.text.find("error:" + c.error + path), std::string::npos) << log.text;
      EXPECT_TRUE(pages.empty());
      continue;
    }
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].filter, "/JPXDecode");
    EXPECT_EQ(pages[0].colour_space, c.colour_space);
    EXPECT_EQ(pages[0].bits, "");
    EXPECT_TRUE(pages[0].raw == c.file) << "the stream is not the file";
  }
}

// A file past the bound is refused before its header is believed: a sparse
// one here, its codestream header first.
TEST_F(JpxTest, FileBeyondItsBoundIsAnErrorLine) {
  fs::create_directories(folder.path());
  const fs::path path = folder.path() / "big.jpg";
  write_file(path, codestream(siz_fields{}));
  fs::resize_file(path, limits::max_jpeg_file_bytes + 1);
  conversion::main(folder.str(), log, [](double) {});
  EXPECT_NE(log.text.find("error:JPEG 2000 file too large" + path.string()), std::string::npos) << log.text;
  EXPECT_EQ(log.text.find("图片大小:"), std::string::npos) << log.text;
}

#ifndef _WIN32
// Runs a program by its name on PATH, its output to `messages`; true when it
// exits with 0.
bool run(const std::vector<std::string>& arguments, std::string& messages) {
  std::string command;
  for (const std::string& argument : arguments) command += "'" + argument + "' ";
  FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  messages.clear();
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) messages.append(buffer, got);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool installed(const std::string& program) {
  std::string messages;
  return run({"sh", "-c", "command -v " + program}, messages);
}

// A binary PPM's samples, its size checked.
bytes ppm_samples(const fs::path& path, int width, int height) {
  const bytes data = read_file(path);
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  if (data.size() < header.size() ||
      std::string(data.begin(), data.begin() + static_cast<long>(header.size())) != header)
    throw std::runtime_error("not the PPM expected: " + path.string());
  return bytes(data.begin() + static_cast<long>(header.size()), data.end());
}

// Lossless pictures made by opj_compress from a PNG: each page holds the
// file byte for byte, and pdftoppm, rendering the page one device pixel to a
// picture pixel, shows its pixels exactly.
TEST_F(JpxTest, OpenJpegFilesRenderAsTheirPixels) {
  if (!installed("opj_compress") || !installed("pdftoppm"))
    GTEST_SKIP() << "opj_compress (libopenjp2-tools) or pdftoppm (poppler-utils) is not installed; "
                    "scripts/setup.sh installs them";
  const testing_support::rgba_picture picture = testing_support::test_picture(13, 9, false);
  bytes rgb, grey;
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
    rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
    grey.push_back(picture.rgba[i + 1]);
  }
  auto png_of = [](int colour_type, const bytes& samples) {
    testing_support::png_picture png;
    png.width = 13, png.height = 9, png.color_type = colour_type, png.rows = samples;
    return testing_support::make_png(png);
  };
  struct render_case {
    std::string name;
    std::string extension;  // opj_compress writes what the name says
    bytes png;
    bytes shown;  // RGB
    std::string colour_space;
  };
  bytes grey_shown;
  for (unsigned char g : grey) grey_shown.insert(grey_shown.end(), {g, g, g});
  const render_case cases[] = {
      {"RGB JP2", ".jp2", png_of(2, rgb), rgb, ""},
      {"grey JP2", ".jp2", png_of(0, grey), grey_shown, ""},
      {"RGB codestream", ".j2k", png_of(2, rgb), rgb, "/DeviceRGB"},
      {"grey codestream", ".j2k", png_of(0, grey), grey_shown, "/DeviceGray"},
  };
  for (const render_case& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir made;
    const fs::path source = made.path() / "in.png", coded = made.path() / ("out" + c.extension);
    write_file(source, c.png);
    std::string messages;
    ASSERT_TRUE(run({"opj_compress", "-i", source.string(), "-o", coded.string(), "-n", "2"}, messages)) << messages;
    const bytes file = read_file(coded);
    const std::string path = run_one("picture.png", file);
    EXPECT_NE(log.text.find("图片大小:(13, 9)------>" + path + "\n"), std::string::npos) << log.text;
    const auto pages = jpx_pages(work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].colour_space, c.colour_space);
    EXPECT_TRUE(pages[0].raw == file) << "the stream is not the file";

    // Ten device pixels a picture pixel, which poppler draws without
    // blending; the centre of each shows it.
    const fs::path prefix = made.path() / "page";
    ASSERT_TRUE(run({"pdftoppm", "-aa", "no", "-aaVector", "no", "-scale-to-x", "130", "-scale-to-y", "-1",
                     "-singlefile", (work.path() / "output.pdf").string(), prefix.string()},
                    messages))
        << messages;
    const int page_height = static_cast<int>(std::lround(130 * document_height / document_width));
    const bytes page = ppm_samples(prefix.string() + ".ppm", 130, page_height);
    const double row_height = 10 * page_height / (130 * document_height / document_width);
    bytes shown;
    for (int y = 0; y < 9; ++y) {
      const std::size_t row = static_cast<std::size_t>((y + 0.5) * row_height);
      for (int x = 0; x < 13; ++x) {
        const unsigned char* pixel = &page[(row * 130 + static_cast<std::size_t>(10 * x + 5)) * 3];
        shown.insert(shown.end(), pixel, pixel + 3);
      }
    }
    EXPECT_TRUE(shown == c.shown) << "the rendered pixels differ";
  }
}
#endif

}  // namespace
}  // namespace conversion
