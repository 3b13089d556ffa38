#include "conversion/png.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/png_internal.h"
#include "conversion/image.h"
#include "conversion/limits.h"
#include "testing/calling_stage.h"
#include "testing/jpeg_testing.h"
#include "conversion/pdf_document.h"
#include "testing/png_testing.h"
#include "conversion/run.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::png_chunk;
using testing_support::png_from_chunks;
using testing_support::png_ihdr_data;
using testing_support::png_picture;
using testing_support::temp_dir;
using testing_support::write_file;
namespace fs = std::filesystem;

// Takes the colour type before the bit depth, while ihdr() further down takes them the other way
// round. Transparency is held as the tRNS chunk means it for the colour type: one grey key, three
// RGB keys, or one alpha value per palette index.
png_picture picture_of(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                       bool interlaced = false, std::vector<std::uint16_t> transparency = {}) {
  png_picture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = color_type;
  picture.bit_depth = bit_depth;
  picture.interlaced = interlaced;
  // The palette has as many entries as the depth can index, but at most 200: 2, 4 and 16 entries
  // at depths 1, 2 and 4, and 200 rather than 256 at depth 8. The rows and the palette are
  // generated from the same count, so the two must be changed together.
  unsigned entries = color_type == 3 ? std::min(1u << bit_depth, 200u) : 0;
  picture.rows = testing_support::png_test_rows(width, height, color_type, bit_depth, entries);
  picture.palette = testing_support::png_test_palette(entries);
  picture.transparency = std::move(transparency);
  return picture;
}

// The picture with a colour key matching its pixel (x, y), so that keyed
// pixels do occur.
png_picture keyed_at(png_picture picture, std::uint32_t x, std::uint32_t y) {
  // Works for grey and RGB pictures of 8 or 16 bits. At a lower depth bit_depth / 8 would be 0 and
  // each component would be read from the start of the row.
  const int components = picture.color_type == 2 ? 3 : 1;
  const std::size_t sample = static_cast<std::size_t>(picture.bit_depth / 8);
  const std::size_t row = testing_support::png_row_bytes(picture.width, picture.color_type, picture.bit_depth);
  picture.transparency.clear();
  for (int c = 0; c < components; ++c) {
    // The rows here carry no filter bytes, so row y starts at y * row. For 16-bit RGB, 13 wide, a
    // row is 78 bytes, and component 1 of pixel (5, 1) lies at 78 + (5 * 3 + 1) * 2 = 110.
    const unsigned char* p = &picture.rows[y * row + (x * components + c) * sample];
    // Samples of 16 bits are stored high byte first, so the key is put together in that order to
    // equal the sample's value.
    picture.transparency.push_back(static_cast<std::uint16_t>(sample == 2 ? p[0] << 8 | p[1] : p[0]));
  }
  return picture;
}

// Names a case in the trace of a failure, since the tables of pictures have no names of their own.
std::string describe(const png_picture& p) {
  std::string text = "type " + std::to_string(p.color_type) + " depth " + std::to_string(p.bit_depth) + " " +
                     std::to_string(p.width) + "x" + std::to_string(p.height);
  if (p.interlaced) text += " interlaced";
  if (!p.transparency.empty()) text += " with tRNS";
  return text;
}

// Each test gets a fresh fixture, and with it a directory and a file counter of its own. The
// helpers that use ASSERT or FAIL return only from themselves, so a loop over cases goes on with
// the next case after a failure.
class PngTest : public ::testing::Test {
 protected:
  temp_dir dir;
  // Counts the files named so far, PNG and PDF alike. It keeps names distinct within a test, so an
  // image opened earlier still has its file unchanged when a later one is written.
  int made = 0;

  fs::path file_of(const bytes& content) {
    fs::path path = dir.path() / ("f" + std::to_string(made++) + ".png");
    write_file(path, content);
    return path;
  }
  // Goes through a real file because open_image takes a path. A rejected file lets image_error
  // through to the caller.
  image open(const bytes& content) { return open_image(file_of(content).string()); }

  // The images of a one-page PDF drawing `img`.
  std::vector<testing_support::pdf_image> embedded(const image& img) {
    // The PDF is written, closed off by save() and then parsed from disk, so the results describe
    // what a reader of the file would find and not what the document object holds.
    fs::path output = dir.path() / ("out" + std::to_string(made++) + ".pdf");
    pdf_document doc(output.string());
    doc.set_page_size(document_width, document_height);
    testing_support::draw(doc, img, 0, 0, 100, 100);
    doc.end_page();
    doc.save();
    auto pages = testing_support::read_pdf(output);
    if (pages.size() != 1) {
      // ADD_FAILURE with an empty list stands in for ASSERT, which cannot be used in a function
      // that returns a value. Callers check the size of the list before they index it.
      ADD_FAILURE() << "expected one page, got " << pages.size();
      return {};
    }
    return pages[0].images;
  }

  // The description of the failure to draw `img`, or "" when it is drawn.
  std::string embedding_failure(const image& img) {
    // The document is neither given an end_page nor saved: the failure has to come out of drawing
    // itself. Exceptions other than image_error are not caught, so they fail the test instead of
    // passing for an expected message.
    pdf_document doc((dir.path() / "failing.pdf").string());
    doc.set_page_size(document_width, document_height);
    try {
      testing_support::draw(doc, img, 0, 0, 100, 100);
    } catch (const image_error& failure) {
      return failure.what();
    }
    return "";
  }

  // Opens and embeds the PNG and checks that the PDF shows the pixels that
  // libspng decodes from it.
  void expect_same_pixels(const bytes& png) {
    // Both sides start from the same bytes but take separate ways: one through the PDF and back,
    // the other straight through the test decoder. The sizes are asserted before the loop so that
    // its indexing stays within both buffers.
    image img = open(png);
    auto images = embedded(img);
    ASSERT_EQ(images.size(), 1u);
    auto expected = testing_support::decode_png(png);
    auto shown = testing_support::pdf_image_pixels(images[0]);
    ASSERT_EQ(shown.width, expected.width);
    ASSERT_EQ(shown.height, expected.height);
    ASSERT_EQ(shown.rgba.size(), expected.rgba.size());
    // The first differing pixel, rather than thousands of numbers.
    for (std::size_t i = 0; i < shown.rgba.size(); ++i)
      if (shown.rgba[i] != expected.rgba[i]) {
        // Four values make a pixel. At a width of 13, index 57 is pixel 14, which is column 1 of
        // row 1, channel 1. FAIL leaves the function, so just this first difference is reported.
        std::size_t pixel = i / 4;
        FAIL() << "pixel (" << pixel % shown.width << ", " << pixel / shown.width << ") channel " << i % 4 << ": "
               << shown.rgba[i] << " shown, " << expected.rgba[i] << " decoded";
      }
  }

  // The cases of InflatingAheadGivesTheSameRowsAndFailuresAsInflatingAsNeeded
  // for an RGBA picture of this size.
  void inflate_ahead_and_as_needed(std::uint32_t width, std::uint32_t height);
};

// --- Facts -----------------------------------------------------------------

struct facts_case {
  png_picture picture;
  // Whether the file's compressed image data can go into the PDF unchanged.
  bool passthrough;
  png_mask mask;
  // A lowest and a highest value for each component, one pair after another. It is empty unless
  // mask is color_key.
  std::vector<unsigned> color_key;
};

