#include "conversion/flate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/calling_stage.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;

struct shape {
  const char* name;
  std::uint32_t width;
  int color_type;
  int bit_depth;
};

std::size_t pixel_bytes_of(const shape& s) {
  const int channels = s.color_type == 2 ? 3 : s.color_type == 4 ? 2 : s.color_type == 6 ? 4 : 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(channels * s.bit_depth / 8));
}

// `threads`: the helpers of the executor that compresses the bands (0: an
// executor without threads, which runs each band where it is waited for).
bytes compress_rows(const bytes& rows, std::size_t row_bytes, std::size_t pixel_bytes,
                    flate_rows::tuning how = flate_rows::tuning{}, unsigned threads = 2) {
  bytes stream;
  executor helpers(threads);
  testing_support::calling_stage sink(
      [&](const unsigned char* data, std::size_t size) { stream.insert(stream.end(), data, data + size); });
  flate_rows compressor(sink, row_bytes, pixel_bytes, &helpers, std::move(how));
  for (std::size_t offset = 0; offset < rows.size(); offset += row_bytes) compressor.write(&rows[offset], row_bytes);
  compressor.finish();
  return stream;
}

// The filter tag that starts each row of the inflated stream.
std::vector<int> filter_tags(const bytes& stream, std::size_t row_bytes, std::size_t rows) {
  bytes raw(rows * (row_bytes + 1));
  uLongf size = raw.size();
  EXPECT_EQ(::uncompress(raw.data(), &size, stream.data(), stream.size()), Z_OK);
  EXPECT_EQ(size, raw.size());
  std::vector<int> tags;
  for (std::size_t y = 0; y < rows; ++y) tags.push_back(raw[y * (row_bytes + 1)]);
  return tags;
}

int paeth(int left, int up, int up_left) {
  int p = left + up - up_left;
  int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
  if (pa <= pb && pa <= pc) return left;
  return pb <= pc ? up : up_left;
}

// Rows of every kind a picture has: noise, a row like the one above, a
// gradient, nothing, and rows that the averaging and Paeth predictors foresee
// exactly, so that every filter gets chosen somewhere, Paeth where its ties
// decide.
bytes varied_rows(std::size_t row_bytes, std::size_t bpp, std::size_t count) {
  bytes rows(row_bytes * count);
  std::uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (std::size_t y = 0; y < count; ++y) {
    unsigned char* row = &rows[y * row_bytes];
    const unsigned char* up = y > 0 ? row - row_bytes : nullptr;
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int above = up ? up[i] : 0, left = i >= bpp ? row[i - bpp] : 0;
      const int above_left = up && i >= bpp ? up[i - bpp] : 0;
      int value = 0;
      switch (y % 8) {
        case 0: case 2: case 7: value = noise(); break;
        case 1: value = 0; break;
        case 3: value = above; break;
        // Darkening to the right: Sub leaves bytes of -1, which cost little
        // only when bytes are weighed as signed values.
        case 4: value = i < bpp ? 120 : left - 1; break;
        // Faint noise: many of the Paeth predictor's ties in the row below.
        case 5: value = noise() & 3; break;
        case 6:
          if (y % 16 == 6)
            value = (left + above) / 2;
          else  // the first pixel off from the one above, or Paeth would copy that row
            value = i < bpp ? above + 5 : paeth(left, above, above_left);
          break;
      }
      row[i] = static_cast<unsigned char>(value);
    }
  }
  return rows;
}

