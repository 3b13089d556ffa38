// Fixture makers for JPEG tests: small JPEG files made in memory with
// TurboJPEG (and libjpeg for arithmetic coding), EXIF blocks made with
// libexif, and a few byte-level edits for damaged or unusual files.
//
// Everything returns fresh bytes; the same arguments always give the same
// bytes. Failures of the libraries throw std::runtime_error.
#pragma once

#include <cstddef>

#include "testing/test_support.h"

namespace testing_support {

// Options of make_jpeg, combined with |.
inline constexpr int jpeg_progressive = 1;  // progressive coding (SOF2, or SOF10 with jpeg_arithmetic)
inline constexpr int jpeg_arithmetic = 2;   // arithmetic coding (SOF9 or SOF10)

// A JPEG of width x height pixels with 1 (grey), 3 (RGB, no subsampling) or
// 4 (CMYK; TurboJPEG writes it as Adobe YCCK, so it carries an Adobe APP14
// marker) components, at quality 90, with a JFIF marker unless CMYK. The
// top-left quadrant is a flat light block and the rest a gradient that grows
// to the right and downwards, so a turned or mirrored picture shows. The
// arithmetic-coded files hold the same coefficients as the Huffman-coded ones
// of the same size, so they decode to the same samples.
bytes make_jpeg(int width, int height, int components = 3, int flags = 0);

// The JPEG of `pixels` (width x height, rows from the top, one byte per
// component: 1 grey, 3 RGB, 4 CMYK as TurboJPEG takes it), encoded by
// TurboJPEG without subsampling at `quality`, as make_jpeg encodes its
// pattern.
bytes encode_jpeg(const bytes& pixels, int width, int height, int components, int quality = 90);

// The samples that TurboJPEG decodes from `jpeg`, rows from the top, one byte
// per component: grey, RGB, or CMYK as stored (for 4 components).
bytes decode_jpeg(const bytes& jpeg);

// An EXIF block as an APP1 segment carries it ("Exif\0\0" and the TIFF
// structure), whose first IFD holds the Orientation tag with `value` (any
// 16-bit value, also those outside 1 to 8), in Motorola (big-endian) byte
// order or, with `little_endian`, in Intel order.
bytes exif_with_orientation(int value, bool little_endian = false);
// A well-formed EXIF block with a resolution tag but no Orientation tag.
bytes exif_without_orientation();
// An EXIF block with the Orientation tag at `orientation` and a GPS IFD
// giving a position (latitude and longitude), as a phone writes it.
bytes exif_with_gps(int orientation);

// `jpeg` with a segment of marker code `marker` carrying `payload` inserted
// right after SOI.
bytes with_marker_segment(const bytes& jpeg, int marker, const bytes& payload);
// The same picture with restart markers every `interval` MCUs, its
// coefficients copied, not coded again: it decodes to the same samples.
bytes with_restart_markers(const bytes& jpeg, unsigned interval);

// `jpeg` with an APP1 segment carrying `payload` inserted right after SOI.
bytes with_app1(const bytes& jpeg, const bytes& payload);
// make_jpeg(width, height) with an EXIF block whose Orientation is `value`.
bytes jpeg_with_orientation(int width, int height, int value);
// `jpeg` with an Adobe APP14 segment (colour transform code `transform`:
// 0 none, 1 YCbCr, 2 YCCK) inserted right after SOI.
bytes with_adobe_marker(const bytes& jpeg, int transform);
// `jpeg` without its header segments whose marker code is `marker` (0xEE
// drops Adobe markers, 0xE0 the JFIF marker).
bytes without_segments(const bytes& jpeg, int marker);
// `jpeg` with `profile` in APP2 "ICC_PROFILE" segments right after SOI, each
// holding at most `piece` bytes of it (by default as many as a segment can),
// in the order `order` gives their numbers (from 1; empty: in sequence).
bytes with_icc_profile(const bytes& jpeg, const bytes& profile, std::size_t piece = 65535 - 2 - 14,
                       const std::vector<int>& order = {});
// The offset of the first marker `marker` (its 0xFF byte) among the header
// segments, up to and including the first SOS (0xDA). Throws when absent.
std::size_t marker_offset(const bytes& jpeg, int marker);

}  // namespace testing_support
