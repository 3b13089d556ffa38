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
bool tag_table_is_whole(const unsigned char* head, std::size_t head_size, std::uint64_t profile_size) {
  constexpr std::size_t table = 128;
  const std::uint64_t count = be32(head + table);
  if (count == 0 || table + 4 + 12 * count > head_size || table + 4 + 12 * count > profile_size) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* tag = head + table + 4 + 12 * i;
    const std::uint64_t offset = be32(tag + 4), size = be32(tag + 8);
    if (offset < table + 4 || offset + size > profile_size) return false;
  }
  return true;
}

}  // namespace

int icc_components(const unsigned char* head, std::size_t head_size, std::uint64_t profile_size) {
  // The 128-byte header: the profile's own size first, the signature "acsp"
  // at 36, the data colour space at 16; the tag table follows it.
  constexpr std::size_t header_size = 128;
  if (head_size < header_size + 4 || profile_size < head_size) return 0;
  if (be32(head) != profile_size || std::memcmp(head + 36, "acsp", 4) != 0 ||
      !tag_table_is_whole(head, head_size, profile_size))
    return 0;
  if (std::memcmp(head + 16, "GRAY", 4) == 0) return 1;
  if (std::memcmp(head + 16, "RGB ", 4) == 0) return 3;
  if (std::memcmp(head + 16, "CMYK", 4) == 0) return 4;
  return 0;
}

int icc_components(const std::vector<unsigned char>& profile) {
  return icc_components(profile.data(), profile.size(), profile.size());
}

}  // namespace conversion
