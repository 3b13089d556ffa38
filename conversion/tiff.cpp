// TIFF files, of which the first page is taken: the header facts that
// open_image reads, and the picture described for the PDF layer, by
// libtiff; built where libtiff is found, and its entry of the table is at
// the end.
//
// open_tiff reads the file whole, once (within limits::max_decode_bytes), and its
// first directory. The page is decoded when it is written: 8-bit grey or
// RGB strips, alpha or not (what scanners and editors write), row by row as
// they are stored; anything else libtiff reads (palettes, CMYK, YCbCr,
// tiles, other depths) through its RGBA interface, whole, samples reduced
// to 8 bits. It is stored as Flate rows, grey where the page is grey, its
// alpha as a soft mask; colours stored premultiplied by their alpha
// (associated alpha, and every picture with alpha that the RGBA interface
// reads) are divided by it again, as PDF wants them. The Orientation tag
// becomes the image's EXIF block, so the page is turned as a JPEG would be.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/limits.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct tiff_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool grey = false;
  bool alpha = false;
  bool premultiplied = false;  // associated alpha
  // 8-bit grey or RGB strips, read row by row; else the RGBA interface.
  bool rows_as_stored = false;
  int orientation = 1;         // the tag's value, by which the page is read as stored
};

using tiff_file = opened_picture<tiff_facts>;

namespace {

// The file's bytes as libtiff reads them, and the first error it reported.
struct memory_file {
  const std::vector<unsigned char>& bytes;
  toff_t at = 0;
  std::string error;
};

memory_file& file_of(thandle_t handle) { return *static_cast<memory_file*>(handle); }

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t length) {
  memory_file& file = file_of(handle);
  if (length <= 0 || file.at >= file.bytes.size()) return 0;
  const auto count = std::min<toff_t>(static_cast<toff_t>(length), file.bytes.size() - file.at);
  std::memcpy(buffer, file.bytes.data() + file.at, static_cast<std::size_t>(count));
  file.at += count;
  return static_cast<tmsize_t>(count);
}
tmsize_t write_nothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_memory(thandle_t handle, toff_t offset, int whence) {
  memory_file& file = file_of(handle);
  toff_t base = whence == SEEK_CUR ? file.at : whence == SEEK_END ? file.bytes.size() : 0;
  file.at = base + offset;
  return file.at;
}
int close_nothing(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return file_of(handle).bytes.size(); }
// Maps the bytes in place: libtiff then reads strips without copying them.
int map_memory(thandle_t handle, void** base, toff_t* size) {
  memory_file& file = file_of(handle);
  *base = const_cast<unsigned char*>(file.bytes.data());
  *size = file.bytes.size();
  return 1;
}
void unmap_nothing(thandle_t, void*, toff_t) {}

int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
  auto& file = *static_cast<memory_file*>(user_data);
  if (file.error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    file.error = text;
  }
  return 1;
}
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct options_deleter {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct tiff_closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// `what` ("TIFF data damaged"), with libtiff's first message where it gave
// one.
[[noreturn]] void fail(const memory_file& file, const char* what) {
  const std::string message = library_message(file.error);
  throw image_error(message.empty() ? std::string(what) : what + (": " + message));
}

tiff_ptr open_memory(memory_file& file) {
  std::unique_ptr<TIFFOpenOptions, options_deleter> options(TIFFOpenOptionsAlloc());
  if (!options) throw image_error("TIFF: out of memory");
  // A header that claims a larger strip or tile is refused before it is
  // allocated.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(limits::max_library_allocation));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, &file);
  tiff_ptr tiff(TIFFClientOpenExt("picture", "r", &file, read_memory, write_nothing, seek_memory, close_nothing,
                                  size_of, map_memory, unmap_nothing, options.get()));
  if (!tiff) fail(file, "TIFF header damaged");
  return tiff;
}

struct rgba_image_end {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

}  // namespace

bool looks_like_tiff(const unsigned char* head, std::size_t size) {
  if (size < 4) return false;
  const bool intel = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
  const bool motorola = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return intel || motorola;
}

tiff_file open_tiff(file_reader& reader) {
  tiff_file result;
  tiff_facts& facts = result.facts;
  facts.file = read_whole_file(reader, "TIFF");
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
    fail(file, "TIFF header damaged");
  result.size = {width, height};
  check_picture_size("TIFF", result.size);

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tiff.get(), message)) throw image_error("unsupported TIFF: " + library_message(message));
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tiff.get(), 1, message)) throw image_error("unsupported TIFF: " + library_message(message));
  std::unique_ptr<TIFFRGBAImage, rgba_image_end> end(&image);
  facts.alpha = image.alpha != 0;
  const int colour_samples = image.samplesperpixel - (facts.alpha ? 1 : 0);
  facts.grey = (image.photometric == PHOTOMETRIC_MINISBLACK || image.photometric == PHOTOMETRIC_MINISWHITE) &&
               colour_samples == 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
  facts.rows_as_stored = image.bitspersample == 8 && !TIFFIsTiled(tiff.get()) &&
                         (planar == PLANARCONFIG_CONTIG || image.samplesperpixel == 1) &&
                         ((image.photometric == PHOTOMETRIC_MINISBLACK && colour_samples == 1) ||
                          (image.photometric == PHOTOMETRIC_RGB && colour_samples == 3)) &&
                         image.samplesperpixel == colour_samples + (facts.alpha ? 1 : 0);
  // libtiff's RGBA interface premultiplies unassociated alpha too.
  facts.premultiplied = image.alpha == EXTRASAMPLE_ASSOCALPHA || (facts.alpha && !facts.rows_as_stored);

  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
  facts.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  if (facts.orientation != 1) result.exif = exif_with_orientation(facts.orientation);
  return result;
}

