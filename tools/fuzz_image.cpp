// libFuzzer target over the image layer: each input becomes a file that is
// opened by its content, turned upright from its EXIF block and embedded into
// a PDF stream, the way the run treats every collected file; a failed
// embedding is rolled back, as the run takes back a failed page.
//
// image_error is the expected end of a bad input. Any other exception
// escaping, and every sanitizer report, is a finding. Both scratch files are
// unnamed (O_TMPFILE), made once per process, and reused: the input is
// reopened through /proc/self/fd so that open_image sees an ordinary path,
// and nothing is left behind however the process ends.
//
// Inputs above max_input_size are passed over: real photos are larger, but
// the paths worth exploring are in headers and chunk structure, and large
// inputs only slow the search down (run with -max_len well below it). For the
// same reason an arithmetic-coded JPEG is not decoded when its header claims
// more than max_decoded_samples: a few hundred bytes can claim a picture
// whose decoding takes seconds, and more under the sanitizers. The same goes
// for the formats decoded whole by a library of their own (WebP, HEIF, GIF,
// TIFF) and for BMP, whose headers can claim a picture far beyond the
// input. The limit that the program itself sets on such pictures is covered
// by the unit tests.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/image.h"
#include "conversion/jpeg.h"
#include "conversion/png.h"
#include "conversion/pdf_output.h"

namespace {

constexpr std::size_t max_input_size = 1 << 20;
constexpr std::uint64_t max_decoded_samples = 1 << 22;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "fuzz_image: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

// In memory where there is a tmpfs: on a disk, truncating and rewriting the
// files for every input costs ten times the work on the input itself.
int unnamed_file() {
  const char* tmpdir = std::getenv("TMPDIR");
  for (const char* dir : {tmpdir, "/dev/shm", "/tmp"}) {
    if (dir == nullptr || *dir == '\0') continue;
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
  }
  give_up("cannot make a scratch file");
}

struct scratch_files {
  int input = unnamed_file();
  int output = unnamed_file();
  std::string input_path = "/proc/self/fd/" + std::to_string(input);
};

scratch_files& scratch() {
  static scratch_files files;
  return files;
}

void put_input(int fd, const std::uint8_t* data, std::size_t size) {
  if (::ftruncate(fd, 0) != 0) give_up("cannot empty the input file");
  for (std::size_t done = 0; done < size;) {
    ssize_t written = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) give_up("cannot write the input");
    done += static_cast<std::size_t>(written);
  }
}

// The output as an unnamed scratch file that is never committed.
class scratch_output final : public conversion::output_file {
 public:
  explicit scratch_output(int fd) : fd_(fd) {}
  void write(const void* data, std::size_t length) override {
    const auto* bytes = static_cast<const char*>(data);
    while (length > 0) {
      ssize_t done = ::write(fd_, bytes, length);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) give_up("cannot write the output");
      bytes += done;
      length -= static_cast<std::size_t>(done);
    }
  }
  void append(conversion::file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    std::string piece(static_cast<std::size_t>(length), '\0');
    if (source.read_at(offset, piece.data(), piece.size()) != piece.size())
      throw conversion::file_error("the file became shorter while it was read");
    write(piece.data(), piece.size());
  }
  void truncate(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0 || ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0)
      give_up("cannot truncate the output");
  }
  void commit() override {}

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > max_input_size) return -1;  // not added to the corpus
  scratch_files& files = scratch();
  put_input(files.input, data, size);

  // One writer for the process, taken back to empty after every input: a
  // fresh one per input would spend most of the time mapping its buffer, and
  // the run relies on rollback restoring the writer exactly anyway.
  static scratch_output output(files.output);
  static conversion::pdf_output out(output);
  static const conversion::pdf_output::mark_type empty = out.mark();
  try {
    conversion::image img = conversion::rotate_img_to_proper(conversion::open_image(files.input_path));
    const std::uint64_t pixels = std::uint64_t{img.stored_width} * img.stored_height;
    const auto* jpeg = img.facts.get_if<conversion::jpeg_facts>();
    if (jpeg && jpeg->arithmetic() && pixels * static_cast<std::uint64_t>(jpeg->components) > max_decoded_samples)
      return 0;
    const bool decoded_whole = !jpeg && img.facts.get_if<conversion::png_facts>() == nullptr;
    if (decoded_whole && pixels * 4 > max_decoded_samples) return 0;
    conversion::write_image(out, conversion::describe_for_pdf(img));
    out.flush();
  } catch (const conversion::image_error&) {
  }
  out.rollback(empty);
  return 0;
}
