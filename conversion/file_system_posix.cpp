// The file system on POSIX systems, with Linux's fast paths: the kernel copies
// a picture's bytes into the output (copy_file_range) and is asked to start
// writing back as the output grows, so that the fsync before the rename has
// less left to wait for.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "conversion/errors.h"
#include "conversion/executor.h"
#include "conversion/file_system.h"

namespace conversion {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// An open file descriptor, closed with its owner.
class descriptor {
 public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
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

// open(2) for paths of any length: one beyond the system's limit is opened a
// stretch at a time, each stretch relative to the folder before it.
int open_any_length(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags);
  if (fd >= 0 || errno != ENAMETOOLONG) return fd;
  const bool absolute = path.starts_with('/');
  descriptor folder(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t pos = absolute ? 1 : 0;
  while (folder.get() >= 0) {
    if (path.size() - pos < PATH_MAX) return ::openat(folder.get(), path.c_str() + pos, flags);
    const std::size_t slash = path.rfind('/', pos + PATH_MAX - 1);
    if (slash == std::string::npos || slash <= pos) {
      errno = ENAMETOOLONG;  // one name longer than the limit
      return -1;
    }
    const std::string stretch = path.substr(pos, slash - pos);
    folder = descriptor(::openat(folder.get(), stretch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    pos = slash + 1;
  }
  return -1;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class posix_reader final : public file_reader {
 public:
  posix_reader(descriptor fd, const struct stat& opened) : fd_(std::move(fd)), opened_(opened) {}
  std::uint64_t size() const override { return static_cast<std::uint64_t>(opened_.st_size); }
  bool changed_since_opened() const override {
    struct stat now {};
    return ::fstat(fd_.get(), &now) != 0 || !same_version(now, opened_);
  }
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
  struct stat opened_;
};

// Pieces that move through the program when the kernel cannot copy.
constexpr std::size_t copy_piece = std::size_t{1} << 20;
// Write-back is started each time this much more has been written.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;
// And what is written is made durable, by a task on the run's helpers, each
// time this much more has been (a request made while a flush runs is served
// by one flush after it, so a large output is flushed as fast as the disk
// takes it, not once per step): started write-back only hands the data to
// the disk, whose own cache (a virtual machine's host, say) may still hold
// it all at the final fsync.
constexpr std::uint64_t durable_step = std::uint64_t{2} << 20;
// Steps written more slowly than this ask for no flush.
constexpr std::chrono::milliseconds slow_step{500};

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a target name stands for: a symbolic link is followed, so that
// the link stays and its target is replaced, as editors do; a dangling link
// leads to the file it names, which is then created.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return path;  // not a link
    target.resize(static_cast<std::size_t>(length));
    path = target.starts_with('/') ? target : directory_of(path) + "/" + target;
  }
  return path;
}

// Holds back, on this thread, the signals that end a program from a desktop
// or a terminal, for as long as it lives.
class signals_held {
 public:
  signals_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&held, signal);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t previous_;
};

// Names of the output's own temporary files beside the target.
std::string temporary_prefix(const std::string& target) { return "." + base_of(target) + "-"; }

std::string random_suffix() {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint64_t bits = 0;
  std::FILE* random = std::fopen("/dev/urandom", "rb");
  if (random == nullptr || std::fread(&bits, sizeof bits, 1, random) != 1)
    bits = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(::time(nullptr));
  if (random != nullptr) std::fclose(random);
  std::string suffix;
  for (int i = 0; i < 6; ++i, bits /= 62) suffix += letters[bits % 62];
  return suffix;
}

// Temporary files that killed runs left beside the target. Every run holds
// a lock on its own for as long as it lives, so a file whose lock can be
// taken belongs to no live run.
void remove_abandoned_temporaries(const std::string& folder, const std::string& prefix) {
  std::unique_ptr<DIR, dir_closer> listing(::opendir(folder.c_str()));
  if (!listing) return;
  const int folder_fd = ::dirfd(listing.get());
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    descriptor fd(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(folder_fd, name.c_str(), 0);
  }
}

// The output file. Where the system has O_TMPFILE it has no name until the
// commit, so that however the process ends, nothing is left beside the
// target; elsewhere it is named, locked while the run lives, and removed by
// the next run if this one was killed. Where the target's folder refuses a
// new file, the pages go to an unnamed file in the temporary folder, and the
// refusal is the commit's failure: every picture is still drawn first.
class posix_output final : public output_file {
 public:
  explicit posix_output(std::string target) : target_(std::move(target)), file_(resolve_links(target_)) {
    folder_ = directory_of(file_);
    prefix_ = temporary_prefix(file_);
    // 0666 and the umask, or the folder's default ACL: what a plain create
    // gives.
    remove_abandoned_temporaries(folder_, prefix_);
    fd_ = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      // Held through the moment between its name and the rename, too.
      ::flock(fd_, LOCK_EX | LOCK_NB);
      return;
    }
    const int unnamed_error = errno;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_name_ = folder_ + "/" + prefix_ + random_suffix();
      fd_ = ::open(temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_EX | LOCK_NB);
      return;
    }
    // EISDIR, EOPNOTSUPP or EINVAL from O_TMPFILE only mean that the system
    // cannot do it there; the named file's failure is the one to report.
    const int error = temp_name_.empty() ? unnamed_error : errno;
    temp_name_.clear();
    create_error_ = error;
    fd_ = unnamed_elsewhere();
    if (fd_ < 0) throw output_error("cannot create " + target_ + ": " + system_text(error));
  }

