// log-benchmark [N...]: how the window's log area holds up as its log grows.
// log-benchmark --pauses FOLDER: how much a run of FOLDER in the window takes
// beyond its pauses of 0.1 s, which are real here.
//
// For each N (default 1000 and 10000) it makes a folder of N files that are
// no pictures, named to sort before N small JPEGs (as the "._IMG_0001.JPG"
// files beside a Mac-touched folder's photos do), and converts it through the
// real window, offscreen, with the pauses off: the same click on bt2 that a
// person makes, writing into the real text1. The error lines have no line
// end, so the first N messages build one line of about 70 N characters.
//
// Prints, per N, the best of five runs and its cost per file; the last
// column compares that cost with the first N's. The log the window ends with
// is checked against the core's own text for the same folder (apart from the
// search time on the first line), so a faster log area cannot drop, reorder
// or alter text unnoticed.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gui/main_window.h"

namespace {

namespace fs = std::filesystem;

// Best of five: the machine is seldom quiet for a whole run of 20,000 files.
constexpr int rounds = 5;

struct string_log final : conversion::log_area {
  std::string text;
  void insert(std::string_view piece) override { text += piece; }
  void refresh() override {}
  void scroll_to_end() override {}
};

std::string small_jpeg() {
  QImage image(16, 12, QImage::Format_RGB32);
  image.fill(QColor(30, 120, 200));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "JPEG")) throw std::runtime_error("cannot encode a JPEG (no Qt JPEG plugin?)");
  return bytes.toStdString();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void make_folder(const fs::path& folder, int count, const std::string& jpeg) {
  fs::create_directories(folder);
  const std::string not_a_picture(4096, '\x07');  // the size of a typical AppleDouble file
  char name[64];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(name, sizeof name, "._IMG_%05d.JPG", i);
    write_file(folder / name, not_a_picture);
    std::snprintf(name, sizeof name, "IMG_%05d.JPG", i);
    write_file(folder / name, jpeg);
  }
}

// The log without its first line, which holds the time the search took.
std::string without_first_line(const std::string& log) {
  const auto end = log.find('\n');
  return end == std::string::npos ? log : log.substr(end);
}

// Where a run's time goes, for the breakdown of --pauses: each log-area
// operation and each pause as it really took, the pauses also as asked.
struct time_spent {
  double insert = 0, refresh = 0, scroll = 0, paused = 0, asked = 0;
  int refreshes = 0;
};

// Passes each operation on to the window's log area, timing it.
struct timed_log final : conversion::log_area {
  conversion::log_area& inner;
  time_spent& spent;
  timed_log(conversion::log_area& inner_, time_spent& spent_) : inner(inner_), spent(spent_) {}
  template <typename Operation>
  static void timed(double& total, Operation operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  void insert(std::string_view piece) override { timed(spent.insert, [&] { inner.insert(piece); }); }
  void refresh() override {
    ++spent.refreshes;
    timed(spent.refresh, [&] { inner.refresh(); });
  }
  void scroll_to_end() override { timed(spent.scroll, [&] { inner.scroll_to_end(); }); }
};

// One click on bt2 converting `folder` in a fresh window, with `pause` as
// the run's pause: the seconds it took, and the log the window ends with.
// With `spent`, the run's log-area operations are timed into it.
std::pair<double, std::string> click_in_window(const fs::path& folder, const conversion::pause_function& pause,
                                               time_spent* spent = nullptr) {
  gui::window_services services;
  services.choose_folder = [folder](QWidget&, const QString&, const std::string&) { return folder.string(); };
  services.pause = pause;
  if (spent != nullptr)
    services.run = [spent](const std::string& src_folder, conversion::log_area& text1,
                           const conversion::pause_function& run_pause) {
      timed_log log(text1, *spent);
      conversion::main(src_folder, log, run_pause);
    };
  std::string failure;
  services.report = [&failure](QWidget&, const std::string& description, const gui::failure_message&) {
    failure = description;
  };
  gui::main_window w(services);
  w.window.show();
  QCoreApplication::processEvents();
  gui::open_file(w);

  const auto start = std::chrono::steady_clock::now();
  w.bt2.click();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!failure.empty()) throw std::runtime_error("the run failed: " + failure);
  return {elapsed.count(), w.text1.toPlainText().toStdString()};
}

