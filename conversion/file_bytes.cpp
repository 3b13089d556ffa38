#include "conversion/file_bytes.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace conversion {
namespace {

// Below this a file is read in one call: a thread's start costs more than
// the copy of a few megabytes. Each further piece is at least as large.
constexpr std::uint64_t piece_size = std::uint64_t{16} << 20;
// Four readers take most of what more would give (measured on a 260 MB
// file, its buffer new: 0.28 s to read it zeroed first, 0.21 s not zeroed,
// about 0.1 s in four pieces; eight within the noise of four).
constexpr unsigned max_readers = 4;

}  // namespace

file_bytes read_whole(file_reader& file, std::uint64_t size) {
  file_bytes bytes;
  bytes.resize(static_cast<std::size_t>(size));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto readers = static_cast<unsigned>(std::min<std::uint64_t>({max_readers, cores, size / piece_size}));
  if (readers <= 1) {
    bytes.resize(file.read_at(0, bytes.data(), bytes.size()));
    return bytes;
  }
  // Pieces of whole pages, the last one taking the rest.
  const std::uint64_t step = (size / readers + 0xffff) & ~std::uint64_t{0xffff};
  auto begin_of = [&](unsigned piece) { return std::min(size, piece * step); };
  auto end_of = [&](unsigned piece) { return piece + 1 == readers ? size : std::min(size, begin_of(piece) + step); };
  std::vector<std::size_t> got(readers, 0);
  std::vector<std::exception_ptr> failures(readers);
  auto read_piece = [&](unsigned piece) {
    try {
      got[piece] = file.read_at(begin_of(piece), bytes.data() + begin_of(piece),
                                static_cast<std::size_t>(end_of(piece) - begin_of(piece)));
    } catch (...) {
      failures[piece] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(readers - 1);
    for (unsigned piece = 1; piece < readers; ++piece) {
      try {
        threads.emplace_back(read_piece, piece);
      } catch (const std::system_error&) {
        read_piece(piece);  // no thread to be had: this one reads it
      }
    }
    read_piece(0);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  // The file ends where the first piece came up short.
  std::uint64_t length = 0;
  for (unsigned piece = 0; piece < readers; ++piece) {
    length += got[piece];
    if (got[piece] < end_of(piece) - begin_of(piece)) break;
  }
  bytes.resize(static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace conversion
