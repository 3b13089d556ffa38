/*
 * Turns numbered objects and streams into the bytes of a PDF file while noting where each object
 * starts. A number is reserved first and gets its offset in begin_object; bytes then go through
 * one buffer, so the current position is what the file holds plus what is buffered. Offsets,
 * shared-object numbers and file length have to agree, which is why a mark records position and
 * object count together and rollback cuts back all three. finish(root) comes last, refuses numbers
 * that never got an offset, and turns the offsets into a table or a stream.
 */
#include "conversion/pdf_output.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "conversion/errors.h"

namespace conversion {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
// No object can start at this offset, so finish can tell a reserved number from a written one.
constexpr std::uint64_t unwritten = ~std::uint64_t{0};
// The first offset that needs eleven digits: 9,999,999,999 still fits a table entry,
// 10,000,000,000 does not.
constexpr std::uint64_t classic_table_limit = 10'000'000'000;

// SHA-256's round constants: the first 32 bits of the fractional parts of
// the cube roots of the first 64 primes.
constexpr std::uint32_t sha256_rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Mixes one 64-byte block into `state`, which carries over from call to call, so blocks must come
// in message order. Words are put together high byte first whatever the machine's own byte order.
void sha256_block(std::uint32_t state[8], const unsigned char* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
           std::uint32_t{block[4 * i + 2]} << 8 | block[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
                h = state[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_rounds[i] + w[i];
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable takes its neighbour's old value before that neighbour
    // changes, and `a` comes last because `b` still needs it.
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e, state[5] += f, state[6] += g,
      state[7] += h;
}

}  // namespace

// No library the core links offers a digest (zlib, libjpeg-turbo, libexif,
// PCRE2, ISA-L's compression), and a crypto library for this one function
// would be one more to build for Windows; SHA-256 is short and its test
// vectors pin it.
content_digest sha256(const void* data, std::size_t size) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t whole = size / 64 * 64;
  for (std::size_t at = 0; at < whole; at += 64) sha256_block(state, bytes + at);
  // The tail, a 1 bit, zeros, and the length in bits: one or two blocks.
  unsigned char last[128] = {};
  // From 0 to 63, so the 0x80 byte below always has room in the first block.
  const std::size_t tail = size - whole;
  // An empty message may come with a null pointer, which memcpy must not be given even for no
  // bytes.
  if (tail != 0) std::memcpy(last, bytes + whole, tail);
  last[tail] = 0x80;
  // The tail needs nine more bytes, 0x80 and the eight of the length: 55 + 9 = 64 fills one block,
  // 56 + 9 = 65 takes a second.
  const std::size_t end = tail < 56 ? 64 : 128;
  const std::uint64_t bits = std::uint64_t{size} * 8;
  for (int i = 0; i < 8; ++i) last[end - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t at = 0; at < end; at += 64) sha256_block(state, last + at);
  content_digest digest;
  // High byte of each word first: byte 5 is state[1] shifted right by 16.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

std::string pdf_number(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a PDF number must be finite");
  if (value == 0) return "0";  // also for -0
  // Fixed form needs at most some 330 characters, for tiny values with about 324 decimals, so
  // to_chars cannot run out of room.
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

// The buffer is below the threshold before a small write adds less than the threshold, so twice
// that size is never outgrown.
pdf_output::pdf_output(output_file& file) : file_(file) { buffer_.reserve(flush_threshold * 2); }

// Numbers start at 1, which leaves 0 free to mean "no object".
int pdf_output::reserve() {
  offsets_.push_back(unwritten);
  return static_cast<int>(offsets_.size());
}

void pdf_output::begin_object(int number) {
  // Taken before the header is written, so the offset points at the number itself. at() throws for
  // a number that was never reserved.
  offsets_.at(static_cast<std::size_t>(number) - 1) = position();
  write(std::to_string(number) + " 0 obj\n");
}

void pdf_output::end_object() { write("\nendobj\n"); }

void pdf_output::begin_stream(int number, std::string_view dictionary_entries) {
  // With three objects reserved, the length becomes object 4 and the dictionary says "/Length 4 0
  // R". One pair of fields remembers the open stream, so streams cannot nest.
  int length_number = reserve();
  begin_object(number);
  write("<<");
  write(dictionary_entries);
  write(" /Length " + std::to_string(length_number) + " 0 R>>\nstream\n");
  stream_number_ = length_number;
  stream_start_ = position();
}

void pdf_output::end_stream() {
  // Measured before "endstream" goes out, so that only the data counts.
  std::uint64_t length = position() - stream_start_;
  write("\nendstream");
  end_object();
  begin_object(stream_number_);
  write(std::to_string(length));
  end_object();
  stream_number_ = 0;
}

void pdf_output::write(std::string_view bytes) {
  write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void pdf_output::write(const unsigned char* data, std::size_t size) {
  if (size >= flush_threshold) {
    // What is buffered comes earlier in the file and has to go out before this large piece
    // bypasses the buffer.
    flush();
    file_.write(data, size);
    flushed_ += size;
    return;
  }
  buffer_.append(reinterpret_cast<const char*>(data), size);
  if (buffer_.size() >= flush_threshold) flush();
}

void pdf_output::append(file_reader& source, std::uint64_t offset, std::uint64_t length) {
  // The source's bytes go straight to the file, so the buffered ones must be there first.
  flush();
  try {
    file_.append(source, offset, length);
  } catch (...) {
    // Part of the bytes may be in the file: where the file ends is only known
    // to it now, so the next rollback cuts it back in any case.
    flushed_ = ~std::uint64_t{0};
    throw;
  }
  flushed_ += length;
}

int pdf_output::shared_object(const content_digest& key) const {
  auto found = shared_.find(key);
  return found == shared_.end() ? 0 : found->second;
}

void pdf_output::add_shared_object(const content_digest& key, int number) { shared_[key] = number; }

pdf_output::mark_type pdf_output::mark() const { return {position(), offsets_.size()}; }

void pdf_output::rollback(const mark_type& to) {
  // With 100 bytes flushed and a mark at 150, the buffer keeps its first 50 and the file is
  // untouched. With 200 flushed, the buffer is dropped and the file is cut to 150.
  if (to.position >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(to.position - flushed_));
  } else {
    buffer_.clear();
    file_.truncate(to.position);
    flushed_ = to.position;
  }
  offsets_.resize(to.objects);
  // These numbers will be handed out again, so a digest left here would lead to some other object.
  // With 5 objects at the mark, entry 5 stays and 6 goes.
  std::erase_if(shared_, [&to](const auto& entry) { return static_cast<std::size_t>(entry.second) > to.objects; });
  stream_number_ = 0;
}

void pdf_output::finish(int root) {
  std::uint64_t last_offset = 0;
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] == unwritten)
      throw std::logic_error("object " + std::to_string(i + 1) + " was reserved but never written");
    // Objects need not be written in the order of their numbers, so the last one need not have the
    // highest offset.
    last_offset = std::max(last_offset, offsets_[i]);
  }
  // A cross-reference table entry holds ten digits; a document that grows
  // past them (thousands of phone photos) gets a cross-reference stream.
  if (last_offset < classic_table_limit)
    write_table(root);
  else
    write_stream(root);
  flush();
}

