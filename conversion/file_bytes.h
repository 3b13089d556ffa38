// A file's bytes read whole into memory, as fast as the system gives them.
//
// file_bytes is a byte vector whose growth leaves the new bytes as they are
// instead of zeroing them: a file about to be read over needs no zeros, and
// zeroing a large buffer first touched every page of it once more. read_whole
// reads a file in one call on the calling thread. A file that became shorter
// since it was opened gives what it holds now; the reader's file_error passes
// through as it is, and std::bad_alloc when the memory cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "conversion/file_system.h"

namespace conversion {

// std::allocator, except that a value made without arguments is left
// uninitialised, as `new T` leaves it.
template <class T>
struct uninitialized_allocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialized_allocator<U>;
  };
  uninitialized_allocator() = default;
  template <class U>
  uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using file_bytes = std::vector<unsigned char, uninitialized_allocator<unsigned char>>;

// The first `size` bytes of `file` (fewer if it holds fewer now).
file_bytes read_whole(file_reader& file, std::uint64_t size);

}  // namespace conversion
