// TIFF files, of which the first page is taken: the header facts that
// open_image reads, and the picture described for the PDF layer, by
// libtiff; built where libtiff is found, and its entry of the table is at
// the end.
//
// open_tiff reads the file whole, once (within limits::max_decode_bytes),
// and its first directory. The page keeps the samples as stored, read by
// libtiff's strip and tile readers a band of rows at a time (strips or
// tiles, contiguous or planar): 1, 2, 4, 8 and 16 bits as they are, other
// depths widened to 8 or 16, and so are depths below 8 beside alpha (PDF
// keeps alpha at 8 or 16 bits); grey (MinIsWhite as a /Decode [1 0]), RGB,
// CMYK, palettes as indexed colours (the colour map scaled to 8 bits), the
// ICC profile where it fits. Alpha becomes a soft mask; associated alpha
// keeps its premultiplied colours, the mask's /Matte telling the reader to
// divide them again, which is exact. JPEG-compressed YCbCr is read as
// libtiff converts it to RGB. A single-strip CCITT G3 or G4 scan passes its
// coded data through as it is (its bits reversed where the file's fill
// order is the other one), once libtiff has decoded it without fault; other
// 1-bit data is stored as 1-bit rows. The Orientation tag becomes the
// image's EXIF block, so the page is turned as a JPEG would be. Colours
// the page cannot keep (CIE L*a*b*, YCbCr not coded as JPEG) are the RGB
// of libtiff's RGBA reader, 8 bits, where they are opaque (that reader
// premultiplies alpha); with alpha, floating-point and signed samples, and
// inks other than CMYK are refused at opening.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/icc.h"
#include "conversion/limits.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct tiff_facts {
  std::vector<unsigned char> file;  // every byte of the file
  int bits = 8;                     // per sample, as stored
  int samples = 1;                  // per pixel, as stored
  bool planar = false;              // a plane of its own for each sample
  int colours = 1;                  // colour samples a pixel: 1, 3 or 4
  bool alpha = false;               // the sample after the colours is alpha
  bool associated = false;          // the colours are premultiplied by it
  bool min_is_white = false;
  bool ycbcr_jpeg = false;          // read as libtiff converts it to RGB
  bool converted = false;           // other colours, opaque: libtiff's RGBA reader's RGB
  bool indexed = false;
  std::vector<unsigned char> palette;  // RGB triples, 8 bits
  std::vector<unsigned char> icc_profile;
  int page_bits = 8;                // per sample, as the page stores them
  std::optional<ccitt_encoding> fax;  // the coded data passed through
  bool reversed_bits = false;       // fill order LSB first
  int orientation = 1;              // the tag's value, by which the page is read as stored
};

using tiff_file = opened_picture<tiff_facts>;

namespace {

// The file's bytes as libtiff reads them, and the first error it reported.
struct memory_file {
  // A reference, so the vector must stay alive and unchanged while libtiff reads; map_memory hands
  // out its address.
  const std::vector<unsigned char>& bytes;
  toff_t at = 0;
  std::string error;
};

memory_file& file_of(thandle_t handle) { return *static_cast<memory_file*>(handle); }

tmsize_t read_memory(thandle_t handle, void* buffer, tmsize_t length) {
  memory_file& file = file_of(handle);
  // Seeking past the end is allowed, so the position is tested before the subtraction below, which
  // is unsigned and would wrap. With 100 bytes and the position at 90, a request for 20 gives 10,
  // and the next gives 0.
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
  // toff_t is unsigned: a step backwards arrives as a huge value, and the sum wraps round to the
  // right place. From 50, an offset of -10 gives 40.
  file.at = base + offset;
  return file.at;
}
// The bytes belong to the caller's tiff_facts, so closing the handle has nothing to free.
int close_nothing(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return file_of(handle).bytes.size(); }
// Maps the bytes in place: libtiff then reads strips without copying them.
int map_memory(thandle_t handle, void** base, toff_t* size) {
  memory_file& file = file_of(handle);
  *base = const_cast<unsigned char*>(file.bytes.data());
  *size = file.bytes.size();
  // Tells libtiff that the mapping succeeded; with 0 it would fall back on read_memory and
  // seek_memory.
  return 1;
}
void unmap_nothing(thandle_t, void*, toff_t) {}

int keep_error(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
  auto& file = *static_cast<memory_file*>(user_data);
  // The first error is kept because later ones are often only its consequences. Text beyond 255
  // characters is cut off.
  if (file.error.empty()) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    file.error = text;
  }
  // A result of 1 marks the message as handled, so libtiff does not pass it on to its global
  // handler, which would print it.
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

}  // namespace

