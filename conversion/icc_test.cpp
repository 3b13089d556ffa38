// Embedded colour profiles through the whole run: which profile each page's
// picture is meant in, read back with qpdf. The profiles are Debian's own
// (icc-profiles-free, Ghostscript's); a test skips, saying so, without them.
#include "conversion/icc.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/run.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
namespace fs = std::filesystem;

const fs::path adobe_rgb = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
const fs::path gray_profile = "/usr/share/color/icc/Gray.icc";
const fs::path cmyk_profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

using testing_support::with_icc_profile;

using testing_support::with_icc_profile_chunk;

// What a page's picture is meant in.
struct page_colours {
  std::string space;    // "/DeviceRGB", "/ICCBased", "/Indexed /ICCBased", ...
  int components = 0;   // the profile stream's /N
  std::string alternate;
  bytes profile;        // the profile as stored, filters undone
  // Equal on two pages when they share one stream; 0 for a device space.
  int profile_object = 0;
};

// Gives one entry for each image in a page's resources, in page order, so entries match pages only
// while each page holds one image. A soft mask hangs from its image's dictionary and is not
// listed.
std::vector<page_colours> colours_of(const fs::path& pdf_path) {
  QPDF pdf;
  pdf.processFile(pdf_path.string().c_str());
  std::vector<page_colours> result;
  for (auto& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
    for (auto& [name, xobject] : page.getImages()) {
      QPDFObjectHandle space = xobject.getDict().getKey("/ColorSpace");
      page_colours colours;
      // An indexed space is an array whose second item is the base space. It is unwrapped here, so
      // that the code below names the base behind the prefix, as in "/Indexed /ICCBased".
      if (space.isArray() && space.getArrayItem(0).getName() == "/Indexed") {
        colours.space = "/Indexed ";
        space = space.getArrayItem(1);
      }
      if (space.isName()) {
        colours.space += space.getName();
      } else {
        colours.space += space.getArrayItem(0).getName();
        QPDFObjectHandle stream = space.getArrayItem(1);
        colours.components = static_cast<int>(stream.getDict().getKey("/N").getIntValue());
        colours.alternate = stream.getDict().getKey("/Alternate").getName();
        // The generalized level undoes the lossless filters, so the bytes can be compared with the
        // profile file itself.
        auto data = stream.getStreamData(qpdf_dl_generalized);
        colours.profile.assign(data->getBuffer(), data->getBuffer() + data->getSize());
        colours.profile_object = stream.getObjectID();
      }
      result.push_back(colours);
    }
  }
  // qpdf repairs much damage with no more than a warning. Asked last, this also covers the streams
  // read above.
  EXPECT_FALSE(pdf.anyWarnings());
  return result;
}

// Each test puts pictures into `photos`, runs the whole conversion and reads output.pdf from
// `work`. Members are built in the order declared, so `work` must stay ahead of `in_work`, which
// takes its path.
class ColourProfiles : public ::testing::Test {
 protected:
  testing_support::temp_dir work;
  testing_support::temp_dir photos;
  testing_support::working_directory in_work{work.path()};
  testing_support::recording_log log;

  void SetUp() override {
    for (const fs::path& profile : {adobe_rgb, gray_profile, cmyk_profile})
      if (!fs::exists(profile)) GTEST_SKIP() << profile << " is absent (icc-profiles-free, libgs-common)";
  }
  void put(const std::string& name, const bytes& content) { testing_support::write_file(photos.path() / name, content); }
  // For tests in which a picture is meant to fail while the others still reach the PDF; run() also
  // demands a log without errors.
  std::vector<page_colours> run_allowing_errors() {
    conversion::main(photos.str(), log, [](double) {});
    return colours_of(work.path() / "output.pdf");
  }
  std::vector<page_colours> run() {
    auto pages = run_allowing_errors();
    EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
    return pages;
  }
};

