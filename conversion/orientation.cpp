#include "conversion/image.h"

namespace conversion {

image rotate_img_to_proper(image img) { return img; }

}  // namespace conversion
