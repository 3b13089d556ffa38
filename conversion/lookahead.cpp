#include "conversion/lookahead.h"

#include <algorithm>
#include <string_view>
#include <system_error>

namespace conversion {
namespace {

// What the pictures waiting may hold at most before no more are opened: a
// PNG's file, for one, is held whole from its opening to its page.
constexpr std::uint64_t byte_budget = std::uint64_t{256} << 20;
// What pictures decoded ahead may hold at most, each its rows and, while it
// is decoded, its file: a picture is decoded ahead only while they stay
// within it. Measured on six interlaced photos of 1600x1200: 20 or 24 MiB
// made the run 18% faster, the resident set peaking at up to 60.5 and 62.8
// MiB in twelve runs; 32 MiB faster still, but peaks of 66 MiB.
constexpr std::uint64_t decode_budget = std::uint64_t{20} << 20;

// A picture opened at its turn, on the run's thread, is left unprepared: its
// drawing checks its data then (and makes a palette's mask), after writing
// the file's image data as it is, which so goes to the disk while the data
// is inflated. Measured on one passed-through RGB picture of 5000x4000 (33
// MB): 244 ms before, 184 ms so (medians of eight).
image open_at_its_turn(const std::string& path, file_system& files) {
  return rotate_img_to_proper(open_image(path, files));
}

// A file named as a PNG is most likely read whole at opening and its data
// checked for its page, which takes milliseconds: the helpers start before
// it rather than after. The name decides nothing else; the content is what
// is opened.
bool named_as_png(std::string_view path) {
  constexpr std::string_view suffix = ".png";
  if (path.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), path.end() - suffix.size(),
                    [](char wanted, char c) { return wanted == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
}

}  // namespace

unsigned image_lookahead::default_depth() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(cores, 8u);
}

image_lookahead::image_lookahead(const std::vector<std::string>& paths, file_system& files, unsigned depth,
                                 std::chrono::microseconds engage_after)
    : paths_(paths), files_(files), depth_(depth), engage_after_(engage_after) {
  if (engage_after_.count() == 0) engage();
}

void image_lookahead::engage() {
  engaged_ = true;
  try {
    // No more helpers than paths left: each would start only to end.
    const std::size_t left = paths_.size() - scheduled_;
    for (std::size_t i = 0; i < std::min<std::size_t>(depth_, left); ++i) helpers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // As many helpers as could be had; with none, next() opens each itself.
  }
  std::lock_guard lock(mutex_);
  schedule_more();
}

void image_lookahead::engage_if_possible() noexcept {
  try {
    engage();
  } catch (...) {
    // Without helpers the pictures are opened at their turn, as before.
  }
}

image_lookahead::~image_lookahead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_ready_.notify_all();
  helpers_.clear();  // joins them: each finishes the picture in its hands
}

void image_lookahead::schedule_more() {
  if (helpers_.empty()) return;
  while (scheduled_ < paths_.size() && scheduled_ - consumed_ < depth_ && bytes_ahead_ < byte_budget) {
    queue_.push_back(scheduled_++);
    work_ready_.notify_one();
  }
  // Every path handed out: the helpers that find no more work end now.
  if (scheduled_ == paths_.size()) work_ready_.notify_all();
}

void image_lookahead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A helper ends once no path is left to hand out, rather than with the
    // run: ending a thread costs the process a few hundred microseconds (its
    // stack given back), which then overlap the last pages instead of
    // delaying the save.
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty() || scheduled_ == paths_.size(); });
    if (stopping_ || queue_.empty()) return;
    const std::size_t index = queue_.front();
    queue_.erase(queue_.begin());
    lock.unlock();
    opened result;
    try {
      image img = rotate_img_to_proper(open_image(paths_[index], files_));
      // While it is decoded a picture holds its file as well as its rows;
      // then its rows alone.
      if (const std::uint64_t rows = rows_to_decode_ahead(img); rows > 0) {
        const std::uint64_t decoding = rows + bytes_held(img);
        std::lock_guard hold(mutex_);
        if (decoded_ahead_ + decoding <= decode_budget) decoded_ahead_ += result.decoded = decoding;
      }
      prepare_for_pdf(img, result.decoded > 0);
      result.bytes = bytes_held(img);
      if (result.decoded > 0) {
        std::lock_guard hold(mutex_);
        decoded_ahead_ -= result.decoded - result.bytes;
        result.decoded = result.bytes;
      }
      result.img = std::move(img);
    } catch (...) {
      result.failure = std::current_exception();
    }
    lock.lock();
    bytes_ahead_ += result.bytes;
    done_.emplace(index, std::move(result));
    // Only the run waits for pictures, and only for the one it needs.
    if (index == consumed_ - 1 || index == consumed_) picture_ready_.notify_one();
  }
}

image image_lookahead::next() {
  if (!engaged_ && depth_ > 0) {
    const std::size_t index = consumed_++;
    scheduled_ = consumed_;
    if (named_as_png(paths_[index])) {
      // The helpers take the pictures after this one while this thread
      // opens it.
      engage_if_possible();
      return open_at_its_turn(paths_[index], files_);
    }
    struct engage_when_slow {
      image_lookahead& self;
      std::chrono::steady_clock::time_point started;
      // Also after a failure: a slow file that then failed is no less slow.
      ~engage_when_slow() {
        if (std::chrono::steady_clock::now() - started >= self.engage_after_) self.engage_if_possible();
      }
    } check{*this, std::chrono::steady_clock::now()};
    return open_at_its_turn(paths_[index], files_);
  }
  std::unique_lock lock(mutex_);
  const std::size_t index = consumed_++;
  if (index >= scheduled_) {
    // Not handed out (no helpers, or the byte budget held it back): opened
    // here, at its turn.
    scheduled_ = std::max(scheduled_, index + 1);
    if (scheduled_ == paths_.size()) work_ready_.notify_all();
    lock.unlock();
    return open_at_its_turn(paths_[index], files_);
  }
  // Still waiting for a helper: opened here instead, sooner than a helper
  // would get to it.
  if (auto queued = std::find(queue_.begin(), queue_.end(), index); queued != queue_.end()) {
    queue_.erase(queued);
    schedule_more();
    lock.unlock();
    return open_at_its_turn(paths_[index], files_);
  }
  picture_ready_.wait(lock, [&] { return done_.count(index) != 0; });
  opened result = std::move(done_.at(index));
  done_.erase(index);
  bytes_ahead_ -= result.bytes;
  decoded_ahead_ -= result.decoded;
  schedule_more();
  lock.unlock();
  if (result.failure) std::rethrow_exception(result.failure);
  return std::move(*result.img);
}

}  // namespace conversion
