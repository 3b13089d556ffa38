#include "conversion/icc.h"

#include <cstdint>
#include <cstring>

namespace conversion {

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The tag table behind the header: its count, then twelve bytes a tag (its
// signature, offset and size), every tag inside the profile. Readers refuse
// a profile whose table is broken and fall back to the device colours, each
// in its own way; left out here, the page is the same in all of them.
bool tag_table_is_whole(const std::vector<unsigned char>& profile) {
  constexpr std::size_t table = 128;
  const std::uint64_t count = be32(profile.data() + table);
  if (count == 0 || table + 4 + 12 * count > profile.size()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* tag = profile.data() + table + 4 + 12 * i;
    const std::uint64_t offset = be32(tag + 4), size = be32(tag + 8);
    if (offset < table + 4 || offset + size > profile.size()) return false;
  }
  return true;
}

}  // namespace

int icc_components(const std::vector<unsigned char>& profile) {
  // The 128-byte header: the profile's own size first, the signature "acsp"
  // at 36, the data colour space at 16; the tag table follows it.
  constexpr std::size_t header_size = 128;
  if (profile.size() < header_size + 4) return 0;
  const unsigned char* p = profile.data();
  if (be32(p) != profile.size() || std::memcmp(p + 36, "acsp", 4) != 0 || !tag_table_is_whole(profile)) return 0;
  if (std::memcmp(p + 16, "GRAY", 4) == 0) return 1;
  if (std::memcmp(p + 16, "RGB ", 4) == 0) return 3;
  if (std::memcmp(p + 16, "CMYK", 4) == 0) return 4;
  return 0;
}

}  // namespace conversion
