// convert-folder run as a program, as a person's folder would meet it: a
// folder with Chinese names, nested, JPEG and PNG, one name outside every
// ANSI code page. On Windows the folder reaches the program through the wide
// command line, and the core through the wide-character calls.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bytes;
using testing_support::utf8;

std::string text_of(const fs::path& path) {
  const bytes content = testing_support::read_file(path);
  std::string text(content.begin(), content.end());
  // Windows' C runtime writes "\n" to a file as "\r\n".
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

#ifdef _WIN32
// Beside this test program. The path the build gave its targets is no use
// here: under Wine it is a Linux path.
fs::path convert_folder_program() {
  std::wstring self(MAX_PATH, L'\0');
  DWORD length;
  while ((length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) == self.size())
    self.resize(self.size() * 2);
  self.resize(length);
  return fs::path(self).parent_path() / "convert-folder.exe";
}

// Runs convert-folder with `arguments` in the working directory, its standard
// output and error going to files in `logs`; returns its exit status.
int run_program(const std::vector<fs::path>& arguments, const fs::path& logs) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  auto log_file = [&](const char* name) {
    const HANDLE file = ::CreateFileW((logs / name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create the log file");
    return file;
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = log_file("stdout");
  startup.hStdError = log_file("stderr");
  // No argument holds a quote or ends in a backslash: quoting is enough.
  const fs::path program = convert_folder_program();
  std::wstring command_line = L"\"" + program.native() + L"\"";
  for (const fs::path& argument : arguments) command_line += L" \"" + argument.native() + L"\"";
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
  ::CloseHandle(startup.hStdOutput);
  ::CloseHandle(startup.hStdError);
  if (!started) throw std::runtime_error("cannot start " + utf8(program));
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
#else
int run_program(const std::vector<fs::path>& arguments, const fs::path& logs) {
  std::string program = CONVERT_FOLDER;
  std::vector<std::string> texts;
  for (const fs::path& argument : arguments) texts.push_back(argument.string());
  const std::string out = (logs / "stdout").string(), err = (logs / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv = {program.data()};
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

int run_convert_folder(const fs::path& folder, const fs::path& logs) { return run_program({folder}, logs); }

// The usage line, as bad usage ends with it.
const std::string usage = "usage: convert-folder FOLDER (or --help)\n";

// What the program says and how it ends, for what a script may give it.
// "%1" in an argument or an expected text stands for the pictures' folder.
struct command_case {
  const char* name;
  std::vector<std::string> arguments;
  bool output_pdf_is_a_folder;
  int status;
  std::string stdout_begins;  // the whole of it where stdout_whole
  bool stdout_whole;
  std::string stderr_text;
  bool saved;
};

std::string with_folder(std::string text, const std::string& folder) {
  for (std::size_t at; (at = text.find("%1")) != std::string::npos;) text.replace(at, 2, folder);
  return text;
}

TEST(ConvertFolder, ItsOptionsUsageAndExitStatus) {
  const std::string done = "PDF生成完毕，请打开output.PDF查看！";
  const std::vector<command_case> cases = {
      {"--help", {"--help"}, false, 0, "usage: convert-folder FOLDER\n", false, "", false},
      {"--version", {"--version"}, false, 0, "convert-folder " ORVANTA_VERSION "\n", true, "", false},
      {"no folder", {}, false, 2, "", true, usage, false},
      {"two folders", {"%1", "%1"}, false, 2, "", true, "convert-folder: one folder only\n" + usage, false},
      {"an unknown option", {"-x"}, false, 2, "", true, "convert-folder: unknown option -x\n" + usage, false},
      {"--help with a folder", {"--help", "%1"}, false, 2, "", true, "convert-folder: one folder only\n" + usage, false},
      {"a folder after --", {"--", "%1"}, false, 0, "获取图片时间为: ", false, "", true},
      {"a folder that is gone", {"%1/gone"}, false, 1, "", true,
       "convert-folder: cannot list folder \"%1/gone\": " + testing_support::system_words(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */) +
           "\n",
       false},
      {"output.pdf cannot be replaced", {"%1"}, true, 1, "获取图片时间为: ", false,
       "convert-folder: cannot replace output.pdf: " + testing_support::system_words(EISDIR, 5 /* ERROR_ACCESS_DENIED */) + "\n",
       false},
  };
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::temp_dir top, work, logs;
    // A folder whose name begins with '-', as only "--" lets through.
    const fs::path photos = top.path() / "-photos";
    fs::create_directory(photos);
    testing_support::write_file(photos / "1.jpg", testing_support::make_jpeg(8, 8));
    if (c.output_pdf_is_a_folder) fs::create_directory(work.path() / "output.pdf");
    std::vector<fs::path> arguments;
    for (const std::string& argument : c.arguments) arguments.push_back(with_folder(argument, photos.string()));

    testing_support::working_directory in_work(work.path());
    EXPECT_EQ(run_program(arguments, logs.path()), c.status);
    const std::string out = text_of(logs.path() / "stdout");
    if (c.stdout_whole) {
      EXPECT_EQ(out, c.stdout_begins);
    } else {
      EXPECT_EQ(out.rfind(c.stdout_begins, 0), 0u) << out;
    }
    // A failed run says nothing of a saved file.
    EXPECT_EQ(out.find(done) != std::string::npos, c.saved) << out;
    EXPECT_EQ(text_of(logs.path() / "stderr"), with_folder(c.stderr_text, photos.string()));
    EXPECT_EQ(fs::is_regular_file(work.path() / "output.pdf"), c.saved);
  }
}

TEST(ConvertFolder, AFolderWithChineseNamesBecomesOnePagePerPicture) {
  testing_support::temp_dir top, work, logs;
  const fs::path photos = top.path() / u8"我的照片";
  struct picture {
    std::u8string name;  // below `photos`, with '/'
    int width, height;
    bytes content;
    bool jpeg;
  };
  const std::vector<picture> pictures = {
      {u8"1 春节.jpg", 40, 30, testing_support::make_jpeg(40, 30), true},
      {u8"2 长城.png", 30, 20, testing_support::make_png(30, 20), false},
      {u8"3 子文件夹/4 熊猫.jpeg", 20, 50, testing_support::make_jpeg(20, 50), true},
      // Before the dot a letter, as the name test asks: an emoji is none.
      {u8"3 子文件夹/5 😀 Ωμέγα.jpg", 24, 24, testing_support::make_jpeg(24, 24, 1), true},
  };
  fs::create_directories(photos / u8"3 子文件夹");
  for (const picture& p : pictures) testing_support::write_file(photos / p.name, p.content);
  testing_support::write_file(photos / u8"说明.txt", std::string("not a picture"));

  testing_support::working_directory in_work(work.path());
  ASSERT_EQ(run_convert_folder(photos, logs.path()), 0) << text_of(logs.path() / "stderr");
  EXPECT_EQ(text_of(logs.path() / "stderr"), "");
  const std::string log = text_of(logs.path() / "stdout");
  EXPECT_EQ(log.rfind("获取图片时间为: ", 0), 0u) << log;
  EXPECT_NE(log.find("，发现文件个数: 4\n"), std::string::npos) << log;
  for (const picture& p : pictures) {
    // The path as the core joins it: on Windows with '\'.
    const std::string path = utf8((photos / p.name).make_preferred());
    EXPECT_NE(log.find("图片大小:(" + std::to_string(p.width) + ", " + std::to_string(p.height) + ")------>" +
                       path + "\n"),
              std::string::npos)
        << path << "\n" << log;
  }
  EXPECT_NE(log.find("PDF生成完毕，请打开output.PDF查看！"), std::string::npos) << log;

  const fs::path output = work.path() / "output.pdf";
  std::string report;
  EXPECT_TRUE(testing_support::qpdf_check(output, &report)) << report;
  const auto pages = testing_support::read_pdf(output);
  ASSERT_EQ(pages.size(), pictures.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    SCOPED_TRACE(utf8(pictures[i].name));
    ASSERT_EQ(pages[i].images.size(), 1u);
    const testing_support::pdf_image& shown = pages[i].images[0];
    EXPECT_EQ(shown.width, pictures[i].width);
    EXPECT_EQ(shown.height, pictures[i].height);
    if (pictures[i].jpeg) {
      EXPECT_EQ(shown.raw, pictures[i].content);  // byte for byte
    } else {
      EXPECT_EQ(shown.filter, "/FlateDecode");
    }
  }
}

#if defined(ORVANTA_WITH_HEIF) || defined(ORVANTA_WITH_TIFF)
// The program loads libheif and libtiff only at their first picture; this
// test program links them, the program run here does not. After a JPEG,
// `picture` under a PNG name gets a page of its own that shows `expected`
// (the format's own library's decoding).
void expect_page_from_loaded_library(const bytes& picture, const testing_support::rgba_picture& expected) {
  testing_support::temp_dir photos, work, logs;
  testing_support::write_file(photos.path() / "1.jpg", testing_support::make_jpeg(8, 8));
  testing_support::write_file(photos.path() / "2.png", picture);

  testing_support::working_directory in_work(work.path());
  ASSERT_EQ(run_convert_folder(photos.path(), logs.path()), 0) << text_of(logs.path() / "stderr");
  const std::string log = text_of(logs.path() / "stdout");
  EXPECT_EQ(log.find("error:"), std::string::npos) << log;
  EXPECT_NE(log.find("图片大小:(" + std::to_string(expected.width) + ", " + std::to_string(expected.height) +
                     ")------>" + utf8(photos.path() / "2.png") + "\n"),
            std::string::npos)
      << log;
  const auto pages = testing_support::read_pdf(work.path() / "output.pdf");
  ASSERT_EQ(pages.size(), 2u);
  ASSERT_EQ(pages[1].images.size(), 1u);
  const testing_support::pdf_image& shown = pages[1].images[0];
  bytes colour, alpha;
  for (std::size_t i = 0; i < expected.rgba.size(); i += 4) {
    colour.insert(colour.end(), &expected.rgba[i], &expected.rgba[i + 3]);
    alpha.push_back(expected.rgba[i + 3]);
  }
  EXPECT_EQ(shown.samples, colour);
  EXPECT_EQ(shown.soft_mask_samples, alpha);
}
#endif

#ifdef ORVANTA_WITH_HEIF
TEST(ConvertFolder, AHeifPictureIsDecodedByTheLibraryLoadedForIt) {
  const testing_support::rgba_picture picture = testing_support::test_picture(16, 12, true);
  // Lossless AV1, which the page keeps exactly (a lossy picture's is a JPEG).
  const bytes heif = testing_support::make_coded_heif(picture, true, {true, "444", false, true});
  if (heif.empty()) GTEST_SKIP() << "libheif has no AV1 encoder";
  expect_page_from_loaded_library(heif, testing_support::decode_heif(heif));
}
#endif

#ifdef ORVANTA_WITH_TIFF
TEST(ConvertFolder, ATiffPictureIsDecodedByTheLibraryLoadedForIt) {
  const testing_support::rgba_picture picture = testing_support::test_picture(16, 12, true);
  const bytes tiff = testing_support::make_tiff(picture.width, picture.height, 4, picture.rgba);
  int orientation = 0;
  expect_page_from_loaded_library(tiff, testing_support::decode_tiff(tiff, orientation));
}
#endif

}  // namespace
