// The system's file system behind the seam, and the run's answer to each
// fault that the seam can report, injected through faulty_file_system.
#include "conversion/file_system.h"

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
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conversion/collect.h"
#include "conversion/errors.h"
#include "conversion/executor.h"
#include "conversion/image.h"
#include "conversion/pdf_document.h"
#include "conversion/run.h"
#include "testing/faulty_file_system.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::read_file;
using testing_support::temp_dir;
using testing_support::utf8;
using testing_support::write_file;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(utf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

const folder_entry* find(const folder_listing& listing, const std::string& name) {
  for (const folder_entry& entry : listing.entries)
    if (entry.name == name) return &entry;
  return nullptr;
}

TEST(SystemFileSystem, ListsEveryEntryWithItsKindLinksFollowed) {
  temp_dir dir;
  write_file(dir.path() / "a.jpg", std::string("x"));
  write_file(dir.path() / u8"图片.png", std::string("x"));
  fs::create_directory(dir.path() / "sub");
  bool links = true;
  try {
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  } catch (const fs::filesystem_error&) {
    links = false;  // a system where links need a privilege
  }

  const folder_listing listing = system_file_system().list_folder(utf8(dir.path()));
  struct expectation {
    std::string name;
    entry_kind kind;
  };
  std::vector<expectation> expected = {
      {"a.jpg", entry_kind::regular}, {utf8(u8"图片.png"), entry_kind::regular}, {"sub", entry_kind::folder}};
  if (links) {
    expected.push_back({"link", entry_kind::folder});
    expected.push_back({"dangling", entry_kind::missing});
  }
  EXPECT_EQ(listing.entries.size(), expected.size());
  for (const expectation& e : expected) {
    SCOPED_TRACE(e.name);
    const folder_entry* entry = find(listing, e.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, e.kind);
  }
  const file_identity sub = system_file_system().list_folder(utf8(dir.path() / "sub")).identity;
  EXPECT_NE(sub, listing.identity);
  if (links) {
    EXPECT_EQ(system_file_system().list_folder(utf8(dir.path() / "link")).identity, sub);
  }
}

TEST(SystemFileSystem, FailuresCarryTheSystemsDescription) {
  temp_dir dir;
  write_file(dir.path() / "file", std::string("x"));
  struct failure_case {
    const char* label;
    fs::path path;
    bool gone;
  };
  const failure_case cases[] = {
      {"missing folder", dir.path() / "missing", true},
      {"a file", dir.path() / "file", false},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      system_file_system().list_folder(utf8(c.path));
      ADD_FAILURE() << "listed";
    } catch (const file_error& failure) {
      EXPECT_EQ(failure.gone, c.gone);
      EXPECT_FALSE(std::string(failure.what()).empty());
    }
  }
  EXPECT_THROW(system_file_system().open_for_reading(utf8(dir.path() / "missing")), file_error);
  try {
    system_file_system().open_for_reading(utf8(dir.path()));
    ADD_FAILURE() << "a folder was opened for reading";
  } catch (const file_error&) {
  }
}

TEST(SystemFileSystem, ReadsAtAnyOffset) {
  temp_dir dir;
  write_file(dir.path() / u8"读.bin", std::string("0123456789"));
  auto reader = system_file_system().open_for_reading(utf8(dir.path() / u8"读.bin"));
  EXPECT_EQ(reader->size(), 10u);
  char buffer[8] = {};
  EXPECT_EQ(reader->read_at(7, buffer, sizeof buffer), 3u);  // fewer only at the end
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_EQ(reader->read_at(2, buffer, 4), 4u);
  EXPECT_EQ(std::string(buffer, 4), "2345");
}

