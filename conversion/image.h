// The image layer: an image file opened by its content, measured from its
// header, turned upright from its EXIF orientation, and written into the PDF.
//
// open_image reads what it needs to know the format and the pixel size: a
// JPEG's header (its bytes are copied into the PDF by embed_image, when the
// page is drawn), or a PNG whole, once, as it is held until then. An image
// owns its open file and any bytes read, so it is moved, not copied. Every failure (not a JPEG
// or PNG, damaged, unsupported) throws image_error with a short description.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/jpeg.h"
#include "conversion/png.h"

namespace conversion {

class pdf_output;

// An open file descriptor, closed when the owner goes.
class file_handle {
 public:
  file_handle() = default;
  explicit file_handle(int fd) : fd_(fd) {}
  file_handle(file_handle&& other) noexcept : fd_(other.release()) {}
  file_handle& operator=(file_handle&& other) noexcept;
  file_handle(const file_handle&) = delete;
  file_handle& operator=(const file_handle&) = delete;
  ~file_handle();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class image_format { jpeg, png };

struct image {
  std::string path;
  file_handle file;
  std::uint64_t file_size = 0;
  image_format format = image_format::jpeg;
  // The pixel size as stored in the file.
  std::uint32_t stored_width = 0;
  std::uint32_t stored_height = 0;
  // The EXIF orientation that drawing applies: 1 (as stored), 3 (half turn),
  // 6 (quarter turn clockwise) or 8 (quarter turn counter-clockwise).
  int orientation = 1;
  // The EXIF block as a JPEG's APP1 segment holds it ("Exif\0\0", then the
  // TIFF structure); empty when the file has none.
  std::vector<unsigned char> exif;
  jpeg_facts jpeg;  // when format is jpeg
  png_facts png;    // when format is png

  // The pixel size of the upright picture.
  std::uint32_t width() const { return turned() ? stored_height : stored_width; }
  std::uint32_t height() const { return turned() ? stored_width : stored_height; }
  bool turned() const { return orientation == 6 || orientation == 8; }
};

image open_image(const std::string& path);

// Sets the orientation from the EXIF Orientation tag (3, 6 and 8 are acted
// on). Never fails: anything wrong with the EXIF data leaves the image as it
// was.
image rotate_img_to_proper(image img);

// Writes the image as stored (the page's drawing matrix turns it) as an image
// XObject, with its soft mask if it has one, and returns the XObject's object
// number.
int embed_image(const image& img, pdf_output& out);

}  // namespace conversion
