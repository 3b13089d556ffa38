// Inflating one zlib stream on several threads. A PNG's image data is a
// single deflate stream, which one thread inflates at a few hundred MB/s: for
// a large picture that is most of its time, whatever the cores left idle.
//
// The compressed data is cut into pieces of `chunk_bytes`. A helper thread
// inflates each: the first from the stream's start, each later one from the
// first place in it where a deflate block with its own Huffman codes could
// begin, without the 32 KiB of output that came before it; what it copies
// from there is kept as a reference into that window. The reading thread
// takes the pieces in order: one counts only where it starts exactly where
// the previous one, inflated through its own end, stopped; its window is then
// known, and a helper fills in its references. Where a piece does not fit (a
// place that only looked like a block, a block without codes of its own at
// the boundary, damaged data), the reading thread inflates from where the
// previous piece stopped, with zlib and the window known, up to the next
// piece. So the output is exactly zlib's, the Adler-32 of all of it is
// checked at the end, and damaged data fails at the same byte however the
// work was shared.
//
// Ownership: the input pieces belong to the caller and must outlive the
// object. The helper threads are the object's: the destructor stops and joins
// them, so they end with it however the reading ends. Memory: at most
// `chunks_ahead` pieces in flight, each its compressed bytes and up to three
// bytes per byte of its output, which is at most 16 times its size or 1 MiB
// (beyond that zlib inflates it).
//
// Failures: damaged data (a header, code, distance or checksum that no valid
// stream has) throws damaged_deflate from read(); std::bad_alloc and
// std::system_error pass through. After a throw the object can only be
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace conversion {

class damaged_deflate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stretch of the compressed stream as it lies in memory (a PNG's IDAT
// payloads, in order).
struct deflate_input {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

class parallel_inflater {
 public:
  struct tuning {
    std::size_t chunk_bytes = 0;  // compressed bytes per piece; 0: eight pieces per helper, 64 KiB to 1 MiB
    unsigned threads = 0;       // helpers; 0: one per core but the reader's, at most 8
    unsigned chunks_ahead = 0;  // pieces in flight; 0: an eighth of them, 2 to the helpers and 2
  };

  // `input`: the zlib stream (header, deflate data, Adler-32), in pieces.
  explicit parallel_inflater(std::vector<deflate_input> input);
  parallel_inflater(std::vector<deflate_input> input, tuning how);
  ~parallel_inflater();
  parallel_inflater(const parallel_inflater&) = delete;
  parallel_inflater& operator=(const parallel_inflater&) = delete;

  // Fills `size` bytes; fewer only where the stream ends, or where its input
  // runs out before it does. Throws damaged_deflate.
  std::size_t read(unsigned char* out, std::size_t size);
  // True once the stream ended, checksum and all.
  bool ended() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace conversion
