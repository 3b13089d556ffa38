#include "conversion/jpeg.h"

#include "conversion/errors.h"
#include "conversion/image.h"
#include "conversion/pdf_output.h"

namespace conversion {

bool looks_like_jpeg(const unsigned char* head, std::size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

void open_jpeg(image&) { throw image_error("JPEG support not built yet"); }

void embed_jpeg(const image&, pdf_output&, int) { throw image_error("JPEG support not built yet"); }

}  // namespace conversion
