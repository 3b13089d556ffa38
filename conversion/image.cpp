#include "conversion/image.h"

#include <exception>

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

namespace {

// A stream written into memory.
class memory_sink final : public pdf_stream_sink {
 public:
  explicit memory_sink(std::vector<unsigned char>& into) : into_(into) {}
  void write(const unsigned char* data, std::size_t size) override { into_.insert(into_.end(), data, data + size); }
  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override {
    const std::size_t at = into_.size();
    into_.resize(at + static_cast<std::size_t>(length));
    if (source.read_at(offset, into_.data() + at, static_cast<std::size_t>(length)) != length)
      throw file_error("the file became shorter while it was read");
  }

 private:
  std::vector<unsigned char>& into_;
};

// The page's streams, as drawing would write them. A failure that is not
// the picture's own (memory, a compressor) leaves nothing written: drawing
// then does the work again and meets it there.
void write_ahead(image& img) {
  written_streams streams;
  try {
    const pdf_image picture = describe_for_pdf(img);
    memory_sink data(streams.data);
    memory_sink mask(streams.mask);
    try {
      picture.write(data, picture.soft_mask ? &mask : nullptr);
    } catch (const image_error& failure) {
      streams = written_streams{};
      streams.failure = failure.what();
    }
  } catch (const std::exception&) {
    return;
  }
  streams.data.shrink_to_fit();
  streams.mask.shrink_to_fit();
  img.written = std::move(streams);
}

}  // namespace

std::uint64_t bytes_held(const image& img) {
  const std::uint64_t written = img.written ? img.written->data.size() + img.written->mask.size() : 0;
  return written + (img.format->bytes_held == nullptr ? 0 : img.format->bytes_held(img.facts));
}

void prepare_for_pdf(image& img, bool decode_ahead) {
  if (img.format->prepare != nullptr)
    img.format->prepare(img.facts, {img.stored_width, img.stored_height}, decode_ahead);
  else if (decode_ahead && !img.written && rows_to_decode_ahead(img) > 0)
    write_ahead(img);
}

bool writes_ahead(const image& img) { return img.format->prepare == nullptr && rows_to_decode_ahead(img) > 0; }

std::uint64_t rows_to_decode_ahead(const image& img) {
  return img.format->rows_to_decode_ahead == nullptr || img.written
             ? 0
             : img.format->rows_to_decode_ahead(img.facts, {img.stored_width, img.stored_height});
}

pdf_image describe_for_pdf(const image& img) {
  pdf_image picture = img.format->describe(img.facts, {img.stored_width, img.stored_height}, *img.file);
  if (img.written) {
    picture.write = [&streams = *img.written](pdf_stream_sink& data, pdf_stream_sink* mask) {
      if (!streams.failure.empty()) throw image_error(streams.failure);
      data.write(streams.data.data(), streams.data.size());
      if (mask != nullptr) mask->write(streams.mask.data(), streams.mask.size());
    };
  }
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