void pdf_output::write_table(int root) {
  const std::uint64_t xref_position = position();
  std::string table = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f\r\n";
  char entry[32];
  for (std::uint64_t offset : offsets_) {
    // Exactly 20 bytes with the line end, as the format demands, since readers find an entry by
    // multiplying.
    std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n", static_cast<unsigned long long>(offset));
    table += entry;
  }
  table += "trailer\n<</Size " + std::to_string(offsets_.size() + 1) + " /Root " + std::to_string(root) +
           " 0 R>>\nstartxref\n" + std::to_string(xref_position) + "\n%%EOF\n";
  write(table);
}

// Entries of six bytes: the type (0 free, 1 in use) and a five-byte offset,
// enough for a terabyte; the stream itself is the last entry.
void pdf_output::write_stream(int root) {
  const int number = reserve();
  const std::uint64_t xref_position = position();
  // Set by hand before the loop below, so that the stream lists itself too.
  offsets_.back() = xref_position;
  std::string entries;
  entries.reserve(6 * (offsets_.size() + 1));
  entries.append(6, '\0');  // object 0, free
  for (std::uint64_t offset : offsets_) {
    entries += '\1';
    // High byte first: 10,000,000,000 becomes 02 54 0B E4 00.
    for (int shift = 32; shift >= 0; shift -= 8) entries += static_cast<char>((offset >> shift) & 0xFF);
  }
  write(std::to_string(number) + " 0 obj\n<</Type /XRef /Size " + std::to_string(offsets_.size() + 1) + " /Root " +
        std::to_string(root) + " 0 R /W [1 5 0] /Length " + std::to_string(entries.size()) + ">>\nstream\n");
  write(entries);
  write("\nendstream\nendobj\nstartxref\n" + std::to_string(xref_position) + "\n%%EOF\n");
}

void pdf_output::flush() {
  if (buffer_.empty()) return;
  file_.write(buffer_.data(), buffer_.size());
  // Counted and cleared only after the write has succeeded; if it throws, position() is unchanged.
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace conversion
