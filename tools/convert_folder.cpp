// convert-folder FOLDER: converts FOLDER as the window's button does, without
// the pauses, into output.pdf in the working directory, and prints the log
// area's text to standard output as the window would hold it. A failure that
// ends the run goes to standard error and the exit status is 1.
#include <cstdio>
#include <exception>
#include <string_view>

#include "conversion/run.h"

namespace {

class stdout_log final : public conversion::log_area {
 public:
  void insert(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
  void refresh() override { std::fflush(stdout); }
  void scroll_to_end() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: convert-folder FOLDER\n");
    return 2;
  }
  stdout_log log;
  try {
    conversion::main(argv[1], log, [](double) {});
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "convert-folder: %s\n", failure.what());
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