TEST(SystemFileSystem, OutputReachesTheTargetOnlyAtCommit) {
  temp_dir dir;
  const fs::path target = dir.path() / u8"输出.pdf";
  write_file(target, std::string("previous"));
  write_file(dir.path() / "source", std::string("abcdefghij"));
  {
    auto source = system_file_system().open_for_reading(utf8(dir.path() / "source"));
    auto output = system_file_system().create_output(utf8(target));
    output->write("head:", 5);
    output->append(*source, 2, 5);  // cdefg
    output->truncate(8);            // head:cde
    output->write("!", 1);
    output->append(*source, 9, 1);
    EXPECT_EQ(read_file(target), testing_support::bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    output->commit();
  }
  const std::string written = "head:cde!j";
  EXPECT_EQ(read_file(target), testing_support::bytes(written.begin(), written.end()));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"source", utf8(u8"输出.pdf")}));
}

TEST(SystemFileSystem, OutputAbandonedLeavesTheTargetAndNoOtherFile) {
  temp_dir dir;
  const fs::path target = dir.path() / "output.pdf";
  write_file(target, std::string("previous"));
  {
    auto output = system_file_system().create_output(utf8(target));
    output->write("new", 3);
  }
  EXPECT_EQ(read_file(target), testing_support::bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"output.pdf"});
}

TEST(SystemFileSystem, AppendingFromAFileThatEndedEarlyIsTheSourcesFailure) {
  temp_dir dir;
  write_file(dir.path() / "source", std::string("abc"));
  auto source = system_file_system().open_for_reading(utf8(dir.path() / "source"));
  auto output = system_file_system().create_output(utf8(dir.path() / "output.pdf"));
  EXPECT_THROW(output->append(*source, 0, 10), file_error);
}

#ifndef _WIN32
std::string text_of(const fs::path& path) {
  const auto data = read_file(path);
  return std::string(data.begin(), data.end());
}

// The output's replacement of the target, as a person's folder has it.
class PosixOutput : public ::testing::Test {
 protected:
  temp_dir dir;
  const fs::path target = dir.path() / "output.pdf";

  void replace_with(const std::string& content) {
    auto output = system_file_system().create_output(target.string());
    output->write(content.data(), content.size());
    output->commit();
  }
};

// Outputs of tens of megabytes are made durable by tasks on the run's
// helpers as they grow, while pages are still written and taken back.
TEST_F(PosixOutput, AnOutputFlushedAsItGrowsHoldsWhatWasWrittenAndTakenBack) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  std::string piece(mib, '\0');
  auto fill = [&piece](std::size_t number) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((number * 131 + i * 7) >> 3);
  };
  replace_with("previous");
  {
    // Abandoned while a flush may still be running: nothing of it stays.
    executor helpers(2);
    auto output = system_file_system().create_output(target.string());
    output->flush_on(&helpers);
    for (std::size_t n = 0; n < 60; ++n) output->write(piece.data(), piece.size());
  }
  EXPECT_EQ(text_of(target), "previous");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"output.pdf"});

  std::string expected;
  {
    executor helpers(2);
    auto output = system_file_system().create_output(target.string());
    output->flush_on(&helpers);
    for (std::size_t n = 0; n < 40; ++n) {
      fill(n);
      output->write(piece.data(), piece.size());
      expected += piece;
    }
    // A picture taken back across several flushes' worth of data.
    output->truncate(30 * mib + 5);
    expected.resize(30 * mib + 5);
    for (std::size_t n = 40; n < 70; ++n) {
      fill(n);
      output->write(piece.data(), piece.size());
      expected += piece;
    }
    output->commit();
  }
  const std::string written = text_of(target);
  ASSERT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"output.pdf"});
}

TEST_F(PosixOutput, HasNoNameBesideTheTargetWhileItIsWritten) {
  auto output = system_file_system().create_output(target.string());
  output->write("x", 1);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(PosixOutput, ALinkStaysALinkAndItsTargetIsReplaced) {
  fs::create_directory(dir.path() / "real");
  write_file(dir.path() / "real" / "file.pdf", std::string("previous"));
  fs::create_symlink("real/file.pdf", target);
  replace_with("new");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(text_of(dir.path() / "real" / "file.pdf"), "new");
  EXPECT_EQ(names_in(dir.path() / "real"), std::vector<std::string>{"file.pdf"});

  // A dangling link gets its target made.
  fs::remove(dir.path() / "real" / "file.pdf");
  replace_with("newer");
  EXPECT_TRUE(fs::is_symlink(target));
  EXPECT_EQ(text_of(dir.path() / "real" / "file.pdf"), "newer");
}

TEST_F(PosixOutput, TheReplacementKeepsThePreviousPermissions) {
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read}) {
    SCOPED_TRACE(static_cast<int>(mode));
    write_file(target, std::string("previous"));
    fs::permissions(target, mode);
    replace_with("new");
    EXPECT_EQ(fs::status(target).permissions(), mode);
    EXPECT_EQ(text_of(target), "new");
  }
}

