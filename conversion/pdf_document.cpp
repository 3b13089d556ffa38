#include "conversion/pdf_document.h"

namespace conversion {}  // namespace conversion