// What libspng decodes from a PNG whose image data is exactly the stream:
// an independent reader undoing the filters.
TEST(FlateRowsTest, ReadersGetTheRowsBackForEveryPixelLayout) {
  const shape shapes[] = {
      {"grey 1-bit, rows of 2 bytes", 13, 0, 1},
      {"grey 8-bit, one byte per row", 1, 0, 8},
      {"RGB 8-bit", 31, 2, 8},
      {"RGBA 8-bit, a single pixel per row", 1, 6, 8},
      {"grey and alpha 16-bit", 5, 4, 16},
      {"RGBA 16-bit", 9, 6, 16},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const std::uint32_t height = 32;
    const std::size_t row_bytes = testing_support::png_row_bytes(s.width, s.color_type, s.bit_depth);
    testing_support::png_picture picture;
    picture.width = s.width;
    picture.height = height;
    picture.color_type = s.color_type;
    picture.bit_depth = s.bit_depth;
    picture.rows = varied_rows(row_bytes, pixel_bytes_of(s), height);

    const bytes stream = compress_rows(picture.rows, row_bytes, pixel_bytes_of(s));
    const bytes ours = testing_support::png_from_chunks(
        {testing_support::png_chunk("IHDR", testing_support::png_ihdr_data(s.width, height, s.bit_depth, s.color_type)),
         testing_support::png_chunk("IDAT", stream), testing_support::png_chunk("IEND", {})});
    const auto expected = testing_support::decode_png(testing_support::make_png(picture));
    const auto shown = testing_support::decode_png(ours);
    ASSERT_EQ(shown.rgba.size(), expected.rgba.size());
    for (std::size_t i = 0; i < shown.rgba.size(); ++i)
      ASSERT_EQ(shown.rgba[i], expected.rgba[i]) << "pixel " << i / 4 << " channel " << i % 4;
  }
}

TEST(FlateRowsTest, EachRowGetsTheFilterThatPredictsIt) {
  const std::size_t row_bytes = 3 * 40, bpp = 3, height = 24;
  const bytes rows = varied_rows(row_bytes, bpp, height);
  const std::vector<int> tags = filter_tags(compress_rows(rows, row_bytes, bpp), row_bytes, height);
  ASSERT_EQ(tags.size(), height);
  // Per row kind (y % 8): nothing is best left alone (0); a row like the one
  // above takes Up (2); the gradient takes Sub (1); the predicted rows take
  // Average (3) and Paeth (4). Noise rows may take any.
  for (std::size_t y = 0; y < height; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    switch (y % 8) {
      case 1: EXPECT_EQ(tags[y], 0); break;
      case 3: EXPECT_EQ(tags[y], 2); break;
      case 4: EXPECT_EQ(tags[y], 1); break;
      case 6: EXPECT_EQ(tags[y], y % 16 == 6 ? 3 : 4); break;
      default: EXPECT_GE(tags[y], 0); EXPECT_LE(tags[y], 4); break;
    }
  }
  // Rows that repeat the one above: zeros stay as they are (None ties Up
  // and comes first), any other row takes Up.
  bytes repeats(row_bytes * 4, 0);
  for (std::size_t i = 0; i < row_bytes; ++i) repeats[2 * row_bytes + i] = repeats[3 * row_bytes + i] = 7;
  EXPECT_EQ(filter_tags(compress_rows(repeats, row_bytes, bpp), row_bytes, 4), (std::vector<int>{0, 0, 1, 2}));
}

// The rows that a stream of rows behind PNG filter bytes stands for: each row
// unfiltered against the row above it, as a reader undoes /Predictor 15.
bytes unfiltered(const bytes& raw, std::size_t row_bytes, std::size_t bpp, std::size_t height) {
  bytes rows(row_bytes * height);
  const bytes zeros(row_bytes, 0);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* in = &raw[y * (row_bytes + 1)];
    unsigned char* row = &rows[y * row_bytes];
    const unsigned char* up = y > 0 ? row - row_bytes : zeros.data();
    for (std::size_t i = 0; i < row_bytes; ++i) {
      const int left = i >= bpp ? row[i - bpp] : 0, above = up[i], above_left = i >= bpp ? up[i - bpp] : 0;
      const int predicted[5] = {0, left, above, (left + above) / 2, paeth(left, above, above_left)};
      EXPECT_LE(in[0], 4) << "row " << y;
      row[i] = static_cast<unsigned char>(in[1 + i] + predicted[std::min<int>(in[0], 4)]);
    }
  }
  return rows;
}

