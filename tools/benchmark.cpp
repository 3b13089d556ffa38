// benchmark: measures convert-folder against the cost of copying the same
// files with cat, on folders it generates itself, and prints one table.
//
// Four folders under a temporary folder: 100 and 300 camera-sized JPEG
// photos (a few distinct pictures under many names, a third of them carrying
// EXIF orientation 6), 20 RGB PNG screenshots (their compressed data passes
// through) and 4 RGBA PNGs (which must be decoded and compressed again). The
// content is pseudo-random from fixed seeds, so every run measures the same
// bytes.
//
// Each folder is converted by the convert-folder found beside this program,
// in a child process whose peak resident memory comes back through wait4,
// and copied by cat into one file: the floor for any conversion that reads
// every byte and writes it again. convert-folder also waits for its file to
// reach the disk before it renames it into place, so cat followed by
// `sync FILE` is shown as well, the floor for a writer that does the same.
// Everything runs a few times, interleaved, and the best time counts.
// Nothing here is a test: no threshold is enforced.
#include <fcntl.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bytes;

constexpr int repetitions = 3;

// --- Content -----------------------------------------------------------------

// splitmix64: fast, and the same numbers on every machine.
struct random_bits {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

unsigned char clamp_sample(double value) {
  return static_cast<unsigned char>(std::clamp(std::lround(value), 0l, 255l));
}

// Smooth light over the picture: per channel, a level plus waves across,
// down, and one of their products, as sky, walls and shading look from far.
struct smooth_field {
  std::vector<double> across[3], down[3], across_slow[3], down_slow[3];
  double level[3];

  smooth_field(std::uint32_t width, std::uint32_t height, random_bits& random) {
    for (int c = 0; c < 3; ++c) {
      level[c] = 70 + 110 * random.unit();
      double fx = 0.5 + 2.5 * random.unit(), fy = 0.5 + 2.5 * random.unit();
      double px = 6.3 * random.unit(), py = 6.3 * random.unit();
      double ax = 25 + 30 * random.unit(), ay = 25 + 30 * random.unit();
      across[c].resize(width);
      across_slow[c].resize(width);
      down[c].resize(height);
      down_slow[c].resize(height);
      for (std::uint32_t x = 0; x < width; ++x) {
        double t = static_cast<double>(x) / width;
        across[c][x] = ax * std::cos(6.2832 * fx * t + px);
        across_slow[c][x] = std::sin(6.2832 * (fx + 1.7) * t + py);
      }
      for (std::uint32_t y = 0; y < height; ++y) {
        double t = static_cast<double>(y) / height;
        down[c][y] = ay * std::cos(6.2832 * fy * t + py);
        down_slow[c][y] = 30 * std::cos(6.2832 * (fy + 2.3) * t + px);
      }
    }
  }
  double at(int c, std::uint32_t x, std::uint32_t y) const {
    return level[c] + across[c][x] + down[c][y] + across_slow[c][x] * down_slow[c][y];
  }
};

// RGB samples of a photo: smooth light plus grain, the grain mostly in
// brightness as a camera's sensor makes it.
bytes photo_pixels(std::uint32_t width, std::uint32_t height, std::uint64_t seed, double grain) {
  random_bits random{seed};
  smooth_field field(width, height, random);
  bytes pixels(std::size_t{width} * height * 3);
  unsigned char* p = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint64_t bits = random.next();
      double luma = (static_cast<double>(bits & 0xffff) / 65535.0 - 0.5) * 2 * grain;
      for (int c = 0; c < 3; ++c) {
        double chroma = (static_cast<double>((bits >> (16 + 16 * c)) & 0xffff) / 65535.0 - 0.5) * grain * 0.5;
        *p++ = clamp_sample(field.at(c, x, y) + luma + chroma);
      }
    }
  }
  return pixels;
}