// Seconds for one run of `folder` without pauses, its log checked.
double convert_in_window(const fs::path& folder, const std::string& expected_log) {
  const auto [seconds, log] = click_in_window(folder, [](double) {});
  if (without_first_line(log) != expected_log) throw std::runtime_error("the window's log differs from the core's");
  return seconds;
}

// One run of `folder` with the window's real pauses: the seconds it took
// beyond them, as a share of them, and where that time went.
int measure_with_pauses(const fs::path& folder) {
  time_spent spent;
  const double seconds = click_in_window(
                             folder,
                             [&spent](double pause) {
                               spent.asked += pause;
                               timed_log::timed(spent.paused, [pause] { gui::sleep_for_seconds(pause); });
                             },
                             &spent)
                             .first;
  const double beyond = seconds - spent.asked;
  std::printf("%-40s %10s %10s %10s\n", "folder", "run s", "pauses s", "beyond");
  std::printf("%-40s %10.3f %10.3f %9.2f%%\n", folder.filename().string().c_str(), seconds, spent.asked,
              100.0 * beyond / spent.asked);
  const double rest = beyond - (spent.paused - spent.asked) - spent.insert - spent.refresh - spent.scroll;
  std::printf("beyond the pauses, ms: pauses overshooting %.1f, insert %.1f, refresh %.1f (%.2f each), "
              "scroll %.1f, the rest (opening, drawing, save) %.1f\n",
              1e3 * (spent.paused - spent.asked), 1e3 * spent.insert, 1e3 * spent.refresh,
              spent.refreshes > 0 ? 1e3 * spent.refresh / spent.refreshes : 0.0, 1e3 * spent.scroll, 1e3 * rest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);

  if (argc == 3 && std::string(argv[1]) == "--pauses") {
    try {
      return measure_with_pauses(fs::absolute(argv[2]));
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "log-benchmark: %s\n", failure.what());
      return 1;
    }
  }
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  if (std::any_of(counts.begin(), counts.end(), [](int n) { return n <= 0; })) {
    std::fprintf(stderr, "usage: log-benchmark [N...]  (N > 0 failing files, then N good ones)\n");
    return 2;
  }

  try {
    QTemporaryDir scratch;
    if (!scratch.isValid()) throw std::runtime_error("cannot make a temporary folder");
    const fs::path root = scratch.path().toStdString();
    const fs::path previous = fs::current_path();
    fs::create_directories(root / "out");
    fs::current_path(root / "out");  // output.pdf lands here
    const std::string jpeg = small_jpeg();

    std::printf("%8s %8s %10s %14s %8s\n", "failing", "good", "best s", "ms per file", "ratio");
    double first_per_file = 0;
    for (int count : counts) {
      const fs::path folder = root / ("n" + std::to_string(count));
      make_folder(folder, count, jpeg);
      string_log core;
      conversion::main(folder.string(), core, [](double) {});
      const std::string expected = without_first_line(core.text);

      double best = 1e300;
      for (int round = 0; round < rounds; ++round) best = std::min(best, convert_in_window(folder, expected));
      const double per_file = best / (2.0 * count);
      if (first_per_file == 0) first_per_file = per_file;
      std::printf("%8d %8d %10.3f %14.4f %8.3f\n", count, count, best, per_file * 1e3, per_file / first_per_file);
      std::fflush(stdout);
      fs::remove_all(folder);
    }
    fs::current_path(previous);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "log-benchmark: %s\n", failure.what());
    return 1;
  }
  return 0;
}