// Whatever vector lanes reckon the filters' costs (the widest the processor
// has, or the sixteen-byte ones every x86-64 has), the stream is the same,
// and it stands for exactly the rows: for every pixel size, at widths that
// end on a whole block of sixteen or thirty-two bytes and beside one, and
// rows shorter than a block.
TEST(FlateRowsTest, EveryLaneWidthGivesTheSameStreamOfExactlyTheRows) {
  struct layout {
    std::size_t bpp, row_bytes;
  };
  const layout layouts[] = {{1, 1},  {1, 15},  {1, 17},  {1, 33},  {1, 64},  {2, 2},  {2, 34}, {2, 66},
                            {3, 3},  {3, 19},  {3, 35},  {3, 96},  {4, 16},  {4, 21}, {4, 68}, {4, 84},
                            {6, 18}, {6, 102}, {8, 24},  {8, 40},  {8, 136}};
  for (const layout& l : layouts) {
    SCOPED_TRACE("pixels of " + std::to_string(l.bpp) + " bytes, rows of " + std::to_string(l.row_bytes));
    const std::size_t height = 40;
    const bytes rows = varied_rows(l.row_bytes, l.bpp, height);
    flate_rows::tuning widest, sixteen;
    widest.widest_lanes = true;
    sixteen.widest_lanes = false;
    const bytes stream = compress_rows(rows, l.row_bytes, l.bpp, widest);
    EXPECT_EQ(stream, compress_rows(rows, l.row_bytes, l.bpp, sixteen));
    bytes raw(height * (l.row_bytes + 1));
    uLongf size = raw.size();
    ASSERT_EQ(::uncompress(raw.data(), &size, stream.data(), stream.size()), Z_OK);
    ASSERT_EQ(size, raw.size());
    EXPECT_EQ(unfiltered(raw, l.row_bytes, l.bpp, height), rows);
  }
}

// The stream inflates to exactly `rows`, each behind filter None.
void expect_rows_behind_filter_none(const bytes& stream, const bytes& rows, std::size_t row_bytes, std::size_t height) {
  bytes raw(height * (row_bytes + 1));
  uLongf size = raw.size();
  ASSERT_EQ(::uncompress(raw.data(), &size, stream.data(), stream.size()), Z_OK);
  ASSERT_EQ(size, raw.size());
  for (std::size_t y = 0; y < height; ++y) {
    SCOPED_TRACE("row " + std::to_string(y));
    const unsigned char* got = &raw[y * (row_bytes + 1)];
    ASSERT_EQ(got[0], 0);
    ASSERT_EQ(bytes(got + 1, got + 1 + row_bytes), bytes(&rows[y * row_bytes], &rows[(y + 1) * row_bytes]));
  }
}

flate_rows::tuning bands_of(std::size_t rows_per_band, std::size_t row_bytes) {
  flate_rows::tuning how;
  how.band_bytes = rows_per_band * (row_bytes + 1);
  return how;
}

testing_support::png_pixels shown_by_libspng(const shape& s, std::uint32_t height, const bytes& stream) {
  return testing_support::decode_png(testing_support::png_from_chunks(
      {testing_support::png_chunk("IHDR", testing_support::png_ihdr_data(s.width, height, s.bit_depth, s.color_type)),
       testing_support::png_chunk("IDAT", stream), testing_support::png_chunk("IEND", {})}));
}

