// Pictures opened ahead on helper threads must come out exactly as opening
// each at its turn would give them: in order, failures at their place, and
// no more than the depth ahead.
#include "conversion/lookahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conversion/errors.h"
#include "conversion/pdf_document.h"
#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
namespace fs = std::filesystem;

// Counts the files opened, to see how far ahead the helpers go.
class counting_file_system final : public file_system {
 public:
  std::atomic<int> opened{0};
  folder_listing list_folder(const std::string& path) override { return system_file_system().list_folder(path); }
  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    ++opened;
    return system_file_system().open_for_reading(path);
  }
  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return system_file_system().create_output(target);
  }
};

// What a picture comes to: its size, or its failure at opening; and, for a
// picture that opens, whether drawing it fails and with what.
std::string outcome(image_lookahead& upcoming) {
  try {
    image img = upcoming.next();
    std::string text = std::to_string(img.width()) + "x" + std::to_string(img.height());
    testing_support::temp_dir dir;
    pdf_document doc((dir.path() / "o.pdf").string());
    doc.set_page_size(595, 842);
    try {
      testing_support::draw(doc, img, 0, 0, 100, 100);
    } catch (const image_error& failure) {
      text += " drawing failed: " + std::string(failure.what());
    }
    return text;
  } catch (const image_error& failure) {
    return std::string("opening failed: ") + failure.what();
  }
}

class Lookahead : public ::testing::Test {
 protected:
  testing_support::temp_dir photos;
  std::vector<std::string> paths;

  void add(const std::string& name, const bytes& content) {
    testing_support::write_file(photos.path() / name, content);
    paths.push_back((photos.path() / name).string());
  }
  void SetUp() override {
    const bytes png = testing_support::make_png(20, 10, 2, 8);
    // Image data cut short behind sound checksums: whole at opening, a
    // failure of the data check, which drawing reports.
    bytes cut = png;
    const std::size_t idat = testing_support::png_chunk_offset(cut, "IDAT");
    const std::uint32_t length =
        std::uint32_t{cut[idat]} << 24 | cut[idat + 1] << 16 | cut[idat + 2] << 8 | cut[idat + 3];
    bytes short_data(cut.begin() + static_cast<std::ptrdiff_t>(idat + 8),
                     cut.begin() + static_cast<std::ptrdiff_t>(idat + 8 + length / 2));
    const bytes chunk = testing_support::png_chunk("IDAT", short_data);
    cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(idat), cut.begin() + static_cast<std::ptrdiff_t>(idat + 12 + length));
    cut.insert(cut.begin() + static_cast<std::ptrdiff_t>(idat), chunk.begin(), chunk.end());
    for (int i = 0; i < 30; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 5) {
        case 0: add(n + ".jpg", testing_support::make_jpeg(10 + i, 8)); break;
        case 1: add(n + ".jpg", bytes{'n', 'o'}); break;
        case 2: add(n + ".png", png); break;
        case 3: add(n + ".png", cut); break;
        case 4: add(n + ".jpg", testing_support::jpeg_with_orientation(12, 9, 6)); break;
      }
    }
  }
};

TEST_F(Lookahead, GivesWhatOpeningEachAtItsTurnGives) {
  std::vector<std::string> at_their_turn, ahead;
  {
    executor helpers(4);
    image_lookahead upcoming(paths, system_file_system(), helpers, 0);
    for (std::size_t i = 0; i < paths.size(); ++i) at_their_turn.push_back(outcome(upcoming));
  }
  {
    executor helpers(4);
    image_lookahead upcoming(paths, system_file_system(), helpers, 4, std::chrono::microseconds(0));
    for (std::size_t i = 0; i < paths.size(); ++i) ahead.push_back(outcome(upcoming));
  }
  EXPECT_EQ(ahead, at_their_turn);
  EXPECT_EQ(at_their_turn.at(1), "opening failed: unknown picture format");
  EXPECT_EQ(at_their_turn.at(3).rfind("20x10 drawing failed: PNG decoding failed:", 0), 0u) << at_their_turn.at(3);
  EXPECT_EQ(at_their_turn.at(4), "9x12");
}

TEST_F(Lookahead, OpensNoMoreThanItsDepthAhead) {
  counting_file_system files;
  constexpr unsigned depth = 3;
  executor helpers(depth);
  image_lookahead upcoming(paths, files, helpers, depth, std::chrono::microseconds(0));
  for (std::size_t taken = 0; taken < 10; ++taken) {
    try {
      upcoming.next();
    } catch (const image_error&) {
    }
    // Those taken, and at most `depth` beyond them.
    EXPECT_LE(files.opened.load(), static_cast<int>(taken + 1 + depth));
  }
}