// Named temporary files of killed runs are removed by the next run; one that
// a live run holds is left alone.
TEST_F(PosixOutput, LeftoversOfKilledRunsGoAndALiveRunsFileStays) {
  write_file(dir.path() / ".output.pdf-abcdef", std::string("killed"));
  write_file(dir.path() / ".output.pdf-ghijkl", std::string("live"));
  const int live = ::open((dir.path() / ".output.pdf-ghijkl").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  replace_with("new");
  ::close(live);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".output.pdf-ghijkl", "output.pdf"}));
}

// Permissions as a person meets them, checked in a child that is not root
// (root is not stopped by permissions).
class UnwritableOutput : public ::testing::Test {
 protected:
  temp_dir tree;
  const fs::path work = tree.path() / "work";
  const fs::path photos = tree.path() / "photos";

  void SetUp() override {
    fs::create_directory(work);
    fs::create_directory(photos);
    write_file(work / "output.pdf", std::string("previous"));
    write_file(photos / "a.jpg", testing_support::make_jpeg(40, 30));
    write_file(photos / "b.jpg", testing_support::make_jpeg(30, 40));
  }

  // The log and the failure of a run in `work`, after `restrict` has taken
  // permissions away, as an unprivileged user.
  std::string run_restricted(const std::function<void()>& restrict) {
    const testing_support::child_outcome outcome = testing_support::run_in_child([&] {
      try {
        testing_support::become_unprivileged_owner_of(tree.path());
      } catch (const testing_support::unreachable_tree& reason) {
        return std::string("skip: ") + reason.what();
      }
      restrict();
      testing_support::working_directory in_work(work);
      testing_support::recording_log log;
      try {
        conversion::main(photos.string(), log, [](double) {});
      } catch (const output_error& failure) {
        return testing_support::without_time(log.text) + "|" + failure.what();
      }
      return testing_support::without_time(log.text) + "|saved";
    });
    EXPECT_EQ(outcome.ending, "");
    return outcome.output;
  }
  std::string all_pictures_logged() const {
    return "获取图片时间为: T秒，发现文件个数: 2\n图片大小:(40, 30)------>" + (photos / "a.jpg").string() +
           "\n图片大小:(30, 40)------>" + (photos / "b.jpg").string() + "\n";
  }
};

TEST_F(UnwritableOutput, AFileTheUserMayNotWriteIsNotReplaced) {
  const std::string result = run_restricted([&] { fs::permissions(work / "output.pdf", fs::perms::owner_read); });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, all_pictures_logged() + "|cannot write output.pdf: Permission denied");
  EXPECT_EQ(text_of(work / "output.pdf"), "previous");
  EXPECT_EQ(names_in(work), std::vector<std::string>{"output.pdf"});
}

// Every picture is logged and drawn; the failure comes at the save.
TEST_F(UnwritableOutput, AWorkingFolderThatRefusesNewFilesFailsAtTheSave) {
  const std::string result = run_restricted([&] {
    fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);
  });
  if (result.rfind("skip: ", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, all_pictures_logged() + "|cannot create output.pdf: Permission denied");
  EXPECT_EQ(text_of(work / "output.pdf"), "previous");
}

TEST_F(PosixOutput, AFailingReadWhileCopyingIsTheSourcesFailure) {
  // Reading the process's own memory at offset 0 fails with EIO.
  auto source = system_file_system().open_for_reading("/proc/self/mem");
  auto output = system_file_system().create_output(target.string());
  try {
    output->append(*source, 0, 4096);
    ADD_FAILURE() << "copied";
  } catch (const file_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "Input/output error");
  }
}
#endif