struct tj_deleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using tj_handle = std::unique_ptr<void, tj_deleter>;
struct tj_buffer_deleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// A camera's JPEG: 4:2:0 chroma, baseline, JFIF marker.
bytes encode_photo(const bytes& rgb, std::uint32_t width, std::uint32_t height, int quality) {
  tj_handle encoder(tjInitCompress());
  if (!encoder) throw std::runtime_error(tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int result = tjCompress2(encoder.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                           &out, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, tj_buffer_deleter> owned(out);
  if (result != 0) throw std::runtime_error(tjGetErrorStr2(encoder.get()));
  return bytes(out, out + size);
}

// A screenshot: a desktop colour, windows with title bars, and lines of
// small glyphs drawn from one font-sized set, so text repeats the way text
// does; one window shows a photo.
bytes screenshot_rows(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  random_bits random{seed};
  bytes rows(std::size_t{width} * height * 3);
  auto put = [&](std::uint32_t x, std::uint32_t y, const unsigned char rgb[3]) {
    if (x < width && y < height) std::memcpy(&rows[(std::size_t{y} * width + x) * 3], rgb, 3);
  };
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, const unsigned char rgb[3]) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x) put(x, y, rgb);
  };
  const unsigned char desktop[3] = {static_cast<unsigned char>(30 + random.below(40)),
                                    static_cast<unsigned char>(60 + random.below(60)),
                                    static_cast<unsigned char>(110 + random.below(60))};
  fill(0, 0, width, height, desktop);

  // 96 glyphs of 7x12 pixels, with an anti-aliased grey level per pixel.
  constexpr int glyph_w = 7, glyph_h = 12, glyphs = 96;
  std::vector<unsigned char> font(glyphs * glyph_w * glyph_h);
  for (auto& ink : font) {
    int r = random.below(10);
    ink = r < 6 ? 0 : r < 8 ? 255 : static_cast<unsigned char>(60 + random.below(150));
  }
  const unsigned char white[3] = {255, 255, 255}, border[3] = {200, 200, 204}, title[3] = {46, 52, 64};
  for (int window = 0; window < 4; ++window) {
    std::uint32_t w = 500 + static_cast<std::uint32_t>(random.below(700)), h = 300 + static_cast<std::uint32_t>(random.below(500));
    // At least 1 from the edge, for the border.
    std::uint32_t x0 = 1 + static_cast<std::uint32_t>(random.below(static_cast<int>(width - 200)));
    std::uint32_t y0 = 1 + static_cast<std::uint32_t>(random.below(static_cast<int>(height - 200)));
    fill(x0 - 1, y0 - 1, w + 2, h + 2, border);
    fill(x0, y0, w, 28, title);
    fill(x0, y0 + 28, w, h - 28, white);
    if (window == 3) {
      bytes photo = photo_pixels(w / 2, h / 2, seed * 7 + 1, 6);
      for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) put(x0 + 20 + x, y0 + 40 + y, &photo[(std::size_t{y} * (w / 2) + x) * 3]);
      continue;
    }
    for (std::uint32_t line = y0 + 40; line + glyph_h < y0 + h - 10; line += glyph_h + 6) {
      std::uint32_t length = 40 + static_cast<std::uint32_t>(random.below(static_cast<int>(w - 60)));
      for (std::uint32_t x = x0 + 12; x + glyph_w < x0 + length; x += glyph_w + 1) {
        if (random.below(7) == 0) continue;  // a space
        const unsigned char* glyph = &font[static_cast<std::size_t>(random.below(glyphs)) * glyph_w * glyph_h];
        for (int gy = 0; gy < glyph_h; ++gy)
          for (int gx = 0; gx < glyph_w; ++gx) {
            unsigned char v = glyph[gy * glyph_w + gx];
            if (v == 255) continue;
            const unsigned char ink[3] = {v, v, static_cast<unsigned char>(std::min(255, v + 20))};
            put(x + static_cast<std::uint32_t>(gx), line + static_cast<std::uint32_t>(gy), ink);
          }
      }
    }
  }
  return rows;
}

// A cut-out: a photo inside a soft-edged oval, transparent around it.
bytes cutout_rows(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  bytes rgb = photo_pixels(width, height, seed, 4);
  bytes rows(std::size_t{width} * height * 4, 0);
  const double cx = width / 2.0, cy = height / 2.0, rx = width * 0.46, ry = height * 0.46;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double dx = (x - cx) / rx, dy = (y - cy) / ry;
      double edge = (1.0 - std::sqrt(dx * dx + dy * dy)) * 40;  // 0 at the oval, 1 a little inside
      double alpha = std::clamp(edge, 0.0, 1.0);
      if (alpha == 0) continue;
      std::size_t i = std::size_t{y} * width + x;
      std::memcpy(&rows[i * 4], &rgb[i * 3], 3);
      rows[i * 4 + 3] = clamp_sample(alpha * 255);
    }
  }
  return rows;
}

