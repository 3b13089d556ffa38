// libFuzzer target over the inflating of large pictures' image data on
// several threads: each input, after two bytes that choose the piece size,
// the helpers and the read size, is deflate data. zlib inflates it once; the
// input is then made a zlib stream (a header, the input, and where zlib found
// the data whole, the Adler-32 of what it made) and inflated in tiny pieces by
// parallel_inflater, which must hand out exactly zlib's bytes: all of them,
// and end, where zlib ended the stream; where zlib failed or ran out of input,
// the bytes zlib made before that (to within one read), and then fail or stop
// short. Most inputs make pieces that start at places that only look like
// blocks, blocks without codes of their own, and data that fails: the paths
// where the helpers' work must be thrown away and done again.
//
// A disagreement aborts (a finding), as does every sanitizer report.
// Inputs whose output would pass max_output are passed over.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "conversion/parallel_inflate.h"

namespace {

constexpr std::size_t max_output = std::size_t{4} << 20;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_inflate: %s\n", what);
  std::abort();
}

struct zlib_result {
  std::vector<unsigned char> output;
  std::size_t consumed = 0;
  bool whole = false;      // the stream's last block ended
  bool too_large = false;  // output beyond max_output
};

zlib_result zlib_inflate(const unsigned char* data, std::size_t size) {
  zlib_result result;
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) finding("zlib: no memory");
  // One buffer for every input: a new one each time would be most of the work.
  static std::vector<unsigned char> buffer(max_output + 1);
  zs.next_in = const_cast<unsigned char*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = buffer.data();
  zs.avail_out = static_cast<uInt>(buffer.size());
  const int r = ::inflate(&zs, Z_FINISH);
  result.whole = r == Z_STREAM_END;
  result.output.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(zs.total_out));
  result.consumed = zs.total_in;
  result.too_large = zs.total_out > max_output;
  inflateEnd(&zs);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  conversion::parallel_inflater::tuning how;
  how.chunk_bytes = 1 + data[0] * 4u;  // 1 to 1021 bytes
  how.threads = 1 + data[1] % 3;
  how.chunks_ahead = 1 + data[1] / 3 % 4;
  const std::size_t read_size = data[1] & 0x80 ? 1 : 4096;
  data += 2;
  size -= 2;

  const zlib_result expected = zlib_inflate(data, size);
  if (expected.too_large) return 0;
  std::vector<unsigned char> stream = {0x78, 0x01};
  stream.insert(stream.end(), data, data + (expected.whole ? expected.consumed : size));
  if (expected.whole) {
    const uLong adler = adler32(1, expected.output.data(), static_cast<uInt>(expected.output.size()));
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<unsigned char>(adler >> shift));
  }

  std::vector<unsigned char> got;
  bool failed = false;
  bool ended = false;
  {
    conversion::parallel_inflater inflater({{stream.data(), stream.size()}}, how);
    std::vector<unsigned char> buffer(read_size);
    try {
      for (;;) {
        const std::size_t n = inflater.read(buffer.data(), buffer.size());
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (got.size() > max_output) finding("more output than zlib made");
        if (n < buffer.size()) break;
      }
      ended = inflater.ended();
    } catch (const conversion::damaged_deflate&) {
      failed = true;
    }
  }

  if (got.size() > expected.output.size()) finding("more output than zlib made");
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected.output[i]) finding("a byte differs from zlib's");
  if (expected.whole) {
    if (failed) finding("failed where zlib inflated the stream whole");
    if (!ended || got.size() != expected.output.size()) finding("stopped short of the end zlib found");
  } else {
    if (ended) finding("ended a stream that zlib could not inflate");
    if (expected.output.size() - got.size() >= read_size) finding("stopped earlier than zlib");
  }
  return 0;
}
