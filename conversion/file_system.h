// What the conversion needs of the operating system's file system, as one
// interface: folders listed with each entry's kind, a picture's bytes read at
// any offset, and the output written beside its target and put in its place
// in one step; and how many CPUs the process may use. The file system is
// what the core knows of the system, so a port to another system is chiefly
// one implementation of this header, and tests can wrap the real file system
// to make any call fail.
//
// Paths are UTF-8 strings throughout (on POSIX systems, whatever bytes the
// file system gave); an implementation converts at its edge.
//
// Threads: the file_system's calls and a file_reader's may come from several
// threads at once (pictures are opened on the run's helpers, and one file's
// read_at at different offsets at the same time); an output_file is used by
// one thread at a time, its flushes on the helpers it is given aside, and
// usable_cpus from any thread.
//
// Failures: listing and reading throw file_error with the system's own
// description ("No such file or directory"), which the caller words into its
// message; everything an output_file does throws output_error, which ends a
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace conversion {

class executor;

// A file or folder could not be listed, examined or read.
struct file_error : std::runtime_error {
  explicit file_error(const std::string& description, bool path_gone = false)
      : std::runtime_error(description), gone(path_gone) {}
  // The path leads nowhere (any more): no such file or folder.
  bool gone;
};

// Which file an entry is, across links: the same for every path that leads to
// it, so a link back to a folder being descended can be told.
struct file_identity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const file_identity&, const file_identity&) = default;
};

// An entry's kind, links followed.
enum class entry_kind {
  regular,
  folder,
  // A device, FIFO or socket: never opened (reading a FIFO would hang).
  other,
  // A dangling link, a loop of links, or an entry gone since the listing.
  missing,
  // Its kind cannot be told (a folder readable but not searchable, say):
  // the entry could be a folder full of pictures.
  unknown,
};

struct folder_entry {
  std::string name;
  entry_kind kind = entry_kind::missing;
  // Why the kind is unknown, in the system's words.
  std::string error;
};

struct folder_listing {
  file_identity identity;  // the folder's own
  // Every entry but "." and "..", in the order the system lists them.
  std::vector<folder_entry> entries;
};

// A regular file open for reading; the file is closed with the object.
class file_reader {
 public:
  virtual ~file_reader() = default;
  // The size when the file was opened.
  virtual std::uint64_t size() const = 0;
  // Reads up to `length` bytes at `offset`; fewer only where the file ends.
  virtual std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) = 0;
  // Whether the file's size or modification time is no longer what it was
  // when the file was opened: it was rewritten meanwhile.
  virtual bool changed_since_opened() const = 0;
};

// The output under construction: a new file beside its target, which the
// target's name reaches only at commit. Destroyed without a commit, it is
// removed and the target stays as it was.
class output_file {
 public:
  virtual ~output_file() = default;
  virtual void write(const void* data, std::size_t length) = 0;
  // Appends `length` bytes of `source` from `offset`, in the kernel where the
  // system can. A source that ends early or fails to read throws file_error;
  // a failure to write, output_error.
  virtual void append(file_reader& source, std::uint64_t offset, std::uint64_t length) = 0;
  // Cuts the file back to `length` bytes; writing goes on from there.
  virtual void truncate(std::uint64_t length) = 0;
  // From now on, where the system gains by it, what is written is made
  // durable as the output grows, by tasks on `helpers`; null ends that,
  // once a flush in progress is done. Called with null before `helpers`
  // ends; the commit ends it too. Best effort: the commit's own sync is
  // what counts, and a failure a flush saw is the commit's.
  virtual void flush_on(executor* helpers) { static_cast<void>(helpers); }
  // Puts the file on the disk and then in the target's place, in one step: the
  // target is the previous file, whole, or this one, whole, whatever happens.
  virtual void commit() = 0;
};

class file_system {
 public:
  virtual ~file_system() = default;
  virtual folder_listing list_folder(const std::string& path) = 0;
  // Opens a regular file; anything else throws file_error.
  virtual std::unique_ptr<file_reader> open_for_reading(const std::string& path) = 0;
  // A new output file that commit() puts in place of `target`.
  virtual std::unique_ptr<output_file> create_output(const std::string& target) = 0;
};

// The operating system's file system.
file_system& system_file_system();

// The CPUs this process may run on (its affinity, which `taskset` or a job
// object narrows), at least 1: what every count of threads is sized by.
unsigned usable_cpus();

// `folder` and `name` joined by the system's separator, unless `folder`
// already ends in a separator ('/'; on Windows '\' or '/').
std::string join_path(const std::string& folder, const std::string& name);

#ifdef _WIN32
// A path as the wide-character calls take it. An absolute one (C:\... or
// \\server\share\...) becomes its \\?\ form, '/' turned into '\' and "." and
// ".." resolved, so that it may be longer than MAX_PATH (260); any other is
// only widened.
std::wstring windows_path(const std::string& path);
#endif

}  // namespace conversion