bool looks_like_tiff(const unsigned char* head, std::size_t size) {
  if (size < 4) return false;
  // The two letters give the byte order, and the number after them is stored in that order: 42 for
  // classic TIFF, 43 for BigTIFF. So 42 is the bytes 42, 0 after II, and 0, 42 after MM.
  const bool intel = head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
  const bool motorola = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return intel || motorola;
}

namespace {

template <typename T>
T field_or(TIFF* tiff, ttag_t tag, T otherwise) {
  T value = otherwise;
  return TIFFGetFieldDefaulted(tiff, tag, &value) ? value : otherwise;
}

// The colour map's 16-bit entries as 8-bit RGB triples. Some writers put
// 8-bit values in them; a map of nothing above 255 is taken as such, as
// libtiff itself takes it.
std::vector<unsigned char> palette_of(TIFF* tiff, int bits) {
  std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) throw image_error("TIFF palette missing");
  const std::size_t count = std::size_t{1} << bits;
  bool eight_bit = true;
  for (std::size_t i = 0; i < count; ++i) eight_bit = eight_bit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  std::vector<unsigned char> palette;
  for (std::size_t i = 0; i < count; ++i)
    for (const std::uint16_t v : {red[i], green[i], blue[i]})
      palette.push_back(static_cast<unsigned char>(eight_bit ? v : (v * 255u + 32767u) / 65535u));
  return palette;
}

// The pass-through of a single-strip fax scan, or nothing.
std::optional<ccitt_encoding> fax_of(TIFF* tiff, const tiff_facts& facts, std::uint16_t compression,
                                     std::uint16_t photometric) {
  if ((compression != COMPRESSION_CCITTFAX3 && compression != COMPRESSION_CCITTFAX4) || facts.bits != 1 ||
      facts.samples != 1 || facts.indexed || TIFFIsTiled(tiff) || TIFFNumberOfStrips(tiff) != 1)
    return std::nullopt;
  ccitt_encoding fax;
  // The data's white runs are samples of 0: black where 0 is black.
  fax.black_is_1 = photometric == PHOTOMETRIC_MINISBLACK;
  if (compression == COMPRESSION_CCITTFAX4) return fax;
  const auto options = field_or<std::uint32_t>(tiff, TIFFTAG_GROUP3OPTIONS, 0);
  // Two-dimensional rows each carry a tag saying how they are coded, so any
  // K above 0 reads them.
  fax.k = options & GROUP3OPT_2DENCODING ? 4 : 0;
  fax.byte_aligned = (options & GROUP3OPT_FILLBITS) != 0;
  return fax;
}

}  // namespace

