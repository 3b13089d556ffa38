/*
 * Checks parallel_inflater against zlib: seeded generators make content, deflate_stream packs it
 * with zlib, and whole or pieces hands the result over as input. inflate_all then reads it to its
 * end, and expect_round_trip compares the bytes with the original. Damaged streams go through
 * expect_damage_handled instead, which takes zlib's own inflate as the measure of how far the
 * output must get and whether it must fail. The input refers to the stream's memory without owning
 * it, so each test keeps the stream or its pieces alive while an inflater reads. Fixed seeds make
 * the cases repeatable, and the scoped traces name the case that failed.
 */
#include "conversion/parallel_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using tuning = parallel_inflater::tuning;

// Keeps the low eight bits of each draw. Deflate finds next to nothing to shorten here, so at the
// usual settings the data mostly ends up in stored blocks.
bytes random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out(size);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// Rows of a photograph: a smooth gradient under a little sensor noise, which
// deflate codes as literals and short matches in blocks of their own codes.
bytes photo_like(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  // 311 pixels of three interleaved channels, 933 bytes to a row; `x % 3` below is the channel and
  // `x / 3` the pixel.
  const std::size_t row = 3 * 311;
  bytes out(size);
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t x = i % row, y = i / row;
    // The noise adds 0 to 6. For x = 5, y = 10 the sum is 1 + 20 + 80 = 101, halved to 50, so the
    // byte is 50 to 56. Further down the picture the value wraps at 256.
    out[i] = static_cast<unsigned char>((x / 3 + 2 * y + 40 * (x % 3)) / 2 + rng() % 7);
  }
  return out;
}

bytes text(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"the", "pictures", "of", "a", "folder", "each", "on", "its", "page",
                                      "landscape", "portrait", "margins", "scaled", "to", "fit", "document.\n"};
  std::mt19937 rng(seed);
  bytes out;
  while (out.size() < size) {
    const char* word = words[rng() % std::size(words)];
    out.insert(out.end(), word, word + std::strlen(word));
    out.push_back(' ');
  }
  // The last word and its space may run past `size`; cutting them off gives exactly the length
  // asked for.
  out.resize(size);
  return out;
}

// Runs of one byte, mostly longer than the longest match: distance 1, length
// 258, over and over.
bytes runs(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  while (out.size() < size) out.insert(out.end(), 1 + rng() % 3000, static_cast<unsigned char>(rng()));
  // A run is 1 to 3000 bytes, so the last one is usually cut short here.
  out.resize(size);
  return out;
}

