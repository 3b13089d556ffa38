// Helpers for the core's tests: temporary folders, files, and reading a
// written PDF back with qpdf. Fixture makers for each format live in
// jpeg_testing.h and png_testing.h.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/image.h"
#include "conversion/log_area.h"
#include "conversion/pdf_document.h"

namespace testing_support {

using bytes = std::vector<unsigned char>;

// A path as UTF-8, as the core and qpdf take it. path.string() is the same on
// POSIX systems, but on Windows it is the ANSI code page, which cannot hold
// every name.
std::string utf8(const std::filesystem::path& path);

// How the system words an error, as the program passes it on: on Windows the
// system's own English message for `windows_error` without its full stop,
// elsewhere strerror's text for `posix_error`.
std::string system_words(int posix_error, unsigned long windows_error);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Makes the working directory `dir` for the object's life.
class working_directory {
 public:
  explicit working_directory(const std::filesystem::path& dir);
  ~working_directory();

 private:
  std::filesystem::path previous_;
};

void write_file(const std::filesystem::path& path, const bytes& content);
void write_file(const std::filesystem::path& path, const std::string& content);
bytes read_file(const std::filesystem::path& path);

// Where the shared fixtures are, or an empty path when they are absent.
std::filesystem::path fixtures_dir();

// Draws `img` upright into the rectangle, as the run does.
void draw(conversion::pdf_document& doc, const conversion::image& img, double x, double y, double width,
          double height);

// The log area as a string, with the refreshes, scrolls and pauses of the
// run marked in a second string so that their places can be checked.
class recording_log final : public conversion::log_area {
 public:
  std::string text;
  std::string events;
  // Throws log_closed at this use of the log area (counting from 1), if set.
  int close_at = 0;

  void insert(std::string_view inserted) override;
  void refresh() override;
  void scroll_to_end() override;
  // The run's pause, to pass as a lambda.
  void pause(double seconds);

 private:
  int uses_ = 0;
  void use();
};

// The log with the count line's elapsed time replaced by T, which varies.
std::string without_time(const std::string& log);

// One image drawn on a page of a PDF that qpdf read back.
struct pdf_image {
  std::array<double, 6> matrix{};  // the cm in force at its Do
  int width = 0;
  int height = 0;
  int bits_per_component = 0;
  std::string color_space;  // unparsed: "/DeviceRGB", "[ /Indexed ... ]"
  std::string filter;       // "/DCTDecode", "/FlateDecode" or ""
  std::string decode;       // the /Decode array unparsed, or ""
  std::string decode_parms;  // the /DecodeParms dictionary unparsed, or ""
  std::string mask;         // the /Mask array unparsed, or ""
  bytes raw;                // the stream as stored
  bytes samples;            // with its filters undone (empty for DCT and CCITT)
  bool has_soft_mask = false;
  bytes soft_mask_samples;
  bytes soft_mask_raw;  // the soft mask's stream as stored
  std::string soft_mask_matte;  // its /Matte array unparsed, or ""
};

struct pdf_page {
  std::array<double, 4> media_box{};
  std::vector<pdf_image> images;
};

// Every page of the PDF at `path`, in order. Fails the current test when qpdf
// reports a warning or an error.
std::vector<pdf_page> read_pdf(const std::filesystem::path& path);

// Checks the file as `qpdf --check` does; true when it finds no problem. Decodes
// every image: keep to small files.
bool qpdf_check(const std::filesystem::path& path, std::string* report = nullptr);

// --- Child processes ----------------------------------------------------------
// For what must not happen in the test's own process: a memory peak that
// would hide every later one, or a change of user.

// How a function run in a child process ended.
struct child_outcome {
  // What the function returned; "unexpected: " and the description when it
  // threw; a line "leaks found" after it when the sanitizers' leak check found any.
  std::string output;
  // "" when the child exited normally, otherwise how it ended ("exit status
  // 1", "signal 6").
  std::string ending;
  // The child's peak resident memory beyond the memory it had when it
  // started (a forked child starts with its parent's resident pages, not
  // with its parent's peak), in KiB.
  long peak_growth_kib = 0;
};

// Forks, runs `work` in the child, and returns its outcome once the child
// has ended. The child ends with _exit: no test of the parent's runs twice.
// Under AddressSanitizer the child checks for leaks before it ends.
child_outcome run_in_child(const std::function<std::string()>& work);

// The process's peak resident memory so far, in KiB (VmHWM).
long peak_resident_kib();

// The user that permission tests run as when the tests run as root:
// nobody, or 65534 where the system names no such user.
struct unprivileged_user {
  unsigned uid;
  unsigned gid;
};
unprivileged_user unprivileged();

// For a child process that checks permissions: as root, which permissions do
// not stop, gives `tree` (everything under it, links not followed) to the
// unprivileged user and becomes that user; as any other user, does nothing.
// Throws when the user cannot be changed, and unreachable_tree when the
// unprivileged user cannot reach `tree` (a folder above it that it may not
// search: the tests cannot check permissions there).
struct unreachable_tree : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void become_unprivileged_owner_of(const std::filesystem::path& tree);

}  // namespace testing_support
