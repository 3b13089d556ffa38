// The file system on Windows. Paths arrive as UTF-8 and go to the wide-
// character calls, so that any name works, whatever the ANSI code page; the
// names of a listing come back as UTF-8 the same way. The output is written
// beside its target and moved over it with MoveFileExW once its bytes are on
// the disk (FlushFileBuffers), the rename itself written through; a target
// marked read-only is refused, as a file the user may not write is on POSIX.
// Absolute paths go to the system in their \\?\ form, so none is held to
// MAX_PATH.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/errors.h"
#include "conversion/file_system.h"

namespace conversion {
namespace {

// Converts in two calls: the first, given no buffer, returns the length in wide characters, the
// second fills a string of that length. The two UTF-8 bytes of "é", for instance, become one wide
// character.
std::wstring wide(const std::string& text) {
  // The call treats a source length of 0 as an error, so the empty string is answered here.
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

// The way back from wide(), also measured first and filled second. The size is passed explicitly,
// so no terminating null is counted or needed.
std::string narrow(const wchar_t* text, std::size_t size) {
  if (size == 0) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), result.data(), length, nullptr, nullptr);
  return result;
}

// The system's own description of an error, in English where the system has
// it, without the closing full stop and line end.
std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text itself and stores its address in buffer,
  // hence the cast of a pointer to a pointer; LocalFree must release it. IGNORE_INSERTS leaves
  // placeholders such as %1 alone, since no arguments are passed for them.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = ::FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Without an English message, language 0 lets the system choose among the languages it has. If
  // that fails too, no buffer was allocated and the bare number has to do.
  if (length == 0)
    length = ::FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) return "system error " + std::to_string(error);
  std::string text = narrow(buffer, length);
  ::LocalFree(buffer);
  // System messages end like "Access is denied.\r\n"; this leaves "Access is denied", which can be
  // set inside a longer message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

// Tells "nothing is there" from other failures. list_folder passes the answer on with its
// exception, and examine_link uses it to choose between missing and unknown, so a link the system
// cannot resolve counts as missing.
bool is_not_found(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_CANT_RESOLVE_FILENAME;
}