TEST_F(PngTest, HeaderFactsAndTheWayEachKindIsEmbedded) {
  std::vector<facts_case> cases;
  for (int depth : {1, 2, 4, 8, 16}) cases.push_back({picture_of(13, 7, 0, depth), true, png_mask::none, {}});
  for (int depth : {8, 16}) cases.push_back({picture_of(13, 7, 2, depth), true, png_mask::none, {}});
  for (int depth : {1, 2, 4, 8}) cases.push_back({picture_of(13, 7, 3, depth), true, png_mask::none, {}});
  for (int type : {4, 6})
    for (int depth : {8, 16}) cases.push_back({picture_of(13, 7, type, depth), false, png_mask::soft_mask, {}});
  for (int type : {0, 2, 3, 6})
    cases.push_back({picture_of(9, 11, type, 8, true), false, type == 6 ? png_mask::soft_mask : png_mask::none, {}});
  // Transparency without an alpha channel.
  cases.push_back({picture_of(13, 7, 0, 4, false, {9}), true, png_mask::color_key, {9, 9}});
  cases.push_back({picture_of(13, 7, 0, 16, false, {40000}), true, png_mask::color_key, {40000, 40000}});
  cases.push_back({picture_of(13, 7, 2, 8, false, {1, 2, 3}), true, png_mask::color_key, {1, 1, 2, 2, 3, 3}});
  cases.push_back({picture_of(13, 7, 2, 16, true, {1, 2, 3}), false, png_mask::color_key, {1, 1, 2, 2, 3, 3}});
  // A key outside the bit depth's range matches nothing.
  cases.push_back({picture_of(13, 7, 0, 4, false, {16}), true, png_mask::none, {}});
  // Palette alpha: one run of fully transparent indices is a colour key.
  cases.push_back({picture_of(13, 7, 3, 4, false, {0}), true, png_mask::color_key, {0, 0}});
  cases.push_back({picture_of(13, 7, 3, 4, false, {255, 255, 0, 0, 0, 255}), true, png_mask::color_key, {2, 4}});
  cases.push_back({picture_of(13, 7, 3, 4, false, {255, 255, 255}), true, png_mask::none, {}});
  cases.push_back({picture_of(13, 7, 3, 4, false, {0, 255, 0}), true, png_mask::soft_mask, {}});
  cases.push_back({picture_of(13, 7, 3, 4, false, {255, 128}), true, png_mask::soft_mask, {}});
  cases.push_back({picture_of(13, 7, 3, 2, true, {255, 128}), false, png_mask::soft_mask, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.picture));
    image img = open(testing_support::make_png(c.picture));
    ASSERT_NE(img.facts.get_if<png_facts>(), nullptr);
    EXPECT_EQ(img.stored_width, c.picture.width);
    EXPECT_EQ(img.stored_height, c.picture.height);
    EXPECT_EQ(img.facts.get<png_facts>().bit_depth, c.picture.bit_depth);
    EXPECT_EQ(img.facts.get<png_facts>().color_type, c.picture.color_type);
    EXPECT_EQ(img.facts.get<png_facts>().interlaced, c.picture.interlaced);
    EXPECT_EQ(img.facts.get<png_facts>().passthrough, c.passthrough);
    EXPECT_EQ(img.facts.get<png_facts>().mask, c.mask);
    EXPECT_EQ(img.facts.get<png_facts>().color_key, c.color_key);
    EXPECT_TRUE(img.exif.empty());
  }
}

TEST_F(PngTest, ExifChunkBecomesAnApp1StyleBlock) {
  bytes block = testing_support::exif_with_orientation(6);
  png_picture picture = picture_of(4, 3, 2, 8);
  // The PNG chunk holds the Exif data without the six bytes that introduce it in a JPEG's APP1
  // segment. They are left out here, and the comparison with the full block shows that opening
  // puts them back.
  picture.exif.assign(block.begin() + 6, block.end());
  image img = open(testing_support::make_png(picture));
  EXPECT_EQ(img.exif, block);
}

// An eXIf chunk is kept up to limits::max_exif_bytes; a larger one is
// passed over, as a damaged one is, rather than held.
TEST_F(PngTest, AnExifChunkBeyondItsBoundIsPassedOver) {
  const bytes block = testing_support::exif_with_orientation(6);
  for (const std::uint64_t size : {limits::max_exif_bytes, limits::max_exif_bytes + 1}) {
    SCOPED_TRACE(size);
    // The TIFF structure, padded behind its end.
    bytes exif(block.begin() + 6, block.end());
    exif.resize(static_cast<std::size_t>(size), 0);
    bytes png = testing_support::make_png(4, 3, 2, 8);
    const bytes chunk = png_chunk("eXIf", exif);
    png.insert(png.begin() + static_cast<std::ptrdiff_t>(testing_support::png_chunk_offset(png, "IDAT")), chunk.begin(),
               chunk.end());
    const image img = rotate_img_to_proper(open(png));
    const bool kept = size <= limits::max_exif_bytes;
    EXPECT_EQ(img.exif.size(), kept ? size + 6 : 0);
    EXPECT_EQ(img.width(), kept ? 3u : 4u);
  }
}

TEST_F(PngTest, UnknownAncillaryChunksAndBytesAfterTheEndAreAccepted) {
  bytes png = testing_support::make_png(5, 5);
  std::size_t idat = testing_support::png_chunk_offset(png, "IDAT");
  // The lower-case first letter marks the chunk as ancillary, which lets a decoder skip it without
  // knowing it. A type such as CRIT, with a capital there, is refused in the error table below.
  bytes extra = png_chunk("prVt", {1, 2, 3});
  // png_chunk_offset gives the place of the chunk's length field, so inserting there puts the new
  // chunk whole in front of IDAT.
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(idat), extra.begin(), extra.end());
  png.insert(png.end(), {'j', 'u', 'n', 'k'});
  image img = open(png);
  EXPECT_EQ(img.stored_width, 5u);
}

TEST_F(PngTest, DamagedAncillaryChunkIsPassedOverLikeDecodersDo) {
  // A tRNS whose checksum is wrong: the picture shows without transparency.
  bytes png = testing_support::make_png(5, 5);
  std::size_t idat = testing_support::png_chunk_offset(png, "IDAT");
  bytes extra = png_chunk("tRNS", {0, 1, 0, 2, 0, 3});
  extra.back() ^= 0xFF;
  png.insert(png.begin() + static_cast<std::ptrdiff_t>(idat), extra.begin(), extra.end());
  image img = open(png);
  EXPECT_EQ(img.stored_width, 5u);
  EXPECT_TRUE(img.facts.get<png_facts>().transparency.empty());
}

// --- Errors ----------------------------------------------------------------

bytes idat_of_zeros(std::size_t size) { return png_chunk("IDAT", testing_support::zlib_compress(bytes(size, 0))); }
bytes iend() { return png_chunk("IEND", {}); }
// The order is depth, then colour type, as the IHDR chunk stores them.
bytes ihdr(std::uint32_t width, std::uint32_t height, int depth, int type, int interlace = 0) {
  return png_chunk("IHDR", png_ihdr_data(width, height, depth, type, interlace));
}
// Index counts within the IHDR payload: 8 is the depth, 9 the colour type, 10 the compression, 11
// the filter and 12 the interlace method. The chunk is built after the change, so its checksum is
// right and the value itself must be what is refused. The 20 zeros are the 4 rows of 5 bytes that
// the unchanged header calls for.
bytes with_ihdr_byte(int index, unsigned char value) {
  bytes data = png_ihdr_data(4, 4, 8, 0);
  data[static_cast<std::size_t>(index)] = value;
  return png_from_chunks({png_chunk("IHDR", data), idat_of_zeros(20), iend()});
}