// Records, for every file opened, how far it lies beyond the pictures asked
// for so far; the test says when it asks for the next one.
class distance_file_system final : public file_system {
 public:
  explicit distance_file_system(const std::vector<std::string>& paths) : paths_(paths) {}
  std::atomic<std::size_t> asked{0};  // next() calls begun
  std::atomic<std::size_t> farthest{0};
  std::atomic<bool> any_beyond{false};
  unsigned depth = 0;

  folder_listing list_folder(const std::string& path) override { return system_file_system().list_folder(path); }
  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    const auto at = static_cast<std::size_t>(std::find(paths_.begin(), paths_.end(), path) - paths_.begin());
    // The picture asked for is paths_[asked - 1]; `depth` more may be open.
    if (at + 1 > asked.load() + depth) any_beyond = true;
    std::size_t seen = farthest.load();
    while (at > seen && !farthest.compare_exchange_weak(seen, at)) {
    }
    return system_file_system().open_for_reading(path);
  }
  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return system_file_system().create_output(target);
  }

 private:
  const std::vector<std::string>& paths_;
};

// Whatever the depth, and whether the tasks start at once or only before the
// first file named as a PNG: the same outcome for every picture, each
// failure at its turn, and no file opened more than the depth beyond the
// picture asked for.
TEST_F(Lookahead, NeverMoreThanItsDepthAheadAndTheSameOutcomesWhateverTheDepth) {
  std::vector<std::string> at_their_turn;
  {
    executor none(0);
    image_lookahead upcoming(paths, system_file_system(), none, 0);
    for (std::size_t i = 0; i < paths.size(); ++i) at_their_turn.push_back(outcome(upcoming));
  }
  struct depth_case {
    unsigned depth;
    unsigned helpers;
    bool at_once;
  };
  const depth_case cases[] = {{1, 1, true}, {2, 4, true}, {5, 2, true}, {8, 8, true}, {3, 3, false}, {40, 4, true}};
  for (const depth_case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", " + std::to_string(c.helpers) + " helpers, " +
                 (c.at_once ? "at once" : "from the first PNG"));
    distance_file_system files(paths);
    files.depth = c.depth;
    std::vector<std::string> ahead;
    {
      executor helpers(c.helpers);
      image_lookahead upcoming(paths, files, helpers, c.depth,
                               c.at_once ? std::chrono::microseconds(0) : std::chrono::hours(1));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        ++files.asked;
        ahead.push_back(outcome(upcoming));
      }
    }
    EXPECT_EQ(ahead, at_their_turn);
    EXPECT_FALSE(files.any_beyond.load()) << "a file was opened more than " << c.depth << " beyond the one asked for";
  }
  EXPECT_EQ(at_their_turn.at(1), "opening failed: unknown picture format");
  EXPECT_EQ(at_their_turn.at(3).rfind("20x10 drawing failed: PNG decoding failed:", 0), 0u) << at_their_turn.at(3);
}

// Pictures that together exceed the budget: each is counted by its file's
// size before it is read, those that do not fit are opened at their turn,
// and every picture still comes out as opening it at its turn gives it.
TEST_F(Lookahead, PicturesBeyondTheByteBudgetAreOpenedAtTheirTurn) {
  std::vector<std::string> large;
  for (int i = 0; i < 8; ++i) {
    const fs::path path = photos.path() / ("large" + std::to_string(i) + ".png");
    testing_support::write_file(path, testing_support::make_png(300 + i, 200, 2, 8));
    large.push_back(path.string());
  }
  const std::uint64_t one_file = fs::file_size(large[0]);
  std::vector<std::string> at_their_turn, ahead;
  {
    executor none(0);
    image_lookahead upcoming(large, system_file_system(), none, 0);
    for (std::size_t i = 0; i < large.size(); ++i) at_their_turn.push_back(outcome(upcoming));
  }
  {
    executor helpers(4);
    // Room for one file and a half ahead.
    image_lookahead upcoming(large, system_file_system(), helpers, 4, std::chrono::microseconds(0),
                             one_file + one_file / 2);
    for (std::size_t i = 0; i < large.size(); ++i) ahead.push_back(outcome(upcoming));
  }
  EXPECT_EQ(ahead, at_their_turn);
  EXPECT_EQ(at_their_turn.at(7), "307x200");
}

// Each picture drawn on a page of its own; a picture that fails to open or
// to draw leaves its failure in place of its page.
struct drawn_pictures {
  std::vector<testing_support::pdf_page> pages;
  std::vector<std::string> failures;
};