#ifdef _WIN32
// The output's replacement of the target, and names, as Windows has them.
class WindowsFileSystem : public ::testing::Test {
 protected:
  temp_dir dir;
  const fs::path target = dir.path() / "output.pdf";

  static std::string text_of(const fs::path& path) {
    const auto data = read_file(path);
    return std::string(data.begin(), data.end());
  }
};

// A viewer holds the previous output.pdf open without sharing it for
// deletion: the save fails, saying why, and leaves that file as it was.
TEST_F(WindowsFileSystem, ATargetHeldOpenByAnotherProgramFailsTheSaveWithTheReason) {
  write_file(target, std::string("previous"));
  const HANDLE viewer = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  {
    auto output = system_file_system().create_output(utf8(target));
    output->write("new", 3);
    try {
      output->commit();
      ADD_FAILURE() << "replaced a file held open";
    } catch (const output_error& failure) {
      const std::string prefix = "cannot replace " + utf8(target) + ": ";
      const std::string description = failure.what();
      EXPECT_EQ(description.rfind(prefix, 0), 0u) << description;
      EXPECT_GT(description.size(), prefix.size()) << description;  // the system's words
    }
  }
  ::CloseHandle(viewer);
  EXPECT_EQ(text_of(target), "previous");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"output.pdf"});
}

// Chinese names fit a Chinese ANSI code page, Greek and emoji fit none: the
// core goes through the wide-character calls, so every one works anywhere.
TEST_F(WindowsFileSystem, NamesOutsideTheAnsiCodePageAreListedReadAndWritten) {
  const fs::path folder = dir.path() / u8"相册 Ωμέγα 😀";
  fs::create_directory(folder);
  const std::vector<std::u8string> names = {u8"照片.jpg", u8"Ωμέγα😀.png", u8"子文件夹"};
  write_file(folder / names[0], std::string("chinese"));
  write_file(folder / names[1], std::string("greek and emoji"));
  fs::create_directory(folder / names[2]);

  const folder_listing listing = system_file_system().list_folder(utf8(folder));
  ASSERT_EQ(listing.entries.size(), names.size());
  for (const std::u8string& name : names) {
    SCOPED_TRACE(utf8(name));
    const folder_entry* entry = find(listing, utf8(name));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, name == names[2] ? entry_kind::folder : entry_kind::regular);
  }
  EXPECT_EQ(system_file_system().list_folder(utf8(folder / names[2])).entries.size(), 0u);

  auto reader = system_file_system().open_for_reading(utf8(folder / names[1]));
  std::string content(reader->size(), '\0');
  EXPECT_EQ(reader->read_at(0, content.data(), content.size()), content.size());
  EXPECT_EQ(content, "greek and emoji");

  const fs::path written = folder / names[2] / u8"输出 Ω😀.pdf";
  auto output = system_file_system().create_output(utf8(written));
  output->append(*reader, 0, 5);
  output->commit();
  EXPECT_EQ(text_of(written), "greek");
  EXPECT_EQ(names_in(folder / names[2]), std::vector<std::string>{utf8(u8"输出 Ω😀.pdf")});
}

// A folder is one identity however it is reached, and another folder's is
// another: the loop check stands on that.
TEST_F(WindowsFileSystem, AFolderHasOneIdentityByEveryPath) {
  fs::create_directory(dir.path() / "sub");
  const std::string sub = utf8(dir.path() / "sub");
  const file_identity identity = system_file_system().list_folder(sub).identity;
  for (const std::string& path : {sub + "\\", sub + "/", sub + "\\.\\", utf8(dir.path()) + "\\sub\\..\\sub"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(system_file_system().list_folder(path).identity, identity);
  }
  EXPECT_NE(system_file_system().list_folder(utf8(dir.path())).identity, identity);
}

// A read-only output.pdf is the user's wish that it stay: the save fails as
// on POSIX, and the file keeps its bytes and its mark (MoveFileExW alone
// would replace it and drop the mark).
TEST_F(WindowsFileSystem, AReadOnlyTargetIsNotReplaced) {
  write_file(target, std::string("previous"));
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    auto output = system_file_system().create_output(utf8(target));
    output->write("new", 3);
    try {
      output->commit();
      ADD_FAILURE() << "replaced a read-only file";
    } catch (const output_error& failure) {
      EXPECT_EQ(std::string(failure.what()), "cannot write " + utf8(target) + ": Permission denied");
    }
  }
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY));
  ::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(text_of(target), "previous");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"output.pdf"});
}

