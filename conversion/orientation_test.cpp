/*
 * Checks how the EXIF Orientation tag of a picture becomes its upright turn, and when it must not.
 * Most tests build a JPEG in memory, put an EXIF block into it and pass it through open_upright,
 * which writes it to disk, opens it and calls rotate_img_to_proper. They then compare the recorded
 * turn and the upright size with what is expected. The blocks range from valid ones in both byte
 * orders to one that carries the tag only for its thumbnail and ones damaged at known offsets. The
 * last test skips the file and fills in the image directly.
 */
#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "conversion/image.h"
#include "testing/jpeg_testing.h"

namespace {

using conversion::image;
using testing_support::bytes;

// Writes the JPEG, opens it and turns it upright, failing the test on any
// output to standard error on the way.
image open_upright(const bytes& jpeg) {
  testing_support::temp_dir dir;
  const auto path = dir.path() / "photo.jpg";
  testing_support::write_file(path, jpeg);
  image img = conversion::open_image(path.string());
  // Capturing starts once the file is open, so only what the turning itself writes is held against
  // it.
  testing::internal::CaptureStderr();
  image result;
  // A throw is recorded without ending the test: result then stays a default image, and the
  // caller's checks still run on it.
  EXPECT_NO_THROW(result = conversion::rotate_img_to_proper(std::move(img)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  return result;
}

struct orientation_case {
  // The number written into the tag, which may lie outside 1 to 8.
  int value;
  bool little_endian;
  // 1 wherever the tag is expected to have no effect, mirrored orientations such as 2 and 5
  // included.
  int orientation;  // afterwards
  unsigned width;   // upright size of a 400x300 photo
  unsigned height;
};

class orientation_values : public testing::TestWithParam<orientation_case> {};

TEST_P(orientation_values, only_the_three_plain_turns_are_taken) {
  const orientation_case& c = GetParam();
  const bytes jpeg = testing_support::with_app1(testing_support::make_jpeg(400, 300),
                                                testing_support::exif_with_orientation(c.value, c.little_endian));
  const image img = open_upright(jpeg);
  EXPECT_EQ(static_cast<int>(img.orientation), c.orientation);
  // The turn is only recorded, so the stored size stays 400x300 whatever the tag says; width() and
  // height() swap for the quarter turns 6 and 8, giving 300x400.
  EXPECT_EQ(img.stored_width, 400u);
  EXPECT_EQ(img.stored_height, 300u);
  EXPECT_EQ(img.width(), c.width);
  EXPECT_EQ(img.height(), c.height);
}

INSTANTIATE_TEST_SUITE_P(
    all, orientation_values,
    testing::Values(orientation_case{1, false, 1, 400, 300}, orientation_case{2, false, 1, 400, 300},
                    orientation_case{3, false, 3, 400, 300}, orientation_case{4, false, 1, 400, 300},
                    orientation_case{5, false, 1, 400, 300}, orientation_case{6, false, 6, 300, 400},
                    orientation_case{7, false, 1, 400, 300}, orientation_case{8, false, 8, 300, 400},
                    orientation_case{0, false, 1, 400, 300}, orientation_case{9, false, 1, 400, 300},
                    // 6 and 8 with their bytes swapped: read in the wrong order they would be 1536, 2048.
                    orientation_case{0x0600, false, 1, 400, 300}, orientation_case{3, true, 3, 400, 300},
                    orientation_case{6, true, 6, 300, 400}, orientation_case{8, true, 8, 300, 400}),
    [](const testing::TestParamInfo<orientation_case>& param_info) {
      // Test names must be unique, and 3, 6 and 8 each occur in both byte orders, hence the
      // suffix. The value is printed in decimal: 0x0600 becomes value_1536_motorola.
      return "value_" + std::to_string(param_info.param.value) + (param_info.param.little_endian ? "_intel" : "_motorola");
    });

TEST(orientation, without_exif_the_image_stays_as_stored) {
  const image img = open_upright(testing_support::make_jpeg(400, 300));
  EXPECT_TRUE(img.exif.empty());
  EXPECT_EQ(img.orientation, conversion::upright_turn::none);
  EXPECT_EQ(img.width(), 400u);
}

TEST(orientation, exif_without_the_tag_leaves_the_image_as_stored) {
  const image img = open_upright(
      testing_support::with_app1(testing_support::make_jpeg(400, 300), testing_support::exif_without_orientation()));
  // Shows that the block did reach the image, so the missing turn comes from the missing tag and
  // not from a lost block.
  EXPECT_FALSE(img.exif.empty());
  EXPECT_EQ(img.orientation, conversion::upright_turn::none);
}

struct exif_data_deleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// An EXIF block whose only Orientation tag (6) is the thumbnail's, in IFD 1.
bytes exif_with_thumbnail_orientation() {
  std::unique_ptr<ExifData, exif_data_deleter> data(exif_data_new());
  exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_MOTOROLA);
  exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
  for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_1}) {
    ExifEntry* entry = exif_entry_new();
    // The entry joins its IFD before it is initialized, because exif_entry_initialize finds the
    // byte order through the entry's parents.
    exif_content_add_entry(data->ifd[ifd], entry);
    // IFD 0 gets an unrelated tag, so it is present and readable but has no orientation to offer.
    exif_entry_initialize(entry, ifd == EXIF_IFD_0 ? EXIF_TAG_X_RESOLUTION : EXIF_TAG_ORIENTATION);
    if (ifd == EXIF_IFD_1) exif_set_short(entry->data, EXIF_BYTE_ORDER_MOTOROLA, 6);
    // The IFD holds its own reference since the entry was added; this gives up the one from
    // exif_entry_new.
    exif_entry_unref(entry);
  }
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &saved, &size);
  bytes result(saved, saved + size);
  std::free(saved);
  return result;
}

