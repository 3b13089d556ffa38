// The failures of a conversion, as exception types. Which failures end a run
// is decided by type: whatever derives from run_error (the folder cannot be
// listed, the output cannot be written, the log area is gone) leaves the run;
// any other exception while a picture is opened or drawn is that picture's
// error line, and the run goes on. A description is short and has no line
// end: the log shows it between "error:" and the picture's path. A failure met
// on a helper thread is thrown again on the run's thread, at its picture's
// turn.
#pragma once

#include <stdexcept>

namespace conversion {

// A failure that ends the whole run.
struct run_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One file cannot become a page: not an image, damaged, or unsupported.
struct image_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The output file cannot be created, written or put in place.
struct output_error : run_error {
  using run_error::run_error;
};

// A folder cannot be listed, an entry in it cannot be examined, or the tree
// loops back on itself.
struct folder_error : run_error {
  using run_error::run_error;
};

// The log area is gone (the window was closed during a run).
struct log_closed : run_error {
  using run_error::run_error;
};

}  // namespace conversion
