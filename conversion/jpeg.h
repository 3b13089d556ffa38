// JPEG files: the header facts that open_image reads, and the description of
// the file for the PDF layer. Used through image.h.
//
// open_jpeg walks the marker segments, from the start of the file
// to the first scan, then looks for the end marker in the tail of the file
// (normally one 64 KiB read); it holds no more than one segment (at most
// 64 KiB) or one tail piece at a time, whatever sizes the header claims.
// Files over 1 GiB, and pictures wider or taller than 65500 pixels, fail
// there. A Huffman-coded file without an end marker (missing, or damaged)
// is decoded once, at an eighth of its size and with the marker supplied,
// within the decoding memory bound: when its scans are all there and decode
// without a warning, it is kept, and otherwise it fails as truncated.
//
// The PDF gets the picture's data byte for byte (every frame, table and
// scan segment, so the pixels and the quality are exactly the file's) but
// not its metadata: open_jpeg notes which pieces of the file make the
// picture without its EXIF (GPS positions among it; its orientation is read
// first), XMP, IPTC, comments and other application data, and without
// anything behind the end marker (a motion photo's video, further
// pictures). Only the segments that decide the colours are kept: JFIF, the
// colour profile, Adobe's marker. Finding where the picture ends costs a
// read of its scans (64 KiB at a time) only when the last end marker is not
// the file's last two bytes or the header indexes further pictures (MPF);
// otherwise the picture ends with the file and its scans are never read, so
// a second picture appended without an index, or a segment between the
// scans of such a file, would stay.
//
// describe_jpeg has those pieces go into the PDF, copied by the system (a
// missing end marker supplied behind them), except for arithmetic-coded
// files, which PDF readers cannot show: those are decoded whole in memory
// (one picture at a time) and written losslessly as Flate; there a decoder
// warning (data ending early, say) fails the image too, rather than showing
// a picture patched with grey. Every failure throws image_error with a
// short description.
//
// A stored width or height of 0 is not an error at open: the conversion run
// logs the size and then fails the image itself (a height of 0 is how a file
// announces a DNL marker, which PDF readers do not support). describe_jpeg
// refuses such an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

// The coding processes that open_jpeg accepts; the others (lossless,
// hierarchical, samples other than 8 bits) fail at open.
enum class jpeg_coding {
  baseline,                // SOF0
  extended,                // SOF1, Huffman
  progressive,             // SOF2, Huffman
  arithmetic_sequential,   // SOF9
  arithmetic_progressive,  // SOF10
};

// `length` bytes of a file from `offset`.
struct file_range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const file_range&, const file_range&) = default;
};

struct jpeg_facts {
  jpeg_coding coding = jpeg_coding::baseline;
  int components = 0;  // 1 grey, 3 colour, 4 CMYK (or YCCK)
  // An Adobe APP14 marker is present. With 4 components it means CMYK
  // inverted the way Photoshop writes it.
  bool adobe = false;
  // Three components stored as RGB, not YCbCr, with no Adobe marker to say
  // so (component ids 'R', 'G', 'B' and no JFIF marker): readers must be told
  // not to convert the colours.
  bool rgb_without_marker = false;
  // Where the embedded colour profile's parts lie, its APP2 segments' in
  // order; empty when there is none, or when its segments do not make one
  // whole profile. And how many colours it describes (0: none, or damaged).
  std::vector<file_range> icc_profile;
  int icc_components = 0;
  // The file ends without its end marker (or with it damaged) behind a whole
  // picture: the PDF gets the picture's data and then the marker.
  bool end_marker_missing = false;
  // The pieces of the file, in order, that make the picture without its
  // metadata: from the start marker to the end marker, less the segments
  // left out.
  std::vector<file_range> image_data;

  bool arithmetic() const {
    return coding == jpeg_coding::arithmetic_sequential || coding == jpeg_coding::arithmetic_progressive;
  }
  bool inverted_cmyk() const { return adobe && components == 4; }
};

using jpeg_file = opened_picture<jpeg_facts>;

// True when the first bytes of a file are those of a JPEG.
bool looks_like_jpeg(const unsigned char* head, std::size_t size);
// Reads the header of the JPEG file. Throws image_error, or file_error when
// the file cannot be read.
jpeg_file open_jpeg(file_reader& file);
// The picture for the PDF layer; its writing reads `file`, which must outlive
// it. Throws image_error for a picture of no pixels.
pdf_image describe_jpeg(const jpeg_facts& facts, picture_size size, file_reader& file);

}  // namespace conversion
