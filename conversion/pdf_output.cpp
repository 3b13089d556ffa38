/*
 * Assembles a PDF file from numbered objects, passing bytes through a buffer to the output file
 * and noting the offset where each object begins. A number is reserved first and its object
 * written later, in whatever order suits the caller, and finish turns the noted offsets into the
 * cross-reference data. The position, the sum of flushed and buffered bytes, underlies offsets,
 * stream lengths and marks alike, so everything must be written through this class. After a
 * failure in the middle of an object, rollback restores bytes, numbers and shared entries
 * together.
 */
#include "conversion/pdf_output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "conversion/errors.h"

namespace conversion {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
// The largest 64-bit value, which no real offset reaches.
constexpr std::uint64_t unwritten = ~std::uint64_t{0};
constexpr std::uint64_t classic_table_limit = 10'000'000'000;

}  // namespace

std::string pdf_number(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a PDF number must be finite");
  if (value == 0) return "0";  // also for -0
  // Fixed notation can be long: the largest doubles have 309 digits and the smallest need over 320
  // decimals, so 400 characters hold every finite value and the conversion cannot run out of room.
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

// Between writes the buffer stays below the threshold and a buffered write is smaller than it too,
// so twice the threshold is never exceeded and the buffer need not grow.
pdf_output::pdf_output(output_file& file) : file_(file) { buffer_.reserve(flush_threshold * 2); }

int pdf_output::reserve() {
  // The number is the count after the push, so object 1 has its offset at index 0.
  offsets_.push_back(unwritten);
  return static_cast<int>(offsets_.size());
}

void pdf_output::begin_object(int number) {
  // Taken before the header is written, as the cross-reference data must point at the object's
  // number. A number that was never reserved makes at() throw.
  offsets_.at(static_cast<std::size_t>(number) - 1) = position();
  write(std::to_string(number) + " 0 obj\n");
}

void pdf_output::end_object() { write("\nendobj\n"); }

// One stream can be open at a time, since a single start and length number are kept. Between this
// and end_stream, everything written counts as stream data.
void pdf_output::begin_stream(int number, std::string_view dictionary_entries) {
  int length_number = reserve();
  begin_object(number);
  write("<<");
  write(dictionary_entries);
  write(" /Length " + std::to_string(length_number) + " 0 R>>\nstream\n");
  stream_number_ = length_number;
  stream_start_ = position();
}

void pdf_output::end_stream() {
  // Measured before the closing line break, which is not part of the data.
  std::uint64_t length = position() - stream_start_;
  write("\nendstream");
  end_object();
  begin_object(stream_number_);
  write(std::to_string(length));
  end_object();
  stream_number_ = 0;
}

void pdf_output::write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

void pdf_output::write(const void* data, std::size_t size) {
  // Large blocks bypass the buffer; what it holds must go out first to keep the bytes in order.
  if (size >= flush_threshold) {
    flush();
    file_.write(data, size);
    flushed_ += size;
    return;
  }
  buffer_.append(static_cast<const char*>(data), size);
  if (buffer_.size() >= flush_threshold) flush();
}

void pdf_output::append(file_reader& source, std::uint64_t offset, std::uint64_t length) {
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

int pdf_output::shared_object(const std::string& key) const {
  auto found = shared_.find(key);
  return found == shared_.end() ? 0 : found->second;
}

void pdf_output::add_shared_object(const std::string& key, int number) { shared_[key] = number; }

pdf_output::mark_type pdf_output::mark() const { return {position(), offsets_.size()}; }

void pdf_output::rollback(const mark_type& to) {
  // A mark still within the buffer needs no file access: with 1,048,600 bytes flushed and a mark
  // at 1,050,000, the buffer is cut to 1,400 bytes. An earlier mark empties the buffer and
  // truncates the file.
  if (to.position >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(to.position - flushed_));
  } else {
    buffer_.clear();
    file_.truncate(to.position);
    flushed_ = to.position;
  }
  offsets_.resize(to.objects);
  // A mark taken at 2 objects keeps numbers 1 and 2; a shared entry above that would refer to a
  // number about to be given out again.
  std::erase_if(shared_, [&to](const auto& entry) { return static_cast<std::size_t>(entry.second) > to.objects; });
  stream_number_ = 0;
}

void pdf_output::finish(int root) {
  std::uint64_t last_offset = 0;
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] == unwritten)
      throw std::logic_error("object " + std::to_string(i + 1) + " was reserved but never written");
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
    // Every entry is exactly 20 bytes, line ending included, because readers compute an entry's
    // place from its number. Offset 15 becomes 0000000015.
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
  // Set by hand before the entries are built, since they include this stream itself. begin_stream
  // would not do here: it reserves a further object for the length, which the entries would have
  // to list as well.
  offsets_.back() = xref_position;
  std::string entries;
  entries.reserve(6 * (offsets_.size() + 1));
  entries.append(6, '\0');  // object 0, free
  for (std::uint64_t offset : offsets_) {
    entries += '\1';
    // High byte first: offset 10,000,000,000 is stored as 02 54 0B E4 00.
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
  // The bytes move from one part of the sum to the other, so position() is the same before and
  // after.
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace conversion
