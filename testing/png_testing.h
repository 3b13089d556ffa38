// Fixture makers for PNG tests: small PNG files encoded in memory by
// libspng, files built chunk by chunk for damaged or impossible ones, and the
// reference pixels that libspng decodes, for comparing with what a PDF holds.
//
// Everything returns fresh bytes; the same arguments always give the same
// bytes. Failures of the libraries throw std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace testing_support {

// A picture to encode. `rows` holds the samples as a PNG stores them, rows
// from the top, each of png_row_bytes(...) bytes: samples below 8 bits packed
// from the high bit, 16-bit samples big-endian, channels in the colour type's
// order (grey; RGB; index; grey, alpha; RGB, alpha).
struct png_picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGB+alpha
  int bit_depth = 8;
  bool interlaced = false;
  bytes rows;
  bytes palette;  // RGB triples, for colour type 3
  // The tRNS chunk when not empty: {grey} (type 0), {red, green, blue}
  // (type 2), or one alpha value per palette entry from the first (type 3).
  std::vector<std::uint16_t> transparency;
  // The eXIf chunk when not empty: the TIFF structure, without the "Exif\0\0"
  // that a JPEG's APP1 segment puts before it.
  bytes exif;
};

std::size_t png_row_bytes(std::uint32_t width, int color_type, int bit_depth);

// Rows for png_picture whose samples differ from pixel to pixel and row to
// row, using the whole range of the bit depth (below `palette_entries` for
// colour type 3) and, with an alpha channel, alpha values from fully
// transparent to opaque.
bytes png_test_rows(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                    unsigned palette_entries = 0);

// A palette of `entries` distinct colours.
bytes png_test_palette(unsigned entries);

// The PNG file of the picture, encoded by libspng.
bytes make_png(const png_picture& picture);
// A PNG of the test rows, with a full test palette for colour type 3.
bytes make_png(std::uint32_t width, std::uint32_t height, int color_type = 2, int bit_depth = 8,
               bool interlaced = false);

// Building blocks for files that libspng would refuse to write.
// A whole chunk: length, type, data and its CRC.
bytes png_chunk(const std::string& type, const bytes& data);
// An IHDR chunk's data.
bytes png_ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth, int color_type, int interlace = 0);
// The PNG signature followed by the given chunks.
bytes png_from_chunks(const std::vector<bytes>& chunks);
// zlib's compression of `data`, as the IDAT chunks carry it.
bytes zlib_compress(const bytes& data);
// `png` with an iCCP chunk carrying `profile` right after its header.
bytes with_icc_profile_chunk(const bytes& png, const bytes& profile);

// The offset of the `nth` chunk (from 0) of type `type` in `png`: where its
// length field starts. Throws when there is none.
std::size_t png_chunk_offset(const bytes& png, const std::string& type, int nth = 0);
// The IDAT chunks' data, concatenated.
bytes png_image_data(const bytes& png);

// A large picture made in a moment: the PNG file of `rows_size` bytes of
// filtered rows, all zeros but a 5 (an unknown filter) at `bad_filter_at` if
// that is below `rows_size`, written to `path` as stored deflate blocks, one
// IDAT chunk each, whose zeros are left as holes in the file. The header
// says `width` x `height` of 8-bit samples of `color_type` (0 or 4).
void write_sparse_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height, int color_type,
                      std::uint64_t rows_size, std::uint64_t bad_filter_at = UINT64_MAX);

// Damage: `data` with the byte at `offset` inverted, or cut to `size` bytes.
bytes with_byte_flipped(bytes data, std::size_t offset);
bytes truncated(bytes data, std::size_t size);

// What libspng decodes from `png`: RGBA with 16 bits per channel (host
// order), transparency applied, no gamma. Samples below 16 bits are scaled
// up (a sample v of b bits becomes v * 65535 / (2^b - 1)).
struct png_pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint16_t> rgba;
};
png_pixels decode_png(const bytes& png);

// The pixels that an image XObject read back by read_pdf shows, in the same
// form: colour from /DeviceGray, /DeviceRGB or an /Indexed palette over
// /DeviceRGB (an index beyond the palette shows its last entry, as PDF
// readers clamp it), alpha from its soft mask or its /Mask colour key,
// opaque without either. Throws on anything else.
png_pixels pdf_image_pixels(const pdf_image& image);

}  // namespace testing_support
