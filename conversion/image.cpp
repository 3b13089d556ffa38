#include "conversion/image.h"

#include "conversion/errors.h"

namespace conversion {

image open_image(const std::string& path, file_system& files) {
  image img;
  img.path = path;
  try {
    img.file = files.open_for_reading(path);
    unsigned char head[8] = {};
    const std::size_t size = img.file->read_at(0, head, sizeof head);
    if (size == 0) throw image_error("empty file");
    if (looks_like_jpeg(head, size)) {
      jpeg_file jpeg = open_jpeg(*img.file);
      img.stored_width = jpeg.size.width;
      img.stored_height = jpeg.size.height;
      img.exif = std::move(jpeg.exif);
      img.format = std::move(jpeg.facts);
    } else if (looks_like_png(head, size)) {
      png_file png = open_png(*img.file);
      img.stored_width = png.size.width;
      img.stored_height = png.size.height;
      img.exif = std::move(png.exif);
      img.format = std::move(png.facts);
    } else {
      throw image_error("not a JPEG or PNG file");
    }
  } catch (const file_error& failure) {
    throw image_error(failure.what());
  }
  return img;
}

void prepare_for_pdf(image& img) {
  if (auto* png = std::get_if<png_facts>(&img.format)) prepare_png(*png, {img.stored_width, img.stored_height});
}

pdf_image describe_for_pdf(const image& img) {
  const picture_size size{img.stored_width, img.stored_height};
  const auto* jpeg = std::get_if<jpeg_facts>(&img.format);
  pdf_image picture = jpeg ? describe_jpeg(*jpeg, size, *img.file) : describe_png(std::get<png_facts>(img.format), size);
  // A picture's file that fails to read while it is drawn fails the picture,
  // and so does one rewritten since it was opened: its bytes would no longer
  // be those its header described.
  picture.write = [write = std::move(picture.write), &file = *img.file](pdf_stream_sink& data, pdf_stream_sink* mask) {
    try {
      write(data, mask);
    } catch (const file_error& failure) {
      throw image_error(failure.what());
    }
    if (file.changed_since_opened()) throw image_error("the file changed while it was read");
  };
  return picture;
}

}  // namespace conversion
