#include "conversion/icc.h"

#include <cstdint>
#include <cstring>

namespace conversion {

int icc_components(const std::vector<unsigned char>& profile) {
  // The 128-byte header: the profile's own size first, the signature "acsp"
  // at 36, the data colour space at 16; a tag count follows it.
  constexpr std::size_t header_size = 128;
  if (profile.size() < header_size + 4) return 0;
  const unsigned char* p = profile.data();
  const std::uint32_t declared = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  if (declared != profile.size() || std::memcmp(p + 36, "acsp", 4) != 0) return 0;
  if (std::memcmp(p + 16, "GRAY", 4) == 0) return 1;
  if (std::memcmp(p + 16, "RGB ", 4) == 0) return 3;
  if (std::memcmp(p + 16, "CMYK", 4) == 0) return 4;
  return 0;
}

}  // namespace conversion