// Goes round the four other kinds in stretches, so that one stream passes between data that
// deflate codes in very different ways, and a piece can begin in any of them.
bytes mixed(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes out;
  for (unsigned kind = 0; out.size() < size; kind = (kind + 1) % 4) {
    // A stretch is 2000 to 15999 bytes, or what is left if that is less, so the total comes out
    // exact without a resize. The length is drawn before the seed of the part; swapping the two
    // would change all the data.
    const std::size_t n = std::min<std::size_t>(size - out.size(), 2000 + rng() % 14000);
    const bytes part = kind == 0   ? text(n, rng())
                       : kind == 1 ? runs(n, rng())
                       : kind == 2 ? photo_like(n, rng())
                                   : random_bytes(n, rng());
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The generators share one signature so that a test can loop over them or pick one at random; the
// name is for the failure trace.
struct content {
  const char* name;
  bytes (*make)(std::size_t, std::uint32_t);
};
const content contents[] = {{"random", random_bytes}, {"photo", photo_like}, {"text", text},
                            {"runs", runs},           {"mixed", mixed}};

// What deflate_stream passes to deflateInit2, plus the flushing. A smaller mem_level means more
// blocks and so more places where a piece can start: 8 allows 16384 symbols in a block, 2 only
// 256.
struct packing {
  const char* name;
  int level;
  int strategy = Z_DEFAULT_STRATEGY;
  int mem_level = 8;            // a block holds at most 1 << (mem_level + 6) symbols
  std::size_t flush_every = 0;  // 0: none
};

// A zlib stream of `data`. With flush_every, a sync flush after every such
// stretch and a full flush right after every second one, so that empty stored
// blocks sit back to back; `flushed_at` gets the stream's size after each.
bytes deflate_stream(const bytes& data, const packing& p, std::vector<std::size_t>* flushed_at = nullptr) {
  // Zeroed, so that zlib uses its own allocation functions.
  z_stream z{};
  // Window bits of 15 ask for a 32 KiB window and the zlib wrapping, header and Adler-32, that the
  // inflater expects; a negative value would leave the wrapping out.
  if (deflateInit2(&z, p.level, Z_DEFLATED, 15, p.mem_level, p.strategy) != Z_OK)
    throw std::runtime_error("deflateInit2");
  bytes out;
  unsigned char buffer[16384];
  // Repeats the call with the same flush value until zlib leaves room in the buffer, the sign that
  // nothing more is pending; Z_FINISH must also reach Z_STREAM_END. Z_BUF_ERROR is let through,
  // because it only says there was nothing to do, as when the previous call filled the buffer
  // exactly.
  auto run = [&](int flush) {
    int rc;
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };
  // Without flushes a single stretch takes all the data. Empty data skips the loop, and Z_FINISH
  // alone makes the stream.
  const std::size_t stretch = p.flush_every ? p.flush_every : std::max<std::size_t>(data.size(), 1);
  for (std::size_t offset = 0, n = 0; offset < data.size(); offset += stretch, ++n) {
    z.next_in = const_cast<Bytef*>(data.data() + offset);
    z.avail_in = static_cast<uInt>(std::min(stretch, data.size() - offset));
    run(Z_NO_FLUSH);
    // No flush follows the last stretch. 100000 bytes in stretches of 34000 start at 0, 34000 and
    // 68000, so only the first two are flushed and `flushed_at` gets two entries.
    if (!p.flush_every || offset + stretch >= data.size()) continue;
    run(Z_SYNC_FLUSH);
    // A second sync flush without new input would add nothing; a full flush ranks higher in zlib,
    // so it does add another empty stored block.
    if (n % 2 == 1) run(Z_FULL_FLUSH);
    // A flush ends on a byte boundary, so the next block's header begins in the lowest bits of the
    // byte at this offset. The damage test relies on that.
    if (flushed_at) flushed_at->push_back(out.size());
  }
  run(Z_FINISH);
  deflateEnd(&z);
  return out;
}

// Refers to the stream without copying it: `stream` must outlive every inflater given the result.
std::vector<deflate_input> whole(const bytes& stream) { return {{stream.data(), stream.size()}}; }

// The stream cut into pieces of the given sizes (the last takes the rest),
// each in its own allocation so that reading past one is caught. Empty ones
// still point somewhere, as an empty IDAT in a file's bytes does.
struct pieces {
  // `input` points into `storage`, so a copy of this object would still refer to the original's
  // memory; use it in place and keep it alive while reading.
  std::vector<bytes> storage;
  std::vector<deflate_input> input;
  pieces(const bytes& stream, const std::vector<std::size_t>& sizes) {
    std::size_t offset = 0;
    for (std::size_t size : sizes) {
      // Sizes that add up to more than the stream are cut back, down to empty pieces once it is
      // used up, so callers need not hit the total exactly.
      size = std::min(size, stream.size() - offset);
      storage.emplace_back(stream.begin() + offset, stream.begin() + offset + size);
      offset += size;
    }
    storage.emplace_back(stream.begin() + offset, stream.end());
    for (bytes& piece : storage) {
      // Has to come before data() is taken: it gives an empty vector an allocation, so its pointer
      // is not null, and it leaves the others where they are.
      piece.reserve(1);
      input.push_back({piece.data(), piece.size()});
    }
  }
};

// Sizes from 0 to `largest` that add up to at least `total`; the last may overshoot, which pieces
// cuts back. `largest` must be at least 1, or the sum would never grow.
std::vector<std::size_t> random_sizes(std::mt19937& rng, std::size_t total, std::size_t largest) {
  std::vector<std::size_t> sizes;
  for (std::size_t sum = 0; sum < total; sum += sizes.back()) sizes.push_back(rng() % (largest + 1));
  return sizes;
}

// Shows the settings as given: a 0 stands for the inflater's own choice, not for the value it
// picks.
std::string describe(const tuning& how) {
  return "chunk " + std::to_string(how.chunk_bytes) + ", threads " + std::to_string(how.threads) + ", ahead " +
         std::to_string(how.chunks_ahead);
}

// After a throw, `out` lacks whatever the throwing read had already written, and `ended` stays
// false.
struct outcome {
  bytes out;  // what the reads that returned gave
  bool threw = false;
  bool ended = false;          // ended() after the first short read and one more
  std::size_t after_end = 0;   // what that one more read gave
};

// Reads `read_size` at a time until a read comes back short, then once more.
// Stops past `limit` bytes, so that a stream that never ends fails rather
// than hangs.
outcome inflate_all(const std::vector<deflate_input>& input, const tuning& how, std::size_t read_size,
                    std::size_t limit) {
  outcome r;
  // Built outside the try block: damage is expected to surface from read(), so an exception from
  // the constructor fails the test.
  parallel_inflater inflater(input, how);
  bytes buffer(read_size);
  try {
    while (r.out.size() <= limit) {
      const std::size_t n = inflater.read(buffer.data(), read_size);
      // ADD_FAILURE does not leave the function, so the next line breaks out before the insert
      // would run past the end of `buffer`.
      if (n > read_size) ADD_FAILURE() << "read " << n << " bytes into " << read_size;
      if (n > read_size) break;
      r.out.insert(r.out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // A stream whose length is a multiple of `read_size` gets here with a read of 0 bytes, after
      // the last full one.
      if (n < read_size) {
        r.ended = inflater.ended();
        r.after_end = inflater.read(buffer.data(), read_size);
        // The end has to be reported both before and after the extra read, so a state that flips
        // back shows up as not ended.
        r.ended = r.ended && inflater.ended();
        break;
      }
    }
  } catch (const damaged_deflate&) {
    // Only damage counts as an outcome; any other exception passes through and fails the test.
    r.threw = true;
  }
  return r;
}

// The size check must come first: std::equal takes its length from `part` and would read past a
// shorter `of`.
bool is_prefix(const bytes& part, const bytes& of) {
  return part.size() <= of.size() && std::equal(part.begin(), part.end(), of.begin());
}

// Compares only as far as the shorter one goes. If that is a prefix of the longer, the result is
// its length: 100 for 100 good bytes out of 500.
std::size_t first_difference(const bytes& a, const bytes& b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                  a.begin());
}

// The limit leaves one read of slack beyond the original, so a correct stream always reaches its
// short read, while one that runs on stops and fails the size check.
void expect_round_trip(const bytes& original, const std::vector<deflate_input>& input, const tuning& how,
                       std::size_t read_size = 65536) {
  const outcome r = inflate_all(input, how, read_size, original.size() + read_size);
  EXPECT_FALSE(r.threw);
  EXPECT_EQ(r.out.size(), original.size());
  // Compares with == rather than EXPECT_EQ, so that a failure prints an offset instead of two
  // whole buffers.
  EXPECT_TRUE(r.out == original) << "first difference at byte " << first_difference(r.out, original);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.after_end, 0u);
}

TEST(ParallelInflateTest, GivesBackExactlyWhatWasDeflatedForEveryBlockKindAndTuning) {
  struct sample {
    std::string name;
    bytes data;
  };
  std::vector<sample> samples = {{"empty", {}}, {"one byte", {0x5a}}};
  // The 'm' picks out "mixed". Its stretches are at most 15999 bytes, so 32000 bytes hold at least
  // three and the content really does change within the stream.
  for (const content& c : contents) samples.push_back({c.name, c.make(c.name[0] == 'm' ? 32000 : 12000, 7)});
  // The flushing entry cuts 12000 bytes at 5000 and 10000: a sync flush at the first, a sync and a
  // full flush at the second.
  const packing packings[] = {
      {"level 0", 0},
      {"level 1", 1},
      {"level 6", 6},
      {"level 9", 9},
      {"level 6, blocks of 256 symbols", 6, Z_DEFAULT_STRATEGY, 2},
      {"fixed codes", 6, Z_FIXED},
      {"Huffman only", 6, Z_HUFFMAN_ONLY},
      {"RLE", 6, Z_RLE},
      {"sync and full flushes", 6, Z_DEFAULT_STRATEGY, 8, 5000},
  };
  // Tiny pieces put boundaries all over these short streams, inside block headers and codes too.
  // The defaults start at 64 KiB, more than any of the streams, so there a single piece holds
  // everything.
  const tuning tunings[] = {
      {.chunk_bytes = 1, .threads = 2},
      {.chunk_bytes = 7, .threads = 4},
      {.chunk_bytes = 100, .threads = 4, .chunks_ahead = 1},
      {.chunk_bytes = 1000, .threads = 2},
      {.chunk_bytes = 4096, .threads = 1},
      {.chunk_bytes = 4096, .threads = 4, .chunks_ahead = 1},
      {},
      {.threads = 1, .chunks_ahead = 1},
  };
  for (const sample& s : samples) {
    for (const packing& p : packings) {
      const bytes stream = deflate_stream(s.data, p);
      for (const tuning& how : tunings) {
        SCOPED_TRACE(s.name + ", " + p.name + ", " + describe(how));
        expect_round_trip(s.data, whole(stream), how);
      }
    }
  }
}

TEST(ParallelInflateTest, InputInPiecesOfAnySizeGivesTheSameBytes) {
  const bytes original = mixed(50000, 11);
  const bytes stream = deflate_stream(original, {"level 6, small blocks", 6, Z_DEFAULT_STRATEGY, 3, 20000});
  std::mt19937 rng(5);
  struct splitting {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  // Four single bytes with empty pieces around them: the two header bytes and the first two of the
  // deflate data each arrive alone. Random sizes then cover the rest.
  std::vector<std::size_t> bytewise_start = {0, 1, 0, 1, 0, 1, 1, 0};
  for (const std::size_t size : random_sizes(rng, stream.size(), 300)) bytewise_start.push_back(size);
  // The Adler-32 is the last four bytes. With {1, size - 4, 1, 1} the second piece ends after the
  // first checksum byte, and the other three come one by one, the last as the remainder.
  const splitting splittings[] = {
      {"inside the header", {1}},
      {"inside the checksum", {stream.size() - 2}},
      {"inside the header and the checksum", {1, stream.size() - 4, 1, 1}},
      {"byte by byte at first, empty pieces between", bytewise_start},
      {"random pieces up to 64 bytes", random_sizes(rng, stream.size(), 64)},
      {"random pieces up to 5000 bytes", random_sizes(rng, stream.size(), 5000)},
  };
  const tuning tunings[] = {{}, {.chunk_bytes = 100, .threads = 4}, {.chunk_bytes = 7, .threads = 2, .chunks_ahead = 1}};
  for (const splitting& s : splittings) {
    const pieces split(stream, s.sizes);
    for (const tuning& how : tunings) {
      SCOPED_TRACE(std::string(s.name) + ", " + describe(how));
      expect_round_trip(original, split.input, how);
    }
  }
  SCOPED_TRACE("an empty piece without memory, as a default deflate_input is");
  pieces split(stream, {3000});
  // The null pointer goes between two pieces with data, so the inflater has to step over it in
  // mid-stream.
  split.input.insert(split.input.begin() + 1, deflate_input{});
  expect_round_trip(original, split.input, {.chunk_bytes = 1000, .threads = 2});
}

TEST(ParallelInflateTest, EveryReadSizeGivesTheSameBytes) {
  const bytes original = mixed(30000, 3);
  const bytes stream = deflate_stream(original, {"level 6, small blocks", 6, Z_DEFAULT_STRATEGY, 2});
  // The original's own length makes the first read full and leaves the end to a read of 0 bytes;
  // one more makes the first read itself the short one.
  for (const std::size_t read_size : {std::size_t{1}, std::size_t{1601}, original.size(), original.size() + 1}) {
    for (const tuning& how : {tuning{}, tuning{.chunk_bytes = 100, .threads = 4}}) {
      SCOPED_TRACE("reads of " + std::to_string(read_size) + ", " + describe(how));
      expect_round_trip(original, whole(stream), how, read_size);
    }
  }
}

TEST(ParallelInflateTest, ACutStreamGivesAPrefixAndNeverEnds) {
  const bytes original = mixed(20000, 21);
  const bytes stream = deflate_stream(original, {"level 6, small blocks", 6, Z_DEFAULT_STRATEGY, 3});
  // These cut at nothing at all, inside the two-byte header, right after it and early in the
  // deflate data.
  std::vector<std::size_t> cuts = {0, 1, 2, 3, 4, 7, 50};
  for (std::size_t i = 1; i < 6; ++i) cuts.push_back(stream.size() * i / 6);
  // Five back loses the last byte of deflate data, four the whole checksum, three to one only part
  // of it. With four or fewer gone all the data can still come out, yet the stream must not count
  // as ended.
  for (std::size_t back = 5; back >= 1; --back) cuts.push_back(stream.size() - back);
  const tuning tunings[] = {{.threads = 1}, {.chunk_bytes = 100, .threads = 4}, {.chunk_bytes = 4096, .threads = 2, .chunks_ahead = 1}};
  for (const std::size_t cut : cuts) {
    const bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    for (const tuning& how : tunings) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(stream.size()) + ", " + describe(how));
      const outcome r = inflate_all(whole(part), how, 4096, original.size() + 4096);
      EXPECT_TRUE(is_prefix(r.out, original)) << r.out.size() << " bytes, first difference at byte "
                                              << first_difference(r.out, original);
      EXPECT_FALSE(r.ended);
      // A cut stream may either throw or come back short; if it comes back short, the next read
      // must give nothing more.
      if (!r.threw) {
        EXPECT_EQ(r.after_end, 0u);
      }
    }
  }
}

