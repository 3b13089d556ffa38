// The file system on POSIX systems, with Linux's fast paths: the kernel copies
// a picture's bytes into the output (copy_file_range) and is asked to start
// writing back as the output grows, so that the fsync before the rename waits
// only for the last stretch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "conversion/errors.h"
#include "conversion/file_system.h"

namespace conversion {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// An open file descriptor, closed with its owner.
class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&&) = delete;
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// closedir's result is of no use: the folder was only read.
struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class posix_reader final : public file_reader {
 public:
  posix_reader(descriptor fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    std::size_t done = 0;
    while (done < length) {
      ssize_t got = ::pread(fd_.get(), static_cast<unsigned char*>(buffer) + done, length - done,
                            static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw file_error(system_text(errno));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  int fd() const { return fd_.get(); }

 private:
  descriptor fd_;
  std::uint64_t size_;
};

// Pieces that move through the program when the kernel cannot copy.
constexpr std::size_t copy_piece = std::size_t{1} << 20;
// Write-back is started each time this much more has been written.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class posix_output final : public output_file {
 public:
  explicit posix_output(std::string target) : target_(std::move(target)) {
    std::string pattern = directory_of(target_) + "/." + base_of(target_) + "-XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw output_error("cannot create " + target_ + ": " + system_text(errno));
    temp_name_ = pattern;
    // mkostemp makes the file private; the result gets the usual permissions.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd_, 0666 & ~mask) != 0) throw output_error("cannot create " + target_ + ": " + system_text(errno));
  }

  ~posix_output() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_name_.c_str());
  }

  void write(const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t done = ::write(fd_, bytes, length);
      if (done < 0) {
        if (errno == EINTR) continue;
        throw output_error(write_failure(errno));
      }
      bytes += done;
      length -= static_cast<std::size_t>(done);
      grew(static_cast<std::uint64_t>(done));
    }
  }

  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    auto* posix_source = dynamic_cast<posix_reader*>(&source);
    auto source_offset = static_cast<off64_t>(offset);
    while (length > 0 && posix_source != nullptr && kernel_copy_) {
      ssize_t done = ::copy_file_range(posix_source->fd(), &source_offset, fd_, nullptr,
                                       static_cast<std::size_t>(std::min(length, writeback_step)), 0);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                       errno == EBADF)) {
        // Not every pair of file systems can copy in the kernel; EBADF here
        // means the output was opened for appending, which copy_file_range
        // refuses, not that a descriptor is bad.
        kernel_copy_ = false;
        break;
      }
      if (done < 0) throw output_error(write_failure(errno));
      if (done == 0) throw file_error("the file became shorter while it was read");
      length -= static_cast<std::uint64_t>(done);
      grew(static_cast<std::uint64_t>(done));
    }
    std::string piece;
    while (length > 0) {
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_piece)));
      std::size_t got = source.read_at(static_cast<std::uint64_t>(source_offset), piece.data(), piece.size());
      if (got == 0) throw file_error("the file became shorter while it was read");
      write(piece.data(), got);
      source_offset += static_cast<off64_t>(got);
      length -= got;
    }
  }

  void truncate(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0)
      throw output_error(write_failure(errno));
    written_ = length;
  }

  void commit() override {
    // The data reaches the disk before the name does, so that even a crash of
    // the machine leaves either the previous file or the new one.
    if (::fsync(fd_) != 0) throw output_error("cannot write " + target_ + ": " + system_text(errno));
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) throw output_error("cannot write " + target_ + ": " + system_text(errno));
    if (::rename(temp_name_.c_str(), target_.c_str()) != 0)
      throw output_error("cannot replace " + target_ + ": " + system_text(errno));
    committed_ = true;
  }

 private:
  static std::string write_failure(int error) { return "cannot write the PDF file: " + system_text(error); }

  // Best effort: on a pipe or a file system without write-back it does
  // nothing, and the fsync at the commit is what counts.
  void grew(std::uint64_t by) {
    if (written_ / writeback_step != (written_ + by) / writeback_step)
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    written_ += by;
  }

  std::string target_;
  std::string temp_name_;
  int fd_ = -1;
  bool committed_ = false;
  bool kernel_copy_ = true;
  std::uint64_t written_ = 0;
};

class posix_file_system final : public file_system {
 public:
  folder_listing list_folder(const std::string& path) override {
    std::unique_ptr<DIR, dir_closer> folder(::opendir(path.c_str()));
    if (!folder) throw file_error(system_text(errno), errno == ENOENT);
    const int folder_fd = ::dirfd(folder.get());
    struct stat status {};
    if (::fstat(folder_fd, &status) != 0) throw file_error(system_text(errno));
    folder_listing listing;
    listing.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(folder.get());
      if (entry == nullptr) {
        if (errno != 0) throw file_error(system_text(errno));
        return listing;
      }
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      folder_entry item{name, entry_kind::missing, {}};
      if (::fstatat(folder_fd, name, &status, 0) != 0) {
        const int error = errno;
        if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
          item.kind = entry_kind::unknown;
          item.error = system_text(error);
        }
      } else if (S_ISREG(status.st_mode)) {
        item.kind = entry_kind::regular;
      } else if (S_ISDIR(status.st_mode)) {
        item.kind = entry_kind::folder;
      } else {
        item.kind = entry_kind::other;
      }
      listing.entries.push_back(std::move(item));
    }
  }

  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    // O_NONBLOCK: should the path have become a FIFO since it was collected,
    // opening it must not wait for a writer.
    descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw file_error(system_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw file_error(system_text(errno));
    if (!S_ISREG(status.st_mode)) throw file_error("not a regular file");
    return std::make_unique<posix_reader>(std::move(fd), static_cast<std::uint64_t>(status.st_size));
  }

  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return std::make_unique<posix_output>(target);
  }
};

}  // namespace

file_system& system_file_system() {
  static posix_file_system instance;
  return instance;
}

std::string join_path(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + '/' + name;
}

}  // namespace conversion