// Sole owner of a kernel handle. It can be moved but not copied, so CloseHandle runs once for each
// handle.
class handle {
 public:
  explicit handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  handle(handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  handle& operator=(handle&& other) noexcept {
    // Without this test, a move onto itself would close the handle and lose it.
    if (this != &other) {
      close();
      h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~handle() { close(); }
  HANDLE get() const { return h_; }
  // Both values are checked because Windows calls differ in which one they return on failure;
  // CreateFileW returns INVALID_HANDLE_VALUE.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // The member is reset as the handle is closed, so a second call, or the destructor after it,
  // does nothing and reports success. The result is returned because commit() must know whether
  // closing failed.
  BOOL close() {
    if (!valid()) return TRUE;
    return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
  }

 private:
  HANDLE h_;
};

// Search handles must be released with FindClose, not CloseHandle, so they cannot be kept in the
// handle class.
struct find_closer {
  HANDLE h;
  ~find_closer() {
    if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
  }
};

// Opens any file or folder to read its attributes, links and junctions
// followed, without keeping others from using it.
handle open_to_examine(const std::wstring& path) {
  // Access 0 asks for no right to read or write the contents, which is enough for attributes.
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all.
  return handle(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  // The high half is widened to 64 bits before the shift, as shifting a 32-bit value by 32 is
  // undefined. High 1 and low 2 give 0x100000002.
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

bool ends_with_separator(const std::string& path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

// The kind of an entry that is a link or junction: what it leads to.
folder_entry examine_link(const std::string& folder, std::string name) {
  // The entry starts as missing and keeps that kind if the target turns out not to exist. Failures
  // are recorded in the entry rather than thrown, so one bad link does not end the whole listing.
  folder_entry entry{std::move(name), entry_kind::missing, {}};
  handle target = open_to_examine(windows_path(join_path(folder, entry.name)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!target.valid() || !::GetFileInformationByHandle(target.get(), &info)) {
    // Belongs to whichever of the two calls failed, since the second runs only if the first gave a
    // valid handle.
    const DWORD error = ::GetLastError();
    if (!is_not_found(error)) {
      entry.kind = entry_kind::unknown;
      entry.error = system_text(error);
    }
    return entry;
  }
  entry.kind = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? entry_kind::folder : entry_kind::regular;
  return entry;
}

// The size and last write time, which a rewrite changes.
std::pair<std::uint64_t, std::uint64_t> version_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return {~std::uint64_t{0}, ~std::uint64_t{0}};
  return {std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow,
          std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 | info.ftLastWriteTime.dwLowDateTime};
}

// Reads at explicit positions and remembers the size and write time found at opening. size() keeps
// giving that first size even if the file grows or shrinks later; changed_since_opened() asks the
// system again and compares.
class windows_reader final : public file_reader {
 public:
  // opened_ is computed from file_, not from the parameter, which has been moved from by then.
  // This relies on file_ being declared before opened_.
  explicit windows_reader(handle file) : file_(std::move(file)), opened_(version_of(file_.get())) {}
  std::uint64_t size() const override { return opened_.first; }
  bool changed_since_opened() const override { return version_of(file_.get()) != opened_; }
  // Repeats ReadFile until length bytes have arrived or the file ends, so a result below length
  // means the end was reached. Other failures throw.
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t length) override {
    std::size_t done = 0;
    while (done < length) {
      OVERLAPPED at{};
      const std::uint64_t position = offset + done;
      // The handle is synchronous; the OVERLAPPED only carries the position, split into two
      // halves. Position 0x180000010 becomes Offset 0x80000010 and OffsetHigh 1.
      at.Offset = static_cast<DWORD>(position);
      at.OffsetHigh = static_cast<DWORD>(position >> 32);
      // ReadFile takes a 32-bit count, so a longer request is served in pieces of at most 1 GiB.
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(length - done, 1u << 30));
      DWORD got = 0;
      if (!::ReadFile(file_.get(), static_cast<unsigned char*>(buffer) + done, wanted, &got, &at)) {
        const DWORD error = ::GetLastError();
        // With an explicit position, reading at or past the end is reported as this error rather
        // than as a success with 0 bytes.
        if (error == ERROR_HANDLE_EOF) break;
        throw file_error(system_text(error));
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

 private:
  handle file_;
  std::pair<std::uint64_t, std::uint64_t> opened_;
};

constexpr std::size_t copy_piece = std::size_t{1} << 20;

// A separator at index 0 is kept, so "/a.pdf" gives "/" and not an empty folder. "C:\out\a.pdf"
// gives "C:\out", and a bare name gives ".".
std::string folder_of(const std::string& path) {
  const auto separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "." : path.substr(0, separator == 0 ? 1 : separator);
}

std::string base_of(const std::string& path) {
  const auto separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Collects the output in a temporary file that exists from construction on. The target itself is
// untouched until commit() moves the file over it; without a successful commit() the destructor
// deletes the temporary file.
class windows_output final : public output_file {
 public:
  explicit windows_output(std::string target) : target_(std::move(target)) {
    static std::atomic<unsigned> counter{0};
    // The temporary file lies in the target's own folder, because the move in commit() does not
    // allow copying to another volume. For "C:\out\a.pdf" the stem is "C:\out\.a.pdf-".
    const std::string stem = join_path(folder_of(target_), "." + base_of(target_) + "-");
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[32];
      // Eight hex digits of the process id keep processes apart. The four after them mix a counter
      // shared by all outputs of this process with the clock, and change with each attempt.
      std::snprintf(suffix, sizeof suffix, "%08lx%04x", ::GetCurrentProcessId(),
                    (counter++ + static_cast<unsigned>(::GetTickCount64())) & 0xffff);
      temp_name_ = windows_path(stem + suffix);
      // CREATE_NEW fails if the name exists, so another file is never overwritten. Share mode 0
      // keeps others from opening the file while it is written.
      file_ = handle(::CreateFileW(temp_name_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (file_.valid()) return;
      const DWORD error = ::GetLastError();
      // Only a name already taken is worth another attempt; a missing folder or a denied right
      // would fail the same way each time.
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
        throw output_error("cannot create " + target_ + ": " + system_text(error));
    }
    throw output_error("cannot create " + target_ + ": " + system_text(ERROR_FILE_EXISTS));
  }

  ~windows_output() override {
    if (committed_) return;
    // The file was opened without sharing, so it must be closed before it can be deleted. After a
    // commit() that failed past its own close, this call does nothing and the deletion still
    // happens.
    file_.close();
    ::DeleteFileW(temp_name_.c_str());
  }

  void write(const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 30));
      DWORD done = 0;
      if (!::WriteFile(file_.get(), bytes, piece, &done, nullptr))
        throw output_error("cannot write the PDF file: " + system_text(::GetLastError()));
      bytes += done;
      length -= done;
    }
  }

  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    std::string piece;
    while (length > 0) {
      // Copies through a buffer of at most 1 MiB, whatever the length: 2,500,000 bytes go as
      // 1,048,576 twice and then 402,848.
      piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, copy_piece)));
      const std::size_t got = source.read_at(offset, piece.data(), piece.size());
      // Zero bytes mean the source ended before the promised length. Throwing also keeps the loop
      // from running forever, as length would no longer shrink.
      if (got == 0) throw file_error("the file became shorter while it was read");
      write(piece.data(), got);
      offset += got;
      length -= got;
    }
  }

  void truncate(std::uint64_t length) override {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts at the current position, so the pointer is moved first. It stays there,
    // and the next write() continues at the new end.
    if (!::SetFilePointerEx(file_.get(), position, nullptr, FILE_BEGIN) || !::SetEndOfFile(file_.get()))
      throw output_error("cannot write the PDF file: " + system_text(::GetLastError()));
  }

  void commit() override {
    // The data reaches the disk before the name does, so that even a crash of
    // the machine leaves either the previous file or the new one.
    if (!::FlushFileBuffers(file_.get()))
      throw output_error("cannot write " + target_ + ": " + system_text(::GetLastError()));
    // Closing must come before the move, since the file is open without sharing and could not be
    // renamed. write() and truncate() cannot be used after this.
    if (!file_.close()) throw output_error("cannot write " + target_ + ": " + system_text(::GetLastError()));
    // A read-only target stays: MoveFileExW would replace it and drop the mark.
    const std::wstring target = windows_path(target_);
    // If the attributes cannot be read, usually because there is no such target yet, the move
    // below decides. A folder is let through here as well, and the move then reports the error.
    const DWORD previous = ::GetFileAttributesW(target.c_str());
    if (previous != INVALID_FILE_ATTRIBUTES && (previous & FILE_ATTRIBUTE_READONLY) &&
        !(previous & FILE_ATTRIBUTE_DIRECTORY))
      throw output_error("cannot write " + target_ + ": Permission denied");
    // A target that another program holds open without sharing it for
    // deletion cannot be replaced: that is the error the person sees.
    if (!::MoveFileExW(temp_name_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      throw output_error("cannot replace " + target_ + ": " + system_text(::GetLastError()));
    // Set only after the move succeeded; any throw above leaves it false, and the destructor
    // removes the temporary file.
    committed_ = true;
  }

 private:
  std::string target_;
  std::wstring temp_name_;
  handle file_;
  bool committed_ = false;
};

class windows_file_system final : public file_system {
 public:
  folder_listing list_folder(const std::string& path) override {
    // The folder is opened first to get its identity and to refuse a path that leads to a file,
    // before any search starts.
    handle folder = open_to_examine(windows_path(path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder.valid() || !::GetFileInformationByHandle(folder.get(), &info)) {
      const DWORD error = ::GetLastError();
      throw file_error(system_text(error), is_not_found(error));
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) throw file_error(system_text(ERROR_DIRECTORY));
    folder_listing listing;
    listing.identity = identity_of(info);

    // "C:\data" becomes "C:\data\*", while "C:\" becomes "C:\*" without a doubled separator.
    const std::wstring pattern = windows_path(ends_with_separator(path) ? path + "*" : path + "\\*");
    WIN32_FIND_DATAW found{};
    // FindExInfoBasic leaves out the short 8.3 names, which are not used here, and LARGE_FETCH
    // asks for more entries per query.
    find_closer search{::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH)};
    if (search.h == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return listing;  // not even "." and ".."
      throw file_error(system_text(error), is_not_found(error));
    }
    do {
      const std::wstring name_w = found.cFileName;
      // In this do loop, continue goes on to the FindNextFileW call in the condition, so skipping
      // an entry still advances the search.
      if (name_w == L"." || name_w == L"..") continue;
      std::string name = narrow(name_w.data(), name_w.size());
      // The attributes found here describe the link itself, so its target has to be opened. For
      // other entries they already tell the kind, with no file opened.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        listing.entries.push_back(examine_link(path, std::move(name)));
      } else {
        const entry_kind kind =
            found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? entry_kind::folder : entry_kind::regular;
        listing.entries.push_back({std::move(name), kind, {}});
      }
    } while (::FindNextFileW(search.h, &found));
    // The loop ends both at the last entry and on a failure; only the error code tells them apart.
    // It must be read before any other system call, and a listing cut short is thrown away rather
    // than returned.
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) throw file_error(system_text(error));
    return listing;
  }

  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    // Others may write, rename or delete the file while it is being read, which is why the reader
    // offers changed_since_opened().
    handle file(::CreateFileW(windows_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) throw file_error(system_text(::GetLastError()));
    // Pipes and devices such as NUL can be opened by name too, but have no fixed size or positions
    // to read at.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) throw file_error("not a regular file");
    return std::make_unique<windows_reader>(std::move(file));
  }

  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return std::make_unique<windows_output>(target);
  }
};

}  // namespace