// What zlib's own inflate makes of a stream given all at once.
struct zlib_result {
  // `ended_early` leaves input unused after the stream's end, `ran_out` used all input before the
  // end, and `too_long` filled the room given.
  enum { ended, ended_early, failed, ran_out, too_long } how;
  bytes out;
};

zlib_result zlib_inflate(const bytes& stream, std::size_t room) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit");
  zlib_result r{zlib_result::ran_out, bytes(room)};
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = r.out.data();
  z.avail_out = static_cast<uInt>(room);
  int rc;
  do rc = inflate(&z, Z_NO_FLUSH);
  while (rc == Z_OK && z.avail_in > 0 && z.avail_out > 0);
  // The end is tested first because a stream may end just as the room is full. Z_NEED_DICT counts
  // as a failure, since no dictionary is ever supplied.
  if (rc == Z_STREAM_END) r.how = z.avail_in ? zlib_result::ended_early : zlib_result::ended;
  else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) r.how = zlib_result::failed;
  else if (z.avail_out == 0) r.how = zlib_result::too_long;
  // Keeps what zlib wrote before it stopped, also when it failed; that is the prefix the
  // inflater's output is held against.
  r.out.resize(z.total_out);
  inflateEnd(&z);
  return r;
}

// Damaged data fails where zlib's inflate fails: every read before the one
// that holds that byte returns in full, and the same however the work is
// shared. Where zlib takes the stream, so must the inflater.
void expect_damage_handled(const bytes& damaged, std::size_t original_size) {
  constexpr std::size_t read_size = 4096;
  // Damage can make the output longer than the original, hence the generous room: 1248576 bytes
  // for 100000. If even that filled up, zlib's result would not say where the data fails, so the
  // check stops there.
  const zlib_result z = zlib_inflate(damaged, 2 * original_size + (std::size_t{1} << 20));
  ASSERT_NE(z.how, zlib_result::too_long);
  // The full reads that must return before the one holding zlib's last byte, which may itself
  // throw: 8192 bytes give 4096, 8193 give 8192. The test for empty keeps 0 - 1 from wrapping.
  const std::size_t at_least = z.out.empty() ? 0 : (z.out.size() - 1) / read_size * read_size;
  const tuning tunings[] = {{.threads = 1},
                            {.chunk_bytes = 100, .threads = 4},
                            {.chunk_bytes = 16384, .threads = 4, .chunks_ahead = 1}};
  // Set by the first tuning; the others must fail after exactly as many bytes.
  std::optional<std::size_t> failed_after;
  for (const tuning& how : tunings) {
    SCOPED_TRACE(describe(how) + "; zlib made " + std::to_string(z.out.size()) + " bytes and " +
                 (z.how == zlib_result::failed ? "failed" : z.how == zlib_result::ran_out ? "ran out" : "ended"));
    const outcome r = inflate_all(whole(damaged), how, read_size, z.out.size() + read_size);
    EXPECT_TRUE(is_prefix(r.out, z.out)) << r.out.size() << " bytes, first difference at byte "
                                         << first_difference(r.out, z.out);
    switch (z.how) {
      case zlib_result::failed:
        EXPECT_TRUE(r.threw);
        EXPECT_GE(r.out.size(), at_least);
        if (!failed_after) failed_after = r.out.size();
        EXPECT_EQ(r.out.size(), *failed_after) << "bytes before the failure differ from the first tuning's";
        break;
      case zlib_result::ended:
        EXPECT_FALSE(r.threw);
        // A clean end must also meet the checks on length and ended() that follow.
        [[fallthrough]];
      case zlib_result::ended_early:  // with bytes after its end, which the inflater may refuse
        if (!r.threw) {
          EXPECT_EQ(r.out.size(), z.out.size());
          EXPECT_TRUE(r.ended);
        }
        break;
      // Only `ran_out` gets here: the inflater may throw or stop short, but must not report an
      // end.
      default:
        EXPECT_FALSE(r.ended);
    }
  }
}

