#include "conversion/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "conversion/errors.h"
#include "conversion/run.h"
#include "testing/jpeg_testing.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using conversion::img_search;
using conversion::is_image_name;
using conversion::natural_less;
using conversion::natural_order;
using strings = std::vector<std::string>;

// ---- Name test ----

struct name_case {
  std::string path;
  bool is_image;
};

TEST(IsImageName, TellsImagePathsByTheWordCharacterAndExtensionAtTheEnd) {
  const name_case cases[] = {
      {"IMG_0001.JPG", true},
      {"scan.Jpeg", true},
      {"图片.png", true},
      {"a_.jpg", true},
      {"photo.PnG", true},
      {"\u0663.png", true},  // ARABIC-INDIC DIGIT THREE: a number in Unicode
      {"/home/me/照片/IMG_1.jpeg", true},
      {"P/album.jpg/x.png", true},
      {"photo (1).jpg", false},
      {"a-.jpg", false},
      {"a .jpg", false},
      {"x.jpg.bak", false},
      {"pic.gif", false},
      {"pic.jpe", false},
      {"pic.jfif", false},
      {"P/album.jpg/notes.txt", false},
      {"dir/.jpg", false},
      {".jpg", false},
      {"a.jpgx", false},
      {"a.jpg\n", false},  // $ must not match before a trailing newline
      // Not UTF-8: the stray bytes are no word characters, and no error.
      {"\xff\xfe.jpg", false},
      {"dir/a\xff/b.png", true},
      {"a\xc3.jpg", false},  // a truncated two-byte sequence
  };
  for (const name_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(is_image_name(c.path), c.is_image);
  }
}

// ---- Natural order ----

struct order_case {
  std::string smaller;
  std::string larger;
};

TEST(NaturalLess, OrdersByTextRunsAndNumberValues) {
  const std::string thirty = "123456789012345678901234567890";
  const order_case cases[] = {
      {"img2.jpg", "img10.jpg"},
      {"a1.jpg", "a.jpg"},  // the text run "a" is the beginning of "a.jpg"
      {"B.jpg", "a.jpg"},
      {"P/img1.jpg", "P/sub/1.jpg"},
      {"P/a/x.jpg", "P/b.jpg"},
      {"img", "img1"},
      {"img1", "img1.jpg"},
      {"x9y", "x10a"},
      {"x10a", "x10b"},
      {"1.jpg", "a.jpg"},  // a path starting with a digit has an empty first text run
      {"2.jpg", "10.jpg"},
      {"009.jpg", "10.jpg"},
      // Thirty digits against one fewer, one more, and the same length.
      {"n" + thirty.substr(1) + ".jpg", "n" + thirty + ".jpg"},
      {"n" + thirty + ".jpg", "n1" + thirty + ".jpg"},
      {"n" + thirty + ".jpg", "n" + thirty.substr(0, 29) + "1.jpg"},
      {"n" + std::string(40, '0') + "9.jpg", "n10.jpg"},  // leading zeros do not count
      // Code-point order, bytes compared unsigned.
      {"Z.jpg", "_.jpg"},
      {"_.jpg", "a.jpg"},
      {"z.jpg", "\u00e9.jpg"},
      {"\u00e9.jpg", "\u56fe.jpg"},
      // Only ASCII digits make numbers: ARABIC-INDIC TWO is text.
      {"a10.jpg", "a\u0662.jpg"},
      {"", "a"},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.smaller) + " < " + testing::PrintToString(c.larger));
    EXPECT_TRUE(natural_less(c.smaller, c.larger));
    EXPECT_FALSE(natural_less(c.larger, c.smaller));
  }
}

TEST(NaturalLess, TreatsEqualNumberSequencesAsEqual) {
  const order_case cases[] = {
      {"img01.jpg", "img1.jpg"},
      {"a007b3", "a7b03"},
      {"0", "00"},
      {"P/x.jpg", "P/x.jpg"},
      {"", ""},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.smaller) + " ~ " + testing::PrintToString(c.larger));
    EXPECT_FALSE(natural_less(c.smaller, c.larger));
    EXPECT_FALSE(natural_less(c.larger, c.smaller));
  }
}

TEST(NaturalOrder, SortsAndKeepsCollectionOrderForTies) {
  EXPECT_EQ(natural_order({"img10.jpg", "img01.jpg", "a.jpg", "img2.jpg", "img1.jpg", "B.jpg", "a1.jpg"}),
            (strings{"B.jpg", "a1.jpg", "a.jpg", "img01.jpg", "img1.jpg", "img2.jpg", "img10.jpg"}));
  EXPECT_EQ(natural_order({"img1.jpg", "img01.jpg", "img001.jpg"}),
            (strings{"img1.jpg", "img01.jpg", "img001.jpg"}));
  EXPECT_EQ(natural_order({"img001.jpg", "img01.jpg", "img1.jpg"}),
            (strings{"img001.jpg", "img01.jpg", "img1.jpg"}));
}

