// The failures of a conversion, as exception types, so that the run can tell
// a file that cannot become a page (it logs an error line and goes on) from a
// failure that ends the run (the folder cannot be listed, the output cannot
// be written). Every description is short and complete on its own.
#pragma once

#include <stdexcept>

namespace conversion {

// One file cannot become a page: not an image, damaged, or unsupported.
struct image_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The output file cannot be created, written or put in place.
struct output_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A folder cannot be listed, or the tree is too deep or loops back on itself.
struct folder_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace conversion