namespace {

// Colours divided by their alpha again, in place, for `pixel`-byte pixels
// whose last sample is the alpha.
void unpremultiply(unsigned char* row, std::size_t width, std::size_t pixel) {
  for (std::size_t x = 0; x < width; ++x) {
    unsigned char* p = row + x * pixel;
    const unsigned alpha = p[pixel - 1];
    if (alpha == 0 || alpha == 255) continue;
    for (std::size_t c = 0; c + 1 < pixel; ++c)
      p[c] = static_cast<unsigned char>(std::min(255u, (p[c] * 255u + alpha / 2) / alpha));
  }
}

void read_stored_rows(const tiff_facts& facts, picture_size size, std::size_t pixel,
                      const std::function<void(const unsigned char*)>& take) {
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  const tmsize_t scanline = TIFFScanlineSize(tiff.get());
  if (scanline < 0 || static_cast<std::uint64_t>(scanline) < std::uint64_t{size.width} * pixel)
    fail(file, "TIFF header damaged");
  std::vector<unsigned char> row(static_cast<std::size_t>(scanline));
  for (std::uint32_t y = 0; y < size.height; ++y) {
    if (TIFFReadScanline(tiff.get(), row.data(), y, 0) != 1) fail(file, "TIFF data damaged");
    if (facts.premultiplied) unpremultiply(row.data(), size.width, pixel);
    take(row.data());
  }
}

}  // namespace

pdf_image describe_tiff(const tiff_facts& facts, picture_size size) {
  const decoded_layout layout{facts.grey ? 1 : 3, facts.alpha};
  return describe_decoded(size, layout, [&facts, size, layout](const auto& take) {
    const std::size_t colours = static_cast<std::size_t>(layout.colours);
    const std::size_t pixel = colours + (layout.alpha ? 1 : 0);
    if (facts.rows_as_stored) {
      check_decode_memory("TIFF", std::uint64_t{size.width} * pixel);
      read_stored_rows(facts, size, pixel, take);
      return;
    }
    const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
    check_decode_memory("TIFF", pixels * 4);
    memory_file file{facts.file, 0, {}};
    tiff_ptr tiff = open_memory(file);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(pixels));
    // Asked for the file's own orientation, libtiff leaves the rows as they
    // are stored, top row first; the page turns them.
    if (!TIFFReadRGBAImageOriented(tiff.get(), size.width, size.height, raster.data(), facts.orientation, 1))
      fail(file, "TIFF data damaged");

    std::vector<unsigned char> row(std::size_t{size.width} * pixel);
    for (std::uint32_t y = 0; y < size.height; ++y) {
      const std::uint32_t* in = &raster[std::size_t{y} * size.width];
      for (std::uint32_t x = 0; x < size.width; ++x) {
        unsigned char* out = &row[x * pixel];
        const unsigned samples[4] = {TIFFGetR(in[x]), TIFFGetG(in[x]), TIFFGetB(in[x]), TIFFGetA(in[x])};
        for (std::size_t c = 0; c < colours; ++c) out[c] = static_cast<unsigned char>(samples[c]);
        if (layout.alpha) out[colours] = static_cast<unsigned char>(samples[3]);
      }
      if (facts.premultiplied) unpremultiply(row.data(), size.width, pixel);
      take(row.data());
    }
  });
}

// The table's entry (picture.h).
extern const image_format tiff_format{
    .name = "TIFF",
    .recognises = looks_like_tiff,
    .open = [](file_reader& file) -> opened_image { return open_tiff(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader&) {
      return describe_tiff(facts.get<tiff_facts>(), size);
    },
    .bytes_held = [](const format_facts& facts) -> std::uint64_t { return facts.get<tiff_facts>().file.size(); },
};

}  // namespace conversion