// A picture in bands, each primed with the rows before it and ended by a
// sync flush, must still be one zlib stream that inflates to exactly the
// rows: at every band size around the edges, with helper threads and
// without, and the same bytes either way.
TEST(FlateRowsTest, BandsMakeOneStreamOfExactlyTheRows) {
  struct band_case {
    const char* name;
    shape layout;
    std::uint32_t height;
    std::size_t rows_per_band;
  };
  const band_case cases[] = {
      {"one row per band", {"RGB 8-bit", 31, 2, 8}, 32, 1},
      {"rows not dividing evenly", {"RGBA 8-bit", 17, 6, 8}, 32, 3},
      {"a single band", {"grey and alpha 16-bit", 5, 4, 16}, 32, 1000},
      {"a band boundary at the last row", {"RGBA 16-bit", 9, 6, 16}, 32, 8},
      {"a last band of one row", {"grey 8-bit", 40, 0, 8}, 32, 31},
      {"a dictionary from many bands of tiny rows", {"grey 1-bit, rows of 2 bytes", 13, 0, 1}, 300, 1},
      {"rows wider than the deflate window", {"RGBA 8-bit, 36000 bytes a row", 9000, 6, 8}, 7, 2},
  };
  for (const band_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.layout.name);
    const std::size_t row_bytes = testing_support::png_row_bytes(c.layout.width, c.layout.color_type, c.layout.bit_depth);
    const std::size_t bpp = pixel_bytes_of(c.layout);
    testing_support::png_picture picture;
    picture.width = c.layout.width;
    picture.height = c.height;
    picture.color_type = c.layout.color_type;
    picture.bit_depth = c.layout.bit_depth;
    picture.rows = varied_rows(row_bytes, bpp, c.height);

    const bytes threaded = compress_rows(picture.rows, row_bytes, bpp, bands_of(c.rows_per_band, row_bytes), 3);
    const bytes here = compress_rows(picture.rows, row_bytes, bpp, bands_of(c.rows_per_band, row_bytes), 0);
    EXPECT_EQ(threaded, here) << "helper threads changed the bytes";
    // zlib checks the stream's Adler-32 and its length.
    ASSERT_EQ(filter_tags(threaded, row_bytes, c.height).size(), c.height);
    const auto expected = testing_support::decode_png(testing_support::make_png(picture));
    const auto shown = shown_by_libspng(c.layout, c.height, threaded);
    ASSERT_EQ(shown.rgba.size(), expected.rgba.size());
    for (std::size_t i = 0; i < shown.rgba.size(); ++i)
      ASSERT_EQ(shown.rgba[i], expected.rgba[i]) << "pixel " << i / 4 << " channel " << i % 4;
  }
}

// Rows left unfiltered go as they are, each behind filter None, in bands or
// not, on helper threads or not, whichever compressor the samples choose.
TEST(FlateRowsTest, RowsLeftUnfilteredGoAsTheyAreBehindFilterNone) {
  struct unfiltered_case {
    const char* name;
    std::size_t rows_per_band;
    unsigned threads;
    double zlib_margin;
  } cases[] = {
      {"one row per band, on helpers", 1, 3, 0},
      {"rows not dividing evenly, here", 3, 0, 0},
      {"a single band, zlib never good enough", 1000, 0, 1e9},
      {"bands of 8 on helpers, zlib never good enough", 8, 3, 1e9},
  };
  const std::size_t row_bytes = 3 * 40, height = 32;
  const bytes rows = varied_rows(row_bytes, 3, height);
  for (const unfiltered_case& c : cases) {
    SCOPED_TRACE(c.name);
    flate_rows::tuning how = bands_of(c.rows_per_band, row_bytes);
    how.choose_filters = false;
    how.zlib_margin = c.zlib_margin;
    ASSERT_NO_FATAL_FAILURE(
        expect_rows_behind_filter_none(compress_rows(rows, row_bytes, 3, how, c.threads), rows, row_bytes, height));
  }
}

