#include "conversion/image.h"

#include "conversion/errors.h"

namespace conversion {

image open_image(const std::string& path, file_system& files) {
  image img;
  try {
    img.file = files.open_for_reading(path);
    // Enough for every format's signature, and a HEIF file's brands.
    unsigned char head[64] = {};
    const std::size_t size = img.file->read_at(0, head, sizeof head);
    if (size == 0) throw image_error("empty file");
    for (const image_format* format : image_formats()) {
      if (!format->recognises(head, size)) continue;
      opened_image opened = format->open(*img.file);
      img.stored_width = opened.size.width;
      img.stored_height = opened.size.height;
      img.exif = std::move(opened.exif);
      img.format = format;
      img.facts = std::move(opened.facts);
      return img;
    }
    throw image_error("unknown picture format");
  } catch (const file_error& failure) {
    throw image_error(failure.what());
  }
}

std::uint64_t bytes_held(const image& img) {
  return img.format->bytes_held == nullptr ? 0 : img.format->bytes_held(img.facts);
}

void prepare_for_pdf(image& img, bool decode_ahead) {
  if (img.format->prepare != nullptr)
    img.format->prepare(img.facts, {img.stored_width, img.stored_height}, decode_ahead);
}

std::uint64_t rows_to_decode_ahead(const image& img) {
  return img.format->rows_to_decode_ahead == nullptr
             ? 0
             : img.format->rows_to_decode_ahead(img.facts, {img.stored_width, img.stored_height});
}

pdf_image describe_for_pdf(const image& img) {
  pdf_image picture = img.format->describe(img.facts, {img.stored_width, img.stored_height}, *img.file);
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