tiff_file open_tiff(file_reader& reader) {
  tiff_file result;
  tiff_facts& facts = result.facts;
  facts.file = read_whole_file(reader, "TIFF");
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  TIFF* t = tiff.get();
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height))
    fail(file, "TIFF header damaged");
  result.size = {width, height};
  check_picture_size("TIFF", result.size);

  const auto format = field_or<std::uint16_t>(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  if (format == SAMPLEFORMAT_IEEEFP) throw image_error("TIFF floating-point samples not supported");
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID)
    throw image_error("TIFF signed or complex samples not supported");
  facts.bits = field_or<std::uint16_t>(t, TIFFTAG_BITSPERSAMPLE, 1);
  if (facts.bits < 1 || facts.bits > 16)
    throw image_error("TIFF samples of " + std::to_string(facts.bits) + " bits not supported");
  facts.samples = field_or<std::uint16_t>(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  facts.planar = facts.samples > 1 && field_or<std::uint16_t>(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ==
                                          PLANARCONFIG_SEPARATE;
  const auto compression = field_or<std::uint16_t>(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  if (!TIFFIsCODECConfigured(compression))
    throw image_error("unsupported TIFF: compression " + std::to_string(compression));

  std::uint16_t photometric = 0;
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) throw image_error("TIFF photometric interpretation missing");
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE: facts.min_is_white = true; [[fallthrough]];
    case PHOTOMETRIC_MINISBLACK: facts.colours = 1; break;
    case PHOTOMETRIC_PALETTE:
      if (facts.bits > 8) throw image_error("TIFF palettes of more than 256 colours not supported");
      facts.indexed = true;
      facts.colours = 1;
      facts.palette = palette_of(t, facts.bits);
      break;
    case PHOTOMETRIC_RGB: facts.colours = 3; break;
    case PHOTOMETRIC_SEPARATED:
      if (field_or<std::uint16_t>(t, TIFFTAG_INKSET, INKSET_CMYK) != INKSET_CMYK)
        throw image_error("unsupported TIFF: inks other than CMYK");
      facts.colours = 4;
      break;
    case PHOTOMETRIC_YCBCR:
      facts.ycbcr_jpeg = compression == COMPRESSION_JPEG;
      facts.converted = !facts.ycbcr_jpeg;
      facts.colours = 3;
      break;
    default: facts.converted = true; facts.colours = 3;
  }
  if (facts.converted) {
    // libtiff's RGBA reader converts them; with alpha it would premultiply.
    char message[1024] = {};
    TIFFRGBAImage image{};
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&image, t, 1, message))
      throw image_error("unsupported TIFF: " + library_message(message));
    const bool alpha = image.alpha != 0;
    TIFFRGBAImageEnd(&image);
    if (alpha) throw image_error("unsupported TIFF: photometric interpretation " + std::to_string(photometric) + " with alpha");
    facts.samples = 3;
  }
  if (facts.samples < facts.colours) throw image_error("TIFF has too few samples a pixel");
  // The first sample after the colours is alpha when the file says so;
  // other extra samples are left out.
  std::uint16_t extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (facts.samples > facts.colours && TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) &&
      extra_count >= facts.samples - facts.colours) {
    const std::uint16_t type = extra[extra_count - (facts.samples - facts.colours)];
    facts.alpha = type == EXTRASAMPLE_ASSOCALPHA || type == EXTRASAMPLE_UNASSALPHA;
    facts.associated = type == EXTRASAMPLE_ASSOCALPHA && !facts.indexed;
  }
  // PDF keeps alpha at 8 or 16 bits only.
  facts.page_bits = facts.converted ? 8
                    : std::has_single_bit(static_cast<unsigned>(facts.bits)) && !facts.alpha ? facts.bits
                    : facts.bits <= 8                                                        ? 8
                                                                                             : 16;

  std::uint32_t icc_size = 0;
  void* icc = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc != nullptr) {
    std::vector<unsigned char> profile(static_cast<unsigned char*>(icc), static_cast<unsigned char*>(icc) + icc_size);
    if (icc_components(profile) == (facts.indexed ? 3 : facts.colours)) facts.icc_profile = std::move(profile);
  }
  facts.fax = fax_of(t, facts, compression, photometric);
  facts.reversed_bits = field_or<std::uint16_t>(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) == FILLORDER_LSB2MSB;

  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &orientation);
  facts.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
  if (facts.orientation != 1) result.exif = exif_with_orientation(facts.orientation);
  return result;
}

namespace {

// Sample `index` of a row of `bits`-bit samples as libtiff gives them:
// 16-bit ones in the machine's order, others packed from the high bits.
unsigned sample_at(const unsigned char* row, std::size_t index, int bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    std::uint16_t value;
    std::memcpy(&value, row + index * 2, 2);
    return value;
  }
  const std::size_t bit = index * static_cast<std::size_t>(bits);
  unsigned value = 0;
  for (int i = 0; i < bits; ++i) {
    const std::size_t at = bit + static_cast<std::size_t>(i);
    value = value << 1 | ((row[at / 8] >> (7 - at % 8)) & 1u);
  }
  return value;
}

void put_sample(unsigned char* row, std::size_t index, int bits, unsigned value) {
  if (bits == 8) {
    row[index] = static_cast<unsigned char>(value);
  } else if (bits == 16) {
    row[index * 2] = static_cast<unsigned char>(value >> 8);
    row[index * 2 + 1] = static_cast<unsigned char>(value);
  } else {
    const std::size_t bit = index * static_cast<std::size_t>(bits);
    row[bit / 8] |= static_cast<unsigned char>(value << (8 - bits - static_cast<int>(bit % 8)));
  }
}