// Absolute paths reach the system in their \\?\ form, which has no MAX_PATH
// limit but takes every character literally: the conversion does what the
// system would otherwise do to the path.
TEST(WindowsPath, AbsolutePathsTakeTheirVerbatimForm) {
  struct conversion_case {
    std::string path;
    std::wstring expected;
  };
  const std::vector<conversion_case> cases = {
      {"C:\\pictures\\a.jpg", L"\\\\?\\C:\\pictures\\a.jpg"},
      {"c:/pictures/sub/a.jpg", L"\\\\?\\c:\\pictures\\sub\\a.jpg"},
      {"C:\\a\\.\\b\\..\\c", L"\\\\?\\C:\\a\\c"},
      {"C:\\a\\\\b\\", L"\\\\?\\C:\\a\\b"},
      {"C:\\..\\..\\a", L"\\\\?\\C:\\a"},
      {"C:\\", L"\\\\?\\C:\\"},
      {"C:/", L"\\\\?\\C:\\"},
      {"C:\\a\\..", L"\\\\?\\C:\\"},
      {"C:\\相册\\照片 1.jpg", L"\\\\?\\C:\\相册\\照片 1.jpg"},
      {"\\\\server\\share\\photos\\a.jpg", L"\\\\?\\UNC\\server\\share\\photos\\a.jpg"},
      {"//server/share/a/../b", L"\\\\?\\UNC\\server\\share\\b"},
      {"\\\\server\\share\\..\\..", L"\\\\?\\UNC\\server\\share"},
      {"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      // Already in a form of the system's own: as given.
      {"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
      {"\\\\.\\COM1", L"\\\\.\\COM1"},
      // Relative, rooted on the current drive, relative to a drive's current
      // folder, or a server without a share: only widened.
      {"output.pdf", L"output.pdf"},
      {"sub/a.jpg", L"sub/a.jpg"},
      {"..\\a.jpg", L"..\\a.jpg"},
      {"\\pictures\\a.jpg", L"\\pictures\\a.jpg"},
      {"C:pictures", L"C:pictures"},
      {"\\\\server", L"\\\\server"},
      {"", L""},
  };
  for (const conversion_case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(windows_path(c.path), c.expected);
  }
  const std::string long_name(300, 'x');
  EXPECT_EQ(windows_path("C:\\" + long_name + "\\a.jpg"),
            L"\\\\?\\C:\\" + std::wstring(long_name.begin(), long_name.end()) + L"\\a.jpg");
}

// A folder deeper than MAX_PATH is listed, its pictures read and the output
// written there, through the same calls as any other path.
TEST_F(WindowsFileSystem, PathsLongerThanMaxPathWork) {
  std::string folder = utf8(dir.path());
  while (folder.size() <= 300) {
    folder += "\\" + utf8(u8"很长的文件夹名称") + std::string(40, 'd');
    ASSERT_TRUE(::CreateDirectoryW(windows_path(folder).c_str(), nullptr)) << folder;
  }
  const std::string picture = join_path(folder, "a.jpg");
  auto output = system_file_system().create_output(picture);
  output->write("picture", 7);
  output->commit();

  const folder_listing listing = system_file_system().list_folder(folder);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, "a.jpg");
  EXPECT_EQ(listing.entries[0].kind, entry_kind::regular);
  auto reader = system_file_system().open_for_reading(picture);
  std::string content(reader->size(), '\0');
  EXPECT_EQ(reader->read_at(0, content.data(), content.size()), content.size());
  EXPECT_EQ(content, "picture");
  // The fixture's folder is removed through the same form.
  reader.reset();
  ::DeleteFileW(windows_path(picture).c_str());
  for (std::string left = folder; left.size() > utf8(dir.path()).size(); left = left.substr(0, left.rfind('\\')))
    ::RemoveDirectoryW(windows_path(left).c_str());
}

// A symbolic link or junction back to an ancestor is a loop, told by the
// folders' identities. Wine makes no links (the call succeeds and nothing
// appears): there the test is skipped.
TEST_F(WindowsFileSystem, ALinkBackToAnAncestorIsALoop) {
  fs::create_directories(dir.path() / "a" / "b");
  const fs::path back = dir.path() / "a" / "b" / "back";
  ::CreateSymbolicLinkW(back.c_str(), dir.path().c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = ::GetFileAttributesW(back.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic link could be made here (Wine makes none)";

  const folder_listing listing = system_file_system().list_folder(utf8(dir.path() / "a" / "b"));
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].kind, entry_kind::folder);
  EXPECT_EQ(system_file_system().list_folder(utf8(back)).identity,
            system_file_system().list_folder(utf8(dir.path())).identity);
  std::vector<std::string> found;
  try {
    img_search(utf8(dir.path()), found);
    ADD_FAILURE() << "the loop was walked";
  } catch (const folder_error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "folder \"" + utf8(back) + "\" loops back to \"" + utf8(dir.path()) + "\"");
  }
}
#endif