// --- Folders -----------------------------------------------------------------

struct folder_case {
  std::string name;
  fs::path folder;
  std::vector<std::string> files;
  std::uint64_t input_bytes = 0;
  std::uint64_t pixels = 0;
  bool show_megapixels = false;
};

void add_file(folder_case& folder, const fs::path& path, const bytes& content, std::uint64_t pixels) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, content);
  folder.files.push_back(path.string());
  folder.input_bytes += content.size();
  folder.pixels += pixels;
}

constexpr std::uint32_t photo_width = 4032, photo_height = 3024;
constexpr int distinct_photos = 6;

// The few distinct photos, each also with EXIF orientation 6.
struct photo_set {
  std::vector<bytes> upright, turned;
};

photo_set make_photos() {
  photo_set set;
  for (int i = 0; i < distinct_photos; ++i) {
    bytes rgb = photo_pixels(photo_width, photo_height, 1000 + static_cast<std::uint64_t>(i), 6.5);
    set.upright.push_back(encode_photo(rgb, photo_width, photo_height, 90));
    set.turned.push_back(testing_support::with_app1(set.upright.back(), testing_support::exif_with_orientation(6)));
  }
  return set;
}

// Photos as a camera names them, a hundred to a subfolder; every third one
// was taken with the camera turned.
folder_case photo_folder(const fs::path& root, const std::string& name, int count, const photo_set& photos) {
  folder_case folder{name, root / name, {}, 0, 0, false};
  for (int i = 0; i < count; ++i) {
    const bytes& content = i % 3 == 0 ? photos.turned[i % distinct_photos] : photos.upright[i % distinct_photos];
    char file[32];
    std::snprintf(file, sizeof file, "IMG_%04d.JPG", i + 1);
    add_file(folder, folder.folder / ("DCIM" + std::to_string(100 + i / 100)) / file, content,
             std::uint64_t{photo_width} * photo_height);
  }
  return folder;
}

folder_case screenshot_folder(const fs::path& root) {
  folder_case folder{"screens20", root / "screens20", {}, 0, 0, false};
  for (int i = 0; i < 20; ++i) {
    testing_support::png_picture picture;
    picture.width = 1920;
    picture.height = 1080;
    picture.color_type = 2;
    picture.rows = screenshot_rows(picture.width, picture.height, 500 + static_cast<std::uint64_t>(i));
    add_file(folder, folder.folder / ("Screenshot " + std::to_string(i + 1) + ".png"),
             testing_support::make_png(picture), std::uint64_t{picture.width} * picture.height);
  }
  return folder;
}

folder_case cutout_folder(const fs::path& root) {
  folder_case folder{"rgba4", root / "rgba4", {}, 0, 0, true};
  for (int i = 0; i < 4; ++i) {
    testing_support::png_picture picture;
    picture.width = 1200;
    picture.height = 1600;
    picture.color_type = 6;
    picture.rows = cutout_rows(picture.width, picture.height, 700 + static_cast<std::uint64_t>(i));
    add_file(folder, folder.folder / ("cutout-" + std::to_string(i + 1) + ".png"),
             testing_support::make_png(picture), std::uint64_t{picture.width} * picture.height);
  }
  return folder;
}

// --- Measuring ---------------------------------------------------------------

struct child_run {
  double seconds = 0;
  long peak_rss_kib = 0;
};

void write_exactly(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = ::write(fd, p, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw std::runtime_error(std::string("launcher pipe: ") + std::strerror(errno));
    p += done;
    size -= static_cast<std::size_t>(done);
  }
}

// False at a clean end of input before the first byte.
bool read_exactly(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t done = ::read(fd, p + got, size - got);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) throw std::runtime_error(std::string("launcher pipe: ") + std::strerror(errno));
    if (done == 0) {
      if (got == 0) return false;
      throw std::runtime_error("launcher pipe closed mid-message");
    }
    got += static_cast<std::size_t>(done);
  }
  return true;
}

struct launch_reply {
  double seconds;
  long peak_rss_kib;
  int status;
  int launch_errno;  // fork or wait4 failed in the launcher
};