TEST_F(ColourProfiles, EachPictureIsMeantInItsOwnProfile) {
  const bytes rgb = testing_support::read_file(adobe_rgb), gray = testing_support::read_file(gray_profile),
              cmyk = testing_support::read_file(cmyk_profile);
  // Checks the installed profiles first, so that a failure further down is not the fault of the
  // input.
  ASSERT_EQ(icc_components(rgb), 3);
  ASSERT_EQ(icc_components(gray), 1);
  ASSERT_EQ(icc_components(cmyk), 4);
  // The CMYK profile (183 KiB) does not fit one segment: three, out of order.
  put("a1.jpg", with_icc_profile(testing_support::make_jpeg(16, 12), rgb, 65519));
  put("a2.jpg", with_icc_profile(testing_support::make_jpeg(16, 12, 4), cmyk, 65519, {2, 3, 1}));
  // icc_components accepts nothing shorter than 132 bytes, so pieces of 100 make at least two
  // segments even of a small profile.
  put("a3.jpg", with_icc_profile(testing_support::make_jpeg(16, 12, 1), gray, 100));
  // The PNGs go through colour types 2 (RGB), 0 (grey), 6 (RGB with alpha) and 3 (palette); the
  // alpha must not change the space expected of the picture.
  put("a4.png", with_icc_profile_chunk(testing_support::make_png(9, 7, 2, 8), rgb));
  put("a5.png", with_icc_profile_chunk(testing_support::make_png(9, 7, 0, 16), gray));
  put("a6.png", with_icc_profile_chunk(testing_support::make_png(9, 7, 6, 8), rgb));  // with a soft mask
  put("a7.png", with_icc_profile_chunk(testing_support::make_png(9, 7, 3, 4), rgb));  // the palette's

  const std::vector<page_colours> pages = run();
  struct expected {
    std::string space;
    int components;
    std::string alternate;
    const bytes* profile;
  };
  // Compared with the pages by position, so the entries must stay in the order of the file names,
  // a1 to a7.
  const expected want[] = {
      {"/ICCBased", 3, "/DeviceRGB", &rgb},  {"/ICCBased", 4, "/DeviceCMYK", &cmyk},
      {"/ICCBased", 1, "/DeviceGray", &gray}, {"/ICCBased", 3, "/DeviceRGB", &rgb},
      {"/ICCBased", 1, "/DeviceGray", &gray}, {"/ICCBased", 3, "/DeviceRGB", &rgb},
      {"/Indexed /ICCBased", 3, "/DeviceRGB", &rgb},
  };
  // Must stop the test on a mismatch, since the loop below uses the page's index in `want`.
  ASSERT_EQ(pages.size(), std::size(want));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(pages[i].space, want[i].space);
    EXPECT_EQ(pages[i].components, want[i].components);
    EXPECT_EQ(pages[i].alternate, want[i].alternate);
    EXPECT_EQ(pages[i].profile, *want[i].profile);
  }
  // The JPEGs themselves are still in byte for byte.
  const auto read_back = testing_support::read_pdf(work.path() / "output.pdf");
  // Index 1 is the second page, a2.jpg, whose profile segments are out of order: they must be
  // stored as they came, not sorted.
  EXPECT_EQ(read_back.at(1).images.at(0).raw, testing_support::read_file(photos.path() / "a2.jpg"));
}

TEST_F(ColourProfiles, ManyPhotosShareOneProfileStream) {
  const bytes rgb = testing_support::read_file(adobe_rgb);
  for (int i = 1; i <= 5; ++i) put("p" + std::to_string(i) + ".jpg", with_icc_profile(testing_support::make_jpeg(8, 6), rgb, 65519));
  // The first fails to decode once its profile is written: the profile goes
  // with its page, and the next picture writes it again.
  bytes failing = testing_support::make_jpeg(8, 6, 3, testing_support::jpeg_arithmetic);
  // 0xDB marks a quantisation table and 0xFE a comment, which decoders skip. The segments still
  // parse, and the lack of the table shows only when the picture is decoded.
  failing[testing_support::marker_offset(failing, 0xDB) + 1] = 0xFE;  // no quantisation table
  // The name sorts ahead of p1.jpg, so the failing picture is the first to write the shared
  // profile.
  put("p0.jpg", with_icc_profile(failing, rgb, 65519));
  const std::vector<page_colours> pages = run_allowing_errors();
  EXPECT_NE(log.text.find("error:Quantization table 0x00 was not defined"), std::string::npos) << log.text;
  // Six files went in; p0.jpg leaves no page.
  ASSERT_EQ(pages.size(), 5u);
  for (const page_colours& page : pages) {
    // Equal bytes alone would also hold for five separate copies; the object number shows that
    // there is one stream.
    EXPECT_EQ(page.profile_object, pages[0].profile_object);
    EXPECT_EQ(page.profile, rgb);
  }
}