// Keeps the top three bits of `flg` and sets the low five so that cmf * 256 + flg is a multiple of
// 31, as a zlib header requires. For 0x79 and 0x9c: 0x7980 is 31104, remainder 11, so 20 is added
// and the result is 0x94. The outer % 31 turns 31 into 0 when the remainder is already 0.
std::uint8_t with_fcheck(std::uint8_t cmf, std::uint8_t flg) {
  flg &= 0xe0;
  return static_cast<std::uint8_t>(flg + (31 - (cmf * 256 + flg) % 31) % 31);
}

TEST(ParallelInflateTest, DamagedDataFailsAtTheSameByteAsZlibHoweverTheWorkIsShared) {
  const bytes original = mixed(100000, 31);
  std::vector<std::size_t> flushed_at;
  const bytes stream = deflate_stream(original, {"flushed twice", 6, Z_DEFAULT_STRATEGY, 5, 34000}, &flushed_at);
  ASSERT_EQ(flushed_at.size(), 2u);
  // Fixed codes include length and distance codes that no stream may use: one
  // more way for damage to show before the checksum.
  const bytes fixed = deflate_stream(original, {"fixed codes", 6, Z_FIXED});
  struct damage {
    std::string name;
    bytes stream;
  };
  std::vector<damage> damages;
  auto add = [&](std::string name, const bytes& of, auto change) {
    bytes copy = of;
    change(copy);
    damages.push_back({std::move(name), std::move(copy)});
  };
  // The data itself stays intact, so only the checksum at the very end can reveal this damage.
  for (std::size_t i = 1; i <= 4; ++i)
    add("checksum byte " + std::to_string(i), stream, [i](bytes& s) { s[s.size() - i] ^= 0x10; });
  add("header check", stream, [](bytes& s) { s[1] ^= 0x01; });
  // The check bits are made right again here and in the next two, so that the header is refused
  // for the changed field and not for its check.
  add("method 9", stream, [](bytes& s) { s[0] = 0x79; s[1] = with_fcheck(s[0], s[1]); });
  add("window of 64 KiB", stream, [](bytes& s) { s[0] = 0x88; s[1] = with_fcheck(s[0], s[1]); });
  add("preset dictionary", stream, [](bytes& s) { s[1] = with_fcheck(s[0], static_cast<std::uint8_t>(s[1] | 0x20)); });
  // The third byte is the first of the deflate data. Bits 1 and 2 hold the block type, and setting
  // both gives 3, which deflate reserves.
  add("block type 3 first", stream, [](bytes& s) { s[2] |= 0x06; });
  add("block type 3 after a full flush", stream, [&](bytes& s) { s[flushed_at[1]] |= 0x06; });
  // The empty stored block ends with its length's complement, 0xff 0xff; changing the last byte
  // makes the two lengths disagree.
  add("stored lengths before a full flush", stream, [&](bytes& s) { s[flushed_at[1] - 1] ^= 0x01; });
  std::mt19937 rng(2024);
  // Both streams must be longer than 8000 bytes for the early positions to lie inside them.
  for (const bytes* of : {&stream, &fixed}) {
    for (int i = 0; i < 14; ++i) {
      // Half of them early, where a distance can reach back before the start.
      const std::size_t at = rng() % (i % 2 ? of->size() : 8000);
      // From 1 to 255, never 0, so the byte really changes.
      const auto flip = static_cast<unsigned char>(1 + rng() % 255);
      add(std::string(of == &fixed ? "fixed codes, " : "") + "byte " + std::to_string(at) + " xor " +
              std::to_string(flip),
          *of, [=](bytes& s) { s[at] ^= flip; });
    }
  }
  for (const damage& d : damages) {
    SCOPED_TRACE(d.name + " of " + std::to_string(d.stream.size()));
    expect_damage_handled(d.stream, original.size());
  }
}

