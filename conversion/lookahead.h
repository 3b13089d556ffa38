// Opening the next pictures while the current one is written: the run asks
// for its pictures in order, and helper threads open a few of them ahead
// (headers read, PNG files read and their data checked, orientation found),
// so that the window's thread finds most of the work done when it gets there.
//
// The helpers start only once a picture took a while to open, or before a
// file named as a PNG (most likely read whole and checked): for folders of
// JPEGs, whose opening is a few reads of their headers, handing pictures
// between threads would cost more than it saves.
//
// Bounded: at most `depth` pictures are open ahead, and none more are opened
// while those waiting hold more than a budget of bytes; never a whole folder.
// Pictures whose rows are decoded for the PDF (an alpha channel, interlaced)
// are decoded ahead too, each on its helper, while the rows of those waiting
// stay within a smaller budget; the others wait to be decoded when drawn.
// A picture that failed to open throws its failure from next(), at its turn,
// exactly as opening it then would have. The helper threads belong to the
// object: its destructor stops them and waits for them, so they end with the
// run, however it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/image.h"

namespace conversion {

class image_lookahead {
 public:
  // `depth` 0 opens every picture on the calling thread, at its turn; the
  // helpers start after the first picture whose opening took `engage_after`
  // or longer (zero: at once), or before the first named as a PNG.
  image_lookahead(const std::vector<std::string>& paths, file_system& files, unsigned depth,
                  std::chrono::microseconds engage_after = default_engage_after);
  ~image_lookahead();
  image_lookahead(const image_lookahead&) = delete;
  image_lookahead& operator=(const image_lookahead&) = delete;

  // The next path's picture, opened and turned upright, and prepared for
  // the PDF where a helper opened it (one opened at its turn is checked as
  // it is drawn); throws what opening it threw. Call once per path, in order.
  image next();

  // Pictures opened ahead by default: one per core, at most eight; none on
  // a single core.
  static unsigned default_depth();
  static constexpr std::chrono::microseconds default_engage_after{1000};

 private:
  struct opened {
    std::optional<image> img;
    std::exception_ptr failure;
    std::uint64_t bytes = 0;
    std::uint64_t decoded = 0;  // of decoded_ahead_, until handed out
  };
  void engage();
  void engage_if_possible() noexcept;  // engage(), or nothing when it fails
  void schedule_more();  // with mutex_ held
  void work();

  const std::vector<std::string>& paths_;
  file_system& files_;
  const unsigned depth_;
  const std::chrono::microseconds engage_after_;
  bool engaged_ = false;
  std::size_t scheduled_ = 0;  // paths handed to the helpers so far
  std::size_t consumed_ = 0;   // paths taken by next() so far
  std::vector<std::size_t> queue_;
  std::map<std::size_t, opened> done_;
  std::uint64_t bytes_ahead_ = 0;
  std::uint64_t decoded_ahead_ = 0;  // rows of pictures decoded ahead, or being decoded
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable picture_ready_;
  std::vector<std::jthread> helpers_;
};

}  // namespace conversion