// The rows of the page, band by band: a strip, or a row of tiles, of each
// plane, read whole by libtiff, then each row's samples taken to the page's
// depth and order.
void read_rows(const tiff_facts& facts, picture_size size, byte_stage& into) {
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  TIFF* t = tiff.get();
  if (facts.ycbcr_jpeg && !TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) fail(file, "TIFF data damaged");
  const std::uint64_t width = size.width;
  const std::size_t planes = facts.planar ? static_cast<std::size_t>(facts.samples) : 1;
  const std::uint64_t plane_samples = facts.planar ? 1 : static_cast<std::uint64_t>(facts.samples);
  const std::uint64_t plane_row = (width * plane_samples * static_cast<std::uint64_t>(facts.bits) + 7) / 8;
  const bool tiled = TIFFIsTiled(t);
  std::uint32_t tile_width = 0, band = 0;
  if (tiled) {
    const bool read = TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_width) && TIFFGetField(t, TIFFTAG_TILELENGTH, &band);
    // A tile's rows must start on a byte boundary of the picture's.
    if (!read || tile_width == 0 || band == 0 ||
        std::uint64_t{tile_width} * plane_samples * static_cast<std::uint64_t>(facts.bits) % 8 != 0)
      fail(file, "TIFF header damaged");
  } else {
    band = std::min(field_or<std::uint32_t>(t, TIFFTAG_ROWSPERSTRIP, size.height), size.height);
    if (band == 0) fail(file, "TIFF header damaged");
  }
  const std::uint64_t tile_row = (std::uint64_t{tile_width} * plane_samples * static_cast<std::uint64_t>(facts.bits) + 7) / 8;
  const std::uint64_t tile_bytes = tiled ? tile_row * band : 0;
  const std::size_t kept = static_cast<std::size_t>(facts.colours + (facts.alpha ? 1 : 0));
  const std::uint64_t page_row = (width * kept * static_cast<std::uint64_t>(facts.page_bits) + 7) / 8;
  check_decode_memory("TIFF", plane_row * band * planes + tile_bytes + page_row);
  if (tiled && static_cast<std::uint64_t>(TIFFTileSize64(t)) != tile_bytes) fail(file, "TIFF header damaged");

  // Left uninitialised: libtiff fills them, and a strip that claims far
  // more than its data holds fails before most of its pages are touched.
  const std::unique_ptr<unsigned char[]> rows(new unsigned char[static_cast<std::size_t>(plane_row * band * planes)]);
  const std::unique_ptr<unsigned char[]> tile(new unsigned char[static_cast<std::size_t>(tile_bytes)]);
  std::vector<unsigned char> out(static_cast<std::size_t>(page_row));
  const unsigned stored_max = (1u << facts.bits) - 1, page_max = (1u << facts.page_bits) - 1;
  // A palette's indices keep their values; other samples are scaled.
  const bool widened = facts.page_bits != facts.bits;
  // Rows whose every sample the page keeps as it is go to it whole.
  const bool as_stored = !facts.planar && kept == static_cast<std::size_t>(facts.samples) && !widened;
  const int padding = static_cast<int>(page_row * 8 - width * kept * static_cast<std::uint64_t>(facts.page_bits));
  for (std::uint32_t top = 0; top < size.height; top += band) {
    const std::uint32_t count = std::min(band, size.height - top);
    for (std::size_t p = 0; p < planes; ++p) {
      unsigned char* plane = &rows[p * plane_row * band];
      const auto sample = static_cast<std::uint16_t>(p);
      if (!tiled) {
        const tmsize_t wanted = static_cast<tmsize_t>(plane_row * count);
        if (TIFFReadEncodedStrip(t, TIFFComputeStrip(t, top, sample), plane, wanted) != wanted)
          fail(file, "TIFF data damaged");
        continue;
      }
      for (std::uint32_t left = 0; left < size.width; left += tile_width) {
        if (TIFFReadEncodedTile(t, TIFFComputeTile(t, left, top, 0, sample), tile.get(),
                                static_cast<tmsize_t>(tile_bytes)) != static_cast<tmsize_t>(tile_bytes))
          fail(file, "TIFF data damaged");
        const std::uint64_t from = left * plane_samples * static_cast<std::uint64_t>(facts.bits) / 8;
        const std::size_t length = static_cast<std::size_t>(std::min(tile_row, plane_row - from));
        for (std::uint32_t y = 0; y < count; ++y)
          std::memcpy(plane + y * plane_row + from, &tile[y * tile_row], length);
      }
    }
    for (std::uint32_t y = 0; y < count; ++y) {
      const unsigned char* row = &rows[y * plane_row];
      if (as_stored && facts.bits != 16 && padding == 0) {
        into.write(row, out.size());
        continue;
      }
      if (as_stored && facts.bits != 16) {  // the bits past the last sample cleared
        std::memcpy(out.data(), row, out.size());
        out.back() &= static_cast<unsigned char>(0xFF << padding);
        into.write(out.data(), out.size());
        continue;
      }
      if (as_stored) {  // 16 bits in the machine's order, big-endian on the page
        for (std::size_t i = 0; i < out.size(); i += 2) {
          std::uint16_t value;
          std::memcpy(&value, row + i, 2);
          out[i] = static_cast<unsigned char>(value >> 8);
          out[i + 1] = static_cast<unsigned char>(value);
        }
        into.write(out.data(), out.size());
        continue;
      }
      std::fill(out.begin(), out.end(), 0);
      for (std::uint64_t x = 0; x < width; ++x)
        for (std::size_t s = 0; s < kept; ++s) {
          unsigned value = facts.planar ? sample_at(&rows[(s * band + y) * plane_row], x, facts.bits)
                                        : sample_at(&rows[y * plane_row], x * plane_samples + s, facts.bits);
          if (widened && !(facts.indexed && s == 0)) value = (value * page_max + stored_max / 2) / stored_max;
          put_sample(out.data(), x * kept + s, facts.page_bits, value);
        }
      into.write(out.data(), out.size());
    }
  }
}

