/*
 * Encodes synthetic rows with jpeg_rows, captures what reaches the next stage, and checks the
 * stream by its header, its markers and its decoded samples. photo_rows makes the input and encode
 * runs it through the encoder into a recording sink; facts_of and psnr then judge the result with
 * TurboJPEG and against the original samples. Further tests cover how the bytes leave, rows split
 * at odd places, refused input and a sink that throws. An encoder is used in one order: construct,
 * write exactly the promised rows, finish once.
 */
#include "conversion/jpeg_encode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/calling_stage.h"
#include "testing/jpeg_testing.h"

namespace {

using conversion::chroma_subsampling;
using conversion::jpeg_rows;
using testing_support::bytes;

// Samples like those a lossy picture decodes to: smooth light across and
// down, edges in brightness, a little grain; the colours change slowly.
bytes photo_rows(std::uint32_t width, std::uint32_t height, int colours) {
  bytes rows;
  rows.reserve(std::size_t{width} * height * static_cast<std::size_t>(colours));
  // The fixed seed gives the same rows on each run, so sizes and piece counts can be compared
  // between calls.
  std::uint32_t state = 7;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      // The top three bits give 0 to 7, so the grain runs from -3.5 to 3.5; the low bits of such a
      // generator repeat too soon to serve as noise.
      const double grain = static_cast<double>(state >> 29) - 3.5;
      // Integer division makes tiles 37 wide and 29 high, and each fifth one along a row is
      // brighter by 30. Neither number is a multiple of 8, so the edges fall inside blocks.
      const double edge = (x / 37 + y / 29) % 5 == 0 ? 30 : 0;
      for (int c = 0; c < colours; ++c) {
        // The product of the waves keeps this between 50 and 190; with edge and grain a sample
        // stays within 46.5 to 223.5, so clipping does not distort the picture.
        const double light = 120 + 70 * std::sin(x * (0.01 + 0.004 * c) + y * 0.007) * std::cos(y * 0.011 - c);
        rows.push_back(static_cast<unsigned char>(std::clamp(light + edge + grain, 0.0, 255.0)));
      }
    }
  return rows;
}

struct encoded {
  bytes stream;
  std::size_t pieces = 0;
  std::size_t largest_piece = 0;
  // Bytes that reached the sink before the last row was given.
  std::size_t before_last_row = 0;
};

// Gives the encoder one whole row per write, the path that bypasses its store for partial rows.
// `rows` must hold width * height * colours bytes.
encoded encode(const bytes& rows, std::uint32_t width, std::uint32_t height, int colours, chroma_subsampling chroma) {
  encoded out;
  testing_support::calling_stage sink([&out](const unsigned char* data, std::size_t size) {
    out.stream.insert(out.stream.end(), data, data + size);
    ++out.pieces;
    out.largest_piece = std::max(out.largest_piece, size);
  });
  jpeg_rows encoder(sink, width, height, colours, chroma);
  const std::size_t row_bytes = std::size_t{width} * static_cast<std::size_t>(colours);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Taken before the last write, so neither that row's output nor what finish flushes is
    // counted. A picture of one row gives 0, its header still being in the encoder's buffer.
    if (y + 1 == height) out.before_last_row = out.stream.size();
    encoder.write(rows.data() + y * row_bytes, row_bytes);
  }
  encoder.finish();
  return out;
}

struct tj_deleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

struct stream_facts {
  // -1 marks a field that was not filled in; 0 would pass for a real value, as TJSAMP_444 is 0.
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
};

stream_facts facts_of(const bytes& stream) {
  std::unique_ptr<void, tj_deleter> decoder(tjInitDecompress());
  stream_facts facts;
  if (tjDecompressHeader3(decoder.get(), stream.data(), static_cast<unsigned long>(stream.size()), &facts.width,
                          &facts.height, &facts.subsampling, &facts.colorspace) != 0)
    throw std::runtime_error(tjGetErrorStr2(decoder.get()));
  return facts;
}