drawn_pictures draw_each(const std::vector<std::string>& paths, unsigned depth, const fs::path& output,
                         std::uint64_t byte_budget = image_lookahead::default_byte_budget) {
  drawn_pictures drawn;
  {
    pdf_document doc(output.string());
    doc.set_page_size(595, 842);
    executor helpers(4);
    image_lookahead upcoming(paths, system_file_system(), helpers, depth, std::chrono::microseconds(0), byte_budget);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      try {
        image img = upcoming.next();
        testing_support::draw(doc, img, 0, 0, 100, 100);
        doc.end_page();
      } catch (const image_error& failure) {
        doc.discard_page();
        drawn.failures.push_back(std::to_string(i) + ": " + failure.what());
      }
    }
    doc.save();
  }
  drawn.pages = testing_support::read_pdf(output);
  return drawn;
}

// Pictures whose rows are decoded for the PDF (an alpha channel, interlaced)
// are decoded by the helpers ahead of their turn, as many as their budget
// allows, the rest at their turn: every page as decoding each at its turn
// gives it, and a damaged picture's failure the same, at its place.
TEST_F(Lookahead, PicturesDecodedAheadGiveThePagesAndFailuresOfDecodingAtTheirTurn) {
  std::vector<std::string> decoded;
  auto add_decoded = [&](const std::string& name, const bytes& content) {
    testing_support::write_file(photos.path() / name, content);
    decoded.push_back((photos.path() / name).string());
  };
  // More rows than the budget holds at once: 5 MB each.
  for (int i = 0; i < 6; ++i) add_decoded("large" + std::to_string(i) + ".png", testing_support::make_png(1200, 1100, 6, 8));
  add_decoded("rgba16.png", testing_support::make_png(40, 30, 6, 16));
  add_decoded("grey-alpha.png", testing_support::make_png(33, 7, 4, 8));
  add_decoded("interlaced-rgb.png", testing_support::make_png(61, 17, 2, 8, true));
  add_decoded("interlaced-1bit.png", testing_support::make_png(13, 9, 0, 1, true));
  add_decoded("interlaced-rgba16.png", testing_support::make_png(9, 11, 6, 16, true));
  // Damaged data behind sound checksums: the rows cut short, a filter that
  // does not exist.
  const std::uint32_t width = 50, height = 20;
  bytes rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(static_cast<unsigned char>(y % 5));
    for (std::uint32_t x = 0; x < width * 4; ++x) rows.push_back(static_cast<unsigned char>(x * 7 + y));
  }
  auto rgba_with = [&](const bytes& stream, int interlace) {
    return testing_support::png_from_chunks(
        {testing_support::png_chunk("IHDR", testing_support::png_ihdr_data(width, height, 8, 6, interlace)),
         testing_support::png_chunk("IDAT", testing_support::zlib_compress(stream)),
         testing_support::png_chunk("IEND", {})});
  };
  add_decoded("whole.png", rgba_with(rows, 0));
  add_decoded("short.png", rgba_with(bytes(rows.begin(), rows.end() - 300), 0));
  bytes bad_filter = rows;
  bad_filter[(width * 4 + 1) * 12] = 7;
  add_decoded("bad-filter.png", rgba_with(bad_filter, 0));
  add_decoded("interlaced-short.png", rgba_with(bytes(900, 0), 1));

  const drawn_pictures at_their_turn = draw_each(decoded, 0, photos.path() / "turn.pdf");
  const drawn_pictures ahead = draw_each(decoded, 4, photos.path() / "ahead.pdf");
  EXPECT_EQ(ahead.failures, at_their_turn.failures);
  EXPECT_EQ(at_their_turn.failures,
            (std::vector<std::string>{"12: PNG decoding failed: IDAT stream too short",
                                      "13: PNG decoding failed: invalid filter type",
                                      "14: PNG decoding failed: IDAT stream too short"}));
  ASSERT_EQ(at_their_turn.pages.size(), decoded.size() - 3);
  ASSERT_EQ(ahead.pages.size(), at_their_turn.pages.size());
  for (std::size_t p = 0; p < ahead.pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    ASSERT_EQ(ahead.pages[p].images.size(), 1u);
    const testing_support::pdf_image& got = ahead.pages[p].images[0];
    const testing_support::pdf_image& wanted = at_their_turn.pages[p].images[0];
    EXPECT_EQ(got.width, wanted.width);
    EXPECT_EQ(got.height, wanted.height);
    EXPECT_EQ(got.bits_per_component, wanted.bits_per_component);
    EXPECT_TRUE(got.samples == wanted.samples);
    EXPECT_EQ(got.has_soft_mask, wanted.has_soft_mask);
    EXPECT_TRUE(got.soft_mask_samples == wanted.soft_mask_samples);
  }
}