TEST(JoinPath, AddsTheSeparatorOnlyWhereNoneEndsTheFolder) {
#ifdef _WIN32
  const std::string separator = "\\";
#else
  const std::string separator = "/";
#endif
  EXPECT_EQ(join_path("photos", "a.jpg"), "photos" + separator + "a.jpg");
  EXPECT_EQ(join_path("photos/", "a.jpg"), "photos/a.jpg");
#ifdef _WIN32
  EXPECT_EQ(join_path("C:\\photos\\", "a.jpg"), "C:\\photos\\a.jpg");
#endif
}

// A picture rewritten between its opening and its page: larger, or the same
// size with other content (its modification time moved on).
TEST(PictureChangedSinceOpened, IsThatPicturesFailure) {
  temp_dir dir;
  const fs::path path = dir.path() / "a.jpg";
  struct rewrite_case {
    const char* label;
    bool same_size;
  };
  for (const rewrite_case c : {rewrite_case{"larger", false}, rewrite_case{"same size", true}}) {
    SCOPED_TRACE(c.label);
    const testing_support::bytes jpeg = testing_support::make_jpeg(40, 30);
    write_file(path, jpeg);
    image img = open_image(utf8(path));
    const auto opened_time = fs::last_write_time(path);
    testing_support::bytes rewritten = testing_support::make_jpeg(30, 40);
    if (c.same_size) rewritten.resize(jpeg.size());
    write_file(path, rewritten);
    fs::last_write_time(path, opened_time + std::chrono::seconds(1));

    pdf_document doc(utf8(dir.path() / "output.pdf"));
    doc.set_page_size(document_width, document_height);
    try {
      testing_support::draw(doc, img, 0, 0, 100, 100);
      ADD_FAILURE() << "drawn";
    } catch (const image_error& failure) {
      EXPECT_EQ(std::string(failure.what()), "the file changed while it was read");
    }
  }
}

// --- Faults injected into a run ---------------------------------------------

class InjectedFault : public ::testing::Test {
 protected:
  temp_dir work;
  temp_dir photos;
  testing_support::working_directory in_work{work.path()};
  testing_support::recording_log log;
  testing_support::faulty_file_system files;
  const fs::path output = work.path() / "output.pdf";
  const testing_support::bytes previous = {'o', 'l', 'd'};

