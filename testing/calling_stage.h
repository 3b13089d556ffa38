// A byte stage for tests: each write goes to a function the test gives (a
// collector, a disk that fails at some call), and the finishes are counted.
// What the function throws passes through write. Used by one thread.
#pragma once

#include <cstddef>
#include <utility>

#include "conversion/stage.h"

namespace testing_support {

template <typename Write>
class calling_stage final : public conversion::byte_stage {
 public:
  explicit calling_stage(Write write) : write_(std::move(write)) {}
  void write(const unsigned char* data, std::size_t size) override { write_(data, size); }
  void finish() override { ++finishes; }
  int finishes = 0;

 private:
  Write write_;
};

}  // namespace testing_support
