// Hostile input and faults, through the whole run. Whatever a folder holds,
// each entry ends as an error line, a page, or nothing at all (not
// collected), and the run goes on; a folder that cannot be walked ends the
// run before anything is written; and a run that is killed, or whose output
// cannot grow, leaves output.pdf as the previous file, whole, or the new one,
// whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "conversion/collect.h"
#include "conversion/errors.h"
#include "conversion/image.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "conversion/run.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::png_chunk;

// A descriptor held open for a case's run, closed with it.
class file_handle {
 public:
  explicit file_handle(int fd = -1) : fd_(fd) {}
  file_handle(file_handle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_handle& operator=(file_handle&&) = delete;
  ~file_handle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};
using testing_support::png_from_chunks;
using testing_support::png_ihdr_data;
using testing_support::read_file;
using testing_support::read_pdf;
using testing_support::recording_log;
using testing_support::temp_dir;
using testing_support::truncated;
using testing_support::with_byte_flipped;
using testing_support::working_directory;
using testing_support::without_time;
using testing_support::write_file;
namespace fs = std::filesystem;

void no_pause(double) {}

std::string count_line(std::size_t count) {
  return "获取图片时间为: T秒，发现文件个数: " + std::to_string(count) + "\n";
}

const std::string closing_message = "PDF生成完毕，请打开output.PDF查看！";

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool is_jpeg(const bytes& data) { return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

// --- Damaged and strange files --------------------------------------------

const bytes& good_jpeg() {
  static const bytes jpeg = testing_support::make_jpeg(40, 30);
  return jpeg;
}

// JPEG frame header fields, by their place behind the SOF marker (SOF0, or
// SOF9 for arithmetic coding).
bytes with_frame_size(bytes jpeg, unsigned width, unsigned height, int frame_marker = 0xC0) {
  const std::size_t frame = testing_support::marker_offset(jpeg, frame_marker);
  jpeg[frame + 5] = static_cast<unsigned char>(height >> 8);
  jpeg[frame + 6] = static_cast<unsigned char>(height);
  jpeg[frame + 7] = static_cast<unsigned char>(width >> 8);
  jpeg[frame + 8] = static_cast<unsigned char>(width);
  return jpeg;
}

void put16(bytes& out, unsigned value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value));
}
void put32(bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}

// An EXIF block, big-endian, written field by field so that it can lie:
// "Exif\0\0", the TIFF header pointing at `ifd_offset`, then one IFD at
// offset 8 that claims `count` entries, holds `entries` (12 bytes each) and
// ends in the offset of the next IFD.
struct ifd_entry {
  unsigned tag, type;
  std::uint32_t count, value;  // value: a SHORT in its high half, or an offset
};
bytes lying_exif(std::uint32_t ifd_offset, unsigned count, const std::vector<ifd_entry>& entries,
                 std::uint32_t next_ifd = 0) {
  bytes out = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
  put32(out, ifd_offset);
  put16(out, count);
  for (const ifd_entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    put32(out, e.value);
  }
  put32(out, next_ifd);
  return out;
}
constexpr unsigned orientation_tag = 0x0112, exif_ifd_tag = 0x8769, short_type = 3, long_type = 4;
const ifd_entry turn_clockwise{orientation_tag, short_type, 1, 6u << 16};

bytes with_exif(const bytes& exif) { return testing_support::with_app1(good_jpeg(), exif); }

bytes png_ihdr(std::uint32_t width, std::uint32_t height, int depth, int type) {
  return png_chunk("IHDR", png_ihdr_data(width, height, depth, type));
}

// A genuine `side` by `side` picture (1-bit grey, all black) in a few tens
// of KB: deflate's best ratio, compressed row by row so that the test itself
// never holds the tens of MB of rows.
bytes huge_black_png(std::uint32_t side) {
  const bytes row(1 + (side + 7) / 8, 0);
  z_stream z{};
  if (::deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  bytes compressed;
  unsigned char buffer[65536];
  for (std::uint32_t y = 0; y <= side; ++y) {
    const bool last = y == side;
    z.next_in = const_cast<unsigned char*>(row.data());
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = buffer;
      z.avail_out = sizeof buffer;
      ::deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      compressed.insert(compressed.end(), buffer, buffer + (sizeof buffer - z.avail_out));
    } while (z.avail_out == 0);
  }
  ::deflateEnd(&z);
  return png_from_chunks({png_ihdr(side, side, 1, 0), png_chunk("IDAT", compressed), png_chunk("IEND", {})});
}

// A PNG whose chunks are all sound (lengths, checksums) but whose compressed
// image data stops half way.
bytes png_with_image_data_cut_short() {
  const bytes png = testing_support::make_png(64, 64, 2, 8);
  bytes data = testing_support::png_image_data(png);
  data.resize(data.size() / 2);
  return png_from_chunks({png_chunk("IHDR", bytes(png.begin() + 16, png.begin() + 29)), png_chunk("IDAT", data),
                          png_chunk("IEND", {})});
}