TEST(ParallelInflateTest, DestroyingItPartWayThroughALargeStreamEndsItsThreads) {
  const bytes original = photo_like(std::size_t{4} << 20, 41);
  const bytes stream = deflate_stream(original, {"level 1", 1});
  const tuning tunings[] = {{.chunk_bytes = 16384, .threads = 4},
                            {.chunk_bytes = 65536, .threads = 8, .chunks_ahead = 16},
                            {.chunk_bytes = 4096, .threads = 3, .chunks_ahead = 1}};
  for (const tuning& how : tunings) {
    for (const std::size_t wanted : {std::size_t{0}, std::size_t{1000}, std::size_t{300000}}) {
      SCOPED_TRACE(describe(how) + ", destroyed after " + std::to_string(wanted) + " bytes");
      // Leaving the scope is the real test: the destructor has to stop and join helpers that may
      // still be at work, and one that did not stop would hang here. With 0 wanted, nothing is
      // read at all before that.
      parallel_inflater inflater(whole(stream), how);
      bytes got(wanted);
      std::size_t total = 0;
      while (total < wanted) {
        const std::size_t n = inflater.read(got.data() + total, std::min<std::size_t>(wanted - total, 7000));
        // An early end would otherwise loop forever; the comparison of totals below reports it.
        if (n == 0) break;
        total += n;
      }
      EXPECT_EQ(total, wanted);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin()));
      EXPECT_FALSE(inflater.ended());
    }
  }
}

