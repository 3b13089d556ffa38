#include "conversion/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include "conversion/errors.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::read_file;
using testing_support::recording_log;
using testing_support::without_time;
using testing_support::read_pdf;
using testing_support::temp_dir;
using testing_support::working_directory;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(ElapsedText, ShortestFormThatReadsBack) {
  struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {3.0, "3.0"},
      {0.25, "0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {9.5e-5, "9.5e-05"},
      {1.5e-5, "1.5e-05"},
      {1e-10, "1e-10"},
      {1234.5, "1234.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(elapsed_text(c.seconds), c.text);
  }
}

class RunTest : public ::testing::Test {
 protected:
  temp_dir work;
  temp_dir photos;
  working_directory in_work{work.path()};
  recording_log log;
  fs::path output = work.path() / "output.pdf";

  void run(const std::string& folder) {
    conversion::main(folder, log, [this](double seconds) { log.pause(seconds); });
  }
  std::string folder() const { return photos.str(); }
};

TEST_F(RunTest, SmallFolderGivesTheExactMessagesAndOnePagePerReadableImage) {
  write_file(photos.path() / "img2.jpg", testing_support::make_jpeg(40, 30));
  write_file(photos.path() / "img10.jpg", testing_support::make_jpeg(30, 60));
  write_file(photos.path() / "img3.jpg", std::string("not a picture"));
  write_file(photos.path() / "notes.txt", std::string("ignored"));
  run(folder());

  const std::string p = (photos.path() / "").string();  // with the system's separator
  EXPECT_EQ(without_time(log.events),
            "获取图片时间为: T秒，发现文件个数: 3\n<refresh><pause 0.1>"
            "图片大小:(40, 30)------>" + p + "img2.jpg\n<refresh><scroll><pause 0.1>"
            "error:unknown picture format" + p + "img3.jpg"
            "图片大小:(30, 60)------>" + p + "img10.jpg\n<refresh><scroll><pause 0.1>"
            "PDF生成完毕，请打开output.PDF查看！");

  auto pages = read_pdf(output);
  ASSERT_EQ(pages.size(), 2u);  // no blank page where img3 failed
  EXPECT_EQ(pages[0].images.at(0).raw, read_file(photos.path() / "img2.jpg"));
  EXPECT_EQ(pages[1].images.at(0).raw, read_file(photos.path() / "img10.jpg"));
  EXPECT_EQ(pages[1].images.at(0).matrix,
            (std::array<double, 6>{document_width, 0, 0, document_width * 2, 0,
                                   document_height - document_width * 2}));
}

TEST_F(RunTest, PhotosAreLoggedAndLaidOutUpright) {
  // A 400x300 photo with each orientation value. The stored picture's top-left
  // corner, image space (0, 1), must land where the upright picture shows it,
  // as fractions of the drawn box: 3 bottom-right, 6 top-right, 8 bottom-left.
  struct {
    int value;
    const char* logged;
    std::array<double, 2> stored_top_left;
  } cases[] = {
      {1, "(400, 300)", {0, 1}}, {2, "(400, 300)", {0, 1}}, {3, "(400, 300)", {1, 0}},
      {4, "(400, 300)", {0, 1}}, {5, "(400, 300)", {0, 1}}, {6, "(300, 400)", {1, 1}},
      {7, "(400, 300)", {0, 1}}, {8, "(300, 400)", {0, 0}}, {9, "(400, 300)", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    temp_dir folder;
    testing_support::bytes photo = testing_support::jpeg_with_orientation(400, 300, c.value);
    write_file(folder.path() / "photo.jpg", photo);
    log = recording_log();
    run(folder.str());
    EXPECT_NE(log.text.find(std::string("图片大小:") + c.logged + "------>"), std::string::npos) << log.text;

    auto pages = read_pdf(output);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& drawn = pages[0].images[0];
    // Turned by the page, not re-encoded; only its EXIF is left out.
    EXPECT_EQ(drawn.raw, testing_support::without_segments(photo, 0xE1));
    bool portrait = c.logged == std::string("(300, 400)");
    double H = document_width * (portrait ? 4.0 / 3 : 3.0 / 4), Y = document_height - H;
    const auto& m = drawn.matrix;
    EXPECT_NEAR(m[2] + m[4], c.stored_top_left[0] * document_width, 1e-9);
    EXPECT_NEAR(m[3] + m[5], Y + c.stored_top_left[1] * H, 1e-9);
    // The whole picture spans the page width from its top edge.
    double xs[] = {m[4], m[0] + m[4], m[2] + m[4], m[0] + m[2] + m[4]};
    double ys[] = {m[5], m[1] + m[5], m[3] + m[5], m[1] + m[3] + m[5]};
    EXPECT_NEAR(*std::min_element(xs, xs + 4), 0, 1e-9);
    EXPECT_NEAR(*std::max_element(xs, xs + 4), document_width, 1e-9);
    EXPECT_NEAR(*std::max_element(ys, ys + 4), document_height, 1e-9);
    EXPECT_NEAR(*std::min_element(ys, ys + 4), Y, 1e-9);
  }
}

// In the window the pause really waits, and a picture is drawn on a helper
// thread while it does: the log, the places of its refreshes and pauses, and
// the document must be exactly those of a run whose pauses take no time.
// Exactly, but for how igzip happens to compress rows: for the same rows its
// stream differs now and then between runs (never the rows it holds), so the
// pages are compared as read back, and JPEGs byte for byte.
TEST_F(RunTest, PausesThatWaitChangeNothingButTheTime) {
  write_file(photos.path() / "a1.jpg", testing_support::make_jpeg(40, 30));
  write_file(photos.path() / "a2.jpg", testing_support::make_jpeg(30, 60, 3, testing_support::jpeg_arithmetic));
  bytes damaged = testing_support::make_jpeg(64, 64, 3, testing_support::jpeg_arithmetic);
  damaged[testing_support::marker_offset(damaged, 0xDB) + 1] = 0xFE;  // fails while drawn
  write_file(photos.path() / "a3.jpg", damaged);
  write_file(photos.path() / "a4.jpg", std::string("not a picture"));
  write_file(photos.path() / "a5.jpg", testing_support::jpeg_with_orientation(20, 10, 6));
  write_file(photos.path() / "a6.png", testing_support::make_png(9, 7, 6, 8));

  struct outcome {
    std::string events;
    std::vector<testing_support::pdf_page> pages;
  };
  auto run_with = [&](std::chrono::milliseconds wait) {
    recording_log recorded;
    conversion::main(folder(), recorded, [&](double seconds) {
      recorded.pause(seconds);
      std::this_thread::sleep_for(wait);
    });
    return outcome{without_time(recorded.events), read_pdf(output)};
  };
  const outcome instant = run_with(std::chrono::milliseconds(0));
  const outcome waiting = run_with(std::chrono::milliseconds(3));
  EXPECT_EQ(waiting.events, instant.events);
  EXPECT_NE(instant.events.find("error:Quantization table 0x00 was not defined"), std::string::npos) << instant.events;
  ASSERT_EQ(instant.pages.size(), 4u);
  ASSERT_EQ(waiting.pages.size(), instant.pages.size());
  for (std::size_t page = 0; page < instant.pages.size(); ++page) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    const auto& was = instant.pages[page];
    const auto& is = waiting.pages[page];
    EXPECT_EQ(is.media_box, was.media_box);
    ASSERT_EQ(is.images.size(), was.images.size());
    for (std::size_t i = 0; i < was.images.size(); ++i) {
      const testing_support::pdf_image &a = was.images[i], &b = is.images[i];
      EXPECT_EQ(b.matrix, a.matrix);
      EXPECT_EQ(std::tie(b.width, b.height, b.bits_per_component, b.color_space, b.filter, b.decode, b.mask),
                std::tie(a.width, a.height, a.bits_per_component, a.color_space, a.filter, a.decode, a.mask));
      EXPECT_EQ(b.samples, a.samples);
      EXPECT_EQ(b.has_soft_mask, a.has_soft_mask);
      EXPECT_EQ(b.soft_mask_samples, a.soft_mask_samples);
      if (a.filter == "/DCTDecode") {
        EXPECT_EQ(b.raw, a.raw);
      }
    }
  }
}

// The first picture is opened at its turn, and its image data, passed
// through, goes to the file before it is checked. Cut short behind sound
// checksums, it then fails after its size line, and its page is taken back
// with all of its bytes: more than the document holds back in memory, so
// they had reached the file. The next picture gets the first page.
TEST_F(RunTest, ImageDataCutShortFailsAfterItsSizeLineAndLeavesNothingOfItsPicture) {
  struct {
    const char* name;
    int color_type;
    std::uint32_t width, height;
    std::vector<std::uint16_t> transparency;
  } cases[] = {
      {"passed through", 2, 1024, 1024, {}},
      {"palette with a soft mask", 3, 2048, 1536, {0, 90, 255, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir folder;
    testing_support::png_picture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.color_type = c.color_type;
    picture.rows.resize(testing_support::png_row_bytes(c.width, c.color_type, 8) * c.height);
    std::minstd_rand noise(7);  // noise, so that the data stays about as large as the rows
    for (auto& sample : picture.rows) sample = static_cast<unsigned char>(noise() >> 8);
    if (c.color_type == 3) picture.palette = testing_support::png_test_palette(256);
    picture.transparency = c.transparency;
    const bytes whole = testing_support::make_png(picture);
    bytes data = testing_support::png_image_data(whole);
    data.resize(data.size() / 2);
    ASSERT_GT(data.size(), std::size_t{1} << 20);
    std::vector<bytes> chunks{testing_support::png_chunk("IHDR", testing_support::png_ihdr_data(c.width, c.height, 8, c.color_type))};
    if (c.color_type == 3) {
      chunks.push_back(testing_support::png_chunk("PLTE", picture.palette));
      chunks.push_back(testing_support::png_chunk("tRNS", bytes(c.transparency.begin(), c.transparency.end())));
    }
    chunks.push_back(testing_support::png_chunk("IDAT", data));
    chunks.push_back(testing_support::png_chunk("IEND", {}));
    write_file(folder.path() / "a1.png", testing_support::png_from_chunks(chunks));
    write_file(folder.path() / "a2.jpg", testing_support::make_jpeg(40, 30));

    recording_log recorded;
    conversion::main(folder.str(), recorded, [&recorded](double seconds) { recorded.pause(seconds); });
    const std::string p = (folder.path() / "").string();
    EXPECT_EQ(without_time(recorded.events),
              "获取图片时间为: T秒，发现文件个数: 2\n<refresh><pause 0.1>"
              "图片大小:(" + std::to_string(c.width) + ", " + std::to_string(c.height) + ")------>" + p +
                  "a1.png\n<refresh><scroll><pause 0.1>"
                  "error:PNG decoding failed: IDAT stream too short" + p + "a1.png"
                  "图片大小:(40, 30)------>" + p + "a2.jpg\n<refresh><scroll><pause 0.1>"
                  "PDF生成完毕，请打开output.PDF查看！");
    auto pages = read_pdf(output);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    EXPECT_EQ(pages[0].images[0].raw, read_file(folder.path() / "a2.jpg"));
    EXPECT_LT(fs::file_size(output), data.size() / 4);
  }
}

TEST_F(RunTest, FolderWithoutImagesStillWritesADocument) {
  write_file(photos.path() / "readme.txt", std::string("no pictures here"));
  run(folder());
  EXPECT_EQ(without_time(log.events),
            "获取图片时间为: T秒，发现文件个数: 0\n<refresh><pause 0.1>PDF生成完毕，请打开output.PDF查看！");
  EXPECT_TRUE(read_pdf(output).empty());
  EXPECT_TRUE(testing_support::qpdf_check(output));
}

TEST_F(RunTest, CollectionFailureWritesNoFileAndKeepsThePreviousOne) {
  write_file(output, std::string("previous"));
  EXPECT_THROW(run((photos.path() / "missing").string()), folder_error);
  EXPECT_EQ(log.events, "");
  EXPECT_EQ(read_file(output), testing_support::bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
}

TEST_F(RunTest, EmptyPathIsACollectionFailure) {
  EXPECT_THROW(run(""), folder_error);
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(RunTest, SecondRunReplacesTheFirst) {
  write_file(photos.path() / "a.jpg", testing_support::make_jpeg(20, 20));
  write_file(photos.path() / "b.jpg", testing_support::make_jpeg(20, 20));
  run(folder());
  EXPECT_EQ(read_pdf(output).size(), 2u);
  fs::remove(photos.path() / "b.jpg");
  run(folder());
  EXPECT_EQ(read_pdf(output).size(), 1u);
}

TEST_F(RunTest, ClosedLogAreaEndsTheRunBeforeTheSave) {
  write_file(output, std::string("previous"));
  write_file(photos.path() / "a.jpg", testing_support::make_jpeg(20, 20));
  write_file(photos.path() / "b.jpg", testing_support::make_jpeg(20, 20));
  log.close_at = 4;  // count line, refresh, size line of a.jpg, then its refresh
  EXPECT_THROW(run(folder()), log_closed);
  EXPECT_EQ(read_file(output), testing_support::bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
}

TEST_F(RunTest, ClosedLogAreaAfterTheSaveKeepsTheNewFile) {
  write_file(photos.path() / "a.jpg", testing_support::make_jpeg(20, 20));
  log.close_at = 6;  // the closing message
  EXPECT_THROW(run(folder()), log_closed);
  EXPECT_EQ(read_pdf(output).size(), 1u);
}

TEST_F(RunTest, UnwritableOutputLeavesTheRunWithoutTheClosingMessage) {
  write_file(photos.path() / "a.jpg", testing_support::make_jpeg(20, 20));
  fs::create_directory(output);  // output.pdf cannot be replaced
  EXPECT_THROW(run(folder()), output_error);
  EXPECT_EQ(log.text.find("PDF生成完毕"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(work.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace conversion