// Runs argv[2...] with its working directory argv[0] and standard output to
// argv[1], and waits for it.
launch_reply launch(const std::vector<std::string>& request) {
  std::vector<char*> args;
  for (std::size_t i = 2; i < request.size(); ++i) args.push_back(const_cast<char*>(request[i].c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return {0, 0, 0, errno};
  if (pid == 0) {
    int out = ::open(request[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::chdir(request[0].c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {0, 0, 0, errno};
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return {elapsed.count(), usage.ru_maxrss, status, 0};
}

// A small process, forked before the benchmark holds any picture, that
// starts every measured program. A child begins with its parent's resident
// memory, and ru_maxrss keeps that peak across exec: forked from the
// benchmark itself, convert-folder would be charged for the generator's
// buffers.
class launcher {
 public:
  launcher() {
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      serve(requests[0], replies[1]);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    to_ = requests[1];
    from_ = replies[0];
  }
  ~launcher() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  launcher(const launcher&) = delete;
  launcher& operator=(const launcher&) = delete;

  // Runs `argv` in `directory` with standard output to `stdout_path`; a
  // failing program ends the benchmark.
  child_run run(const std::vector<std::string>& argv, const fs::path& directory, const fs::path& stdout_path) {
    std::string message = directory.string() + '\0' + stdout_path.string() + '\0';
    for (const std::string& arg : argv) message += arg + '\0';
    auto size = static_cast<std::uint32_t>(message.size());
    write_exactly(to_, &size, sizeof size);
    write_exactly(to_, message.data(), message.size());
    launch_reply reply{};
    if (!read_exactly(from_, &reply, sizeof reply)) throw std::runtime_error("the launcher ended");
    if (reply.launch_errno != 0) throw std::runtime_error(std::string("launching: ") + std::strerror(reply.launch_errno));
    if (!WIFEXITED(reply.status) || WEXITSTATUS(reply.status) != 0)
      throw std::runtime_error(argv[0] + " failed with status " + std::to_string(reply.status));
    return {reply.seconds, reply.peak_rss_kib};
  }

 private:
  [[noreturn]] static void serve(int requests, int replies) {
    try {
      std::uint32_t size = 0;
      while (read_exactly(requests, &size, sizeof size)) {
        std::string message(size, '\0');
        read_exactly(requests, message.data(), size);
        std::vector<std::string> request;
        for (std::size_t begin = 0; begin < message.size();) {
          std::size_t end = message.find('\0', begin);
          request.push_back(message.substr(begin, end - begin));
          begin = end + 1;
        }
        launch_reply reply = launch(request);
        write_exactly(replies, &reply, sizeof reply);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

struct pdf_facts {
  std::uint64_t image_stream_bytes = 0;
  std::size_t pages = 0;
};

pdf_facts read_pdf_facts(const fs::path& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  pdf_facts facts;
  facts.pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    if (dict.getKey("/Subtype").isNameAndEquals("/Image"))
      facts.image_stream_bytes += static_cast<std::uint64_t>(dict.getKey("/Length").getIntValue());
  }
  return facts;
}

struct result {
  double convert_seconds = 1e300;
  double cat_seconds = 1e300;
  // cat followed by an fsync of its copy: the floor for a writer that, like
  // convert-folder, has its file on the disk before it reports success.
  double durable_cat_seconds = 1e300;
  long peak_rss_kib = 0;
  std::uint64_t output_bytes = 0;
  pdf_facts pdf;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

result measure(launcher& runner, const folder_case& folder, const fs::path& root, const std::string& converter) {
  const fs::path pdf = root / "output.pdf", copy = root / "cat.out";
  std::vector<std::string> cat_args{"cat"};
  cat_args.insert(cat_args.end(), folder.files.begin(), folder.files.end());
  result best;
  for (int i = 0; i < repetitions; ++i) {
    // No run pays for deleting the last one's output, nor for the write-back
    // of data written before it.
    remove_quietly(pdf);
    remove_quietly(copy);
    ::sync();
    child_run conversion = runner.run({converter, folder.folder.string()}, root, "/dev/null");
    best.convert_seconds = std::min(best.convert_seconds, conversion.seconds);
    best.peak_rss_kib = std::max(best.peak_rss_kib, conversion.peak_rss_kib);
    ::sync();
    double cat_seconds = runner.run(cat_args, root, copy).seconds;
    double sync_seconds = runner.run({"sync", copy.string()}, root, "/dev/null").seconds;
    best.cat_seconds = std::min(best.cat_seconds, cat_seconds);
    best.durable_cat_seconds = std::min(best.durable_cat_seconds, cat_seconds + sync_seconds);
  }
  best.output_bytes = fs::file_size(pdf);
  best.pdf = read_pdf_facts(pdf);
  if (best.pdf.pages != folder.files.size())
    throw std::runtime_error(folder.name + ": " + std::to_string(best.pdf.pages) + " pages for " +
                             std::to_string(folder.files.size()) + " images");
  remove_quietly(pdf);
  remove_quietly(copy);
  return best;
}

const char* const row_format = "%-10s %6s %8s %8s %7s %6s %9s %6s %8s %7s %9s %7s %7s %6s\n";

void print_header() {
  std::printf(row_format, "folder", "images", "input", "convert", "cat", "ratio", "cat+sync", "ratio", "images/s",
              "MB/s", "peak RSS", "out/in", "B/page", "MP/s");
  std::printf(row_format, "", "", "MB", "s", "s", "", "s", "", "", "", "MiB", "", "extra", "");
}

void print_row(const folder_case& folder, const result& r) {
  const double megabytes = static_cast<double>(folder.input_bytes) / 1e6;
  const double images = static_cast<double>(folder.files.size());
  const double extra_per_page =
      static_cast<double>(r.output_bytes - r.pdf.image_stream_bytes) / static_cast<double>(r.pdf.pages);
  auto number = [](double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  std::string megapixels =
      folder.show_megapixels ? number(static_cast<double>(folder.pixels) / 1e6 / r.convert_seconds, "%.1f") : "-";
  std::printf(row_format, folder.name.c_str(), std::to_string(folder.files.size()).c_str(),
              number(megabytes, "%.1f").c_str(), number(r.convert_seconds, "%.3f").c_str(),
              number(r.cat_seconds, "%.3f").c_str(), number(r.convert_seconds / r.cat_seconds, "%.2f").c_str(),
              number(r.durable_cat_seconds, "%.3f").c_str(),
              number(r.convert_seconds / r.durable_cat_seconds, "%.2f").c_str(),
              number(images / r.convert_seconds, "%.1f").c_str(), number(megabytes / r.convert_seconds, "%.0f").c_str(),
              number(static_cast<double>(r.peak_rss_kib) / 1024.0, "%.1f").c_str(),
              number(static_cast<double>(r.output_bytes) / static_cast<double>(folder.input_bytes), "%.4f").c_str(),
              number(extra_per_page, "%.0f").c_str(), megapixels.c_str());
  std::fflush(stdout);
}

fs::path own_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program: " + error.message());
  return self.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: benchmark [KEEP_FOLDER]\n");
    return 2;
  }
  try {
    launcher runner;
    const fs::path converter = own_directory() / "convert-folder";
    if (::access(converter.c_str(), X_OK) != 0)
      throw std::runtime_error(converter.string() + " is missing: build the convert-folder target");
    // With a folder named, the generated folders stay there afterwards, to
    // profile convert-folder on them.
    std::optional<testing_support::temp_dir> scratch;
    fs::path root;
    if (argc == 2) {
      root = fs::absolute(argv[1]);
      if (fs::exists(root) && !fs::is_empty(root)) throw std::runtime_error(root.string() + " is not empty");
      fs::create_directories(root);
    } else {
      root = scratch.emplace().path();
    }

    std::fprintf(stderr, "generating folders under %s ...\n", root.c_str());
    auto start = std::chrono::steady_clock::now();
    std::vector<folder_case> folders;
    {
      photo_set photos = make_photos();
      folders.push_back(photo_folder(root, "photos100", 100, photos));
      folders.push_back(photo_folder(root, "photos300", 300, photos));
    }
    folders.push_back(screenshot_folder(root));
    folders.push_back(cutout_folder(root));
    ::sync();
    std::chrono::duration<double> generation = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "generated in %.1f s; best of %d runs each\n", generation.count(), repetitions);

    print_header();
    for (const folder_case& folder : folders) print_row(folder, measure(runner, folder, root, converter.string()));
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "benchmark: %s\n", failure.what());
    return 1;
  }
  return 0;
}
