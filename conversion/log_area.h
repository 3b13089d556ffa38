// The log area as the conversion sees it: the window implements it over its
// text area; tests and tools implement it over a string. The run writes UTF-8
// text (paths are passed through as the file system gave them, so they may be
// any bytes). An implementation signals that the log area is gone (the window
// was closed during a run) by throwing log_closed from any operation; the run
// lets it through untouched. The run calls it from its own thread only, never
// from a helper.
#pragma once

#include <string_view>

#include "conversion/errors.h"

namespace conversion {

class log_area {
 public:
  virtual ~log_area() = default;
  // Inserts text at the insertion cursor and leaves the cursor behind it.
  virtual void insert(std::string_view text) = 0;
  // Processes every pending window event.
  virtual void refresh() = 0;
  // Scrolls so that the end of the text is visible.
  virtual void scroll_to_end() = 0;
};

}  // namespace conversion