TEST_F(ColourProfiles, ADamagedOrUnfittingProfileIsLeftOut) {
  const bytes rgb = testing_support::read_file(adobe_rgb), gray = testing_support::read_file(gray_profile);
  bytes wrong_size = rgb;
  // Bytes 0 to 3 hold the profile's size, big-endian. Flipping the lowest bit puts it one off the
  // real length.
  wrong_size[3] ^= 1;
  bytes no_signature = rgb;
  no_signature[36] = 'x';
  bytes broken_tags = rgb;
  // The count becomes 4294967295. Twelve bytes for each tag need 64-bit arithmetic to be seen as
  // too large instead of wrapping around.
  for (std::size_t i = 128; i < 132; ++i) broken_tags[i] = 0xFF;  // the tag count
  bytes tag_outside = rgb;
  // Behind the 128-byte header and the 4-byte count, a tag holds signature, offset and size, so
  // byte 140 is the top byte of the first size, which becomes at least 0x7F000000.
  tag_outside[128 + 4 + 8] = 0x7F;  // the first tag's size, far beyond the profile
  struct damage {
    const char* name;
    bytes file;
    const char* space;
  };
  // Results are matched by position, so the names must sort as listed: b5.jpg comes before b5a.jpg
  // because a full stop sorts before a letter.
  const damage cases[] = {
      {"b1.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), wrong_size, 65519), "/DeviceRGB"},
      {"b2.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), no_signature, 65519), "/DeviceRGB"},
      {"b3.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), rgb, 200, {1, 2, 4}), "/DeviceRGB"},  // one missing
      {"b4.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), rgb, 200, {1, 1, 2, 3}), "/DeviceRGB"},  // repeated
      {"b5.jpg", with_icc_profile(testing_support::make_jpeg(8, 6, 1), rgb, 65519), "/DeviceGray"},  // RGB for grey
      {"b5a.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), broken_tags, 65519), "/DeviceRGB"},
      {"b5b.jpg", with_icc_profile(testing_support::make_jpeg(8, 6), tag_outside, 65519), "/DeviceRGB"},
      {"b6.png", with_icc_profile_chunk(testing_support::make_png(9, 7, 2, 8), gray), "/DeviceRGB"},
  };
  for (const damage& c : cases) put(c.name, c.file);
  // A profile whose compressed stream is cut short.
  bytes cut = with_icc_profile_chunk(testing_support::make_png(9, 7, 0, 8), gray);
  const std::size_t iccp = testing_support::png_chunk_offset(cut, "iCCP");
  const std::uint32_t length = std::uint32_t{cut[iccp]} << 24 | cut[iccp + 1] << 16 | cut[iccp + 2] << 8 | cut[iccp + 3];
  // The data starts behind 4 bytes of length and 4 of type; its last 40 bytes are dropped.
  bytes data(cut.begin() + static_cast<std::ptrdiff_t>(iccp + 8),
             cut.begin() + static_cast<std::ptrdiff_t>(iccp + 8 + length - 40));
  // Built anew, not shortened in place, because a chunk's length and checksum have to fit its
  // data; otherwise the PNG itself would be damaged, not just the profile.
  bytes chunk = testing_support::png_chunk("iCCP", data);
  // A whole chunk is its data and 12 bytes more: length, type and checksum, 4 each. `length` is
  // still the old one here, as the old chunk is what goes.
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(iccp), cut.begin() + static_cast<std::ptrdiff_t>(iccp + 12 + length));
  cut.insert(cut.begin() + static_cast<std::ptrdiff_t>(iccp), chunk.begin(), chunk.end());
  put("b7.png", cut);
  // run() also checks that no error was logged: a bad profile must not count as a failed picture.
  const std::vector<page_colours> pages = run();
  ASSERT_EQ(pages.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(pages[i].space, cases[i].space);
    EXPECT_TRUE(pages[i].profile.empty());
  }
  // b7.png sorts last; its picture is grey, so it falls back to the grey device space.
  EXPECT_EQ(pages.back().space, "/DeviceGray");
}

}  // namespace
}  // namespace conversion
