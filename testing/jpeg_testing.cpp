/*
 * Draws, encodes, edits and decodes small JPEGs for tests. A drawn pattern goes through TurboJPEG
 * first; arithmetic coding and restart markers are then added by libjpeg, which copies the
 * coefficients into a new file. EXIF, ICC and Adobe data are spliced in as raw segments right
 * behind the two SOI bytes, so the coded picture stays untouched. The functions pass whole files
 * by value and share no state, but their order matters: a later insertion lands in front of an
 * earlier one, and recoding does not carry such segments over.
 */
#include "testing/jpeg_testing.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <libexif/exif-utils.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace testing_support {
namespace {

// Frees the TurboJPEG handle on every way out, including the throws after a failed call;
// unique_ptr skips it for a null handle.
struct tj_deleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using tj_handle = std::unique_ptr<void, tj_deleter>;

// The picture make_jpeg draws, one byte per component.
bytes test_pattern(int width, int height, int components) {
  bytes pixels;
  pixels.reserve(static_cast<std::size_t>(width) * height * components);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The flat top left quarter makes the picture asymmetric, so a turned or mirrored copy can
      // be told from the original.
      const bool corner = x < width / 2 && y < height / 2;
      // Runs from 0 to 255 over the row: a width of 5 gives 0, 63, 127, 191, 255. The max keeps a
      // picture one pixel wide from dividing by zero.
      const auto across = static_cast<unsigned char>(x * 255 / std::max(width - 1, 1));
      const auto down = static_cast<unsigned char>(y * 255 / std::max(height - 1, 1));
      using u8 = unsigned char;
      if (components == 1) {
        // The gradient ends at (255 + 255) / 3 = 170, so it stays well below the corner's 235.
        pixels.push_back(corner ? u8{235} : static_cast<u8>((across + down) / 3));
      } else if (components == 3) {
        const u8 rgb[3] = {corner ? u8{250} : across, corner ? u8{220} : down, corner ? u8{40} : u8{90}};
        pixels.insert(pixels.end(), rgb, rgb + 3);
      } else {
        // Counts other than 1 and 3 all get four bytes a pixel here; huffman_jpeg then rejects
        // those that are not 4.
        const u8 cmyk[4] = {corner ? u8{0} : across, corner ? u8{30} : down, corner ? u8{200} : u8{60}, 10};
        pixels.insert(pixels.end(), cmyk, cmyk + 4);
      }
    }
  }
  return pixels;
}

bytes huffman_jpeg(const bytes& pixels, int width, int height, int components, int quality, bool progressive) {
  if (components != 1 && components != 3 && components != 4)
    throw std::runtime_error("make_jpeg: components must be 1, 3 or 4");
  // TurboJPEG gets a bare pointer and works out the extent from the size and format, so a short
  // buffer would be read past its end.
  if (pixels.size() != static_cast<std::size_t>(width) * height * components)
    throw std::runtime_error("encode_jpeg: the pixels do not match the size");
  tj_handle encoder(tjInitCompress());
  if (!encoder) throw std::runtime_error(tjGetErrorStr2(nullptr));
  const int format = components == 1 ? TJPF_GRAY : components == 4 ? TJPF_CMYK : TJPF_RGB;
  // 4:4:4 keeps the chroma at full resolution, so colour edges are not blurred by subsampling.
  const int subsampling = components == 1 ? TJSAMP_GRAY : TJSAMP_444;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means rows without padding. With `out` null, TurboJPEG allocates the buffer
  // itself, which is why tjFree has to release it.
  if (tjCompress2(encoder.get(), pixels.data(), width, 0, height, format, &out, &size, subsampling, quality,
                  progressive ? TJFLAG_PROGRESSIVE : 0) != 0) {
    tjFree(out);
    throw std::runtime_error(tjGetErrorStr2(encoder.get()));
  }
  bytes result(out, out + size);
  tjFree(out);
  return result;
}

