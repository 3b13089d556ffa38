// A file system for tests that passes every call to the system's own and
// fails the ones it is told to, the way a full disk, a folder that cannot be
// searched or a failing card would: no root, mount namespaces or filled
// tmpfs needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "conversion/file_system.h"

namespace testing_support {

class faulty_file_system final : public conversion::file_system {
 public:
  // Every write that would take the output past this many bytes fails with
  // "No space left on device".
  std::uint64_t output_space = ~std::uint64_t{0};
  // Listing these folders fails with "Permission denied".
  std::set<std::string> unlistable_folders;
  // Reading these files fails with "Input/output error" once they are open.
  std::set<std::string> unreadable_files;
  // Committing fails with "Device or resource busy", as a file that another
  // program holds open fails to be replaced.
  bool commit_fails = false;
  // Called when the output's commit begins, before it is made durable and
  // takes its name.
  std::function<void()> at_commit;

  conversion::folder_listing list_folder(const std::string& path) override;
  std::unique_ptr<conversion::file_reader> open_for_reading(const std::string& path) override;
  std::unique_ptr<conversion::output_file> create_output(const std::string& target) override;
};

}  // namespace testing_support