  ~posix_output() override {
    stop_flushing();
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temp_name_.empty()) ::unlink(temp_name_.c_str());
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
      if (done < 0) {
        // Not every pair of file systems can copy in the kernel (EXDEV,
        // EINVAL, EOPNOTSUPP; EBADF for an output opened for appending), and
        // an error here may be the source's as well as the output's (EIO from
        // a failing card): the ordinary copy below tells them apart.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF)
          kernel_copy_ = false;
        break;
      }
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
    if (create_error_ != 0) throw output_error("cannot create " + target_ + ": " + system_text(create_error_));
    struct stat previous {};
    const bool replacing = ::stat(file_.c_str(), &previous) == 0;
    // A file the user may not write is not replaced behind the user's back.
    if (replacing && S_ISREG(previous.st_mode) && ::faccessat(AT_FDCWD, file_.c_str(), W_OK, AT_EACCESS) != 0)
      throw output_error("cannot write " + target_ + ": " + system_text(errno));
    if (replacing && S_ISREG(previous.st_mode)) take_over_permissions(previous);
    // A failure that a flush on a helper saw is this file's: the system
    // reports it once, to that flush, not again to the fsync below.
    stop_flushing();
    if (flush_error_ != 0) throw output_error("cannot write " + target_ + ": " + system_text(flush_error_));
    // The data reaches the disk before the name does, so that even a crash of
    // the machine leaves either the previous file or the new one.
    if (::fsync(fd_) != 0) throw output_error("cannot write " + target_ + ": " + system_text(errno));
    {
      // Between its name and the rename the file could be left behind by a
      // signal: those that can wait, wait (a SIGKILL there leaves it to the
      // next run to remove).
      signals_held hold;
      if (temp_name_.empty()) give_name();
      if (::rename(temp_name_.c_str(), file_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp_name_.c_str());
        temp_name_.clear();
        throw output_error("cannot replace " + target_ + ": " + system_text(error));
      }
      committed_ = true;
    }
    // And the new name reaches the disk too, so that a power cut after the
    // run has said it is done cannot bring the previous file back.
    descriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0 && ::fsync(folder.get()) != 0 && errno != EINVAL)
      throw output_error("cannot write " + target_ + ": " + system_text(errno));
    if (::close(std::exchange(fd_, -1)) != 0) throw output_error("cannot write " + target_ + ": " + system_text(errno));
  }

  void flush_on(executor* helpers) override {
    stop_flushing();
    helpers_ = helpers;
  }

 private:
  static std::string write_failure(int error) { return "cannot write the PDF file: " + system_text(error); }

  // The pages of a run whose target folder refuses new files.
  static int unnamed_elsewhere() {
    const char* tmpdir = std::getenv("TMPDIR");
    for (const char* folder : {tmpdir, "/tmp"}) {
      if (folder == nullptr || *folder == '\0') continue;
      int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
    }
    return -1;
  }

  // The replacement keeps what the previous file had: its permission bits
  // and, where the process may set them, its owner and group.
  void take_over_permissions(const struct stat& previous) {
    if (::fchown(fd_, previous.st_uid, previous.st_gid) != 0) ::fchown(fd_, static_cast<uid_t>(-1), previous.st_gid);
    if (::fchmod(fd_, previous.st_mode & 07777) != 0)
      throw output_error("cannot write " + target_ + ": " + system_text(errno));
  }

  // An unnamed file gets a name beside the target at last, for the rename.
  void give_name() {
    const std::string fd_path = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100; ++attempt) {
      temp_name_ = folder_ + "/" + prefix_ + random_suffix();
      if (::linkat(AT_FDCWD, fd_path.c_str(), AT_FDCWD, temp_name_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
      if (errno == EEXIST) continue;
      // Without /proc, the same by the descriptor itself (a privilege).
      if (errno == ENOENT && ::linkat(fd_, "", AT_FDCWD, temp_name_.c_str(), AT_EMPTY_PATH) == 0) return;
      break;
    }
    const int error = errno;
    temp_name_.clear();
    throw output_error("cannot create " + target_ + ": " + system_text(error));
  }

  // Best effort: on a pipe or a file system without write-back it does
  // nothing, and the fsync at the commit is what counts.
  void grew(std::uint64_t by) {
    if (written_ / writeback_step != (written_ + by) / writeback_step)
      ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (written_ / durable_step != (written_ + by) / durable_step) {
      // Only while the output grows fast: a flush makes the writes that
      // follow it wait for its journal commit, which a slow writer (the
      // window's run, a picture per pause) would pay at every step for
      // little, its data reaching the disk in its own time meanwhile.
      const auto now = std::chrono::steady_clock::now();
      if (now - last_step_ < slow_step) flush_in_background();
      last_step_ = now;
    }
    written_ += by;
  }

  // One more fdatasync, by the flushing task, which is started unless one
  // runs; without helpers the final fsync does it all, as it would anyway.
  void flush_in_background() {
    if (helpers_ == nullptr) return;
    {
      std::lock_guard lock(flush_mutex_);
      flush_wanted_ = true;
      if (flushing_) return;
      flushing_ = true;
    }
    // The previous task has left its loop and is ending.
    if (flush_.valid()) flush_.wait();
    try {
      flush_ = helpers_->submit([this] { flush_while_wanted(); });
    } catch (...) {
      // Short of memory: no flush; the final fsync does it all.
      std::lock_guard lock(flush_mutex_);
      flushing_ = false;
    }
  }

  void flush_while_wanted() {
    std::unique_lock lock(flush_mutex_);
    while (flush_wanted_) {
      flush_wanted_ = false;
      lock.unlock();
      const int result = ::fdatasync(fd_);
      const int error = errno;
      lock.lock();
      if (result != 0 && error != EINVAL && flush_error_ == 0) flush_error_ = error;
    }
    flushing_ = false;
  }

  // Ends the flushing, once a flush in progress is done; the output's
  // thread is then the only one that touches the file again.
  void stop_flushing() {
    if (!flush_.valid()) return;
    if (!flush_.withdraw()) flush_.wait();
    flush_ = {};
    std::lock_guard lock(flush_mutex_);
    flush_wanted_ = flushing_ = false;
  }

  std::string target_;  // as given, for the messages
  std::string file_;    // the file it stands for
  std::string folder_;
  std::string prefix_;
  std::string temp_name_;  // empty while the file has no name
  int fd_ = -1;
  int create_error_ = 0;
  bool committed_ = false;
  bool kernel_copy_ = true;
  std::uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_step_ = std::chrono::steady_clock::now();
  // The flushing task and what it shares with the output's thread.
  executor* helpers_ = nullptr;
  std::mutex flush_mutex_;
  bool flush_wanted_ = false;
  bool flushing_ = false;
  int flush_error_ = 0;  // the first failure a flush saw
  executor::task flush_;  // last: it ends before what it uses
};

class posix_file_system final : public file_system {
 public:
  folder_listing list_folder(const std::string& path) override {
    descriptor fd(open_any_length(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw file_error(system_text(errno), errno == ENOENT);
    std::unique_ptr<DIR, dir_closer> folder(::fdopendir(fd.get()));
    if (!folder) throw file_error(system_text(errno));
    fd.release();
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
    descriptor fd(open_any_length(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw file_error(system_text(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) throw file_error(system_text(errno));
    if (!S_ISREG(status.st_mode)) throw file_error("not a regular file");
    return std::make_unique<posix_reader>(std::move(fd), status);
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

unsigned usable_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace conversion