TEST_F(PngTest, DamagedAndImpossibleFilesAreRejectedWithAClearReason) {
  const bytes good = testing_support::make_png(16, 16, 6, 8);
  const std::size_t idat = testing_support::png_chunk_offset(good, "IDAT");
  const std::size_t idat_length = testing_support::png_image_data(good).size();
  const std::size_t iend_at = testing_support::png_chunk_offset(good, "IEND");
  const bytes palette = png_chunk("PLTE", testing_support::png_test_palette(2));
  using testing_support::truncated;
  using testing_support::with_byte_flipped;
  struct {
    const char* name;
    bytes file;
    const char* message;
  } cases[] = {
      {"signature byte", with_byte_flipped(good, 3), "unknown picture format"},
      {"signature only", truncated(good, 8), "PNG file truncated"},
      {"cut in IHDR", truncated(good, 20), "PNG file truncated"},
      {"cut in IDAT", truncated(good, idat + 8 + idat_length / 2), "PNG file truncated"},
      {"cut before IEND", truncated(good, iend_at), "PNG file truncated"},
      {"cut in IEND", truncated(good, good.size() - 1), "PNG file truncated"},
      {"IHDR checksum", with_byte_flipped(good, 8 + 8 + 13), "PNG IHDR chunk checksum mismatch"},
      {"IDAT checksum", with_byte_flipped(good, idat + 8 + idat_length), "PNG IDAT chunk checksum mismatch"},
      {"IDAT data", with_byte_flipped(good, idat + 8 + idat_length / 2), "PNG IDAT chunk checksum mismatch"},
      {"chunk length beyond 2^31-1", with_byte_flipped(good, iend_at), "PNG chunk length invalid"},
      {"chunk type not letters", png_from_chunks({ihdr(4, 1, 8, 0), png_chunk("ID4T", {}), idat_of_zeros(5), iend()}),
       "PNG chunk type invalid"},
      {"no IHDR first", png_from_chunks({idat_of_zeros(5), ihdr(4, 1, 8, 0), iend()}), "PNG IHDR chunk missing"},
      {"IHDR short", png_from_chunks({png_chunk("IHDR", bytes(12, 1)), idat_of_zeros(5), iend()}),
       "PNG IHDR chunk size invalid"},
      {"two IHDR", png_from_chunks({ihdr(4, 1, 8, 0), ihdr(4, 1, 8, 0), idat_of_zeros(5), iend()}),
       "PNG duplicate IHDR chunk"},
      {"zero width", png_from_chunks({ihdr(0, 4, 8, 0), idat_of_zeros(5), iend()}), "PNG image width invalid"},
      {"zero height", png_from_chunks({ihdr(4, 0, 8, 0), idat_of_zeros(5), iend()}), "PNG image height invalid"},
      {"width 2^31", png_from_chunks({ihdr(0x80000000u, 1, 8, 0), idat_of_zeros(5), iend()}),
       "PNG image width invalid"},
      {"colour type 1", with_ihdr_byte(9, 1), "PNG color type 1 invalid"},
      {"colour type 7", with_ihdr_byte(9, 7), "PNG color type 7 invalid"},
      {"bit depth 0", with_ihdr_byte(8, 0), "PNG bit depth 0 invalid for color type 0"},
      {"RGB at 4 bits", png_from_chunks({ihdr(4, 1, 4, 2), idat_of_zeros(8), iend()}),
       "PNG bit depth 4 invalid for color type 2"},
      {"palette at 16 bits", png_from_chunks({ihdr(4, 1, 16, 3), palette, idat_of_zeros(8), iend()}),
       "PNG bit depth 16 invalid for color type 3"},
      {"alpha at 1 bit", png_from_chunks({ihdr(4, 1, 1, 6), idat_of_zeros(8), iend()}),
       "PNG bit depth 1 invalid for color type 6"},
      {"compression method", with_ihdr_byte(10, 1), "PNG compression method invalid"},
      {"filter method", with_ihdr_byte(11, 1), "PNG filter method invalid"},
      {"interlace method", with_ihdr_byte(12, 2), "PNG interlace method invalid"},
      {"no IDAT", png_from_chunks({ihdr(4, 1, 8, 0), iend()}), "PNG IDAT chunk missing"},
      {"IDAT split by another chunk",
       png_from_chunks(
           {ihdr(4, 1, 8, 0), idat_of_zeros(5), png_chunk("tEXt", {'a', 0, 'b'}), idat_of_zeros(5), iend()}),
       "PNG IDAT chunks not consecutive"},
      {"unknown critical chunk", png_from_chunks({ihdr(4, 1, 8, 0), png_chunk("CRIT", {}), idat_of_zeros(5), iend()}),
       "PNG unknown critical chunk CRIT"},
      {"image data not zlib", png_from_chunks({ihdr(4, 1, 8, 0), png_chunk("IDAT", bytes(30, 0x55)), iend()}),
       "PNG image data is not a zlib stream"},
      {"IEND with data", png_from_chunks({ihdr(4, 1, 8, 0), idat_of_zeros(5), png_chunk("IEND", {0})}),
       "PNG IEND chunk size invalid"},
      {"20000x20000 in a tiny file", png_from_chunks({ihdr(20000, 20000, 8, 2), idat_of_zeros(1000), iend()}),
       "PNG image too large: 20000x20000 pixels"},
      {"16000x16000 in a tiny file", png_from_chunks({ihdr(16000, 16000, 8, 2), idat_of_zeros(1000), iend()}),
       "PNG image data too short for its size"},
      {"16000x16000 interlaced", png_from_chunks({ihdr(16000, 16000, 16, 6, 1), idat_of_zeros(1000), iend()}),
       "PNG image data too short for its size"},
      {"widest rows, one of them", png_from_chunks({ihdr(0x7fffffff, 1, 16, 6), idat_of_zeros(1000), iend()}),
       "PNG image too large: 2147483647x1 pixels"},
      {"widest rows of 2^28 pixels", png_from_chunks({ihdr(0x10000000, 1, 16, 6), idat_of_zeros(1000), iend()}),
       "PNG image data too short for its size"},
      // Palette and transparency.
      {"palette missing", png_from_chunks({ihdr(4, 1, 8, 3), idat_of_zeros(5), iend()}), "PNG palette missing"},
      {"palette in a grey image", png_from_chunks({ihdr(4, 1, 8, 0), palette, idat_of_zeros(5), iend()}),
       "PNG PLTE chunk not allowed for grey images"},
      {"palette larger than the bit depth",
       png_from_chunks({ihdr(4, 1, 1, 3), png_chunk("PLTE", bytes(9, 0)), idat_of_zeros(5), iend()}),
       "PNG PLTE chunk size invalid"},
      {"palette of 257 colours",
       png_from_chunks({ihdr(4, 1, 8, 2), png_chunk("PLTE", bytes(771, 0)), idat_of_zeros(13), iend()}),
       "PNG PLTE chunk size invalid"},
      {"palette not in triples",
       png_from_chunks({ihdr(4, 1, 8, 3), png_chunk("PLTE", bytes(7, 0)), idat_of_zeros(5), iend()}),
       "PNG PLTE chunk size invalid"},
      {"two palettes", png_from_chunks({ihdr(4, 1, 8, 3), palette, palette, idat_of_zeros(5), iend()}),
       "PNG duplicate PLTE chunk"},
      {"palette after the image data", png_from_chunks({ihdr(4, 1, 8, 2), idat_of_zeros(13), palette, iend()}),
       "PNG PLTE chunk after image data"},
      {"tRNS with alpha channel",
       png_from_chunks({ihdr(4, 1, 8, 6), png_chunk("tRNS", {0, 1}), idat_of_zeros(17), iend()}),
       "PNG tRNS chunk not allowed with an alpha channel"},
      {"grey tRNS of 3 bytes",
       png_from_chunks({ihdr(4, 1, 8, 0), png_chunk("tRNS", {0, 1, 2}), idat_of_zeros(5), iend()}),
       "PNG tRNS chunk size invalid"},
      {"RGB tRNS of 2 bytes", png_from_chunks({ihdr(4, 1, 8, 2), png_chunk("tRNS", {0, 1}), idat_of_zeros(13), iend()}),
       "PNG tRNS chunk size invalid"},
      {"more alpha values than colours",
       png_from_chunks({ihdr(4, 1, 8, 3), palette, png_chunk("tRNS", {0, 1, 2}), idat_of_zeros(5), iend()}),
       "PNG tRNS chunk size invalid"},
      {"tRNS before the palette",
       png_from_chunks({ihdr(4, 1, 8, 3), png_chunk("tRNS", {0}), palette, idat_of_zeros(5), iend()}),
       "PNG tRNS chunk before PLTE"},
      {"two tRNS",
       png_from_chunks(
           {ihdr(4, 1, 8, 0), png_chunk("tRNS", {0, 1}), png_chunk("tRNS", {0, 1}), idat_of_zeros(5), iend()}),
       "PNG duplicate tRNS chunk"},
      {"tRNS after the image data",
       png_from_chunks({ihdr(4, 1, 8, 0), idat_of_zeros(5), png_chunk("tRNS", {0, 1}), iend()}),
       "PNG tRNS chunk after image data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      open(c.file);
      ADD_FAILURE() << "opened";
    } catch (const image_error& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

// --- Embedding --------------------------------------------------------------

TEST_F(PngTest, EmbeddedPicturesShowTheDecodedPixels) {
  // A width of 13 leaves the last byte of a row partly filled at depths below 8: 13 pixels of 2
  // bits take 26 bits, so 4 bytes with 6 bits of padding. In the interlaced 2x1 picture pixel
  // (0,0) is in the first pass and (1,0) in the sixth, and the other five are empty.
  const png_picture cases[] = {
      picture_of(13, 7, 0, 1),
      picture_of(13, 7, 0, 2),
      picture_of(13, 7, 3, 4),
      picture_of(13, 7, 3, 8),
      picture_of(13, 7, 2, 16),
      picture_of(13, 7, 4, 16),
      picture_of(13, 7, 6, 8),
      keyed_at(picture_of(13, 7, 0, 8), 3, 2),
      keyed_at(picture_of(13, 7, 2, 16), 5, 1),
      picture_of(13, 7, 3, 4, false, {255, 0, 0, 255}),
      picture_of(13, 7, 3, 2, false, {0, 80, 255}),
      // Interlaced: whole-picture decoding, sub-byte samples included.
      picture_of(13, 7, 0, 1, true),
      picture_of(13, 7, 3, 4, true, {20, 255, 0}),
      keyed_at(picture_of(13, 7, 2, 8, true), 12, 6),
      picture_of(13, 7, 6, 16, true),
      picture_of(1, 1, 4, 8, true),
      // Sizes where some of the seven passes hold no pixels at all.
      picture_of(2, 1, 0, 2, true),
      picture_of(3, 3, 3, 1, true),
      picture_of(5, 9, 4, 8, true),
      picture_of(9, 2, 2, 16, true),
  };
  for (const auto& picture : cases) {
    SCOPED_TRACE(describe(picture));
    expect_same_pixels(testing_support::make_png(picture));
  }
}

TEST_F(PngTest, PassthroughCopiesTheImageDataAsItIs) {
  struct {
    png_picture picture;
    // Empty where the colour space is not compared: for a palette picture it would hold the
    // palette itself, which PaletteIsTheFilesOwn covers.
    const char* color_space;
    // The colour key as the PDF writes it. Alpha {255, 0, 0} hides indices 1 and 2 and gives "[ 1
    // 2 ]".
    const char* mask;
  } cases[] = {
      {picture_of(13, 7, 0, 1), "/DeviceGray", ""},
      {picture_of(13, 7, 2, 16, false, {1, 2, 3}), "/DeviceRGB", "[ 1 1 2 2 3 3 ]"},
      {picture_of(13, 7, 3, 4, false, {255, 0, 0}), "", "[ 1 2 ]"},
      {picture_of(13, 7, 3, 4, false, {255, 40}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.picture));
    bytes png = testing_support::make_png(c.picture);
    auto images = embedded(open(png));
    ASSERT_EQ(images.size(), 1u);
    const auto& shown = images[0];
    // Compares compressed bytes, not pixels: decoding the picture and compressing it again could
    // show the same page and still fail here.
    EXPECT_EQ(shown.raw, testing_support::png_image_data(png));
    EXPECT_EQ(shown.bits_per_component, c.picture.bit_depth);
    if (*c.color_space) {
      EXPECT_EQ(shown.color_space, c.color_space);
    }
    EXPECT_EQ(shown.mask, c.mask);
    // Of the two palette cases, the one with alpha 0 has its colour key and needs no soft mask;
    // the one with alpha 40 has no key and needs one. An RGB key becomes a mask array as well, so
    // colour type 3 is part of the condition.
    EXPECT_EQ(shown.has_soft_mask, c.picture.color_type == 3 && !*c.mask && !c.picture.transparency.empty());
  }
}

TEST_F(PngTest, PaletteIsTheFilesOwn) {
  png_picture picture = picture_of(5, 3, 3, 2);
  picture.palette = {0, 0, 0, 255, 40, 10, 0x28, 0x29, 0x5c};  // a "(", ")" and "\\" among them
  // picture_of made rows for four entries. They are made again for three, so that no pixel refers
  // to the missing fourth colour; that situation has the next test to itself.
  picture.rows = testing_support::png_test_rows(5, 3, 3, 2, 3);
  auto images = embedded(open(testing_support::make_png(picture)));
  ASSERT_EQ(images.size(), 1u);
  // Padded with black to the four entries of depth 2.
  EXPECT_EQ(images[0].color_space, "[ /Indexed /DeviceRGB 3 <000000ff280a28295c000000> ]");
}

// Indices beyond the palette's entries: PNG decoders show black, and the PDF
// must not leave them to readers, which would show the last entry.
TEST_F(PngTest, IndicesBeyondThePaletteShowBlack) {
  struct {
    const char* name;
    bool interlaced;
    std::vector<std::uint16_t> transparency;
    const char* mask;
    bool soft_mask;
  } cases[] = {
      {"opaque", false, {}, "", false},
      {"colour key", false, {0}, "[ 0 0 ]", false},
      {"soft mask", false, {255, 128}, "", true},
      {"soft mask, interlaced", true, {40, 255}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Depth 2 with two entries; the rows use every index from 0 to 3.
    png_picture picture = picture_of(7, 5, 3, 2, c.interlaced, c.transparency);
    picture.palette = {10, 20, 30, 200, 150, 100};
    // Without a number of entries the generator is not held to the palette's two, so indices 2 and
    // 3 occur although only 0 and 1 have colours.
    picture.rows = testing_support::png_test_rows(7, 5, 3, 2);
    // Guards the premise of the test. A byte holds four 2-bit indices, and each mask looks for
    // index 3 in one of those places. If the generator stopped producing it, the pixel comparison
    // would pass without having covered the case.
    ASSERT_TRUE(std::any_of(picture.rows.begin(), picture.rows.end(), [](unsigned char b) {
      return (b & 0x03) == 0x03 || (b & 0x0C) == 0x0C || (b & 0x30) == 0x30 || (b & 0xC0) == 0xC0;
    }));
    const bytes png = testing_support::make_png(picture);
    auto images = embedded(open(png));
    ASSERT_EQ(images.size(), 1u);
    // 0a141e is 10, 20, 30 and c89664 is 200, 150, 100; the two entries after them are the black
    // padding. The 3 is the highest index allowed, not the number of entries.
    EXPECT_EQ(images[0].color_space, "[ /Indexed /DeviceRGB 3 <0a141ec89664000000000000> ]");
    EXPECT_EQ(images[0].mask, c.mask);
    EXPECT_EQ(images[0].has_soft_mask, c.soft_mask);
    expect_same_pixels(png);
  }
}

TEST_F(PngTest, AlphaChannelBecomesASoftMaskAtItsOwnDepth) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    png_picture picture = picture_of(6, 4, 4, depth);
    auto images = embedded(open(testing_support::make_png(picture)));
    ASSERT_EQ(images.size(), 1u);
    ASSERT_TRUE(images[0].has_soft_mask);
    EXPECT_EQ(images[0].color_space, "/DeviceGray");
    EXPECT_EQ(images[0].bits_per_component, depth);
    // Every other sample of the file's rows, big-endian as stored.
    const std::size_t sample = static_cast<std::size_t>(depth / 8);
    bytes alpha;
    // Grey and alpha samples alternate, so the first alpha sample lies one sample in, and the next
    // two samples further on. At depth 16 that takes bytes 2 and 3, then 6 and 7. The rows have no
    // filter bytes, so the walk runs on from one row into the next.
    for (std::size_t at = sample; at < picture.rows.size(); at += 2 * sample)
      alpha.insert(alpha.end(), picture.rows.begin() + static_cast<std::ptrdiff_t>(at),
                   picture.rows.begin() + static_cast<std::ptrdiff_t>(at + sample));
    EXPECT_EQ(images[0].soft_mask_samples, alpha);
  }
}

// A file whose chunks are sound but whose compressed data ends early: only
// decoding can tell.
TEST_F(PngTest, DataThatFailsToDecodeFailsTheEmbedding) {
  struct {
    const char* name;
    png_picture picture;
    const char* message;
  } cases[] = {
      {"alpha channel", picture_of(64, 64, 6, 8), "PNG decoding failed: IDAT stream too short"},
      {"interlaced", picture_of(64, 64, 2, 8, true), "PNG decoding failed: IDAT stream too short"},
      {"palette alpha", picture_of(64, 64, 3, 8, false, {0, 9}), "PNG decoding failed: IDAT stream too short"},
      {"passed through", picture_of(64, 64, 2, 8), "PNG decoding failed: IDAT stream too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes png = testing_support::make_png(c.picture);
    bytes data = testing_support::png_image_data(png);
    // Half of the stream is dropped before the chunk is built, so its checksum matches and the
    // file opens without complaint.
    data.resize(data.size() / 2);
    // Bytes 16 to 28 of the file are the IHDR payload, behind the 8-byte signature and the chunk's
    // length and type. For the other colour types the palette chunks are empty byte strings and
    // add nothing to the file.
    bytes cut = png_from_chunks({png_chunk("IHDR", bytes(png.begin() + 16, png.begin() + 29)),
                                 c.picture.color_type == 3 ? png_chunk("PLTE", c.picture.palette) : bytes{},
                                 c.picture.color_type == 3 ? png_chunk("tRNS", {0, 9}) : bytes{},
                                 png_chunk("IDAT", data), iend()});
    EXPECT_EQ(embedding_failure(open(cut)), c.message);
    // Checked ahead of drawing (as the run does), it fails the drawing alike.
    image checked = open(cut);
    // The check must not throw here, since nothing in this test would catch it. The failure has to
    // show when the image is drawn, with the same text.
    prepare_for_pdf(checked);
    EXPECT_EQ(embedding_failure(checked), c.message);
  }
}

// A palette picture's soft mask is made by the check ahead of drawing and
// kept: the page must be exactly the one drawn without the check, for a
// mask of one band and for one of several.
TEST_F(PngTest, APaletteMaskKeptFromTheCheckDrawsTheSamePage) {
  // The alpha values 90 and 7 are partial, so these pictures need a soft mask and cannot fall back
  // on a colour key.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{37, 11}, {1200, 700}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const bytes png = testing_support::make_png(picture_of(width, height, 3, 4, false, {0, 90, 255, 7}));
    image unchecked = open(png);
    const auto as_drawn = embedded(unchecked);
    ASSERT_EQ(as_drawn.size(), 1u);
    // Without a mask the comparisons below would compare nothing with nothing and succeed.
    EXPECT_FALSE(as_drawn[0].soft_mask_raw.empty());
    // Checked on the calling thread, as a helper does.
    image checked = open(png);
    prepare_for_pdf(checked);
    const auto as_checked = embedded(checked);
    ASSERT_EQ(as_checked.size(), 1u);
    // The compressed bytes must agree, not just the samples, so the mask has to be divided and
    // compressed alike in both ways.
    EXPECT_EQ(as_checked[0].soft_mask_raw, as_drawn[0].soft_mask_raw);
    EXPECT_EQ(as_checked[0].soft_mask_samples, as_drawn[0].soft_mask_samples);
    EXPECT_EQ(as_checked[0].raw, as_drawn[0].raw);
    // The mask's compressed stream is held from the check on.
    EXPECT_EQ(bytes_held(checked), bytes_held(unchecked) + as_drawn[0].soft_mask_raw.size());
  }
}

// Files whose image data is long enough for the pictures they claim, but
// which would need more memory to decode than any real picture.
TEST_F(PngTest, PassedThroughDataMustInflateToExactlyThePictureRows) {
  // A grey 2x2 picture: two rows of a filter byte and two samples.
  struct {
    const char* name;
    // A row is 3 bytes long, so filter bytes are at offsets 0 and 3 and the picture needs 2 * 3 =
    // 6 bytes. The 5 at offset 3 is above 4, the highest filter; nine bytes are a row too many,
    // and five are one short.
    bytes rows;
    const char* message;
  } cases[] = {
      {"unknown filter", {0, 1, 2, 5, 3, 4}, "PNG decoding failed: invalid filter type"},
      {"a row too many", {0, 1, 2, 0, 3, 4, 0, 5, 6}, "PNG decoding failed: IDAT stream too long"},
      {"a byte short", {0, 1, 2, 0, 3}, "PNG decoding failed: IDAT stream too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes png = png_from_chunks({ihdr(2, 2, 8, 0), png_chunk("IDAT", testing_support::zlib_compress(c.rows)), iend()});
    EXPECT_EQ(embedding_failure(open(png)), c.message);
  }
}

// An interlaced grey 2x2 picture has three passes of one row each: pixel
// (0,0); pixel (1,0); pixels (0,1) and (1,1). The others hold no pixels and
// have no rows, not even a filter byte.
TEST_F(PngTest, InterlacedDataMustInflateToExactlyItsPasses) {
  struct {
    const char* name;
    bytes rows;
    const char* message;
  } cases[] = {
      {"whole", {0, 1, 0, 2, 0, 3, 4}, ""},
      {"unknown filter in a later pass", {0, 1, 5, 2, 0, 3, 4}, "PNG decoding failed: invalid filter type"},
      {"a byte too many", {0, 1, 0, 2, 0, 3, 4, 0}, "PNG decoding failed: IDAT stream too long"},
      {"a byte short", {0, 1, 0, 2, 0, 3}, "PNG decoding failed: IDAT stream too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes png =
        png_from_chunks({ihdr(2, 2, 8, 0, 1), png_chunk("IDAT", testing_support::zlib_compress(c.rows)), iend()});
    EXPECT_EQ(embedding_failure(open(png)), c.message);
  }
}

// ThreadSanitizer's shadow memory grows with every byte the program touches,
// several times over: under it the peak is its own, and is not compared.
#if defined(__SANITIZE_THREAD__)
constexpr bool peak_measured = false;
#elif defined(__has_feature)
constexpr bool peak_measured = !__has_feature(thread_sanitizer);
#else
constexpr bool peak_measured = true;
#endif

// Pictures whose files are far larger than what checking, copying or
// decoding them may hold: each file is read through a window, never held
// whole, however its data ends. Each case runs in a child process of its
// own, so that the peak resident memory measured is the case's alone.
TEST_F(PngTest, LargePicturesAreReadThroughAWindowNotHeldWhole) {
  constexpr std::uint32_t side = 12288;  // grey: 144 MiB of rows
  constexpr std::uint64_t row = side + 1, grey_rows = row * side, grey_alpha_rows = (2 * row - 1) * (side / 2);
  // A window, the check's or the decoding's buffers and the compressor's
  // bands in flight: a third of the smallest file.
  constexpr long bound_kib = 48 * 1024;
  struct {
    const char* name;
    int color_type;
    std::uint32_t height;
    std::uint64_t rows_size, bad_filter_at;
    const char* message;
  } cases[] = {
      {"grey, passed through", 0, side, grey_rows, UINT64_MAX, ""},
      {"grey, a row short", 0, side, grey_rows - row, UINT64_MAX, "PNG decoding failed: IDAT stream too short"},
      {"grey, a row too many", 0, side, grey_rows + row, UINT64_MAX, "PNG decoding failed: IDAT stream too long"},
      {"grey, an unknown filter in the last row", 0, side, grey_rows, grey_rows - row,
       "PNG decoding failed: invalid filter type"},
      {"grey and alpha, decoded", 4, side / 2, grey_alpha_rows, UINT64_MAX, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / "large.png";
    testing_support::write_sparse_png(path, side, c.height, c.color_type, c.rows_size, c.bad_filter_at);
    ASSERT_GT(fs::file_size(path), c.rows_size);
    // Checked ahead, as the run's helpers do, and then drawn.
    const testing_support::child_outcome run = testing_support::run_in_child([&] {
      image img = open_image(path.string());
      prepare_for_pdf(img);
      return embedding_failure(img);
    });
    fs::remove(path);
    EXPECT_EQ(run.ending, "");
    EXPECT_EQ(run.output, c.message);
    if (peak_measured) {
      EXPECT_LT(run.peak_growth_kib, bound_kib) << "KiB of memory taken beyond what the child started with";
    }
  }
}

// A file rewritten in place after its opening, its size and modification
// time kept (so that only the reading of its data can tell), or cut short:
// its picture fails rather than be made of bytes other than those the
// opening, and the check ahead, found sound.
TEST_F(PngTest, AFileChangedAfterItsOpeningFailsItsPicture) {
  enum class change { data_byte_with_its_crc, crc, cut };
  struct {
    const char* name;
    int color_type;
    bool checked_ahead;
    change how;
  } cases[] = {
      {"passed through, a byte of its data changed and its chunk's CRC made to match", 2, false,
       change::data_byte_with_its_crc},
      {"passed through and checked ahead, a byte of its data changed and its chunk's CRC made to match", 2, true,
       change::data_byte_with_its_crc},
      {"passed through, its IDAT chunk's CRC changed", 2, false, change::crc},
      {"passed through, cut short in its image data", 2, false, change::cut},
      {"decoded, its IDAT chunk's CRC changed", 6, false, change::crc},
      {"decoded, cut short in its image data", 6, false, change::cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes png = testing_support::make_png(64, 64, c.color_type);
    const fs::path path = file_of(png);
    image img = open_image(path.string());
    if (c.checked_ahead) prepare_for_pdf(img);
    const auto opened_at = fs::last_write_time(path);
    const std::size_t idat = testing_support::png_chunk_offset(png, "IDAT");
    const std::size_t length = testing_support::png_image_data(png).size();
    bytes changed = png;
    if (c.how == change::cut) {
      changed.resize(idat + 8 + length / 2);
    } else {
      if (c.how == change::data_byte_with_its_crc) changed[idat + 8 + length / 2] ^= 0x10;
      const auto crc = static_cast<std::uint32_t>(
          ::crc32(::crc32(0, nullptr, 0), &changed[idat + 4], static_cast<uInt>(length + 4)) ^
          (c.how == change::crc ? 1 : 0));
      for (int i = 0; i < 4; ++i) changed[idat + 8 + length + static_cast<std::size_t>(i)] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    }
    write_file(path, changed);
    fs::last_write_time(path, opened_at);
    EXPECT_EQ(embedding_failure(img), "the file changed while it was read");
  }
}

// Every filter undone for every pixel size, rows of every filter alike, at
// widths whose rows end in a whole vector's worth, a part of one or a
// single pixel (an interlaced picture's passes have other widths again):
// the pixels drawn are those libspng decodes.
TEST_F(PngTest, EveryFilterIsUndoneForEveryPixelSize) {
  // The bytes behind each filter byte are noise, not filtered samples. Filters work modulo 256, so
  // such bytes undo to some picture, and the stream needs no encoder; what is right is decided by
  // the reference decode alone.
  struct {
    const char* name;
    int type, depth, interlace;
  } kinds[] = {
      {"grey, 1 byte, interlaced", 0, 8, 1},  {"grey and alpha, 2 bytes", 4, 8, 0},
      {"RGB, 3 bytes, interlaced", 2, 8, 1},  {"RGBA, 4 bytes", 6, 8, 0},
      {"RGB, 6 bytes, interlaced", 2, 16, 1}, {"RGBA, 8 bytes", 6, 16, 0},
  };
  // First column, first row, column step and row step of PNG's seven interlace passes, in the
  // order in which the file stores them.
  const std::uint32_t steps[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  // A fixed start makes the noise the same in every run, so a failure can be repeated.
  std::uint32_t seed = 777;
  for (const auto& kind : kinds)
    for (std::uint32_t width : {1u, 2u, 5u, 33u})
      for (unsigned char filter = 0; filter < 5; ++filter) {
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(width) + " wide, filter " +
                     std::to_string(filter));
        // Nine rows give the filters that look upwards a real row above to work from, also in the
        // first interlace pass, which takes rows 0 and 8.
        const std::uint32_t height = 9;
        bytes stream;
        auto add_rows = [&](std::uint32_t columns, std::uint32_t rows) {
          if (columns == 0) return;
          const std::size_t length = testing_support::png_row_bytes(columns, kind.type, kind.depth);
          for (std::uint32_t r = 0; r < rows; ++r) {
            stream.push_back(filter);
            for (std::size_t i = 0; i < length; ++i) {
              seed = seed * 1103515245u + 12345u;
              // The high byte is taken because the low bits of such a generator repeat after short
              // periods.
              stream.push_back(static_cast<unsigned char>(seed >> 24));
            }
          }
        };
        // The divisions round up to the columns and rows a pass holds: at 5x9 the sixth pass has
        // (5 - 1 + 1) / 2 = 2 columns and (9 - 0 + 1) / 2 = 5 rows. A pass that starts beyond the
        // picture must be left out first, since the unsigned subtraction would wrap round to a
        // huge count.
        if (kind.interlace == 0)
          add_rows(width, height);
        else
          for (const auto& [x0, y0, dx, dy] : steps)
            if (x0 < width && y0 < height) add_rows((width - x0 + dx - 1) / dx, (height - y0 + dy - 1) / dy);
        expect_same_pixels(png_from_chunks({ihdr(width, height, kind.depth, kind.type, kind.interlace),
                                            png_chunk("IDAT", testing_support::zlib_compress(stream)), iend()}));
      }
}

// The image data over many IDAT chunks, as encoders write it: 8 KB ones,
// with a few of one byte, an empty one and one of 300 KB among them (the
// small ones are put together before they are inflated, the large one is
// not).
std::vector<bytes> idat_chunks_of(const bytes& data) {
  std::vector<bytes> chunks;
  std::size_t at = 0;
  auto take = [&](std::size_t size) {
    // Cut to what is left, so a short stream ends in a smaller chunk and the larger requests are
    // harmless. An empty remainder gives an empty chunk, which PNG allows.
    size = std::min(size, data.size() - at);
    chunks.push_back(png_chunk("IDAT", bytes(data.begin() + static_cast<long>(at),
                                             data.begin() + static_cast<long>(at + size))));
    at += size;
  };
  // These three chunks hold the two bytes of the zlib header and the first byte of deflate data.
  // first_block_has_own_codes wants byte 2 of the stream, so it must pass over two payloads and
  // read the start of the third.
  for (int i = 0; i < 3; ++i) take(1);
  while (at < data.size() / 4) take(8192);
  take(0);
  // 300 KB is more than the 256 KiB that image_data_stream gathers in the igzip build, so
  // next_input hands this payload over directly and goes back to gathering after it.
  take(300 << 10);
  while (at < data.size()) take(8192);
  return chunks;
}

// Large pictures are inflated ahead of their unfiltering, on a thread of
// their own. Each way must give the same rows and fail alike: the
// rows below are of all five filters, and large enough that the reads ahead
// take several turns of their few chunks. Split over many IDAT chunks, the
// data must give the same rows again, and fail alike. Damaged data fails
// with the same message, at the row where inflating meets the damage, which
// depends on how much each way inflates at a time.
TEST_F(PngTest, InflatingAheadGivesTheSameRowsAndFailuresAsInflatingAsNeeded) {
  // RGBA, 1.4 MB of rows: rows inflated one at a time, and rows large
  // enough to be inflated a chunk at a time.
  const struct {
    std::uint32_t width, height;
  } sizes[] = {{1100, 320}, {4200, 84}};
  // The rows come to 4401 * 320 = 1408320 and 16801 * 84 = 1411284 bytes, both above
  // inflate_ahead_bytes, which is 1048576.
  for (const auto& size : sizes) inflate_ahead_and_as_needed(size.width, size.height);
}

void PngTest::inflate_ahead_and_as_needed(const std::uint32_t width, const std::uint32_t height) {
  SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
  const std::size_t row = std::size_t{width} * 4 + 1;
  bytes rows(row * height);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Seven bits of noise: deflate codes it in blocks with codes of their
    // own (eight would be stored).
    rows[i] = static_cast<unsigned char>(i % row == 0 ? (i / row) % 5 : (seed >> 24) & 0x7f);
  }
  const bytes data = testing_support::zlib_compress(rows);
  // The same picture interlaced: its seven passes, each row behind a filter
  // byte, the filters in turn.
  bytes passes;
  const std::uint32_t steps[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  for (const auto& [x0, y0, dx, dy] : steps)
    for (std::uint32_t y = y0; y < height; y += dy) {
      passes.push_back(static_cast<unsigned char>(passes.size() % 5));
      for (std::uint32_t x = x0; x < width; x += dx)
        for (int b = 0; b < 4; ++b) passes.push_back(rows[std::size_t{y} * row + 1 + x * 4 + static_cast<unsigned>(b)]);
    }
  const std::size_t last_pass_row = passes.size() - row;
  auto with_byte = [](bytes b, std::size_t at, unsigned char value) {
    b[at] = value;
    return b;
  };
  auto cut = [](const bytes& b, std::size_t size) { return bytes(b.begin(), b.begin() + static_cast<long>(size)); };
  bytes one_row_more = rows;
  one_row_more.insert(one_row_more.end(), rows.begin(), rows.begin() + static_cast<long>(row));
  struct {
    const char* name;
    bool interlaced;
    bytes data;
    std::uint32_t stop_after;  // rows taken before the decoder is stopped; 0: none
    const char* message;
    // Damaged data: where it fails depends on how it is inflated.
    bool damaged = false;
  } cases[] = {
      {"whole", false, data, 0, ""},
      {"unknown filter late", false, testing_support::zlib_compress(with_byte(rows, row * (height - 20), 7)), 0,
       "PNG decoding failed: invalid filter type"},
      {"a row short", false, testing_support::zlib_compress(cut(rows, row * (height - 1))), 0,
       "PNG decoding failed: IDAT stream too short"},
      {"a row too many", false, testing_support::zlib_compress(one_row_more), 0,
       "PNG decoding failed: IDAT stream too long"},
      {"cut off in the middle", false, cut(data, data.size() / 2), 0, "PNG decoding failed: IDAT stream too short"},
      {"damaged in the middle", false, with_byte(data, data.size() / 2, data[data.size() / 2] ^ 0xff), 0,
       "PNG decoding failed: damaged image data", true},
      {"wrong checksum", false, with_byte(data, data.size() - 1, data.back() ^ 1), 0,
       "PNG decoding failed: damaged image data", true},
      {"stopped by the taker", false, data, 5, "stopped"},
      {"interlaced, whole", true, testing_support::zlib_compress(passes), 0, ""},
      {"interlaced, unknown filter in the last pass", true,
       testing_support::zlib_compress(with_byte(passes, last_pass_row, 9)), 0, "PNG decoding failed: invalid filter type"},
      {"interlaced, a pass row short", true, testing_support::zlib_compress(cut(passes, passes.size() - 1)), 0,
       "PNG decoding failed: IDAT stream too short"},
  };
  struct outcome {
    std::uint32_t rows = 0;
    bytes last_row;
    std::uint64_t sum = 0;
    std::string message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decode = [&](const std::vector<bytes>& idat, std::uint64_t ahead_from) {
      std::vector<bytes> chunks{ihdr(width, height, 8, 6, c.interlaced ? 1 : 0)};
      chunks.insert(chunks.end(), idat.begin(), idat.end());
      chunks.push_back(iend());
      auto reader = system_file_system().open_for_reading(file_of(png_from_chunks(chunks)).string());
      const png_file file = open_png(*reader);
      outcome seen;
      executor helpers(2);
      try {
        testing_support::calling_stage taker([&](const unsigned char* r, std::size_t) {
          if (c.stop_after != 0 && seen.rows == c.stop_after) throw std::runtime_error("stopped");
          ++seen.rows;
          seen.last_row.assign(r, r + (row - 1));
          for (std::size_t i = 0; i + 1 < row; ++i) seen.sum = seen.sum * 31 + r[i];
        });
        png_detail::decode_rows(file.facts, file.size, taker, ahead_from, &helpers);
      } catch (const std::exception& failure) {
        seen.message = failure.what();
      }
      return seen;
    };
    auto expect_same_rows = [](const outcome& seen, const outcome& expected) {
      EXPECT_EQ(seen.rows, expected.rows);
      EXPECT_EQ(seen.sum, expected.sum);
      EXPECT_EQ(seen.last_row, expected.last_row);
    };
    outcome in_one_chunk;
    for (const bool split : {false, true}) {
      SCOPED_TRACE(split ? "split over many chunks" : "in one chunk");
      const std::vector<bytes> idat = split ? idat_chunks_of(c.data) : std::vector<bytes>{png_chunk("IDAT", c.data)};
      const outcome ahead = decode(idat, 0), as_needed = decode(idat, UINT64_MAX);
      EXPECT_EQ(ahead.message, c.message);
      EXPECT_EQ(as_needed.message, c.message);
      if (!c.damaged) {
        expect_same_rows(as_needed, ahead);
      }
      if (!split)
        in_one_chunk = ahead;
      else if (!c.damaged)
        expect_same_rows(ahead, in_one_chunk);
    }
  }
  // And what is drawn of the whole one (inflated ahead, being large) shows
  // the pixels that libspng decodes.
  expect_same_pixels(png_from_chunks({ihdr(width, height, 8, 6), png_chunk("IDAT", data), iend()}));
}

TEST_F(PngTest, PicturesTooLargeToDecodeAreRefusedBeforeDecoding) {
  // Both pass the limit of 2^28 pixels at opening and are refused when drawn. The first needs
  // 12000 * 12000 * 8 = 1152000000 bytes as a whole, above the memory_limit of 1073741824; the
  // second is a single row of 200000000 bytes.
  struct {
    const char* name;
    bytes header;
    std::size_t data_size;
  } cases[] = {
      {"interlaced, held whole", png_ihdr_data(12000, 12000, 16, 6, 1), 1200000},
      {"rows of 200 MB", png_ihdr_data(50000000, 1, 8, 6), 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes data(c.data_size, 0);
    // These two bytes form a valid zlib header, which opening asks for. The zeros behind it are
    // not valid deflate data, so an attempt to inflate them would end in another message than the
    // one expected.
    data[0] = 0x78;
    data[1] = 0x9c;
    image img = open(png_from_chunks({png_chunk("IHDR", c.header), png_chunk("IDAT", data), iend()}));
    EXPECT_EQ(embedding_failure(img), "PNG image too large to decode");
  }
}

// Pictures of more than 2^28 pixels whose image data is long enough for the
// size they claim (deflate's best ratio): a few megabytes of repeated bytes
// would cost seconds, and memory, at every step that reads them. Refused when
// opened, before anything is inflated.
TEST_F(PngTest, PicturesOfMoreThan2To28PixelsAreRefusedAtOpening) {
  const bytes palette = png_chunk("PLTE", testing_support::png_test_palette(2));
  const bytes palette_alpha = png_chunk("tRNS", {0, 128});
  struct {
    const char* name;
    std::uint32_t width, height;
    int depth, type, interlace;
    // Chunks that have to stand between IHDR and IDAT: the palette, and then its alpha values.
    std::vector<bytes> before_data;
    const char* message;  // "" when it opens
  } cases[] = {
      {"grey, 2^31-1 wide", 0x7fffffff, 1, 1, 0, 0, {}, "PNG image too large: 2147483647x1 pixels"},
      {"palette, 2^31-1 wide", 0x7fffffff, 1, 1, 3, 0, {palette}, "PNG image too large: 2147483647x1 pixels"},
      {"palette with alpha, 2^31-1 wide", 0x7fffffff, 1, 1, 3, 0, {palette, palette_alpha},
       "PNG image too large: 2147483647x1 pixels"},
      {"RGBA 16000x32000", 16000, 32000, 8, 6, 0, {}, "PNG image too large: 16000x32000 pixels"},
      {"RGBA 16000x32000 interlaced", 16000, 32000, 8, 6, 1, {}, "PNG image too large: 16000x32000 pixels"},
      {"RGB 40000x40000", 40000, 40000, 8, 2, 0, {}, "PNG image too large: 40000x40000 pixels"},
      {"a row over 2^28 pixels", 16384, 16385, 1, 0, 0, {}, "PNG image too large: 16384x16385 pixels"},
      {"2^28 pixels", 16384, 16384, 1, 0, 0, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t rows = std::uint64_t{c.height} * (testing_support::png_row_bytes(c.width, c.type, c.depth) + 1);
    // Deflate shrinks data by at most about 1032 to 1, so this is the least that could hold the
    // rows. For 16384x16384 at 1 bit they take 16384 * 2049 = 33570816 bytes, which gives 32530.
    // With less, a file could be refused for short data instead of its number of pixels.
    bytes data(static_cast<std::size_t>(rows / 1032 + 1), 0);
    data[0] = 0x78;
    data[1] = 0x9c;
    std::vector<bytes> chunks = {ihdr(c.width, c.height, c.depth, c.type, c.interlace)};
    chunks.insert(chunks.end(), c.before_data.begin(), c.before_data.end());
    chunks.push_back(png_chunk("IDAT", data));
    chunks.push_back(iend());
    const fs::path path = file_of(png_from_chunks(chunks));
    try {
      const image img = open_image(path.string());
      // Reached when the file opened, which is right just for the case with an empty message. The
      // catch below covers the reverse: a refusal of that case compares its text with "" and
      // fails.
      EXPECT_STREQ(c.message, "") << "opened";
      EXPECT_EQ(img.stored_width, c.width);
    } catch (const image_error& failure) {
      EXPECT_STREQ(failure.what(), c.message);
    }
  }
}

// --- The PNG suite -----------------------------------------------------------

TEST_F(PngTest, EveryFileOfThePngSuiteIsAPageOrAnError) {
  fs::path suite = testing_support::fixtures_dir();
  if (suite.empty()) GTEST_SKIP() << "the shared fixtures (pngsuite) are not on this machine";
  suite /= "pngsuite";
  std::vector<fs::path> suite_files;
  for (const auto& entry : fs::directory_iterator(suite))
    if (entry.path().extension() == ".png") suite_files.push_back(entry.path());
  // Directory entries come in no particular order; sorting gives the same sequence of pages on
  // each machine.
  std::sort(suite_files.begin(), suite_files.end());
  // An empty or misplaced directory would otherwise let the test pass without having looked at a
  // single picture.
  ASSERT_FALSE(suite_files.empty());

  fs::path all_pages = dir.path() / "suite.pdf";
  pdf_document suite_doc(all_pages.string());
  suite_doc.set_page_size(document_width, document_height);
  int pages = 0;
  for (const fs::path& file : suite_files) {
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    // In this suite names that begin with x are the deliberately broken files. They have to be
    // refused at opening, with image_error and not some other exception.
    if (name[0] == 'x') {
      EXPECT_THROW(open_image(file.string()), image_error);
      continue;
    }
    bytes content = testing_support::read_file(file);
    expect_same_pixels(content);
    // expect_same_pixels has drawn the file into a document of its own. It is opened again for the
    // shared document, which brings the suite's many formats together in one PDF.
    image img = open_image(file.string());
    testing_support::draw(suite_doc, img, 0, 0, 100, 100);
    suite_doc.end_page();
    ++pages;
  }
  suite_doc.save();
  // One page for each file that opened. A picture that lost its page would show here even though
  // its own comparison had passed.
  EXPECT_EQ(testing_support::read_pdf(all_pages).size(), static_cast<std::size_t>(pages));
  std::string report;
  // Reading the pages back relies on the test's own parser; qpdf judges the structure of the file
  // independently, and its report is printed on failure.
  EXPECT_TRUE(testing_support::qpdf_check(all_pages, &report)) << report;
}

}  // namespace
}  // namespace conversion
