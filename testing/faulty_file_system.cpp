/*
 * Wraps the readers and outputs of the system's file system so that chosen operations fail with
 * the messages of real faults. Opening and creating go to the real file system first; the wrapper
 * then throws from a later read, write or commit. Outputs refer back to the faulty_file_system
 * that made them, so it must outlive them, and a change to its space or commit settings reaches
 * outputs already created.
 */
#include "testing/faulty_file_system.h"

#include "conversion/errors.h"

namespace testing_support {
namespace {

// The size and the change check still answer from the real file, so a caller gets as far as its
// first read before anything fails.
class failing_reader final : public conversion::file_reader {
 public:
  explicit failing_reader(std::unique_ptr<conversion::file_reader> real) : real_(std::move(real)) {}
  std::uint64_t size() const override { return real_->size(); }
  std::size_t read_at(std::uint64_t, void*, std::size_t) override {
    throw conversion::file_error("Input/output error");
  }
  bool changed_since_opened() const override { return real_->changed_since_opened(); }

 private:
  std::unique_ptr<conversion::file_reader> real_;
};

class limited_output final : public conversion::output_file {
 public:
  limited_output(std::unique_ptr<conversion::output_file> real, const faulty_file_system& faults, std::string target)
      : real_(std::move(real)), faults_(faults), target_(std::move(target)) {}

  void write(const void* data, std::size_t length) override {
    // Space is claimed before the real write, so a refused write changes neither the real output
    // nor size_. With output_space 10 and 8 bytes taken, 3 more throw, but 2 more still fit.
    take(length);
    real_->write(data, length);
  }
  void append(conversion::file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    // Through write, so that the source's own failures and the space are
    // both seen, as with a copy that the program makes itself.
    std::string piece(static_cast<std::size_t>(length), '\0');
    if (source.read_at(offset, piece.data(), piece.size()) != piece.size())
      throw conversion::file_error("the file became shorter while it was read");
    write(piece.data(), piece.size());
  }
  void truncate(std::uint64_t length) override {
    real_->truncate(length);
    // Shortening the output gives its space back to later writes.
    size_ = length;
  }
  void commit() override {
    // The hook runs before commit_fails is looked at, so it can set that flag and make this same
    // commit fail.
    if (faults_.at_commit) faults_.at_commit();
    if (faults_.commit_fails) throw conversion::output_error("cannot replace " + target_ + ": Device or resource busy");
    real_->commit();
  }

 private:
  void take(std::size_t length) {
    if (size_ + length > faults_.output_space)
      throw conversion::output_error("cannot write the PDF file: No space left on device");
    size_ += length;
  }

  std::unique_ptr<conversion::output_file> real_;
  const faulty_file_system& faults_;
  std::string target_;
  std::uint64_t size_ = 0;
};

}  // namespace

conversion::folder_listing faulty_file_system::list_folder(const std::string& path) {
  if (unlistable_folders.count(path)) throw conversion::file_error("Permission denied");
  return conversion::system_file_system().list_folder(path);
}

std::unique_ptr<conversion::file_reader> faulty_file_system::open_for_reading(const std::string& path) {
  auto real = conversion::system_file_system().open_for_reading(path);
  // The path is matched as the exact string given, so another spelling of the same file is not
  // caught.
  if (unreadable_files.count(path)) return std::make_unique<failing_reader>(std::move(real));
  return real;
}

std::unique_ptr<conversion::output_file> faulty_file_system::create_output(const std::string& target) {
  return std::make_unique<limited_output>(conversion::system_file_system().create_output(target), *this, target);
}

}  // namespace testing_support