enum class page_kind { none, upright, turned };

// One entry of the folder and what the run must make of it. `log` is its
// part of the run's log, {path} standing for its path; empty when the entry
// is not collected at all.
struct bad_input {
  std::string label;
  std::string name;
  // Makes the entry at the path; may return a descriptor to hold open for
  // the run.
  std::function<file_handle(const fs::path&)> create;
  std::string log;
  page_kind page = page_kind::none;
  // The most memory the run may take beyond what it starts with, in KiB:
  // about 2 MiB for the run itself (5 under the sanitizers), whatever a
  // small file claims.
  long memory_kib = 16 * 1024;
};

// Failures name the case, not its bytes.
void PrintTo(const bad_input& c, std::ostream* out) { *out << c.label; }

std::function<file_handle(const fs::path&)> file(bytes content) {
  return [content](const fs::path& path) {
    write_file(path, content);
    return file_handle();
  };
}
std::function<file_handle(const fs::path&)> text_file(const std::string& content) {
  return file(bytes(content.begin(), content.end()));
}

std::string error_line(const std::string& description) { return "error:" + description + "{path}"; }
std::string size_line(int width, int height) {
  return "图片大小:(" + std::to_string(width) + ", " + std::to_string(height) + ")------>{path}\n";
}

std::vector<bad_input> bad_inputs() {
  const bytes jpeg = good_jpeg();
  const bytes arithmetic = testing_support::make_jpeg(40, 30, 3, testing_support::jpeg_arithmetic);
  const bytes png = testing_support::make_png(40, 30, 2, 8);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  const std::size_t scan = testing_support::marker_offset(jpeg, 0xDA);
  const std::size_t idat = testing_support::png_chunk_offset(png, "IDAT");
  const std::size_t idat_size = testing_support::png_image_data(png).size();
  const std::string header_truncated = error_line("JPEG header truncated");
  const std::string data_truncated = error_line("JPEG data truncated");
  const std::string png_truncated = error_line("PNG file truncated");
  const std::string not_an_image = error_line("unknown picture format");

  return {
      // Nothing, or something else, under an image's name.
      {"empty_jpg", "empty.jpg", file({}), error_line("empty file")},
      {"empty_png", "empty.png", file({}), error_line("empty file")},
      {"text_named_jpg", "notes.jpg", text_file("just some notes\n"), not_an_image},
      {"text_named_png", "notes.png", text_file("\x89PN"), not_an_image},
      // A GIF is opened as one where GIF is built; these seven bytes stop
      // inside its header.
#ifdef ORVANTA_WITH_GIF
      {"gif_named_png", "anim.png", text_file("GIF89a\x01\x00\x01\x00\x00\x00\x00;"),
       error_line("GIF header truncated")},
#else
      {"gif_named_png", "anim.png", text_file("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), not_an_image},
#endif
      // Content, not the name, tells the format.
      {"png_named_jpg", "swapped.jpg", file(png), size_line(40, 30), page_kind::upright},
      {"jpeg_named_png", "swapped.png", file(jpeg), size_line(40, 30), page_kind::upright},

      // JPEG cut short.
      {"jpeg_cut_behind_its_start_marker", "cut.jpg", file(truncated(jpeg, 3)), header_truncated},
      {"jpeg_cut_in_the_first_segment", "cut.jpg", file(truncated(jpeg, 9)), header_truncated},
      {"jpeg_cut_in_the_frame_header", "cut.jpg", file(truncated(jpeg, frame + 6)), header_truncated},
      {"jpeg_cut_in_the_scan_header", "cut.jpg", file(truncated(jpeg, scan + 5)), header_truncated},
      {"jpeg_cut_in_the_data", "cut.jpg", file(truncated(jpeg, (scan + jpeg.size()) / 2)), data_truncated},
      // The picture is whole: only the end marker is missing, and supplied.
      {"jpeg_cut_inside_its_end_marker", "cut.jpg", file(truncated(jpeg, jpeg.size() - 1)), size_line(40, 30),
       page_kind::upright},
      {"jpeg_cut_before_its_end_marker", "cut.jpg", file(truncated(jpeg, jpeg.size() - 2)), size_line(40, 30),
       page_kind::upright},
      {"arithmetic_jpeg_cut_in_the_data", "cut.jpg", file(truncated(arithmetic, arithmetic.size() * 3 / 4)),
       data_truncated},

      // PNG cut short, or damaged.
      {"png_cut_in_its_signature", "cut.png", file(truncated(png, 5)), not_an_image},
      {"png_cut_in_the_header", "cut.png", file(truncated(png, 20)), png_truncated},
      {"png_cut_in_the_data", "cut.png", file(truncated(png, idat + 8 + idat_size / 2)), png_truncated},
      {"png_cut_before_its_end_chunk", "cut.png", file(truncated(png, png.size() - 12)), png_truncated},
      {"png_cut_inside_its_end_chunk", "cut.png", file(truncated(png, png.size() - 1)), png_truncated},
      {"png_bad_signature", "bad.png", file(with_byte_flipped(png, 1)), not_an_image},
      {"png_bad_header_checksum", "bad.png", file(with_byte_flipped(png, 8 + 8 + 3)),
       error_line("PNG IHDR chunk checksum mismatch")},
      {"png_bad_data_checksum", "bad.png", file(with_byte_flipped(png, idat + 8 + idat_size)),
       error_line("PNG IDAT chunk checksum mismatch")},
      {"png_image_data_cut_short_with_sound_chunks", "short.png", file(png_with_image_data_cut_short()),
       size_line(64, 64) + error_line("PNG decoding failed: IDAT stream too short")},

      // Sizes that cannot be, or should not be believed.
      {"jpeg_height_zero", "flat.jpg", file(with_frame_size(jpeg, 40, 0)), size_line(40, 0) + error_line("")},
      {"jpeg_width_zero", "thin.jpg", file(with_frame_size(jpeg, 0, 30)), size_line(0, 30) + error_line("")},
      {"png_width_zero", "thin.png",
       file(png_from_chunks({png_ihdr(0, 30, 8, 2), png_chunk("IDAT", testing_support::zlib_compress(bytes(90))),
                             png_chunk("IEND", {})})),
       error_line("PNG image width invalid")},
      {"png_height_beyond_2_to_the_31", "tall.png",
       file(png_from_chunks({png_ihdr(1, 0x80000000u, 8, 0),
                             png_chunk("IDAT", testing_support::zlib_compress(bytes(64))), png_chunk("IEND", {})})),
       error_line("PNG image height invalid")},
      {"png_claims_20000_by_20000_in_a_tiny_file", "huge.png",
       file(png_from_chunks({png_ihdr(20000, 20000, 8, 2),
                             png_chunk("IDAT", testing_support::zlib_compress(bytes(4096))),
                             png_chunk("IEND", {})})),
       error_line("PNG image too large: 20000x20000 pixels")},
      // More than 2^28 pixels are refused, however genuine; fewer are a page.
      {"png_really_20000_by_20000_in_50_kb", "huge.png", file(huge_black_png(20000)),
       error_line("PNG image too large: 20000x20000 pixels")},
      // Its 32 MB of rows are inflated in one buffer to be checked, as
      // passed-through data is up to 64 MiB.
      {"png_really_16000_by_16000_in_32_kb", "huge.png", file(huge_black_png(16000)), size_line(16000, 16000),
       page_kind::upright, 48 * 1024},
      // Beyond libjpeg's limit: no reader could decode it.
      {"jpeg_claims_65535_by_65535", "huge.jpg", file(with_frame_size(jpeg, 65535, 65535)),
       error_line("JPEG image too large: 65535x65535 pixels")},
      // Arithmetic coding is decoded, so the claim must not be believed.
      {"arithmetic_jpeg_claims_60000_by_60000", "huge.jpg", file(with_frame_size(arithmetic, 60000, 60000, 0xC9)),
       size_line(60000, 60000) + error_line("JPEG too large to decode")},
      // Arithmetic-coded data may end early (the decoder reads zeros from
      // there), so 300 bytes make a picture of 258 million samples.
      {"arithmetic_progressive_jpeg_claims_4096_by_63052", "huge.jpg",
       file(with_frame_size(
           testing_support::make_jpeg(16, 16, 1, testing_support::jpeg_arithmetic | testing_support::jpeg_progressive),
           4096, 63052, 0xCA)),
       size_line(4096, 63052) + error_line("JPEG too large to decode")},

      // EXIF blocks that lie: the picture stays as stored.
      {"exif_ifd_beyond_the_block", "exif.jpg", file(with_exif(lying_exif(0x7FFFFFF0, 1, {turn_clockwise}))),
       size_line(40, 30), page_kind::upright},
      {"exif_ifd_claims_more_entries_than_it_holds", "exif.jpg",
       file(with_exif(lying_exif(8, 0xFFFF, {turn_clockwise}))), size_line(40, 30), page_kind::upright},
      {"exif_orientation_value_beyond_the_block", "exif.jpg",
       file(with_exif(lying_exif(8, 1, {{orientation_tag, short_type, 3, 0x7FFFFF00}}))), size_line(40, 30),
       page_kind::upright},
      {"exif_orientation_with_a_count_of_2_to_the_30", "exif.jpg",
       file(with_exif(lying_exif(8, 1, {{orientation_tag, short_type, 0x40000000, 8}}))), size_line(40, 30),
       page_kind::upright},
      {"exif_cut_behind_the_tiff_header", "exif.jpg",
       file(with_exif(bytes{'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8})), size_line(40, 30),
       page_kind::upright},
      {"exif_sub_ifd_pointing_at_itself", "exif.jpg",
       file(with_exif(lying_exif(8, 1, {{exif_ifd_tag, long_type, 1, 8}}))), size_line(40, 30), page_kind::upright},
      // The first IFD itself is sound, so its orientation holds.
      {"exif_ifd_chain_looping_back", "exif.jpg", file(with_exif(lying_exif(8, 1, {turn_clockwise}, 8))),
       size_line(30, 40), page_kind::turned},

#ifndef _WIN32
      // Names: any bytes; only the character before ".jpg" and the true end
      // of the name count. (Windows names are UTF-16 and hold no line
      // ends; there are no FIFOs or devices in a folder.)
      {"name_not_utf8_with_a_word_character_before_the_dot", "\xff\xfe_x.jpg", file(jpeg), size_line(40, 30),
       page_kind::upright},
      {"name_not_utf8_just_before_the_dot", "x\xff.jpg", file(jpeg), ""},
      {"name_with_a_newline_inside", "a\nb.jpg", file(jpeg), size_line(40, 30), page_kind::upright},
      {"name_with_a_newline_at_the_end", "a.jpg\n", file(jpeg), ""},

      // Entries that are no files: skipped, and never opened. The FIFO has
      // a reader and writer of our own, so that even an opener that
      // forgets O_NONBLOCK cannot hang the test.
      {"fifo_named_jpg", "x.jpg",
       [](const fs::path& path) {
         if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
         file_handle both_ends(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
         if (both_ends.get() < 0) throw std::runtime_error("cannot open the FIFO");
         return both_ends;
       },
       ""},
      {"device_link_named_jpg", "null.jpg",
       [](const fs::path& path) {
         fs::create_symlink("/dev/null", path);
         return file_handle();
       },
       ""},
#endif
  };
}

class BadInput : public ::testing::TestWithParam<bad_input> {
 protected:
  temp_dir work;
  temp_dir photos;
  working_directory in_work{work.path()};
  recording_log log;
};

TEST_P(BadInput, BecomesAnErrorLineOrAPageAndTheRunGoesOn) {
  const bad_input& c = GetParam();
  const fs::path bad_path = photos.path() / c.name;
  const fs::path good_path = photos.path() / "good.jpg";
  file_handle held_open = c.create(bad_path);
  write_file(good_path, good_jpeg());

  // In a child of its own, so that the figure is this case's alone: a
  // process's peak memory never falls, and would hide every case after the
  // largest one.
  const testing_support::child_outcome run = testing_support::run_in_child([&] {
    conversion::main(photos.str(), log, no_pause);
    return log.text;
  });
  EXPECT_EQ(run.ending, "");
  ::testing::Test::RecordProperty("peak_growth_kib", std::to_string(run.peak_growth_kib));

  const bool collected = !c.log.empty();
  const bool bad_first = collected && natural_less(bad_path.string(), good_path.string());
  const std::string bad_log = replace_all(c.log, "{path}", bad_path.string());
  const std::string good_log = replace_all(size_line(40, 30), "{path}", good_path.string());
  const std::string entries = bad_first ? bad_log + good_log : good_log + bad_log;
  EXPECT_EQ(without_time(run.output), count_line(collected ? 2 : 1) + entries + closing_message);
  EXPECT_LT(run.peak_growth_kib, c.memory_kib) << "KiB of memory the run took beyond what it started with";
  EXPECT_EQ(entries_of(work.path()), std::vector<std::string>{"output.pdf"});

  auto pages = read_pdf(work.path() / "output.pdf");
  const bool bad_page = c.page != page_kind::none;
  ASSERT_EQ(pages.size(), bad_page ? 2u : 1u);
  for (const auto& page : pages) ASSERT_EQ(page.images.size(), 1u);
  const std::size_t good_at = bad_page && bad_first ? 1 : 0;
  EXPECT_EQ(pages[good_at].images[0].raw, good_jpeg());
  if (!bad_page) return;
  const testing_support::pdf_image& shown = pages[1 - good_at].images[0];
  if (c.page == page_kind::upright) {
    EXPECT_EQ(shown.matrix[0], document_width);
    EXPECT_EQ(shown.matrix[1], 0);
  } else {
    EXPECT_EQ(shown.matrix[0], 0);
    EXPECT_EQ(shown.matrix[2], document_width);
  }
  if (bytes content = read_file(bad_path); is_jpeg(content)) {
    // Its image data byte for byte, whatever its header claims, without its
    // EXIF; a missing end marker is supplied behind the file.
    if (content.size() < 2 || content[content.size() - 2] != 0xFF || content.back() != 0xD9)
      content.insert(content.end(), {0xFF, 0xD9});
    EXPECT_EQ(shown.raw, testing_support::without_segments(content, 0xE1));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<bad_input>& entry) { return entry.param.label; });

// --- Folders that cannot be walked ----------------------------------------

#ifndef _WIN32
// POSIX systems' words and links; on Windows file_system_test checks the
// descriptions and the loops.
TEST(BadFolder, EndsTheRunBeforeAnythingIsWritten) {
  struct folder_case {
    const char* label;
    // Builds the case under `photos` and returns the folder to convert and
    // the failure's description.
    std::function<std::pair<std::string, std::string>(const fs::path& photos)> make;
  } cases[] = {
      {"missing",
       [](const fs::path& photos) {
         const std::string folder = (photos / "missing").string();
         return std::pair(folder, "cannot list folder \"" + folder + "\": No such file or directory");
       }},
      {"a file given as the folder",
       [](const fs::path& photos) {
         const std::string folder = (photos / "good.jpg").string();
         return std::pair(folder, "cannot list folder \"" + folder + "\": Not a directory");
       }},
      {"link loop",
       [](const fs::path& photos) {
         fs::create_directory(photos / "a");
         fs::create_directory_symlink("..", photos / "a" / "back");
         const std::string back = (photos / "a" / "back").string();
         return std::pair(photos.string(), "folder \"" + back + "\" loops back to \"" + photos.string() + "\"");
       }},
  };
  const std::string previous = "the previous output";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir work, photos;
    working_directory in_work(work.path());
    write_file(work.path() / "output.pdf", previous);
    write_file(photos.path() / "good.jpg", good_jpeg());
    const auto [folder, description] = c.make(photos.path());
    recording_log log;
    try {
      conversion::main(folder, log, no_pause);
      ADD_FAILURE() << "the run went through";
    } catch (const folder_error& failure) {
      EXPECT_EQ(failure.what(), description);
    }
    EXPECT_EQ(log.text, "");
    EXPECT_EQ(entries_of(work.path()), std::vector<std::string>{"output.pdf"});
    EXPECT_EQ(read_file(work.path() / "output.pdf"), bytes(previous.begin(), previous.end()));
  }
}

// --- Faults: killed, or unable to grow ------------------------------------

// convert-folder FOLDER run as a child process in `work`, its standard
// output and error going to files in `logs`, its files limited to
// `file_size_limit` bytes if that is not 0 (and SIGXFSZ ignored, so that a
// write beyond the limit fails rather than kills).
pid_t start_convert_folder(const fs::path& folder, const fs::path& work, const fs::path& logs,
                           rlim_t file_size_limit = 0) {
  const std::string program = CONVERT_FOLDER, folder_arg = folder.string(), work_dir = work.string();
  const std::string out_file = (logs / "stdout").string(), err_file = (logs / "stderr").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // Only async-signal-safe calls between fork and exec.
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(126);
  if (file_size_limit != 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{file_size_limit, file_size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  ::execl(program.c_str(), program.c_str(), folder_arg.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

std::string text_of(const fs::path& path) {
  const bytes content = read_file(path);
  return std::string(content.begin(), content.end());
}

// Photos of a few hundred KB each, so that a run takes long enough to be
// caught in the middle.
void fill_with_photos(const fs::path& folder, int count) {
  for (int i = 0; i < count; ++i)
    write_file(folder / ("photo" + std::to_string(i) + ".jpg"), testing_support::make_jpeg(1200 + i, 900, 3));
}

// However a run ends, by any signal at any moment, nothing is left beside
// output.pdf: the file being written has no name until the save.
TEST(Fault, KilledAtAnyMomentLeavesThePreviousFileOrTheNewOneWholeAndNothingElse) {
  temp_dir photos, previous_photos, work, reference_work, logs;
  fill_with_photos(photos.path(), 12);
  write_file(previous_photos.path() / "one.jpg", good_jpeg());

  // The previous result, a valid one-page PDF; and what a whole run makes.
  ASSERT_EQ(wait_for(start_convert_folder(previous_photos.path(), work.path(), logs.path())), 0);
  const bytes previous = read_file(work.path() / "output.pdf");
  ASSERT_TRUE(testing_support::qpdf_check(work.path() / "output.pdf"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(wait_for(start_convert_folder(photos.path(), reference_work.path(), logs.path())), 0);
  const std::chrono::duration<double> whole_run = std::chrono::steady_clock::now() - started;
  const bytes complete = read_file(reference_work.path() / "output.pdf");
  EXPECT_TRUE(testing_support::qpdf_check(reference_work.path() / "output.pdf"));
  {
    auto pages = read_pdf(reference_work.path() / "output.pdf");
    ASSERT_EQ(pages.size(), 12u);
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(pages[i].images.at(0).raw, read_file(photos.path() / ("photo" + std::to_string(i) + ".jpg")));
  }

  // Kills spread from the start to a little beyond the end of a whole run,
  // by the signals a desktop or a terminal sends.
  constexpr int tries = 40;
  constexpr int signals[] = {SIGKILL, SIGTERM, SIGINT, SIGHUP};
  int kept_previous = 0, got_new = 0, named_when_killed = 0;
  for (int i = 0; i < tries; ++i) {
    const auto delay = whole_run * (1.3 * i / tries);
    const int signal = signals[i % std::size(signals)];
    SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delay.count() * 1000) + " ms");
    const pid_t pid = start_convert_folder(photos.path(), work.path(), logs.path());
    std::this_thread::sleep_for(delay);
    ::kill(pid, signal);
    wait_for(pid);

    const bytes now = read_file(work.path() / "output.pdf");
    if (now == previous) {
      ++kept_previous;
    } else {
      ASSERT_EQ(now, complete) << "output.pdf is neither the previous file nor the new one";
      ++got_new;
      write_file(work.path() / "output.pdf", previous);
    }
    // Only a SIGKILL in the instant between the file's name and its rename
    // can leave it; the next run removes it.
    const std::vector<std::string> left = entries_of(work.path());
    if (signal == SIGKILL && left.size() == 2 && left[0].rfind(".output.pdf-", 0) == 0) {
      ++named_when_killed;
    } else {
      EXPECT_EQ(left, std::vector<std::string>{"output.pdf"});
    }
  }
  // The next run removes what a kill left.
  ASSERT_EQ(wait_for(start_convert_folder(previous_photos.path(), work.path(), logs.path())), 0);
  EXPECT_EQ(entries_of(work.path()), std::vector<std::string>{"output.pdf"});
  ::testing::Test::RecordProperty("named_when_killed", named_when_killed);
  ::testing::Test::RecordProperty("output_bytes", std::to_string(complete.size()));
  ::testing::Test::RecordProperty("whole_run_ms", std::to_string(whole_run.count() * 1000));
  ::testing::Test::RecordProperty("kept_previous", kept_previous);
  ::testing::Test::RecordProperty("got_new", got_new);
}

TEST(Fault, OutputThatCannotGrowFailsTheRunAndKeepsThePreviousFile) {
  temp_dir photos, work, logs;
  fill_with_photos(photos.path(), 3);
  const std::string previous(200 * 1024, 'p');  // larger than the limit: only growth is refused
  write_file(work.path() / "output.pdf", previous);

  const int status = wait_for(start_convert_folder(photos.path(), work.path(), logs.path(), 64 * 1024));
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text_of(logs.path() / "stderr"), "convert-folder: cannot write the PDF file: File too large\n");
  EXPECT_EQ(text_of(logs.path() / "stdout").find(closing_message), std::string::npos);
  EXPECT_EQ(entries_of(work.path()), std::vector<std::string>{"output.pdf"});
  EXPECT_EQ(read_file(work.path() / "output.pdf"), bytes(previous.begin(), previous.end()));
}

// In a child of our own: a private mount namespace with a small tmpfs over
// `work`, where a run fills the disk. Returns the child's report, or
// "skip: <reason>" when the system allows no such namespace.
std::string run_on_a_full_disk(const fs::path& photos, const fs::path& work, const std::string& previous) {
  const testing_support::child_outcome outcome = testing_support::run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) {
      const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
      try {
        write_file("/proc/self/setgroups", std::string("deny"));
        write_file("/proc/self/uid_map", "0 " + uid + " 1");
        write_file("/proc/self/gid_map", "0 " + gid + " 1");
      } catch (const std::exception& failure) {
        return std::string("skip: ") + failure.what();
      }
    }
    // Private first, so that the tmpfs can never show outside this child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("skip: private mounts: ") + std::strerror(errno);
    if (::mount("tmpfs", work.c_str(), "tmpfs", 0, "size=128k") != 0)
      return std::string("skip: mount tmpfs: ") + std::strerror(errno);
    working_directory in_work(work);
    write_file("output.pdf", previous);
    recording_log log;
    std::string text;
    try {
      conversion::main(photos.string(), log, no_pause);
      text += "no failure\n";
    } catch (const output_error& failure) {
      text += std::string(failure.what()) + "\n";
    }
    for (const std::string& name : entries_of(".")) text += name + " ";
    text += "\n";
    return text + (read_file("output.pdf") == bytes(previous.begin(), previous.end()) ? "previous kept" : "previous lost");
  });
  EXPECT_EQ(outcome.ending, "");
  return outcome.output;
}

TEST(Fault, FullDiskFailsTheRunAndKeepsThePreviousFile) {
  temp_dir photos, work;
  fill_with_photos(photos.path(), 3);
  const std::string report = run_on_a_full_disk(photos.path(), work.path(), std::string(4096, 'p'));
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "cannot write the PDF file: No space left on device\n"
            "output.pdf \n"
            "previous kept");
}

// --- What a run holds, whatever the files claim ---------------------------

// convert-folder FOLDER run as a child in `work`, its output going to files in
// `logs`, no descriptor of ours passed on, and at most `open_files`
// descriptors where that is not 0; its status and its peak resident set.
struct measured_run {
  int status = 0;
  long peak_kib = 0;
};
measured_run run_convert_folder_measured(const fs::path& folder, const fs::path& work, const fs::path& logs,
                                         rlim_t open_files = 0) {
  const std::string program = CONVERT_FOLDER, folder_arg = folder.string(), work_dir = work.string();
  const std::string out_file = (logs / "stdout").string(), err_file = (logs / "stderr").string();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(work_dir.c_str()) != 0) ::_exit(126);
    ::close_range(3, ~0u, 0);
    if (open_files != 0) {
      const rlimit limit{open_files, open_files};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    ::execl(program.c_str(), program.c_str(), folder_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  measured_run run;
  rusage usage{};
  while (::wait4(pid, &run.status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  run.peak_kib = usage.ru_maxrss;
  return run;
}

// A file of `head`, then `zeros` zero bytes, then `tail`, the zeros left as
// a hole so that a test of hundreds of megabytes costs no disk.
void write_with_hole(const fs::path& path, const bytes& head, std::uint64_t zeros, const bytes& tail) {
  write_file(path, head);
  fs::resize_file(path, head.size() + zeros);
  std::FILE* file = std::fopen(path.string().c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), file), tail.size());
  ASSERT_EQ(std::fclose(file), 0);
}

// How many size lines of `width`x`height` the run's log holds.
std::size_t size_lines(const std::string& log, int width, int height) {
  const std::string line = "图片大小:(" + std::to_string(width) + ", " + std::to_string(height) + ")";
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  return count;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(ORVANTA_TSAN)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Ten pictures of a few pixels, each file 200 MB: the lookahead counts a
// file's bytes before a helper reads it, so the run holds at most its budget
// ahead and the picture being drawn, never ten such files at once.
TEST(RunMemory, FilesLargerThanWhatTheyShowAreHeldWithinTheBudget) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory makes the resident set no measure of the run";
  constexpr std::uint64_t padding = 200'000'000;
  constexpr long limit_kib = 512 * 1024;
  // A 4x4 PNG with a private chunk of 200 MB before its image data.
  const bytes png = testing_support::make_png(4, 4, 2, 8);
  const std::size_t idat = testing_support::png_chunk_offset(png, "IDAT");
  bytes head(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(idat));
  const unsigned char chunk_type[4] = {'p', 'r', 'V', 't'};
  put32(head, static_cast<std::uint32_t>(padding));
  head.insert(head.end(), chunk_type, chunk_type + 4);
  uLong crc = ::crc32(0, chunk_type, 4);
  const bytes zero_block(1 << 20, 0);
  for (std::uint64_t left = padding; left > 0;) {
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, zero_block.size()));
    crc = ::crc32(crc, zero_block.data(), piece);
    left -= piece;
  }
  bytes tail;
  put32(tail, static_cast<std::uint32_t>(crc));
  tail.insert(tail.end(), png.begin() + static_cast<std::ptrdiff_t>(idat), png.end());
  // A 1x1 GIF, then 200 MB of zeros after its trailer.
  const bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                     0xFF, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};

  struct memory_case {
    const char* name;
    int width, height;
  };
  for (const memory_case& c : {memory_case{"ten hard links to one PNG with a 200 MB private chunk", 4, 4},
                               memory_case{"ten 1x1 GIFs each followed by 200 MB of zeros", 1, 1}}) {
    SCOPED_TRACE(c.name);
    temp_dir photos, work, logs;
    if (c.width == 4) {
      write_with_hole(photos.path() / "0.png", head, padding, tail);
      for (int i = 1; i < 10; ++i) fs::create_hard_link(photos.path() / "0.png", photos.path() / (std::to_string(i) + ".png"));
    } else {
      // Named as PNGs, which the run collects; the content is what is opened.
      for (int i = 0; i < 10; ++i) write_with_hole(photos.path() / (std::to_string(i) + ".png"), gif, padding, {});
    }
    const measured_run run = run_convert_folder_measured(photos.path(), work.path(), logs.path());
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << ": " << text_of(logs.path() / "stderr");
    const std::string log = text_of(logs.path() / "stdout");
    EXPECT_EQ(size_lines(log, c.width, c.height), 10u) << log;
    EXPECT_LE(run.peak_kib, limit_kib) << "peak resident set " << run.peak_kib / 1024 << " MiB";
  }
}

// --- Colour profiles -------------------------------------------------------

// An RGB profile of `size` bytes that readers accept, told apart by `mark`.
bytes rgb_profile(std::size_t size, std::uint32_t mark) {
  bytes profile(size);
  auto put32 = [&profile](std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) profile[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
  };
  put32(0, static_cast<std::uint32_t>(size));
  std::memcpy(&profile[16], "RGB ", 4);
  std::memcpy(&profile[36], "acsp", 4);
  put32(128, 1);  // one tag, over the rest of the profile
  std::memcpy(&profile[132], "desc", 4);
  put32(136, 144);
  put32(140, static_cast<std::uint32_t>(size - 144));
  put32(200, mark);
  return profile;
}

// Pictures of a few KB that each carry a distinct 4 MiB profile: a run keeps
// each profile only while its page is written, not to the end, so its
// memory does not grow with their number (160 MiB of profiles here). Run as
// the program, with the heap settings the program sets.
TEST(ColourProfiles, DistinctOnesAreHeldOnlyWhileTheirPageIsWritten) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' shadow memory makes the resident set no measure of the run";
  constexpr int pictures = 40;
  temp_dir work, photos, logs;
  const bytes png = testing_support::make_png(4, 4, 2, 8);
  for (int i = 0; i < pictures; ++i)
    write_file(photos.path() / ("p" + std::to_string(i) + ".png"),
               testing_support::with_icc_profile_chunk(
                   png, rgb_profile(std::size_t{4} << 20, static_cast<std::uint32_t>(i))));
  const measured_run run = run_convert_folder_measured(photos.path(), work.path(), logs.path());
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << "status " << run.status << ": " << text_of(logs.path() / "stderr");
  const std::string log = text_of(logs.path() / "stdout");
  EXPECT_EQ(log.find("error:"), std::string::npos) << log;
  const auto pages = read_pdf(work.path() / "output.pdf");
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(pictures));
  EXPECT_EQ(pages[0].images.at(0).color_space.rfind("[ /ICCBased ", 0), 0u) << pages[0].images.at(0).color_space;
  EXPECT_LT(run.peak_kib, 96 * 1024) << "peak resident set " << run.peak_kib / 1024 << " MiB";
}

