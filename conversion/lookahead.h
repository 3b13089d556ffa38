// Opening the next pictures while the current one is written: the run asks
// for its pictures in order, and tasks on the run's executor open a few of
// them ahead (headers read, PNG data checked, orientation found), so that the
// run's thread finds most of the work done when it gets there.
//
// The tasks start only once a picture took a while to open, or before a file
// named as a PNG (most likely checked at length): for folders of JPEGs, whose
// opening is a few reads of their headers, handing pictures between threads
// would cost more than it saves.
//
// Bounded: at most `depth` pictures beyond the one asked for are open ahead,
// and those hold at most a budget of bytes, counted before a file is read
// (its size, from the open file) and then as what the picture really holds.
// A picture that does not fit, or whose file a task could not open (no
// descriptor left, say), is opened at its turn, by next(), alone beside
// those ahead. Pictures whose rows are decoded for the PDF (a PNG with an
// alpha channel or interlaced, WebP, HEIF, TIFF, GIF, BMP) are decoded
// ahead too: a PNG's rows, kept until drawn, while the rows of those
// waiting stay within a smaller budget; the others' pages written ahead
// (image.h), while what their decodings take stays within the budget: such
// a page waits in its task for room while others are being written (their
// decodings end by themselves), and one that does not fit beside none is
// decoded when drawn.
// A picture that failed to open throws its failure from next(), at its turn,
// exactly as opening it then would have. The object owns its tasks: its
// destructor withdraws those not started and waits for the others. next()
// is called from one thread; the tasks share the budget under a lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "conversion/executor.h"
#include "conversion/file_system.h"
#include "conversion/image.h"
#include "conversion/limits.h"

namespace conversion {

class image_lookahead {
 public:
  // `depth` 0 opens every picture on the calling thread, at its turn; the
  // tasks start after the first picture whose opening took `engage_after`
  // or longer (zero: at once), or before the first named as a PNG.
  image_lookahead(const std::vector<std::string>& paths, file_system& files, executor& helpers, unsigned depth,
                  std::chrono::microseconds engage_after = default_engage_after,
                  std::uint64_t byte_budget = default_byte_budget);
  ~image_lookahead();
  image_lookahead(const image_lookahead&) = delete;
  image_lookahead& operator=(const image_lookahead&) = delete;

  // The next path's picture, opened and turned upright, and prepared for
  // the PDF where a task opened it (one opened at its turn is checked as it
  // is drawn); throws what opening it threw. Call once per path, in order.
  image next();

  // Pictures opened ahead by default: two per helper, at most eight, so
  // that the helpers go on with later pictures while the run waits for a
  // slow one.
  static unsigned default_depth(const executor& helpers);
  static constexpr std::chrono::microseconds default_engage_after{1000};
  // What the pictures waiting may hold at most: files, or what of them the
  // format keeps.
  static constexpr std::uint64_t default_byte_budget = limits::lookahead_bytes;

 private:
  struct opened {
    std::optional<image> img;
    std::exception_ptr failure;
    bool left_to_its_turn = false;  // too large for the budget, or not to be opened now
    std::uint64_t bytes = 0;    // of bytes_ahead_, until handed out
    std::uint64_t decoded = 0;  // of decoded_ahead_, until handed out
  };
  struct ahead {
    std::unique_ptr<opened> result;
    executor::task task;
  };
  class counted_files;
  class turn_files;
  // On the calling thread, at its turn. Left unprepared: its drawing checks
  // its data then (and makes a palette's mask), after writing the file's
  // image data as it is, which so goes to the disk while the data is
  // inflated.
  image open_at_its_turn(std::size_t index);
  // Lets go of every picture held ahead, to be opened at its turn instead;
  // whether any was held.
  bool let_go_ahead();
  void engage();
  void schedule_more();
  void open_ahead(std::size_t index, opened& result);  // a task
  // Takes `bytes` from the budget, or says they do not fit.
  bool reserve(std::uint64_t bytes);
  // Gives bytes back, and ends a page written ahead where `writing`.
  void release(std::uint64_t bytes, std::uint64_t decoded, bool writing = false);
  void end_writing(bool writing);  // with mutex_ held

  const std::vector<std::string>& paths_;
  file_system& files_;
  executor& helpers_;
  const unsigned depth_;
  const std::chrono::microseconds engage_after_;
  const std::uint64_t byte_budget_;
  bool engaged_ = false;
  std::size_t scheduled_ = 0;  // paths handed to tasks, or opened, so far
  std::size_t consumed_ = 0;   // paths taken by next() so far
  std::deque<ahead> ahead_;    // paths consumed_ to scheduled_ - 1, when handed out
  std::mutex mutex_;           // the budget's
  std::uint64_t bytes_ahead_ = 0;
  std::uint64_t decoded_ahead_ = 0;  // rows of pictures decoded ahead, or being decoded
  unsigned writing_ahead_ = 0;       // pages being written ahead, whose decodings end by themselves
  std::condition_variable room_;     // a page written ahead has let go of its decoding
};

}  // namespace conversion
