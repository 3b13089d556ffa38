#include "conversion/png.h"

#include <cstring>

#include "conversion/errors.h"
#include "conversion/image.h"
#include "conversion/pdf_output.h"

namespace conversion {

bool looks_like_png(const unsigned char* head, std::size_t size) {
  return size >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

void open_png(image&) { throw image_error("PNG support not built yet"); }

void embed_png(const image&, pdf_output&, int) { throw image_error("PNG support not built yet"); }

}  // namespace conversion