// The first band chooses the compressor for every band of the stream:
// text-like rows choose zlib, noise igzip. Later bands unlike the first
// still make one stream of exactly the rows, whether the first band is
// larger than the sample it is judged by or is that sample whole.
TEST(FlateRowsTest, TheFirstBandsCompressorServesBandsUnlikeIt) {
  struct choice_case {
    const char* name;
    bool text_first;  // the first band's rows text-like, the others noise; or the other way
    std::size_t rows_per_band;
    unsigned threads;
  } cases[] = {
      {"text-like first band larger than its sample, on helpers", true, 40, 3},
      {"noise first band larger than its sample, on helpers", false, 40, 3},
      {"text-like first band larger than its sample, here", true, 40, 0},
      {"noise first band larger than its sample, here", false, 40, 0},
      {"text-like first band within its sample, on helpers", true, 8, 3},
      {"noise first band within its sample, here", false, 8, 0},
      {"one band, text-like at the top", true, 1000, 0},
  };
  const std::size_t row_bytes = 1200, height = 200;
  const bytes noise = varied_rows(row_bytes, 3, height);
  // Short words repeated in a shifting order, like text on a screen, where
  // zlib's matching beats igzip's.
  const bytes words = varied_rows(6, 3, 8);
  auto text = [&words](std::size_t y, std::size_t i) {
    return words[((i / 6 * 7 + y / 3 * 13) % 5 + i / 6 % 3) * 6 + i % 6];
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes rows(row_bytes * height);
    for (std::size_t y = 0; y < height; ++y) {
      const bool text_like = (y < c.rows_per_band) == c.text_first;
      for (std::size_t i = 0; i < row_bytes; ++i)
        rows[y * row_bytes + i] = text_like ? text(y, i) : noise[y * row_bytes + i];
    }
    flate_rows::tuning how = bands_of(c.rows_per_band, row_bytes);
    how.choose_filters = false;
    ASSERT_NO_FATAL_FAILURE(
        expect_rows_behind_filter_none(compress_rows(rows, row_bytes, 3, how, c.threads), rows, row_bytes, height));
  }
}

// Rows alike from band to band: a band that is not primed with the rows
// before it cannot refer back to them, and the stream grows by a band's
// worth each time.
TEST(FlateRowsTest, EachBandRefersBackToTheRowsBeforeIt) {
  const std::size_t row_bytes = 3000, rows = 40;
  bytes noise = varied_rows(row_bytes, 3, 1);
  for (unsigned char& value : noise) value = static_cast<unsigned char>(value * 7 + 1);
  bytes picture;
  for (std::size_t y = 0; y < rows; ++y) picture.insert(picture.end(), noise.begin(), noise.end());
  const bytes banded = compress_rows(picture, row_bytes, 3, bands_of(4, row_bytes), 2);
  const bytes whole = compress_rows(picture, row_bytes, 3, bands_of(rows, row_bytes), 0);
  EXPECT_LT(banded.size(), whole.size() + 10 * 64) << "bands of repeated rows should cost little more than one";
}

struct failure_case {
  const char* name;
  std::function<void()> fail;
  std::function<bool(const std::exception&)> is_it;
};

// What a helper thread meets must reach the caller, as itself, and the
// compressor must still end cleanly (its destructor waits for the bands in
// flight).
TEST(FlateRowsTest, AFailureOnAHelperThreadReachesTheCaller) {
  const failure_case cases[] = {
      {"zlib-like failure", [] { throw std::runtime_error("band failed"); },
       [](const std::exception& e) { return dynamic_cast<const std::runtime_error*>(&e) && std::string(e.what()) == "band failed"; }},
      {"out of memory", [] { throw std::bad_alloc(); },
       [](const std::exception& e) { return dynamic_cast<const std::bad_alloc*>(&e) != nullptr; }},
  };
  const std::size_t row_bytes = 64, height = 40;
  const bytes rows = varied_rows(row_bytes, 4, height);
  for (const failure_case& c : cases) {
    // Band 19, the last, is compressed by the caller itself while the
    // helpers finish the others.
    for (std::size_t failing_band : {std::size_t{0}, std::size_t{5}, std::size_t{18}, std::size_t{19}}) {
      SCOPED_TRACE(std::string(c.name) + " in band " + std::to_string(failing_band));
      const std::thread::id caller = std::this_thread::get_id();
      std::atomic<bool> failed_elsewhere{false};
      flate_rows::tuning how = bands_of(2, row_bytes);
      how.before_band = [&](std::size_t index) {
        if (index != failing_band) return;
        failed_elsewhere = std::this_thread::get_id() != caller;
        c.fail();
      };
      bool caught = false;
      {
        executor helpers(3);
        testing_support::calling_stage nowhere([](const unsigned char*, std::size_t) {});
        flate_rows compressor(nowhere, row_bytes, 4, &helpers, how);
        try {
          for (std::size_t y = 0; y < height; ++y) compressor.write(&rows[y * row_bytes], row_bytes);
          compressor.finish();
        } catch (const std::exception& e) {
          caught = true;
          EXPECT_TRUE(c.is_it(e)) << "caught instead: " << e.what();
        }
      }
      EXPECT_TRUE(caught);
      if (failing_band != 19) {
        EXPECT_TRUE(failed_elsewhere) << "the band was not compressed on a helper thread";
      }
    }
  }
}

