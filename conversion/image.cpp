#include "conversion/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conversion/errors.h"
#include "conversion/pdf_output.h"

namespace conversion {

file_handle& file_handle::operator=(file_handle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

file_handle::~file_handle() {
  if (fd_ >= 0) ::close(fd_);
}

image open_image(const std::string& path) {
  image img;
  img.path = path;
  // O_NONBLOCK: should the path have become a FIFO since it was collected,
  // opening it must not wait for a writer.
  img.file = file_handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (img.file.get() < 0) throw image_error(std::strerror(errno));
  struct stat info {};
  if (::fstat(img.file.get(), &info) != 0) throw image_error(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw image_error("not a regular file");
  img.file_size = static_cast<std::uint64_t>(info.st_size);

  unsigned char head[8] = {};
  ssize_t got = ::pread(img.file.get(), head, sizeof head, 0);
  if (got < 0) throw image_error(std::strerror(errno));
  if (got == 0) throw image_error("empty file");
  auto size = static_cast<std::size_t>(got);
  if (looks_like_jpeg(head, size)) {
    img.format = image_format::jpeg;
    open_jpeg(img);
  } else if (looks_like_png(head, size)) {
    img.format = image_format::png;
    open_png(img);
  } else {
    throw image_error("not a JPEG or PNG file");
  }
  return img;
}

int embed_image(const image& img, pdf_output& out) {
  int number = out.reserve();
  if (img.format == image_format::jpeg)
    embed_jpeg(img, out, number);
  else
    embed_png(img, out, number);
  return number;
}

}  // namespace conversion
