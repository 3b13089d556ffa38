#include "conversion/pdf_output.h"

namespace conversion {}  // namespace conversion