// The sink writes the PDF file: a failure there (a full disk) reaches the
// caller while later bands are still in flight.
TEST(FlateRowsTest, ASinkFailureReachesTheCallerWithBandsInFlight) {
  const std::size_t row_bytes = 64, height = 200;
  const bytes rows = varied_rows(row_bytes, 4, height);
  for (int failing_call : {1, 2, 5}) {
    SCOPED_TRACE("sink fails at call " + std::to_string(failing_call));
    int calls = 0;
    const std::thread::id caller = std::this_thread::get_id();
    bool sink_off_thread = false;
    bool caught = false;
    {
      executor helpers(4);
      testing_support::calling_stage sink([&](const unsigned char*, std::size_t) {
        if (std::this_thread::get_id() != caller) sink_off_thread = true;
        if (++calls == failing_call) throw std::runtime_error("disk full");
      });
      flate_rows compressor(sink, row_bytes, 4, &helpers, bands_of(1, row_bytes));
      try {
        for (std::size_t y = 0; y < height; ++y) compressor.write(&rows[y * row_bytes], row_bytes);
        compressor.finish();
      } catch (const std::runtime_error& e) {
        caught = true;
        EXPECT_STREQ(e.what(), "disk full");
        EXPECT_THROW(compressor.write(rows.data(), row_bytes), std::logic_error);
      }
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(sink_off_thread) << "the sink was called from a helper thread";
  }
}

// As a stage, the compressor takes its rows in whatever pieces they come
// (a piece within a row, across rows, every row at once) and makes the same
// stream as from one row a write, across bands; its finish reaches the next
// stage once.
TEST(FlateRowsTest, RowsWrittenInAnyPiecesMakeTheSameStream) {
  const std::size_t row_bytes = 48, height = 40;
  const bytes rows = varied_rows(row_bytes, 3, height);
  const bytes whole_rows = compress_rows(rows, row_bytes, 3, bands_of(7, row_bytes));
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, row_bytes - 1, row_bytes + 1, 3 * row_bytes + 7,
                                  rows.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    bytes stream;
    testing_support::calling_stage sink(
        [&](const unsigned char* data, std::size_t size) { stream.insert(stream.end(), data, data + size); });
    executor helpers(2);
    flate_rows compressor(sink, row_bytes, 3, &helpers, bands_of(7, row_bytes));
    for (std::size_t at = 0; at < rows.size(); at += piece)
      compressor.write(&rows[at], std::min(piece, rows.size() - at));
    compressor.finish();
    EXPECT_EQ(stream, whole_rows);
    EXPECT_EQ(sink.finishes, 1);
  }
}

TEST(FlateRowsTest, RowsThatEndWithinARowFailAtTheFinish) {
  const std::size_t row_bytes = 16;
  const bytes rows = varied_rows(row_bytes, 1, 3);
  testing_support::calling_stage nowhere([](const unsigned char*, std::size_t) {});
  flate_rows compressor(nowhere, row_bytes, 1, nullptr);
  compressor.write(rows.data(), rows.size() - 1);
  try {
    compressor.finish();
    ADD_FAILURE() << "no failure";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "image rows end within a row");
  }
  EXPECT_EQ(nowhere.finishes, 0);
}

}  // namespace
}  // namespace conversion
