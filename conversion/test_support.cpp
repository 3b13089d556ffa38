/*
 * Sets up and clears away what a test needs on disk. Two of the types tie a state to an object's
 * life: the constructor changes the file system or the process, and the destructor puts it back
 * with errors ignored, since a destructor must not throw. The file functions throw instead, so a
 * test stops at a failed open.
 */
#include "conversion/test_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testing_support {

temp_dir::temp_dir() {
  // mkdtemp replaces the six X in place, so the pattern must be a writable string, and path_ is
  // taken from it only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  std::error_code ignored;
  // Tests take permissions away from folders; give them back so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so without the second test a link's target outside the folder
    // would have its permissions changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

working_directory::working_directory(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  // If dir can't be entered this throws, and the destructor, which has nothing to restore, does
  // not run.
  std::filesystem::current_path(dir);
}

working_directory::~working_directory() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void write_file(const std::filesystem::path& path, const bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  write_file(path, bytes(content.begin(), content.end()));
}

bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators take every byte, white space included.
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path fixtures_dir() {
  std::filesystem::path dir = ORVANTA_FIXTURES_DIR;
  std::error_code ignored;
  return std::filesystem::is_directory(dir / "pngsuite", ignored) ? dir : std::filesystem::path();
}

}  // namespace testing_support
