#include "conversion/run.h"

#include "conversion/errors.h"

namespace conversion {

void main(const std::string&, log_area&, const pause_function&) {
  throw folder_error("the conversion is not built yet");
}

std::string elapsed_text(double) { return "0.0"; }

}  // namespace conversion