// Enough ties that a sort which is only stable for short ranges shows it.
TEST(NaturalOrder, KeepsCollectionOrderForTiesInALongList) {
  strings collected;
  for (int zeros : {7, 2, 19, 0, 11, 4, 15, 1, 9, 13, 3, 17, 6, 10, 18, 5, 12, 8, 16, 14}) {
    collected.push_back("img" + std::string(zeros, '0') + "5.jpg");
    collected.push_back("img" + std::string(19 - zeros, '0') + "3.jpg");
  }
  strings expected;
  for (const std::string& path : collected)
    if (path.find("3.jpg") != std::string::npos) expected.push_back(path);
  for (const std::string& path : collected)
    if (path.find("5.jpg") != std::string::npos) expected.push_back(path);
  EXPECT_EQ(natural_order(collected), expected);
}

// ---- Collection ----

#ifndef _WIN32
// A FIFO held open for reading and writing, so that anything opening it by
// mistake gets through at once rather than hanging the test.
class open_fifo {
 public:
  explicit open_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open the FIFO");
  }
  ~open_fifo() { ::close(fd_); }
  open_fifo(const open_fifo&) = delete;
  open_fifo& operator=(const open_fifo&) = delete;

 private:
  int fd_ = -1;
};
#endif

class ImgSearch : public testing::Test {
 protected:
  // `relative` with '/' between its parts, as the core joins them: on
  // Windows with '\'.
  std::string at(const std::string& relative) const {
    std::string path = root() + "/" + relative;
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
  }
  std::string root() const { return tree.str(); }

  void file(const std::string& relative) const {
    fs::create_directories(fs::path(at(relative)).parent_path());
    testing_support::write_file(at(relative), std::string("not looked at"));
  }
  void folder(const std::string& relative) const { fs::create_directories(at(relative)); }
  void link(const std::string& relative, const std::string& target) const {
    fs::create_symlink(target, at(relative));
  }

  static strings collect(const std::string& path) {
    strings found;
    img_search(path, found);
    return found;
  }
  static strings sorted(strings paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  static std::string failure(const std::string& path) {
    strings found;
    try {
      img_search(path, found);
    } catch (const conversion::folder_error& e) {
      return e.what();
    }
    return "no failure";
  }
  // The names of a folder in the order the file system lists them.
  static strings listing(const std::string& path) {
    strings names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) throw std::runtime_error("cannot list " + path);
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  testing_support::temp_dir tree;
};

#ifndef _WIN32
TEST_F(ImgSearch, CollectsEveryImageFileFollowingLinksAndSkipsTheRest) {
  file("a.jpg");
  file(".hidden.png");
  file("notes.txt");
  file("photo (1).jpg");
  file("\xff\xfe.jpg");
  file("a\xff/b.png");
  file("album.jpg/inner.png");
  file("deep/l1/l2/photo.JPEG");
  folder("empty");
  link("file_link.jpg", "a.jpg");
  link("dir_link", "deep/l1");  // a sibling, not an ancestor: descended again
  link("broken.jpg", "missing.jpg");
  link("loop1.jpg", "loop2.jpg");
  link("loop2.jpg", "loop1.jpg");
  link("null.jpg", "/dev/null");
  open_fifo fifo(at("x.jpg"));

  EXPECT_EQ(sorted(collect(root())), sorted({
                                         at(".hidden.png"),
                                         at("a.jpg"),
                                         at("a\xff/b.png"),
                                         at("album.jpg/inner.png"),
                                         at("deep/l1/l2/photo.JPEG"),
                                         at("dir_link/l2/photo.JPEG"),
                                         at("file_link.jpg"),
                                     }));
}
#endif

TEST_F(ImgSearch, FindsNothingWithoutImagesAtAnyDepth) {
  folder("empty");
  file("sub/notes.txt");
  file("sub/deeper/pic.gif");
  EXPECT_EQ(collect(root()), strings{});
}

TEST_F(ImgSearch, AppendsInListingOrderWithSubfolderImagesWhereTheSubfolderStands) {
  for (const char* name : {"a.jpg", "m.png", "z.jpg", "sub/s1.jpg", "sub/s2.png", "sub/s3.jpeg"}) file(name);

  strings expected{"found before"};
  for (const std::string& name : listing(root())) {
    if (name != "sub") {
      expected.push_back(at(name));
      continue;
    }
    for (const std::string& inner : listing(at("sub"))) expected.push_back(at("sub/" + inner));
  }
  strings found{"found before"};
  img_search(root(), found);
  EXPECT_EQ(found, expected);
}

TEST_F(ImgSearch, AddsNoSecondSeparatorToAFolderPathEndingInOne) {
  file("a.jpg");
  file("sub/b.png");
#ifdef _WIN32
  const std::string separator = "\\";
#else
  const std::string separator = "/";
#endif
  EXPECT_EQ(sorted(collect(root() + "/")), sorted({root() + "/a.jpg", root() + "/sub" + separator + "b.png"}));
}

#ifndef _WIN32

// The error names the ancestor, so the loop was caught on entering the link,
// not when the depth bound ran out.
TEST_F(ImgSearch, StopsAtOnceAtALinkBackToAFolderBeingDescended) {
  struct loop_case {
    std::string link;
    std::string target;  // "" for the case's own folder, by absolute path
    std::string ancestor;
  };
  const loop_case cases[] = {
      {"a/b/back", "../..", ""},
      {"a/b/parent", "..", "/a"},
      {"self", ".", ""},
      {"a/absolute", "", ""},
  };
  int number = 0;
  for (const loop_case& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.target);
    const std::string base = "case" + std::to_string(number++);
    file(base + "/a/b/photo.jpg");
    link(base + "/" + c.link, c.target.empty() ? at(base) : c.target);
    EXPECT_EQ(failure(at(base)),
              "folder \"" + at(base + "/" + c.link) + "\" loops back to \"" + at(base) + c.ancestor + "\"");
  }
}

