/*
 * Reads a file's leading bytes into memory in one call, trimming any shortfall.
 */
#include "conversion/file_bytes.h"

namespace conversion {

file_bytes read_whole(file_reader& file, std::uint64_t size) {
  file_bytes bytes;
  bytes.resize(static_cast<std::size_t>(size));
  bytes.resize(file.read_at(0, bytes.data(), bytes.size()));
  return bytes;
}

}  // namespace conversion
