// Every bound the program sets on what one file, one picture or one run may
// make it hold or do, named once. Each is far beyond any real picture and is
// there for hostile or damaged files: a value is checked against its bound
// before anything is allocated for it, and a file beyond a bound becomes an
// error line, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conversion::limits {

// The most pixels one picture may have (a 268-megapixel one): the order of
// the decompression-bomb guards of common image libraries, and far more than
// an A4 page can show.
inline constexpr std::uint64_t max_pixels = std::uint64_t{1} << 28;

// The most memory one picture's decoding may take (its rows, a library's
// planes), and the largest file read into memory.
inline constexpr std::uint64_t max_decode_bytes = std::uint64_t{1} << 30;

// A JPEG's decoding path (its samples, and for progressive files libjpeg's
// coefficients): a 40-megapixel colour photo, sequential. Its header is not
// to be trusted: arithmetic decoding reads zeros once the data ends, so a few
// hundred bytes can claim 65535 by 65535 pixels.
inline constexpr std::uint64_t max_jpeg_decode_bytes = std::uint64_t{128} << 20;
// libjpeg's own limit on either side: no reader decodes a larger picture.
inline constexpr std::uint32_t max_jpeg_side = 65500;
// The largest JPEG file copied into the PDF; a larger one is damaged or
// sparse.
inline constexpr std::uint64_t max_jpeg_file_bytes = std::uint64_t{1} << 30;

// The largest embedded colour profile kept (print profiles run to a few MiB).
inline constexpr std::uint64_t max_profile_bytes = std::uint64_t{16} << 20;

// The largest EXIF block kept from a PNG's eXIf chunk (a JPEG's segment
// holds at most 64 KiB); a larger chunk is passed over, as a damaged one is.
inline constexpr std::uint64_t max_exif_bytes = std::uint64_t{4} << 20;

// HEIF pictures derived from others (grids, overlays, identities): how many
// a file may have, and how deep they may nest (a grid is 1, a grid of grids
// 2). libheif decodes every input of each in turn, whatever the count.
inline constexpr std::size_t max_heif_derived_items = 32;
inline constexpr std::size_t max_heif_derivation_depth = 3;

// The largest single buffer a format's library may take for one file (a
// TIFF strip or tile, say).
inline constexpr std::uint64_t max_library_allocation = std::uint64_t{256} << 20;

// What the pictures opened ahead of the one being drawn may hold together.
inline constexpr std::uint64_t lookahead_bytes = std::uint64_t{256} << 20;
// What pictures decoded ahead may hold together, their rows and, while one
// is decoded, its file.
inline constexpr std::uint64_t decode_ahead_bytes = std::uint64_t{20} << 20;

}  // namespace conversion::limits