// 1100 levels of "ddd/": paths of 4400 bytes and more, beyond the system's
// path limit below the temporary folder. Made a level at a time relative to
// the level above, as no path reaches the bottom.
TEST_F(ImgSearch, WalksATreeOfAnyDepthAndPathsBeyondTheSystemsLimit) {
  constexpr int levels = 1100;
  int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deepest;
  for (int level = 0; level < levels; ++level) {
    ASSERT_EQ(::mkdirat(fd, "ddd", 0755), 0);
    int next = ::openat(fd, "ddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += "ddd/";
  }
  const testing_support::bytes jpeg = testing_support::make_jpeg(8, 6);
  int picture = ::openat(fd, "bottom.jpg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(picture, 0);
  ASSERT_EQ(::write(picture, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
  ::close(picture);
  ::close(fd);
  ASSERT_GT(at(deepest).size(), std::size_t{PATH_MAX});
  EXPECT_EQ(collect(root()), strings{at(deepest + "bottom.jpg")});

  // And the picture there becomes a page like any other.
  testing_support::temp_dir work;
  testing_support::working_directory in_work(work.path());
  testing_support::recording_log log;
  conversion::main(root(), log, [](double) {});
  EXPECT_NE(log.text.find("图片大小:(8, 6)------>" + at(deepest + "bottom.jpg") + "\n"), std::string::npos);
  const auto pages = testing_support::read_pdf(work.path() / "output.pdf");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].images.at(0).raw, jpeg);
  // Taken apart from the top, each level moved up in its turn: nothing can
  // reach the bottom by its path to remove it.
  const int top = ::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  while (::renameat(top, "ddd", top, "old") == 0) {
    ::renameat(top, "old/ddd", top, "ddd");
    ::unlinkat(top, "old/bottom.jpg", 0);
    ::unlinkat(top, "old", AT_REMOVEDIR);
  }
  ::close(top);
}

TEST_F(ImgSearch, FailsOnAFolderThatCannotBeListed) {
  file("a.jpg");
  link("broken", "missing");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {at("missing"), "cannot list folder \"" + at("missing") + "\": No such file or directory"},
      {"", "cannot list folder \"\": No such file or directory"},
      {at("a.jpg"), "cannot list folder \"" + at("a.jpg") + "\": Not a directory"},
      {at("broken"), "cannot list folder \"" + at("broken") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(failure(c.path), c.message);
  }
}

// Root passes every permission check, so as root the checks run in a child
// that has become an unprivileged user owning the tree.
TEST_F(ImgSearch, FailsOnASubfolderThatMayNotBeReadOrSearched) {
  file("unreadable/a.jpg");
  file("unreadable/locked/b.jpg");
  // Listable but not searchable: the names show, what they are does not.
  file("unsearchable/a.jpg");
  file("unsearchable/inner/c.jpg");

  const testing_support::child_outcome outcome = testing_support::run_in_child([&] {
    try {
      testing_support::become_unprivileged_owner_of(root());
    } catch (const testing_support::unreachable_tree& reason) {
      return std::string("skip: ") + reason.what();
    }
    fs::permissions(at("unreadable/locked"), fs::perms::none);
    fs::permissions(at("unsearchable/inner"), fs::perms::owner_read);
    return "uid " + std::to_string(::geteuid()) + "\n" + failure(at("unreadable")) + "\n" +
           failure(at("unsearchable"));
  });
  if (outcome.output.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.output;
  EXPECT_EQ(outcome.ending, "");
  const std::string user = std::to_string(::geteuid() == 0 ? testing_support::unprivileged().uid : ::geteuid());
  EXPECT_EQ(outcome.output, "uid " + user + "\n" +
                                "cannot list folder \"" + at("unreadable/locked") + "\": Permission denied\n" +
                                "cannot examine \"" + at("unsearchable/inner/c.jpg") + "\": Permission denied");
}

#endif

}  // namespace
