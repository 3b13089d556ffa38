#include "conversion/lookahead.h"

#include <algorithm>
#include <string_view>

#include "conversion/limits.h"

namespace conversion {
namespace {

// A file named as a PNG is most likely checked at length for its page: the
// tasks start before it rather than after. The name decides nothing else;
// the content is what is opened.
bool named_as_png(std::string_view path) {
  constexpr std::string_view suffix = ".png";
  if (path.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), path.end() - suffix.size(),
                    [](char wanted, char c) { return wanted == (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
}

// Thrown by a task's file system where a file does not fit in the budget,
// or cannot be opened now (no descriptor left, say): it is opened at its
// turn instead, whatever that then gives.
struct at_its_turn {};

}  // namespace

// The files a task opens, each counted in the budget by its size before any
// of it is read. A file that a task cannot open is left to its turn, so
// that what the pictures ahead hold (descriptors among them) never fails a
// picture that opening it at its turn would not.
class image_lookahead::counted_files final : public file_system {
 public:
  counted_files(image_lookahead& owner) : owner_(owner) {}
  std::uint64_t reserved = 0;

  folder_listing list_folder(const std::string& path) override { return owner_.files_.list_folder(path); }
  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    std::unique_ptr<file_reader> file;
    try {
      file = owner_.files_.open_for_reading(path);
    } catch (const file_error&) {
      throw at_its_turn{};
    }
    if (!owner_.reserve(file->size())) throw at_its_turn{};
    reserved += file->size();
    return file;
  }
  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return owner_.files_.create_output(target);
  }

 private:
  image_lookahead& owner_;
};

// The files of a picture opened at its turn: one that cannot be opened while
// pictures ahead hold files is tried again once they are let go, so that
// what is held ahead never fails a picture.
class image_lookahead::turn_files final : public file_system {
 public:
  turn_files(image_lookahead& owner) : owner_(owner) {}
  folder_listing list_folder(const std::string& path) override { return owner_.files_.list_folder(path); }
  std::unique_ptr<file_reader> open_for_reading(const std::string& path) override {
    try {
      return owner_.files_.open_for_reading(path);
    } catch (const file_error&) {
      if (!owner_.let_go_ahead()) throw;
    }
    return owner_.files_.open_for_reading(path);
  }
  std::unique_ptr<output_file> create_output(const std::string& target) override {
    return owner_.files_.create_output(target);
  }

 private:
  image_lookahead& owner_;
};

image image_lookahead::open_at_its_turn(std::size_t index) {
  turn_files files(*this);
  return rotate_img_to_proper(open_image(paths_[index], files));
}

bool image_lookahead::let_go_ahead() {
  bool held = false;
  for (ahead& later : ahead_) {
    if (later.task.withdraw()) {
      later.result->left_to_its_turn = true;
      continue;
    }
    later.task.wait();
    opened& result = *later.result;
    if (!result.img) continue;
    held = true;
    release(result.bytes, result.decoded);
    result = opened{};
    result.left_to_its_turn = true;
  }
  return held;
}

unsigned image_lookahead::default_depth(const executor& helpers) { return std::min(2 * helpers.helpers(), 8u); }

image_lookahead::image_lookahead(const std::vector<std::string>& paths, file_system& files, executor& helpers,
                                 unsigned depth, std::chrono::microseconds engage_after, std::uint64_t byte_budget)
    : paths_(paths),
      files_(files),
      helpers_(helpers),
      depth_(depth),
      engage_after_(engage_after),
      byte_budget_(byte_budget) {
  if (engage_after_.count() == 0) engage();
}

image_lookahead::~image_lookahead() {
  // The newest first: their tasks are the likeliest not to have started.
  for (auto at = ahead_.rbegin(); at != ahead_.rend(); ++at)
    if (!at->task.withdraw()) at->task.wait();
}

void image_lookahead::engage() {
  engaged_ = true;
  schedule_more();
}

bool image_lookahead::reserve(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > byte_budget_ - std::min(byte_budget_, bytes_ahead_)) return false;
  bytes_ahead_ += bytes;
  return true;
}

void image_lookahead::release(std::uint64_t bytes, std::uint64_t decoded, bool writing) {
  std::lock_guard lock(mutex_);
  bytes_ahead_ -= bytes;
  decoded_ahead_ -= decoded;
  end_writing(writing);
}