// Peak signal-to-noise ratio in dB, over all samples of all colours together. If each sample is
// off by 2, the mean square is 4 and the result 10 * log10(65025 / 4), about 42.1.
double psnr(const bytes& a, const bytes& b) {
  if (a.size() != b.size()) throw std::runtime_error("PSNR of pictures of different sizes");
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) squares += (a[i] - b[i]) * double(a[i] - b[i]);
  // Equal pictures would divide by zero; infinity passes any lower bound.
  if (squares == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// Sizes that end inside a block and inside a 4:2:0 pair of rows and
// columns, a single pixel, and a picture of many blocks; grey and colour,
// each subsampling.
TEST(jpeg_rows, encodes_the_rows_as_a_stream_readers_decode_to_the_same_picture) {
  // The grey cases pass a subsampling too, which the encoder ignores for one colour: TurboJPEG
  // must report TJSAMP_GRAY whatever was asked.
  const struct {
    const char* name;
    std::uint32_t width, height;
    int colours;
    chroma_subsampling chroma;
    int subsampling;  // as TurboJPEG reads it back
    double least_psnr;
  } cases[] = {
      {"colour 4:2:0", 640, 480, 3, chroma_subsampling::half, TJSAMP_420, 41},
      {"colour 4:4:4", 640, 480, 3, chroma_subsampling::none, TJSAMP_444, 41},
      {"colour 4:2:2", 640, 480, 3, chroma_subsampling::across, TJSAMP_422, 41},
      {"grey", 640, 480, 1, chroma_subsampling::half, TJSAMP_GRAY, 41},
      {"odd sizes, 4:2:0", 37, 23, 3, chroma_subsampling::half, TJSAMP_420, 40},
      {"odd sizes, 4:4:4", 37, 23, 3, chroma_subsampling::none, TJSAMP_444, 40},
      {"odd sizes, 4:2:2", 37, 23, 3, chroma_subsampling::across, TJSAMP_422, 40},
      {"one row, 4:2:0", 99, 1, 3, chroma_subsampling::half, TJSAMP_420, 40},
      {"one pixel", 1, 1, 3, chroma_subsampling::half, TJSAMP_420, 40},
      {"one grey pixel", 1, 1, 1, chroma_subsampling::none, TJSAMP_GRAY, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes rows = photo_rows(c.width, c.height, c.colours);
    const encoded out = encode(rows, c.width, c.height, c.colours, c.chroma);
    const stream_facts facts = facts_of(out.stream);
    EXPECT_EQ(facts.width, static_cast<int>(c.width));
    EXPECT_EQ(facts.height, static_cast<int>(c.height));
    EXPECT_EQ(facts.subsampling, c.subsampling);
    EXPECT_EQ(facts.colorspace, c.colours == 1 ? TJCS_GRAY : TJCS_YCbCr);
    // Baseline, as every PDF reader decodes it, with its JFIF marker.
    EXPECT_NO_THROW(testing_support::marker_offset(out.stream, 0xC0));
    EXPECT_NO_THROW(testing_support::marker_offset(out.stream, 0xE0));
    // The end marker is written by finish and leaves with the last, partly filled buffer, so
    // finding it here shows that the remainder was flushed.
    EXPECT_EQ(out.stream[out.stream.size() - 2], 0xFF);
    EXPECT_EQ(out.stream.back(), 0xD9);
    // psnr throws on unequal sizes, so this also checks that the decoder returns as many samples
    // as went in.
    EXPECT_GE(psnr(testing_support::decode_jpeg(out.stream), rows), c.least_psnr);
  }
}

// What makes a page of sensible size: a fraction of the samples' bytes,
// and less with colour at half resolution.
TEST(jpeg_rows, the_stream_is_a_fraction_of_the_samples) {
  const bytes rows = photo_rows(640, 480, 3);
  const std::size_t half = encode(rows, 640, 480, 3, chroma_subsampling::half).stream.size();
  const std::size_t full = encode(rows, 640, 480, 3, chroma_subsampling::none).stream.size();
  EXPECT_LT(half, full) << half << " bytes at 4:2:0, " << full << " at 4:4:4";
  // 640 * 480 * 3 is 921600 bytes of samples, so the limit is 230400.
  EXPECT_LT(full, rows.size() / 4) << full << " bytes at 4:4:4 for " << rows.size() << " of samples";
}

// Bounded memory: the stream leaves in pieces while the rows still come.
TEST(jpeg_rows, the_stream_reaches_the_sink_as_it_is_made) {
  const bytes rows = photo_rows(1024, 1024, 3);
  const encoded out = encode(rows, 1024, 1024, 3, chroma_subsampling::none);
  // finish hands over one piece itself, so more than two means that the 64 KiB buffer filled at
  // least twice.
  EXPECT_GT(out.pieces, 2u);
  EXPECT_LE(out.largest_piece, std::size_t{64} * 1024);
  // An encoder that held the stream until finish would have 0 here.
  EXPECT_GT(out.before_last_row, out.stream.size() / 2);
}

// As a stage, the encoder takes its rows in whatever pieces they come and
// makes the same stream as from one row a write; its finish reaches the next
// stage once.
TEST(jpeg_rows, rows_written_in_any_pieces_make_the_same_stream) {
  const std::uint32_t width = 40, height = 24;
  const bytes rows = photo_rows(width, height, 3);
  const bytes whole_rows = encode(rows, width, height, 3, chroma_subsampling::half).stream;
  const std::size_t row_bytes = std::size_t{width} * 3;
  // A row is 120 bytes. Pieces of 119 leave a row one byte short; pieces of 121 encode a row
  // straight from the caller's memory and keep one byte over; the last size gives all 24 rows in
  // one write.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, row_bytes - 1, row_bytes + 1, rows.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    bytes stream;
    testing_support::calling_stage sink(
        [&](const unsigned char* data, std::size_t size) { stream.insert(stream.end(), data, data + size); });
    jpeg_rows encoder(sink, width, height, 3, chroma_subsampling::half);
    // The last piece may be shorter: in sevens, 2880 bytes end with a piece of 3.
    for (std::size_t at = 0; at < rows.size(); at += piece) encoder.write(&rows[at], std::min(piece, rows.size() - at));
    encoder.finish();
    EXPECT_EQ(stream, whole_rows);
    EXPECT_EQ(sink.finishes, 1);
  }
}

// Other exception types pass through and fail the test, and the text for no failure matches none
// of the expected messages.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(jpeg_rows, what_cannot_be_encoded_fails_with_a_clear_message) {
  testing_support::calling_stage nowhere([](const unsigned char*, std::size_t) {});
  const bytes row(3 * 16, 0x80);
  const struct {
    const char* name;
    std::function<void()> action;
    const char* message;
  } cases[] = {
      {"two colours", [&] { jpeg_rows(nowhere, 16, 16, 2, chroma_subsampling::none); },
       "JPEG encoding takes 1 or 3 colours"},
      {"width 0", [&] { jpeg_rows(nowhere, 0, 16, 3, chroma_subsampling::none); },
       "JPEG encoding: 0x16 pixels cannot be encoded"},
      {"65501 tall", [&] { jpeg_rows(nowhere, 16, 65501, 3, chroma_subsampling::none); },
       "JPEG encoding: 16x65501 pixels cannot be encoded"},
      {"a row too many",
       [&] {
         // The height is 1, so the second row is refused by the encoder's own count before libjpeg
         // sees it.
         jpeg_rows encoder(nowhere, 16, 1, 3, chroma_subsampling::none);
         encoder.write(row.data(), row.size());
         encoder.write(row.data(), row.size());
       },
       "JPEG encoding: more rows than the picture's height"},
      {"rows missing",
       [&] {
         jpeg_rows encoder(nowhere, 16, 3, 3, chroma_subsampling::none);
         encoder.write(row.data(), row.size());
         encoder.finish();
       },
       "JPEG encoding: 2 rows missing"},
      {"a row cut short",
       [&] {
         jpeg_rows encoder(nowhere, 16, 1, 3, chroma_subsampling::none);
         // The 47 bytes wait as a partial row that is not encoded, so finish still counts one row
         // missing.
         encoder.write(row.data(), row.size() - 1);
         encoder.finish();
       },
       "JPEG encoding: 1 rows missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(c.action), c.message);
  }
}

// The sink's own exception (a full disk, say) leaves libjpeg and reaches
// the caller, from a row or from the end, and the encoder can still be
// destroyed.
TEST(jpeg_rows, the_sinks_failure_reaches_the_caller) {
  // Not derived from std::exception, so the catch below matches only if the sink's own object
  // comes through libjpeg unchanged, not a std::runtime_error in its place.
  struct sink_full {};
  const bytes rows = photo_rows(512, 512, 3);
  // A trial run finds the index of the last piece, the one finish hands over; the same rows give
  // the same pieces again.
  const std::size_t total = encode(rows, 512, 512, 3, chroma_subsampling::none).pieces;
  // With a single piece both failure points would be the same one.
  ASSERT_GT(total, 1u);
  for (const std::size_t fail_at : {std::size_t{0}, total - 1}) {
    SCOPED_TRACE(fail_at == 0 ? "the first piece, from a row" : "the last piece, from finish");
    std::size_t pieces = 0;
    std::uint32_t rows_given = 0;
    testing_support::calling_stage sink([&](const unsigned char*, std::size_t) {
      if (pieces++ == fail_at) throw sink_full{};
    });
    try {
      // Declared inside the try block, so the encoder is destroyed while the exception unwinds,
      // before the checks below.
      jpeg_rows encoder(sink, 512, 512, 3, chroma_subsampling::none);
      for (; rows_given < 512; ++rows_given) encoder.write(rows.data() + rows_given * 512 * 3, 512 * 3);
      encoder.finish();
      ADD_FAILURE() << "no failure";
    } catch (const sink_full&) {
    }
    // One call more would mean that the sink was used again after its failure, by the encoder's
    // destructor for instance.
    EXPECT_EQ(pieces, fail_at + 1);
    // A write that throws skips the increment, so the count stays below 512; a failure in finish
    // comes after all 512 rows.
    EXPECT_EQ(rows_given < 512, fail_at == 0);
  }
}

}  // namespace
