// convert-folder FOLDER: converts FOLDER as the window's button does, without
// the pauses, into output.pdf in the working directory, and prints the log
// area's text to standard output as the window would hold it. A failure that
// ends the run goes to standard error and the exit status is 1.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "conversion/run.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

class stdout_log final : public conversion::log_area {
 public:
  void insert(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void refresh() override { std::fflush(stdout); }
  void scroll_to_end() override {}
};

// The folder argument as UTF-8, as the core takes paths. On Windows the
// narrow arguments are in the ANSI code page, which cannot hold every name,
// so the wide command line is read instead.
std::string folder_argument(char** argv) {
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count < 2) return argv[1];
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, nullptr, 0, nullptr, nullptr);
  std::string folder(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide[1], -1, folder.data(), length, nullptr, nullptr);
  ::LocalFree(wide);
  return folder;
#else
  return argv[1];
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: convert-folder FOLDER\n");
    return 2;
  }
#ifdef __GLIBC__
  // A fixed threshold: blocks of 1 MiB and more (files, pictures) are mapped
  // and go back to the system when freed, where glibc would raise its
  // threshold after the first such free and keep the next ones in the heap;
  // up to 4 MiB of free heap is kept, since trimming interrupts every core
  // that runs one of the run's threads. The window sets the same.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
  stdout_log log;
  try {
    conversion::main(folder_argument(argv), log, [](double) {});
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "convert-folder: %s\n", failure.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
