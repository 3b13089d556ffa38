// convert-folder FOLDER (installed as orvanta-convert): converts FOLDER as the
// window's button does, without the pauses, into output.pdf in the working
// directory, and prints the log area's text to standard output as the window
// would hold it. A failure that ends the run goes to standard error. Exit
// status: 0 saved, 1 the run failed, 2 bad usage. Messages name the program
// as it was called, so that the build's and the installed one each use their
// own name.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "conversion/run.h"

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
std::string folder_argument(char** argv, int index) {
#ifdef _WIN32
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr || count <= index) return argv[index];
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, nullptr, 0, nullptr, nullptr);
  std::string folder(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide[index], -1, folder.data(), length, nullptr, nullptr);
  ::LocalFree(wide);
  return folder;
#else
  return argv[index];
#endif
}

// The program's name as it was called, without its folder and ".exe".
std::string program_name(int argc, char** argv) {
  const std::string called = argc > 0 ? std::filesystem::path(argv[0]).stem().string() : "";
  return called.empty() ? "orvanta-convert" : called;
}

void print_help(const std::string& name) {
  std::printf(
      "usage: %s FOLDER\n"
      "Turns every JPEG and PNG picture under FOLDER, at any depth, into one A4 page\n"
      "of output.pdf in the working directory, in natural order, and replaces an\n"
      "earlier output.pdf only once the new one is whole. The log goes to standard\n"
      "output, a failure that ends the run to standard error. A folder whose name\n"
      "begins with '-' follows \"--\".\n"
      "\n"
      "  --help     show this text\n"
      "  --version  show the version\n"
      "\n"
      "Exit status: 0 output.pdf saved, 1 the run failed, 2 bad usage.\n",
      name.c_str());
}

int bad_usage(const std::string& name, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), problem.c_str());
  std::fprintf(stderr, "usage: %s FOLDER (or --help)\n", name.c_str());
  return 2;
}

int convert(int argc, char** argv) {
  const std::string name = program_name(argc, argv);
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    print_help(name);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && first == "--version") {
    std::printf("%s %s\n", name.c_str(), ORVANTA_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  const int folder_index = first == "--" ? 2 : 1;
  if (argc < folder_index + 1) return bad_usage(name, "");
  if (argc > folder_index + 1) return bad_usage(name, "one folder only");
  if (folder_index == 1 && first.starts_with('-')) return bad_usage(name, "unknown option " + std::string(first));
  stdout_log log;
  try {
    conversion::main(folder_argument(argv, folder_index), log, [](double) {});
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", name.c_str(), failure.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return convert(argc, argv);
}