// `manager` must stay the first member: libjpeg holds a pointer to it, and jump_out casts that
// pointer back to the whole struct.
struct jpeg_failure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default error_exit, which ends the process. The handler must not return; it
// writes the message while the libjpeg object still exists, then jumps back into recoded, which
// throws from C++ code.
[[noreturn]] void jump_out(j_common_ptr info) {
  auto* failure = reinterpret_cast<jpeg_failure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

void keep_quiet(j_common_ptr) {}

// Rewrites the coefficients of a Huffman-coded JPEG, with arithmetic coding
// or with restart markers: no decoding, so the samples stay exactly those of
// the source.
bytes recoded(const bytes& source_bytes, bool arithmetic, bool progressive, unsigned restart_interval = 0) {
  // Zeroed so that the failure path can destroy both objects even when an error comes before one
  // of them is created.
  jpeg_decompress_struct source{};
  jpeg_compress_struct target{};
  jpeg_failure failure{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  // Both objects share one error manager, so a failure in either reaches the same setjmp.
  source.err = jpeg_std_error(&failure.manager);
  target.err = &failure.manager;
  failure.manager.error_exit = jump_out;
  failure.manager.output_message = keep_quiet;
  // Only C objects live between here and the libjpeg calls that may jump back.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_compress(&target);
    jpeg_destroy_decompress(&source);
    std::free(out);
    throw std::runtime_error(failure.message);
  }
  jpeg_create_decompress(&source);
  jpeg_create_compress(&target);
  jpeg_mem_src(&source, source_bytes.data(), static_cast<unsigned long>(source_bytes.size()));
  jpeg_read_header(&source, TRUE);
  // The coefficient arrays belong to `source`, so it has to stay open until the target is
  // completely written; hence jpeg_finish_compress comes before jpeg_finish_decompress.
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&source);
  // This resets the target to libjpeg's defaults before copying tables and sampling, so the coding
  // choices below must follow it or they would be lost.
  jpeg_copy_critical_parameters(&source, &target);
  target.arith_code = arithmetic ? TRUE : FALSE;
  // Counted in MCUs; 0 writes no restart markers.
  target.restart_interval = restart_interval;
  if (progressive) jpeg_simple_progression(&target);
  jpeg_mem_dest(&target, &out, &out_size);
  jpeg_write_coefficients(&target, coefficients);
  jpeg_finish_compress(&target);
  jpeg_finish_decompress(&source);
  jpeg_destroy_compress(&target);
  jpeg_destroy_decompress(&source);
  bytes result(out, out + out_size);
  std::free(out);
  return result;
}

struct exif_data_deleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};

// Returns a complete APP1 payload, since libexif puts "Exif\0\0" before the TIFF structure. A
// negative `orientation` leaves the tag out; other values are stored unchecked, so 0 or 9 can be
// written for tests of invalid input.
bytes exif_block(int orientation, bool little_endian, bool gps = false) {
  std::unique_ptr<ExifData, exif_data_deleter> data(exif_data_new());
  if (!data) throw std::runtime_error("exif_data_new failed");
  const ExifByteOrder order = little_endian ? EXIF_BYTE_ORDER_INTEL : EXIF_BYTE_ORDER_MOTOROLA;
  exif_data_set_byte_order(data.get(), order);
  exif_data_set_data_type(data.get(), EXIF_DATA_TYPE_COMPRESSED);
  auto add = [&](ExifTag tag) {
    ExifEntry* entry = exif_entry_new();
    if (!entry) throw std::runtime_error("exif_entry_new failed");
    // The entry must join the IFD before it is initialised: libexif finds the byte order through
    // the entry's parents.
    exif_content_add_entry(data->ifd[EXIF_IFD_0], entry);
    exif_entry_initialize(entry, tag);
    exif_entry_unref(entry);  // the IFD holds it now
    return entry;
  };
  // Gives IFD 0 an entry even when the orientation is left out.
  add(EXIF_TAG_X_RESOLUTION);
  if (orientation >= 0) {
    ExifEntry* entry = add(EXIF_TAG_ORIENTATION);
    exif_set_short(entry->data, order, static_cast<ExifShort>(orientation));
  }
  if (gps) {
    // libexif has no defaults for GPS tags: each is filled in here, its data
    // allocated as libexif's default allocator frees it.
    auto add_gps = [&](int tag, ExifFormat format, unsigned components) {
      ExifEntry* entry = exif_entry_new();
      if (!entry) throw std::runtime_error("exif_entry_new failed");
      entry->tag = static_cast<ExifTag>(tag);
      entry->format = format;
      entry->components = components;
      // Three rationals of 8 bytes make 24; the two ASCII components are the letter and its
      // terminating NUL.
      entry->size = exif_format_get_size(format) * components;
      entry->data = static_cast<unsigned char*>(std::calloc(1, entry->size));
      if (!entry->data) throw std::runtime_error("out of memory");
      exif_content_add_entry(data->ifd[EXIF_IFD_GPS], entry);
      exif_entry_unref(entry);
      return entry;
    };
    std::memcpy(add_gps(EXIF_TAG_GPS_LATITUDE_REF, EXIF_FORMAT_ASCII, 2)->data, "N", 2);
    std::memcpy(add_gps(EXIF_TAG_GPS_LONGITUDE_REF, EXIF_FORMAT_ASCII, 2)->data, "E", 2);
    // Degrees, minutes and seconds as fractions: 48° 51' 24.17" north and 2° 17' 40.51" east.
    const ExifRational latitude[3] = {{48, 1}, {51, 1}, {2417, 100}}, longitude[3] = {{2, 1}, {17, 1}, {4051, 100}};
    ExifEntry* north = add_gps(EXIF_TAG_GPS_LATITUDE, EXIF_FORMAT_RATIONAL, 3);
    ExifEntry* east = add_gps(EXIF_TAG_GPS_LONGITUDE, EXIF_FORMAT_RATIONAL, 3);
    for (int i = 0; i < 3; ++i) {
      // A rational is two 32-bit numbers, so the three values start at bytes 0, 8 and 16.
      exif_set_rational(north->data + 8 * i, order, latitude[i]);
      exif_set_rational(east->data + 8 * i, order, longitude[i]);
    }
  }
  unsigned char* saved = nullptr;
  unsigned int size = 0;
  exif_data_save_data(data.get(), &saved, &size);
  if (!saved) throw std::runtime_error("exif_data_save_data failed");
  bytes result(saved, saved + size);
  std::free(saved);
  return result;
}