// The same pages compared side by side.
void expect_same_pages(const drawn_pictures& got, const drawn_pictures& wanted) {
  ASSERT_EQ(got.pages.size(), wanted.pages.size());
  for (std::size_t p = 0; p < got.pages.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    ASSERT_EQ(got.pages[p].images.size(), 1u);
    ASSERT_EQ(wanted.pages[p].images.size(), 1u);
    const testing_support::pdf_image& a = got.pages[p].images[0];
    const testing_support::pdf_image& b = wanted.pages[p].images[0];
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.bits_per_component, b.bits_per_component);
    EXPECT_TRUE(a.samples == b.samples);
    EXPECT_EQ(a.has_soft_mask, b.has_soft_mask);
    EXPECT_TRUE(a.soft_mask_samples == b.soft_mask_samples);
  }
}

// The other formats decoded to rows (WebP, HEIF, TIFF, GIF, BMP) have their
// pages written ahead by the helpers: whatever the depth and the budget,
// the same pages as drawing each at its turn, the very same file, and a
// damaged picture's failure the same, at its place.
TEST_F(Lookahead, DecodedFormatsWrittenAheadGiveThePagesAndFailuresOfTheirTurn) {
  std::vector<std::string> decoded;
  auto add = [&](const std::string& name, const bytes& content) {
    testing_support::write_file(photos.path() / name, content);
    decoded.push_back((photos.path() / name).string());
  };
  const testing_support::rgba_picture opaque = testing_support::test_picture(37, 21, false);
  const testing_support::rgba_picture translucent = testing_support::test_picture(23, 30, true);
  for (int i = 0; i < 3; ++i) add("photo" + std::to_string(i) + ".bmp", testing_support::make_bmp(testing_support::test_picture(300 + i, 200, false), 24, false));
  add("alpha.bmp", testing_support::make_bmp(translucent, 32, true));
  const bytes whole_bmp = testing_support::make_bmp(opaque, 24, false);
  add("short.bmp", bytes(whole_bmp.begin(), whole_bmp.end() - 200));
#ifdef ORVANTA_WITH_WEBP
  add("lossless.webp", testing_support::make_webp(translucent, true));
  add("lossy.webp", testing_support::make_lossy_webp(opaque, true));
  const bytes lossy = testing_support::make_lossy_webp(testing_support::test_picture(64, 64, false));
  add("cut.webp", bytes(lossy.begin(), lossy.begin() + static_cast<std::ptrdiff_t>(lossy.size() / 2)));
#endif
#ifdef ORVANTA_WITH_TIFF
  add("scan.tif", testing_support::make_tiff(opaque.width, opaque.height, 3, bytes(opaque.width * opaque.height * 3, 77)));
#endif
#ifdef ORVANTA_WITH_HEIF
  std::string codec;
  if (const bytes heif = testing_support::make_heif(opaque, true, 6, codec); !heif.empty()) add("turned.heic", heif);
#endif
  add("last.bmp", testing_support::make_bmp(opaque, 24, true));

  const drawn_pictures at_their_turn = draw_each(decoded, 0, photos.path() / "turn.pdf");
  const bytes turn_file = testing_support::read_file(photos.path() / "turn.pdf");
  std::vector<std::string> wanted_failures{"4: BMP data truncated"};
#ifdef ORVANTA_WITH_WEBP
  wanted_failures.push_back("7: WebP data truncated");
#endif
  EXPECT_EQ(at_their_turn.failures, wanted_failures);
  EXPECT_EQ(at_their_turn.pages.size(), decoded.size() - wanted_failures.size());
  struct depth_case {
    unsigned depth;
    std::uint64_t byte_budget;
  };
  // A budget of 1 MiB leaves the larger pictures to their turn; one of
  // 600 KiB has room for one photo's decoding at a time, so the others wait
  // for it.
  const depth_case cases[] = {{1, image_lookahead::default_byte_budget},
                              {4, image_lookahead::default_byte_budget},
                              {8, image_lookahead::default_byte_budget},
                              {4, std::uint64_t{1} << 20},
                              {8, std::uint64_t{600} << 10}};
  for (const depth_case& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", budget " + std::to_string(c.byte_budget));
    const drawn_pictures ahead = draw_each(decoded, c.depth, photos.path() / "ahead.pdf", c.byte_budget);
    EXPECT_EQ(ahead.failures, at_their_turn.failures);
    expect_same_pages(ahead, at_their_turn);
    EXPECT_TRUE(testing_support::read_file(photos.path() / "ahead.pdf") == turn_file) << "not the same file";
  }
}

TEST_F(Lookahead, EndsItsHelpersWhenTheRunStopsEarly) {
  executor helpers(8);
  image_lookahead upcoming(paths, system_file_system(), helpers, 8, std::chrono::microseconds(0));
  upcoming.next();
  // Destroyed with pictures still being opened: the sanitizers and the
  // thread checker see that nothing outlives it.
}

}  // namespace
}  // namespace conversion