file_system& system_file_system() {
  // Created at the first call, once even if several threads arrive together, and shared by all
  // callers.
  static windows_file_system instance;
  return instance;
}

std::wstring windows_path(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  // Already verbatim (\\?\) or a device (\\.\): the caller's own form.
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) return wide(path);
  std::string root;
  std::size_t rest = 0;
  // The separator after the colon is required: "C:a.pdf" is relative to the current folder of
  // drive C and must not be turned into "C:\a.pdf".
  const bool drive = p.size() >= 3 && p[1] == ':' && p[2] == '\\' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (drive) {
    root = "\\\\?\\" + p.substr(0, 2);
    rest = 3;
  } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\') {
    // \\server\share stays the root: ".." never climbs above it.
    const std::size_t server_end = p.find('\\', 2);
    // Without a server name followed by a separator there is no root to build, so the path goes on
    // as it came.
    if (server_end == std::string::npos || server_end == 2) return wide(path);
    // For "\\server\share\..\x" the root becomes "\\?\UNC\server\share" and the ".." finds nothing
    // to remove, giving "\\?\UNC\server\share\x". If nothing follows the share, the root takes the
    // rest of the string.
    const std::size_t share_end = std::min(p.find('\\', server_end + 1), p.size());
    root = "\\\\?\\UNC\\" + p.substr(2, share_end - 2);
    rest = share_end;
  } else {
    return wide(path);  // relative, or rooted on the current drive
  }
  // The parts are views into p, so p must stay unchanged until the result has been put together.
  std::vector<std::string_view> parts;
  const std::string_view tail = std::string_view(p).substr(std::min(rest, p.size()));
  // Empty parts, from doubled, leading or trailing separators, are dropped. As end is at most the
  // tail's size, the last step sets start past it and ends the loop, for an empty tail too.
  for (std::size_t start = 0; start <= tail.size();) {
    const std::size_t end = std::min(tail.find('\\', start), tail.size());
    const std::string_view part = tail.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = root;
  // "\\?\C:" alone would not name the root folder, so "C:\" keeps its separator and gives
  // "\\?\C:\".
  if (parts.empty() && drive) result += '\\';
  for (const std::string_view part : parts) {
    result += '\\';
    result += part;
  }
  return wide(result);
}

std::string join_path(const std::string& folder, const std::string& name) {
  return ends_with_separator(folder) ? folder + name : folder + '\\' + name;
}

unsigned usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  // Counts the processors this process may run on: a mask of 0x0F gives 4. The mask can be 0 when
  // the process has threads in several processor groups; the count then comes from
  // hardware_concurrency(), which may itself return 0 and is raised to 1.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace conversion