void image_lookahead::end_writing(bool writing) {
  if (!writing) return;
  --writing_ahead_;
  room_.notify_all();
}

void image_lookahead::schedule_more() {
  if (depth_ == 0) return;
  while (scheduled_ < paths_.size() && scheduled_ - consumed_ < depth_) {
    const std::size_t index = scheduled_;
    ahead_.push_back({std::make_unique<opened>(), {}});
    opened& result = *ahead_.back().result;
    try {
      ahead_.back().task = helpers_.submit([this, index, &result] { open_ahead(index, result); });
    } catch (...) {
      ahead_.pop_back();
      throw;
    }
    ++scheduled_;
  }
}

void image_lookahead::open_ahead(std::size_t index, opened& result) {
  counted_files files(*this);
  bool writing = false;
  try {
    image img = rotate_img_to_proper(open_image(paths_[index], files));
    // While it is decoded a picture holds its file as well as its rows;
    // then its rows alone, or, where its page was written ahead, what it
    // wrote, which is counted as any file is. Rows kept until drawn stay
    // within the smaller budget; those only passed through on to the
    // page's streams, within the lookahead's own.
    const bool writes = writes_ahead(img);
    if (const std::uint64_t rows = rows_to_decode_ahead(img); rows > 0) {
      const std::uint64_t decoding = rows + bytes_held(img);
      const std::uint64_t budget = writes ? byte_budget_ : limits::decode_ahead_bytes;
      std::unique_lock hold(mutex_);
      // Pages written ahead let go of their decodings as they end, so a
      // page waits for room while one is written, and is decoded at its
      // turn only where none is.
      if (writes) room_.wait(hold, [&] { return decoded_ahead_ + decoding <= budget || writing_ahead_ == 0; });
      if (decoded_ahead_ + decoding <= budget) {
        decoded_ahead_ += result.decoded = decoding;
        writing_ahead_ += writes ? 1 : 0;
      }
    }
    writing = writes && result.decoded > 0;
    prepare_for_pdf(img, result.decoded > 0);
    // From its file's size to what it holds.
    const std::uint64_t held = bytes_held(img);
    {
      std::lock_guard hold(mutex_);
      bytes_ahead_ = bytes_ahead_ - files.reserved + held;
      end_writing(writing);
      writing = false;
      if (result.decoded > 0) {
        const std::uint64_t rows_kept = writes ? 0 : held;
        decoded_ahead_ -= result.decoded - rows_kept;
        result.decoded = rows_kept;
      }
    }
    result.bytes = held;
    result.img = std::move(img);
  } catch (const at_its_turn&) {
    release(files.reserved, result.decoded, writing);
    result.decoded = 0;
    result.left_to_its_turn = true;
  } catch (...) {
    release(files.reserved, result.decoded, writing);
    result.decoded = 0;
    result.failure = std::current_exception();
  }
}

image image_lookahead::next() {
  const std::size_t index = consumed_++;
  if (index >= scheduled_) {
    // Not handed out: opened here, at its turn.
    scheduled_ = index + 1;
    if (engaged_ || depth_ == 0) return open_at_its_turn(index);
    if (named_as_png(paths_[index])) {
      // Tasks take the pictures after this one while this thread opens it.
      engage();
      return open_at_its_turn(index);
    }
    struct engage_when_slow {
      image_lookahead& self;
      std::chrono::steady_clock::time_point started;
      // Also after a failure: a slow file that then failed is no less slow.
      ~engage_when_slow() {
        if (std::chrono::steady_clock::now() - started < self.engage_after_) return;
        try {
          self.engage();
        } catch (...) {
          // Short of memory: the pictures after it are opened at their turn.
        }
      }
    } check{*this, std::chrono::steady_clock::now()};
    return open_at_its_turn(index);
  }
  ahead turn = std::move(ahead_.front());
  ahead_.pop_front();
  // Still waiting for a helper: opened here instead, sooner than a helper
  // would get to it.
  if (turn.task.withdraw()) {
    schedule_more();
    return open_at_its_turn(index);
  }
  turn.task.wait();
  opened& result = *turn.result;
  release(result.bytes, result.decoded);
  schedule_more();
  if (result.left_to_its_turn) return open_at_its_turn(index);
  if (result.failure) std::rethrow_exception(result.failure);
  return std::move(*result.img);
}

}  // namespace conversion