// The picture as libtiff's RGBA reader converts it, RGB rows: for colours
// the page cannot keep (CIE L*a*b*, YCbCr not coded as JPEG), without alpha.
void read_converted_rows(const tiff_facts& facts, picture_size size,
                         byte_stage& into) {
  const std::uint64_t pixels = std::uint64_t{size.width} * size.height;
  check_decode_memory("TIFF", pixels * 4);
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(pixels));
  // Asked for the file's own orientation, libtiff leaves the rows as they
  // are stored, top row first; the page turns them.
  if (!TIFFReadRGBAImageOriented(tiff.get(), size.width, size.height, raster.data(), facts.orientation, 1))
    fail(file, "TIFF data damaged");
  std::vector<unsigned char> row(std::size_t{size.width} * 3);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint32_t* in = &raster[std::size_t{y} * size.width];
    for (std::uint32_t x = 0; x < size.width; ++x) {
      row[x * 3] = static_cast<unsigned char>(TIFFGetR(in[x]));
      row[x * 3 + 1] = static_cast<unsigned char>(TIFFGetG(in[x]));
      row[x * 3 + 2] = static_cast<unsigned char>(TIFFGetB(in[x]));
    }
    into.write(row.data(), row.size());
  }
}

// The fax scan's coded strip, once libtiff has decoded it without fault.
void write_fax(const tiff_facts& facts, picture_size size, pdf_stream_sink& data) {
  memory_file file{facts.file, 0, {}};
  tiff_ptr tiff = open_memory(file);
  const std::uint64_t decoded = (std::uint64_t{size.width} + 7) / 8 * size.height;
  check_decode_memory("TIFF", decoded);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(decoded));
  if (TIFFReadEncodedStrip(tiff.get(), 0, pixels.data(), static_cast<tmsize_t>(decoded)) !=
          static_cast<tmsize_t>(decoded) ||
      !file.error.empty())
    fail(file, "TIFF data damaged");
  const tmsize_t raw_size = TIFFRawStripSize(tiff.get(), 0);
  if (raw_size <= 0 || static_cast<std::uint64_t>(raw_size) > facts.file.size()) fail(file, "TIFF data damaged");
  std::vector<unsigned char> coded(static_cast<std::size_t>(raw_size));
  if (TIFFReadRawStrip(tiff.get(), 0, coded.data(), raw_size) != raw_size) fail(file, "TIFF data damaged");
  if (facts.reversed_bits) TIFFReverseBits(coded.data(), raw_size);
  data.write(coded.data(), coded.size());
}

}  // namespace

pdf_image describe_tiff(const tiff_facts& facts, picture_size size) {
  pdf_image picture;
  if (facts.fax) {
    picture.width = size.width;
    picture.height = size.height;
    picture.colours = pdf_colours::gray;
    picture.bits_per_component = 1;
    picture.encoding = *facts.fax;
    picture.write = [&facts, size](pdf_stream_sink& data, pdf_stream_sink*) { write_fax(facts, size, data); };
    return picture;
  }
  const decoded_layout layout{facts.colours, facts.alpha, facts.page_bits};
  picture = describe_decoded(size, layout, [&facts, size](byte_stage& into) {
    if (facts.converted) read_converted_rows(facts, size, into);
    else read_rows(facts, size, into);
  });
  if (facts.indexed) {
    picture.colours = pdf_colours::indexed_rgb;
    picture.palette = facts.palette;
  }
  picture.inverted = facts.min_is_white;
  picture.icc_profile = facts.icc_profile;
  if (facts.associated) picture.matte.assign(static_cast<std::size_t>(facts.colours), facts.min_is_white ? 1 : 0);
  return picture;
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
    .rows_to_decode_ahead = bytes_to_write_ahead,
};

}  // namespace conversion