// `jpeg` must begin with SOI. The length field counts its own two bytes but not the marker, so a
// payload may have up to 65533 bytes; one of 12 is written with length 14 (00 0E).
bytes with_segment_after_soi(const bytes& jpeg, int marker, const bytes& payload) {
  if (payload.size() + 2 > 0xFFFF) throw std::runtime_error("JPEG segment too long");
  const std::size_t length = payload.size() + 2;
  bytes out(jpeg.begin(), jpeg.begin() + 2);
  const unsigned char head[4] = {0xFF, static_cast<unsigned char>(marker), static_cast<unsigned char>(length >> 8),
                                 static_cast<unsigned char>(length & 0xFF)};
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Markers without a length field: TEM (01), RST0 to RST7 (D0 to D7) and SOI (D8). The header walks
// step over them by two bytes.
bool standalone(int marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8); }

}  // namespace

// For arithmetic coding the picture is first made as sequential Huffman, and recoded applies the
// progression, so the samples match those of the plain Huffman file.
bytes make_jpeg(int width, int height, int components, int flags) {
  const bool progressive = (flags & jpeg_progressive) != 0;
  const bytes pixels = test_pattern(width, height, components);
  if ((flags & jpeg_arithmetic) == 0) return huffman_jpeg(pixels, width, height, components, 90, progressive);
  return recoded(huffman_jpeg(pixels, width, height, components, 90, false), true, progressive);
}

bytes encode_jpeg(const bytes& pixels, int width, int height, int components, int quality) {
  return huffman_jpeg(pixels, width, height, components, quality, false);
}