TEST(ParallelInflateTest, RandomStreamsSplitsReadsAndTuningsRoundTrip) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE};
  const std::size_t read_sizes[] = {1, 3, 100, 1601, 65536};
  const std::size_t chunks[] = {1, 5, 64, 700, 3000, std::size_t{256} << 10};
  // One generator drives every choice, so an added, removed or reordered draw changes all later
  // cases.
  std::mt19937 rng(77);
  for (int i = 0; i < 200; ++i) {
    const content& c = contents[rng() % std::size(contents)];
    // A quarter of the cases have only 0 to 2 bytes, where the header and checksum outweigh the
    // data.
    const std::size_t size = rng() % 4 == 0 ? rng() % 3 : rng() % 12000;
    const bytes original = c.make(size, rng());
    const packing p{"", static_cast<int>(rng() % 10), strategies[rng() % 4], static_cast<int>(1 + rng() % 9),
                    rng() % 2 ? 0 : 500 + rng() % 4000};
    const bytes stream = deflate_stream(original, p);
    const std::vector<std::size_t> sizes =
        rng() % 2 ? std::vector<std::size_t>{} : random_sizes(rng, stream.size(), 1 + rng() % 2000);
    const pieces split(stream, sizes);
    const std::size_t read_size = read_sizes[rng() % std::size(read_sizes)];
    // Zeros are among the draws for the helpers and the pieces ahead, so the inflater's own
    // defaults get mixed with set values.
    const tuning how{.chunk_bytes = chunks[rng() % std::size(chunks)],
                     .threads = static_cast<unsigned>(rng() % 5),
                     .chunks_ahead = static_cast<unsigned>(rng() % 4)};
    std::ostringstream name;
    name << "case " << i << ": " << c.name << " of " << size << ", level " << p.level << ", strategy " << p.strategy
         << ", memory level " << p.mem_level << ", flush every " << p.flush_every << ", " << split.input.size()
         << " pieces of " << stream.size() << " bytes, reads of " << read_size << ", " << describe(how);
    SCOPED_TRACE(name.str());
    expect_round_trip(original, split.input, how, read_size);
  }
}

}  // namespace
}  // namespace conversion