// A lookup that went on to IFD 1 would find the 6 there and turn the picture.
TEST(orientation, the_thumbnails_orientation_is_not_the_pictures) {
  const image img = open_upright(
      testing_support::with_app1(testing_support::make_jpeg(400, 300), exif_with_thumbnail_orientation()));
  EXPECT_EQ(img.orientation, conversion::upright_turn::none);
}

// Overwrites bytes in a copy and never grows it, so offset plus the replacement's length must stay
// within data.
bytes patched(bytes data, std::size_t offset, std::initializer_list<unsigned char> replacement) {
  std::copy(replacement.begin(), replacement.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  return data;
}

bytes cut(bytes data, std::size_t size) {
  data.resize(size);
  return data;
}

// Damaged blocks built from one whose Orientation is 6: were any of them read
// as far as the tag, the picture would turn.
TEST(orientation, a_damaged_exif_block_leaves_the_image_as_stored) {
  // "Exif\0\0", then the TIFF header at 6 ("MM", 42, IFD 0 at offset 8), the
  // entry count at 14, the Orientation entry at 16: tag, format at 18, count
  // at 20, value at 24.
  const bytes good = testing_support::exif_with_orientation(6);
  // Pins the layout that the offsets below rely on: if the value 6 were not at 24 and 25, the
  // patches could hit other fields and the cases would prove nothing.
  ASSERT_EQ(good[24], 0x00);
  ASSERT_EQ(good[25], 0x06);
  // A fixed seed gives the same bytes on every run. The valid marker in front gets the block past
  // the first check, so the noise behind it is what has to be refused.
  const bytes garbage_tail = [] {
    bytes b = {'E', 'x', 'i', 'f', 0, 0};
    unsigned state = 12345;
    for (int i = 0; i < 300; ++i) {
      state = state * 1103515245 + 12345;
      b.push_back(static_cast<unsigned char>(state >> 16));
    }
    return b;
  }();
  // The cases down to the entry count fail the size and header checks before libexif sees the
  // block. One entry needs 8 + 2 + 12 = 22 bytes behind the six of the marker, for example, while
  // the cuts at 20 and 25 leave 14 and 19. The four after them keep the IFD whole, so they test
  // how the entry itself is judged.
  const struct {
    const char* name;
    bytes exif;
  } cases[] = {
      {"header only", cut(good, 6)},
      {"cut before the entry count", cut(good, 14)},
      {"cut inside the entry", cut(good, 20)},
      {"cut inside the value", cut(good, 25)},
      {"unknown byte order", patched(good, 6, {'X', 'X'})},
      {"wrong TIFF magic", patched(good, 8, {0x00, 0x2B})},
      {"IFD offset outside the block", patched(good, 10, {0x7F, 0xFF, 0xFF, 0xF0})},
      {"entry count beyond the block", patched(good, 14, {0xFF, 0xFF})},
      {"value count beyond the block", patched(good, 20, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"value stored as LONG", patched(good, 18, {0x00, 0x04})},
      {"invalid value format", patched(good, 18, {0x00, 0x00})},
      {"no values", patched(good, 20, {0x00, 0x00, 0x00, 0x00})},
      {"garbage", garbage_tail},
  };
  const bytes jpeg = testing_support::make_jpeg(40, 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const image img = open_upright(testing_support::with_app1(jpeg, c.exif));
    // The reader must hand the damaged block over unchanged; otherwise the turn could be missing
    // just because the block was dropped at opening.
    EXPECT_EQ(img.exif, c.exif);
    EXPECT_EQ(img.orientation, conversion::upright_turn::none);
    EXPECT_EQ(img.width(), 40u);
  }
}

TEST(orientation, exif_set_from_outside_a_jpeg_is_read_too) {
  // The PNG reader fills in the block from an eXIf chunk the same way.
  image img;
  // No pixels or file are needed: the turn is found from the block alone, and the upright size
  // from the stored one.
  img.stored_width = 400;
  img.stored_height = 300;
  img.exif = testing_support::exif_with_orientation(8, true);
  img = conversion::rotate_img_to_proper(std::move(img));
  EXPECT_EQ(img.orientation, conversion::upright_turn::counter_clockwise);
  EXPECT_EQ(img.width(), 300u);
}

}  // namespace