  void SetUp() override {
    write_file(output, previous);
    write_file(photos.path() / "a.jpg", testing_support::make_jpeg(40, 30));
    write_file(photos.path() / "b.jpg", testing_support::make_jpeg(30, 40));
  }
  std::string photo(const char* name) const { return join_path(utf8(photos.path()), name); }
  void run() {
    convert_folder(utf8(photos.path()), log, [](double) {}, files);
  }
  // The run must leave output.pdf as it was and nothing beside it.
  void expect_previous_output_alone() {
    EXPECT_EQ(read_file(output), previous);
    EXPECT_EQ(names_in(work.path()), std::vector<std::string>{"output.pdf"});
  }
};

TEST_F(InjectedFault, NoSpaceForTheOutputEndsTheRunAndKeepsThePreviousFile) {
  files.output_space = 2000;  // the first picture does not fit
  try {
    run();
    ADD_FAILURE() << "the run went through";
  } catch (const output_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot write the PDF file: No space left on device");
  }
  EXPECT_EQ(log.text.find("PDF生成完毕"), std::string::npos);
  expect_previous_output_alone();
}

TEST_F(InjectedFault, OutputThatCannotBeReplacedEndsTheRunAtTheSave) {
  files.commit_fails = true;
  try {
    run();
    ADD_FAILURE() << "the run went through";
  } catch (const output_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot replace output.pdf: Device or resource busy");
  }
  EXPECT_NE(log.text.find("------>" + photo("b.jpg") + "\n"), std::string::npos);  // every picture was drawn
  EXPECT_EQ(log.text.find("PDF生成完毕"), std::string::npos);
  expect_previous_output_alone();
}

#ifdef __linux__
// The threads of this process, as the system counts them.
std::size_t threads_now() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}
#endif

// The run's helper threads (those that open pictures ahead and those that
// compress rows) are all gone when the save begins: it holds back signals
// while the output takes its name, on its own thread, which holds them back
// for the process only while no other thread of it could take them. PNG
// pictures with alpha, of two bands each, so that both kinds of work
// (opening ahead, compressing bands) run on helpers.
TEST_F(InjectedFault, TheRunsHelperThreadsHaveEndedWhenTheSaveBegins) {
#ifndef __linux__
  GTEST_SKIP() << "counts threads through /proc";
#else
  if (usable_cpus() <= 1) GTEST_SKIP() << "on one CPU the run starts no helper threads";
  for (const char* name : {"c.png", "d.png", "e.png"})
    write_file(photos.path() / name, testing_support::make_png(400, 300, 6));
  // ThreadSanitizer starts a thread of its own with the process's second
  // one: started here, it is counted in `before`.
  std::thread([] {}).join();
  const std::size_t before = threads_now();
  std::size_t most_during = 0, at_commit = 0;
  files.at_commit = [&] { at_commit = threads_now(); };
  convert_folder(
      utf8(photos.path()), log, [&](double) { most_during = std::max(most_during, threads_now()); }, files);
  EXPECT_GT(most_during, before) << "no helper thread ran, so the test shows nothing";
  EXPECT_EQ(at_commit, before);
  EXPECT_EQ(testing_support::read_pdf(output).size(), 5u);
#endif
}

TEST_F(InjectedFault, FolderThatCannotBeListedEndsTheCollection) {
  fs::create_directory(photos.path() / "locked");
  files.unlistable_folders.insert(photo("locked"));
  try {
    run();
    ADD_FAILURE() << "the run went through";
  } catch (const folder_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "cannot list folder \"" + photo("locked") + "\": Permission denied");
  }
  EXPECT_EQ(log.text, "");
  expect_previous_output_alone();
}

TEST_F(InjectedFault, PictureThatFailsToReadIsItsErrorLineAndTheRunGoesOn) {
  files.unreadable_files.insert(photo("a.jpg"));
  run();
  EXPECT_EQ(testing_support::without_time(log.text),
            "获取图片时间为: T秒，发现文件个数: 2\nerror:Input/output error" + photo("a.jpg") +
                "图片大小:(30, 40)------>" + photo("b.jpg") + "\nPDF生成完毕，请打开output.PDF查看！");
  auto pages = testing_support::read_pdf(output);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].images.at(0).raw, read_file(photos.path() / "b.jpg"));
}

}  // namespace
}  // namespace conversion
