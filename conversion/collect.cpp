#include "conversion/collect.h"

#include <algorithm>

#include "conversion/errors.h"

namespace conversion {

bool is_image_name(std::string_view) { return false; }

void img_search(const std::string& mypath, std::vector<std::string>&) {
  throw folder_error("cannot list " + mypath + ": not built yet");
}

bool natural_less(std::string_view a, std::string_view b) { return a < b; }

std::vector<std::string> natural_order(const std::vector<std::string>& filenames) {
  std::vector<std::string> ordered = filenames;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return natural_less(a, b); });
  return ordered;
}

}  // namespace conversion
