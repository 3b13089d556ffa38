// PNG files: the header facts that open_image reads, and the description of
// the file for the PDF layer. Used through image.h.
//
// open_png walks the file's chunks once, in order, through a small window,
// and checks their structure there (signature, header values, every
// chunk's CRC, chunk order, palette and transparency sizes, the image data's
// length against the picture's size); it keeps the small chunks that
// embedding needs and where the image data lies, never the file: a picture
// of any size holds a window at a time. A picture of more than
// limits::max_pixels pixels fails there, from its header.
// Pictures are always kept lossless and as stored: where PDF can read the
// file's own compressed data, the IDAT payloads are copied as they are, once
// inflated to check that they are whole; otherwise the program decodes the
// rows itself (one at a time unless the file is interlaced, whose passes
// are put together in the whole picture; a large picture's data inflated
// ahead on a thread that ends with the decoding) and they are compressed
// again. Every read of the image data after the opening (its check, its
// decoding, its copy into the PDF) goes through a window again and finds each
// chunk's CRC, and every chunk's length and CRC fields, as the opening did:
// so what is copied is what was checked, and a file that changed or shrank
// meanwhile fails its picture with "the file changed while it was read".
// Every failure throws image_error with a short description.
//
// A png_facts refers to the file_reader it was opened from (the image's own
// file), which must outlive it. Different pictures may be checked or decoded
// on different threads at once; one picture's facts are used by one thread
// at a time.
//
// The work is split by concept: png_chunks.cpp opens and checks the file,
// png_passthrough.cpp checks the data that is copied as it is,
// png_decode.cpp decodes rows, and png.cpp describes the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/file_bytes.h"
#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

// How the picture's transparency reaches the PDF.
enum class png_mask {
  none,
  // One sample value (grey, RGB) or one range of palette indices is fully
  // transparent and everything else opaque: a /Mask colour key, exact.
  color_key,
  // Partial transparency (an alpha channel, or a palette with alpha
  // values): a soft mask image of its own.
  soft_mask,
};

struct png_facts {
  file_reader* source = nullptr;  // the file opened, not owned
  int bit_depth = 0;
  int color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGB+alpha
  bool interlaced = false;
  std::vector<unsigned char> palette;       // colour type 3: the PLTE payload, RGB triples
  std::vector<unsigned char> transparency;  // the tRNS payload as stored
  // The iCCP chunk's payload (name, method, the compressed profile) where its
  // profile is whole, and how many colours the profile describes (0: none, or
  // damaged); png_detail::inflate_profile gives the profile.
  std::vector<unsigned char> icc_chunk;
  int icc_components = 0;
  std::uint64_t first_idat = 0;             // offset of the first IDAT chunk
  std::uint64_t idat_end = 0;               // offset just past the last IDAT chunk
  std::uint64_t idat_size = 0;              // the IDAT payloads together
  // A CRC-32 of every IDAT chunk's length and CRC fields, in order: with
  // each chunk's CRC found again, the image data is the one the opening saw.
  std::uint32_t idat_digest = 0;

  // True when the colour stream is the IDAT payloads as they are, which PDF
  // reads with its PNG predictor: a file that is not interlaced and has no
  // alpha channel.
  bool passthrough = false;
  png_mask mask = png_mask::none;
  // For color_key: the /Mask array's numbers, low and high per component.
  std::vector<unsigned> color_key;

  // What prepare_png found, on whichever thread prepared the picture; the
  // rest above is what the file says. (bytes_held counts palette_mask and
  // decoded_rows.)
  //
  // Whether the data of a passed-through picture was already checked, and
  // the failure the check found (empty when the data is whole).
  bool data_checked = false;
  std::string data_failure;
  // A passed-through palette picture with a soft mask: the mask's stream,
  // compressed as drawing writes it, made from the rows that its data check
  // decodes in place of a mere inflation (pictures of at most
  // palette_mask_limit pixels; empty otherwise, and then decoded again when
  // drawn).
  std::vector<unsigned char> palette_mask;
  // A decoded picture decoded ahead, by its preparation beside other
  // pictures where the run let it hold its rows (png_rows_to_decode_ahead):
  // every row as the file stores it, one after another; or the failure that
  // decoding met, which drawing then fails with. Otherwise the rows are
  // decoded as the picture is drawn.
  bool decoded_ahead = false;
  file_bytes decoded_rows;
  std::string decode_failure;

  bool alpha_channel() const { return color_type == 4 || color_type == 6; }
};

using png_file = opened_picture<png_facts>;

// True when the first bytes of a file are those of a PNG.
bool looks_like_png(const unsigned char* head, std::size_t size);
// Walks the PNG file's chunks and checks its structure. Throws image_error,
// or file_error when the file cannot be read. The facts refer to `file`.
png_file open_png(file_reader& file);
// Checks ahead of drawing what drawing would check, where that is most of
// its work (the data of a passed-through picture), and keeps the outcome in
// the facts; drawing then fails with it after the size line, as it would
// have. Never throws for the picture's own faults. All of it on the calling
// thread, as prepare_for_pdf says.
// With `decode_ahead`, a picture whose rows are decoded for the PDF is
// decoded too, and its rows kept (those of png_rows_to_decode_ahead only).
void prepare_png(png_facts& png, picture_size size, bool decode_ahead = false);
inline constexpr std::uint64_t palette_mask_limit = std::uint64_t{16} << 20;
// The bytes of rows that decoding the picture ahead would hold: those of a
// picture that is decoded for the PDF, up to decode_ahead_limit; else 0.
std::uint64_t png_rows_to_decode_ahead(const png_facts& png, picture_size size);
inline constexpr std::uint64_t decode_ahead_limit = std::uint64_t{16} << 20;
// The picture for the PDF layer; it refers to `png`, which must outlive it.
// Its writing throws image_error when the data fails to decode.
pdf_image describe_png(const png_facts& png, picture_size size);

}  // namespace conversion