// Returns rows without padding, with the component count taken from the file: a 4 x 2 CMYK picture
// gives 32 bytes.
bytes decode_jpeg(const bytes& jpeg) {
  tj_handle decoder(tjInitDecompress());
  if (!decoder) throw std::runtime_error(tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  auto* data = const_cast<unsigned char*>(jpeg.data());  // TurboJPEG 2.1 is not const-correct
  if (tjDecompressHeader3(decoder.get(), data, static_cast<unsigned long>(jpeg.size()), &width, &height,
                          &subsampling, &colorspace) != 0)
    throw std::runtime_error(tjGetErrorStr2(decoder.get()));
  // YCCK is unpacked to CMYK, and both YCbCr and RGB files come out as RGB.
  const int components = colorspace == TJCS_GRAY ? 1 : (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) ? 4 : 3;
  const int format = components == 1 ? TJPF_GRAY : components == 4 ? TJPF_CMYK : TJPF_RGB;
  bytes pixels(static_cast<std::size_t>(width) * height * components);
  if (tjDecompress2(decoder.get(), data, static_cast<unsigned long>(jpeg.size()), pixels.data(), width, 0, height,
                    format, 0) != 0)
    throw std::runtime_error(tjGetErrorStr2(decoder.get()));
  return pixels;
}

bytes exif_with_orientation(int value, bool little_endian) { return exif_block(value, little_endian); }

bytes exif_without_orientation() { return exif_block(-1, false); }

bytes exif_with_gps(int orientation) { return exif_block(orientation, false, true); }

bytes with_marker_segment(const bytes& jpeg, int marker, const bytes& payload) {
  return with_segment_after_soi(jpeg, marker, payload);
}

// The result is sequential and Huffman-coded whatever `jpeg` was. Add EXIF or ICC segments
// afterwards, as recoding drops them.
bytes with_restart_markers(const bytes& jpeg, unsigned interval) { return recoded(jpeg, false, false, interval); }

bytes with_app1(const bytes& jpeg, const bytes& payload) { return with_segment_after_soi(jpeg, 0xE1, payload); }

// The tag changes nothing in the stored pixels, which are those of make_jpeg for the same size.
bytes jpeg_with_orientation(int width, int height, int value) {
  return with_app1(make_jpeg(width, height), exif_with_orientation(value));
}

// An Adobe segment already in `jpeg` is kept and follows the new one; without_segments with 0xEE
// removes it beforehand.
bytes with_adobe_marker(const bytes& jpeg, int transform) {
  // "Adobe", version 100, two flag words, the transform code.
  const bytes payload = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<unsigned char>(transform)};
  return with_segment_after_soi(jpeg, 0xEE, payload);
}

bytes without_segments(const bytes& jpeg, int marker) {
  // Throws when there is no scan. Success also shows that stepping from byte 2 lands exactly on
  // `scan`, so the loop below can repeat the walk without bounds checks. Everything from the scan
  // on is copied as it is.
  const std::size_t scan = marker_offset(jpeg, 0xDA);
  bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  while (pos < scan) {
    const int code = jpeg[pos + 1];
    // The stored length leaves out the two marker bytes: a length of 5 means 7 bytes in the file.
    const std::size_t size = standalone(code) ? 2 : 2 + (std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]);
    if (code != marker) out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                                   jpeg.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
  out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan), jpeg.end());
  return out;
}

// Gives the offset of the first such marker's 0xFF byte. The four bytes asked for by the loop
// condition cover the marker and its length.
std::size_t marker_offset(const bytes& jpeg, int marker) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const int code = jpeg[pos + 1];
    if (code == marker) return pos;
    // Entropy-coded data follows the scan header, so segment lengths can't be followed further.
    // The match is tested first, so SOS itself can be found.
    if (code == 0xDA) break;
    pos += standalone(code) ? 2 : 2 + (std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3]);
  }
  throw std::runtime_error("no JPEG marker " + std::to_string(marker) + " in the header");
}

// `piece` must be 1 to 65519, so that the 16 bytes of overhead still fit a segment. `order` may
// shuffle, repeat or omit pieces, but its numbers must lie between 1 and the piece count.
bytes with_icc_profile(const bytes& jpeg, const bytes& profile, std::size_t piece, const std::vector<int>& order) {
  // Rounds up: 2500 bytes in pieces of 1000 make 3. Each segment states this count, even when
  // `order` leaves some out.
  const std::size_t count = (profile.size() + piece - 1) / piece;
  std::vector<int> numbers = order;
  if (numbers.empty())
    for (std::size_t i = 1; i <= count; ++i) numbers.push_back(static_cast<int>(i));
  bytes result(jpeg.begin(), jpeg.begin() + 2);
  for (int number : numbers) {
    const std::size_t start = (static_cast<std::size_t>(number) - 1) * piece;
    // Piece 3 of that example starts at 2000 and holds the last 500 bytes, with a length of 516
    // (02 04).
    const std::size_t size = std::min(piece, profile.size() - start), length = 2 + 14 + size;
    // The explicit 12 keeps the NUL that ends the identifier; without it the string would stop at
    // 11 characters.
    const std::string tag("ICC_PROFILE\0", 12);
    result.insert(result.end(), {0xFF, 0xE2, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    result.insert(result.end(), tag.begin(), tag.end());
    result.insert(result.end(), {static_cast<unsigned char>(number), static_cast<unsigned char>(count)});
    result.insert(result.end(), profile.begin() + static_cast<std::ptrdiff_t>(start),
                  profile.begin() + static_cast<std::ptrdiff_t>(start + size));
  }
  result.insert(result.end(), jpeg.begin() + 2, jpeg.end());
  return result;
}

}  // namespace testing_support
