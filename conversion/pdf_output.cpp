#include "conversion/pdf_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "conversion/errors.h"

namespace conversion {

namespace {

constexpr std::size_t flush_threshold = 1 << 20;
constexpr std::uint64_t unwritten = ~std::uint64_t{0};
// The document ends with an fsync, which on its own would wait for the disk
// to take every byte after the program is done. Asking the kernel to start
// writing back each time this much more has been written lets the disk work
// while the program copies, so the fsync waits only for the last stretch.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

// Best effort: on a pipe or a file system without write-back it does
// nothing, and the fsync at the end is what counts.
void start_writeback(int fd, std::uint64_t before, std::uint64_t after) {
  if (before / writeback_step != after / writeback_step) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::string write_failure(int error) {
  return std::string("cannot write the PDF file: ") + std::strerror(error);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      throw output_error(write_failure(errno));
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
}

}  // namespace

std::string pdf_number(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("a PDF number must be finite");
  if (value == 0) return "0";  // also for -0
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

pdf_output::pdf_output(int fd) : fd_(fd) { buffer_.reserve(flush_threshold * 2); }

int pdf_output::reserve() {
  offsets_.push_back(unwritten);
  return static_cast<int>(offsets_.size());
}

void pdf_output::begin_object(int number) {
  offsets_.at(static_cast<std::size_t>(number) - 1) = position();
  write(std::to_string(number) + " 0 obj\n");
}

void pdf_output::end_object() { write("\nendobj\n"); }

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
  if (size >= flush_threshold) {
    flush();
    write_all(fd_, static_cast<const char*>(data), size);
    start_writeback(fd_, flushed_, flushed_ + size);
    flushed_ += size;
    return;
  }
  buffer_.append(static_cast<const char*>(data), size);
  if (buffer_.size() >= flush_threshold) flush();
}

void pdf_output::copy_file(int source_fd, std::uint64_t offset, std::uint64_t length) {
  flush();
  auto source_offset = static_cast<off64_t>(offset);
  std::uint64_t left = length;
  bool kernel_copy = true;
  std::string chunk;
  while (left > 0) {
    ssize_t done = -1;
    if (kernel_copy) {
      done = ::copy_file_range(source_fd, &source_offset, fd_, nullptr,
                               static_cast<std::size_t>(std::min(left, writeback_step)), 0);
      if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                       errno == EBADF)) {
        // Not every pair of file systems can copy in the kernel; EBADF here
        // means the output was opened for appending, which copy_file_range
        // refuses, not that a descriptor is bad.
        kernel_copy = false;
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) throw output_error(write_failure(errno));
    } else {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, flush_threshold)));
      done = ::pread(source_fd, chunk.data(), chunk.size(), source_offset);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) throw image_error(std::strerror(errno));
      write_all(fd_, chunk.data(), static_cast<std::size_t>(done));
      source_offset += done;
    }
    if (done == 0) throw image_error("the file became shorter while it was read");
    left -= static_cast<std::uint64_t>(done);
    start_writeback(fd_, flushed_, flushed_ + static_cast<std::uint64_t>(done));
    flushed_ += static_cast<std::uint64_t>(done);
  }
}

pdf_output::mark_type pdf_output::mark() const { return {position(), offsets_.size()}; }

void pdf_output::rollback(const mark_type& to) {
  if (to.position >= flushed_) {
    buffer_.resize(static_cast<std::size_t>(to.position - flushed_));
  } else {
    buffer_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(to.position)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(to.position), SEEK_SET) < 0)
      throw output_error(write_failure(errno));
    flushed_ = to.position;
  }
  offsets_.resize(to.objects);
  stream_number_ = 0;
}

void pdf_output::finish(int root) {
  std::uint64_t xref_position = position();
  std::string table = "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f\r\n";
  char entry[32];
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    if (offsets_[i] == unwritten)
      throw std::logic_error("object " + std::to_string(i + 1) + " was reserved but never written");
    std::snprintf(entry, sizeof entry, "%010llu 00000 n\r\n", static_cast<unsigned long long>(offsets_[i]));
    table += entry;
  }
  table += "trailer\n<</Size " + std::to_string(offsets_.size() + 1) + " /Root " + std::to_string(root) +
           " 0 R>>\nstartxref\n" + std::to_string(xref_position) + "\n%%EOF\n";
  write(table);
  flush();
}

void pdf_output::flush() {
  if (buffer_.empty()) return;
  write_all(fd_, buffer_.data(), buffer_.size());
  start_writeback(fd_, flushed_, flushed_ + buffer_.size());
  flushed_ += buffer_.size();
  buffer_.clear();
}

}  // namespace conversion
