// Helpers for the core's tests: temporary folders, files, and reading a
// written PDF back with qpdf. Fixture makers for each format live in
// jpeg_testing.h and png_testing.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

using bytes = std::vector<unsigned char>;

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

}  // namespace testing_support