// The output exists before the first picture is opened, so a low limit on
// open descriptors fails the run at once, before anything is in the log, or
// lets it make every page; never a page lost to it partway.
TEST(RunDescriptors, ALowDescriptorLimitFailsTheRunAtOnceOrNever) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "UndefinedBehaviorSanitizer's checks open descriptors of their own (a pipe to probe memory)";
#endif
  temp_dir photos, logs;
  for (int i = 0; i < 20; ++i) write_file(photos.path() / (std::to_string(i) + ".png"), testing_support::make_png(30 + i, 20, 6, 8));
  struct limit_case {
    rlim_t open_files;
    bool fails;
  };
  // Standard input, output and error take three, the program's libraries
  // are loaded through a fourth, which the output then takes: with four the
  // folder cannot be listed. From five on, every page is made, the pictures
  // ahead letting go of their files where the picture at its turn needs one.
  for (const limit_case c : {limit_case{4, true}, limit_case{5, false}, limit_case{6, false},
                             limit_case{12, false}, limit_case{64, false}}) {
    SCOPED_TRACE(std::to_string(c.open_files) + " descriptors");
    temp_dir work;
    const std::string previous = "previous";
    write_file(work.path() / "output.pdf", previous);
    const measured_run run = run_convert_folder_measured(photos.path(), work.path(), logs.path(), c.open_files);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    const std::string log = text_of(logs.path() / "stdout");
    if (c.fails) {
      EXPECT_EQ(WEXITSTATUS(run.status), 1);
      EXPECT_EQ(text_of(logs.path() / "stderr"),
                "convert-folder: cannot list folder \"" + photos.path().string() + "\": Too many open files\n");
      EXPECT_EQ(log, "");
      EXPECT_EQ(read_file(work.path() / "output.pdf"), bytes(previous.begin(), previous.end()));
    } else {
      EXPECT_EQ(WEXITSTATUS(run.status), 0) << text_of(logs.path() / "stderr");
      EXPECT_EQ(log.find("error:"), std::string::npos) << log;
      EXPECT_EQ(testing_support::read_pdf(work.path() / "output.pdf").size(), 20u);
    }
  }
}

#endif

}  // namespace
}  // namespace conversion
