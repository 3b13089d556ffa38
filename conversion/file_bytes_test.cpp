// A file read whole must come out as the file holds it: every byte at its
// place, a file that became shorter cut where it ends now, and a failed read
// anywhere as the caller's error.
#include "conversion/file_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace conversion {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// A file that claims `claimed` bytes and holds `held`, each byte telling its
// offset apart from its neighbours' (a piece read to the wrong place shows);
// reads from `failing_from` on fail.
class memory_reader final : public file_reader {
 public:
  memory_reader(std::uint64_t claimed, std::uint64_t held, std::uint64_t failing_from = UINT64_MAX)
      : claimed_(claimed), failing_from_(failing_from), bytes_(held) {
    for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  std::uint64_t size() const override { return claimed_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    if (offset + length > failing_from_) throw file_error("Input/output error");
    if (offset >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::size_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, count);
    return count;
  }
  bool changed_since_opened() const override { return false; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::uint64_t claimed_;
  std::uint64_t failing_from_;
  std::vector<unsigned char> bytes_;
};

TEST(ReadWhole, GivesEveryByteAtItsPlaceAndStopsWhereTheFileNowEnds) {
  struct read_case {
    const char* name;
    std::uint64_t claimed;
    std::uint64_t held;
  };
  const read_case cases[] = {
      {"empty", 0, 0},
      {"small, one read", 5, 5},
      {"just under two pieces, one read", 32 * mib - 1, 32 * mib - 1},
      {"two pieces", 32 * mib, 32 * mib},
      {"four pieces, the last taking the rest", 64 * mib + 12345, 64 * mib + 12345},
      {"more than four pieces' worth, still four readers", 100 * mib + 1, 100 * mib + 1},
      {"shorter now, inside the first piece", 64 * mib, 1000},
      {"shorter now, inside the third piece", 64 * mib, 40 * mib + 7},
      {"shorter now, at a piece's end", 64 * mib, 16 * mib},
      {"shorter now, one read", 10, 3},
      {"longer now: only what was claimed", 32 * mib, 33 * mib},
  };
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_reader file(c.claimed, c.held);
    const file_bytes got = read_whole(file, c.claimed);
    const std::size_t expected = static_cast<std::size_t>(std::min(c.claimed, c.held));
    ASSERT_EQ(got.size(), expected);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.bytes().begin()));
  }
}

TEST(ReadWhole, AFailedReadOnAnyPieceIsTheCallersError) {
  struct failure_case {
    const char* name;
    std::uint64_t size;
    std::uint64_t failing_from;
  };
  const failure_case cases[] = {
      {"one read", 1000, 10},
      {"the first piece, read by the caller's thread", 64 * mib, 1},
      {"the last piece, read by a helper", 64 * mib, 63 * mib},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_reader file(c.size, c.size, c.failing_from);
    try {
      read_whole(file, c.size);
      ADD_FAILURE() << "no failure";
    } catch (const file_error& failure) {
      EXPECT_STREQ(failure.what(), "Input/output error");
    }
  }
}

}  // namespace
}  // namespace conversion
