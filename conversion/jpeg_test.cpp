#include <fcntl.h>
#include <gtest/gtest.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "conversion/errors.h"
#include "conversion/image.h"
#include "conversion/jpeg.h"
#include "testing/jpeg_testing.h"
#include "conversion/pdf_output.h"

namespace {

using conversion::image;
using conversion::jpeg_coding;
using testing_support::bytes;

// Writes to a.jpg unless told otherwise, so a second call in the same directory replaces the file
// behind an image opened earlier. Tests that loop are done with one image before they open the
// next.
image open_bytes(const testing_support::temp_dir& dir, const bytes& content, const std::string& name = "a.jpg") {
  const auto path = dir.path() / name;
  testing_support::write_file(path, content);
  return conversion::open_image(path.string());
}

// Why `content` fails to open, or "(opened)" when it opens.
std::string opening_failure(const testing_support::temp_dir& dir, const bytes& content) {
  // Only image_error is turned into text. An exception of an unrelated type passes through and
  // fails the test that called.
  try {
    open_bytes(dir, content);
  } catch (const conversion::image_error& e) {
    return e.what();
  }
  // Matches none of the expected messages, so a file that opens by mistake shows up as a plain
  // mismatch in the caller's comparison.
  return "(opened)";
}

// The image XObject of a small PDF that holds nothing else, read back.
struct embedded {
  // Kept beside the stream because a qpdf object handle depends on the QPDF it came from; the
  // document has to live as long as the handle is used.
  std::shared_ptr<QPDF> pdf;
  QPDFObjectHandle stream;

  std::string name(const char* key) { return stream.getDict().getKey(key).getName(); }
  long long integer(const char* key) { return stream.getDict().getKey(key).getIntValue(); }
  bool has(const char* key) { return stream.getDict().hasKey(key); }
  // The stream as stored, with no filter undone. For a /DCTDecode image these are the bytes of the
  // JPEG file itself, which is what lets tests compare them with the input.
  bytes raw() {
    auto data = stream.getRawStreamData();
    return bytes(data->getBuffer(), data->getBuffer() + data->getSize());
  }
  // Undoes general-purpose filters such as Flate but not DCT, so it suits the arithmetic-coded
  // pictures, which are stored as samples; raw() serves the others.
  bytes decoded() {
    auto data = stream.getStreamData(qpdf_dl_generalized);
    return bytes(data->getBuffer(), data->getBuffer() + data->getSize());
  }
};

const conversion::jpeg_facts& jpeg_of(const image& img) { return img.facts.get<conversion::jpeg_facts>(); }

// Overwrites out.pdf in `dir` on each call. An image_error from describing or writing the image
// leaves this function uncaught, and the failure tests rely on that.
embedded embed_and_read(const image& img, const testing_support::temp_dir& dir) {
  const auto path = dir.path() / "out.pdf";
  // Declared outside the block because the object number is needed after the writer is gone, to
  // find the image again.
  int number = 0;
  {
    // The block destroys the writer and its output file, in that order, before qpdf opens the
    // path, so the file is read only after it has been committed.
    std::unique_ptr<conversion::output_file> file = conversion::system_file_system().create_output(path.string());
    conversion::pdf_output out(*file);
    out.write("%PDF-1.4\n");
    // Both numbers are reserved before anything is written, since the catalog names the pages
    // object by its number.
    const int catalog = out.reserve(), pages = out.reserve();
    number = conversion::write_image(out, conversion::describe_for_pdf(img));
    out.begin_object(pages);
    // The page tree is empty and nothing refers to the image, so it can be reached only by its
    // object number.
    out.write("<</Type /Pages /Kids [] /Count 0>>");
    out.end_object();
    out.begin_object(catalog);
    out.write("<</Type /Catalog /Pages " + std::to_string(pages) + " 0 R>>");
    out.end_object();
    out.finish(catalog);
    // Comes after finish, so that the file committed is a complete PDF.
    file->commit();
  }
  embedded result{std::make_shared<QPDF>(), {}};
  result.pdf->processFile(testing_support::utf8(path).c_str());
  // qpdf repairs many structural faults, such as a bad cross-reference table, and merely warns.
  // Without this check a malformed PDF could still pass the tests.
  EXPECT_FALSE(result.pdf->anyWarnings());
  result.stream = result.pdf->getObjectByID(number, 0);
  return result;
}

// Grey, colour and CMYK in each coding that can be made: the header facts,
// and the stream the PDF gets.
struct coding_case {
  int components;
  // Bits handed on to make_jpeg, combined with |; 0 stands for the baseline cases.
  int flags;
  jpeg_coding coding;
  // The expected PDF name, with its leading slash, as embedded::name returns it.
  const char* color_space;
};

class jpeg_codings : public testing::TestWithParam<coding_case> {};

TEST_P(jpeg_codings, open_reads_the_header_and_embed_keeps_the_picture) {
  const coding_case& c = GetParam();
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(37, 23, c.components, c.flags);
  const image img = open_bytes(dir, jpeg);
  EXPECT_NE(img.facts.get_if<conversion::jpeg_facts>(), nullptr);
  EXPECT_EQ(img.stored_width, 37u);
  EXPECT_EQ(img.stored_height, 23u);
  EXPECT_EQ(jpeg_of(img).components, c.components);
  EXPECT_EQ(jpeg_of(img).coding, c.coding);
  EXPECT_EQ(jpeg_of(img).adobe, c.components == 4);  // TurboJPEG marks its CMYK files
  EXPECT_TRUE(img.exif.empty());

  embedded pdf = embed_and_read(img, dir);
  EXPECT_EQ(pdf.name("/Subtype"), "/Image");
  EXPECT_EQ(pdf.integer("/Width"), 37);
  EXPECT_EQ(pdf.integer("/Height"), 23);
  EXPECT_EQ(pdf.integer("/BitsPerComponent"), 8);
  EXPECT_EQ(pdf.name("/ColorSpace"), c.color_space);
  if (c.components == 4)
    EXPECT_EQ(pdf.stream.getDict().getKey("/Decode").unparse(), "[ 1 0 1 0 1 0 1 0 ]");
  else
    EXPECT_FALSE(pdf.has("/Decode"));
  EXPECT_FALSE(pdf.has("/DecodeParms") && pdf.name("/Filter") == "/DCTDecode");

  if (jpeg_of(img).arithmetic()) {
    // PDF readers know no arithmetic coding: the samples go in, losslessly.
    EXPECT_EQ(pdf.name("/Filter"), "/FlateDecode");
    const bytes samples = pdf.decoded();
    EXPECT_EQ(samples, testing_support::decode_jpeg(jpeg));
    // The same coefficients coded with Huffman tables decode alike: the
    // samples are the picture's, not just the decoder's.
    EXPECT_EQ(samples, testing_support::decode_jpeg(testing_support::make_jpeg(37, 23, c.components)));
  } else {
    EXPECT_EQ(pdf.name("/Filter"), "/DCTDecode");
    EXPECT_EQ(pdf.raw(), jpeg);
  }
}

INSTANTIATE_TEST_SUITE_P(
    all, jpeg_codings,
    testing::Values(
        coding_case{1, 0, jpeg_coding::baseline, "/DeviceGray"},
        coding_case{3, 0, jpeg_coding::baseline, "/DeviceRGB"},
        coding_case{4, 0, jpeg_coding::baseline, "/DeviceCMYK"},
        coding_case{1, testing_support::jpeg_progressive, jpeg_coding::progressive, "/DeviceGray"},
        coding_case{3, testing_support::jpeg_progressive, jpeg_coding::progressive, "/DeviceRGB"},
        coding_case{4, testing_support::jpeg_progressive, jpeg_coding::progressive, "/DeviceCMYK"},
        coding_case{1, testing_support::jpeg_arithmetic, jpeg_coding::arithmetic_sequential, "/DeviceGray"},
        coding_case{3, testing_support::jpeg_arithmetic, jpeg_coding::arithmetic_sequential, "/DeviceRGB"},
        coding_case{4, testing_support::jpeg_arithmetic, jpeg_coding::arithmetic_sequential, "/DeviceCMYK"},
        coding_case{3, testing_support::jpeg_arithmetic | testing_support::jpeg_progressive,
                    jpeg_coding::arithmetic_progressive, "/DeviceRGB"}),
    [](const testing::TestParamInfo<coding_case>& param_info) {
      // Test names must be unique within the suite, so both flags go into the name: 3 components
      // with both set give "3_components_arithmetic_progressive".
      const int flags = param_info.param.flags;
      return std::to_string(param_info.param.components) + "_components" +
             (flags & testing_support::jpeg_arithmetic ? "_arithmetic" : "") +
             (flags & testing_support::jpeg_progressive ? "_progressive" : "");
    });

// Overwrites in place and never grows the data, so the offset plus the replacement's length must
// not pass the end. `data` is a copy, which leaves the caller's bytes intact and lets calls be
// nested.
bytes patched(bytes data, std::size_t offset, std::initializer_list<unsigned char> replacement) {
  std::copy(replacement.begin(), replacement.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
  return data;
}

// Keeps the first `size` bytes; `size` must not exceed the data's length.
bytes cut(const bytes& data, std::size_t size) { return bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size)); }

bytes joined(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Where each scan header (SOS) starts. Scan data stuffs every 0xFF that is
// not a marker, so the byte pair is found only at markers.
std::vector<std::size_t> scan_offsets(const bytes& jpeg) {
  std::vector<std::size_t> offsets;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty input from wrapping
  // round to a huge bound.
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) offsets.push_back(i);
  return offsets;
}

// `count` restart interval segments, which the PDF gets, each followed by
// an empty comment when `comments`, which it does not.
bytes restart_intervals(int count, bool comments) {
  bytes segments;
  for (int i = 0; i < count; ++i) {
    segments.insert(segments.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00});
    if (comments) segments.insert(segments.end(), {0xFF, 0xFE, 0x00, 0x02});
  }
  return segments;
}

// `segment` (marker and all) inserted right after SOI.
bytes with_segment(const bytes& jpeg, const bytes& segment) {
  // SOI is two bytes long, so the file is split at offset 2 and the rest follows the new segment
  // unchanged.
  return joined(joined(cut(jpeg, 2), segment), bytes(jpeg.begin() + 2, jpeg.end()));
}

TEST(jpeg_open, keeps_the_first_exif_block_only) {
  testing_support::temp_dir dir;
  // The two blocks differ in orientation, 6 against 3, so the comparison at the end tells which of
  // them was kept.
  const bytes first = testing_support::exif_with_orientation(6);
  const bytes second = testing_support::exif_with_orientation(3);
  const std::string xmp = "http://ns.adobe.com/xap/1.0/";
  bytes xmp_payload(xmp.begin(), xmp.end());
  // The XMP identifier ends with a zero byte. XMP shares the APP1 marker with EXIF, so the reader
  // has to tell them apart by the payload and pass this one over.
  xmp_payload.push_back(0);
  // Inserted in reverse: XMP comes first, then the two EXIF blocks.
  const bytes jpeg = testing_support::with_app1(
      testing_support::with_app1(testing_support::with_app1(testing_support::make_jpeg(16, 16), second), first),
      xmp_payload);
  EXPECT_EQ(open_bytes(dir, jpeg).exif, first);
}

TEST(jpeg_open, colour_facts_that_change_the_pdf_dictionary) {
  testing_support::temp_dir dir;
  const bytes rgb = testing_support::make_jpeg(16, 16, 3);
  const bytes cmyk = testing_support::make_jpeg(16, 16, 4);

  // Adobe-marked colour is not CMYK: nothing to invert.
  {
    const image img = open_bytes(dir, testing_support::with_adobe_marker(rgb, 1), "adobe_rgb.jpg");
    EXPECT_TRUE(jpeg_of(img).adobe);
    EXPECT_FALSE(embed_and_read(img, dir).has("/Decode"));
  }
  // CMYK without the marker is plain CMYK.
  {
    const image img = open_bytes(dir, testing_support::without_segments(cmyk, 0xEE), "plain_cmyk.jpg");
    EXPECT_FALSE(jpeg_of(img).adobe);
    embedded pdf = embed_and_read(img, dir);
    EXPECT_EQ(pdf.name("/ColorSpace"), "/DeviceCMYK");
    EXPECT_FALSE(pdf.has("/Decode"));
  }
  // Components named R, G, B and no JFIF marker: stored as RGB, so the
  // reader must not convert from YCbCr.
  {
    // Takes out the JFIF segment (APP0), since with it present the component ids are not taken as
    // a sign of RGB.
    bytes named = testing_support::without_segments(rgb, 0xE0);
    const std::size_t frame = testing_support::marker_offset(named, 0xC0);
    const std::size_t scan = testing_support::marker_offset(named, 0xDA);
    // In the frame header, counted from its marker, the component entries start at offset 10 and
    // take three bytes each, the id first: 10, 13 and 16.
    named = patched(named, frame + 10, {'R'});
    named = patched(named, frame + 13, {'G'});
    named = patched(named, frame + 16, {'B'});
    // The scan header names the same components in two-byte entries from offset 5, so the ids sit
    // at 5, 7 and 9. They must be changed together with the frame's, or the scan would name
    // components the frame lacks and the file would fail to open.
    named = patched(named, scan + 5, {'R'});
    named = patched(named, scan + 7, {'G'});
    named = patched(named, scan + 9, {'B'});
    const image img = open_bytes(dir, named, "rgb_named.jpg");
    EXPECT_TRUE(jpeg_of(img).rgb_without_marker);
    embedded pdf = embed_and_read(img, dir);
    // A ColorTransform of 0 tells the PDF reader to take the three components as they are, without
    // a conversion from YCbCr.
    EXPECT_EQ(pdf.stream.getDict().getKey("/DecodeParms").unparse(), "<< /ColorTransform 0 >>");
    EXPECT_EQ(pdf.raw(), named);
  }
  // With the JFIF marker kept, the same names mean nothing.
  EXPECT_FALSE(jpeg_of(open_bytes(dir, rgb)).rgb_without_marker);
}

TEST(jpeg_open, tolerates_what_decoders_pass_over) {
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(20, 10);
  // Camera files carry data after the end marker; more than one tail read's
  // worth here, and without a byte pair that could pass for the end marker.
  bytes tail(200 * 1024, 0x5A);
  // The PDF gets the picture without what follows its end marker and without
  // comments; fill and stray bytes stay where they were.
  const struct {
    const char* name;
    bytes content;
    bytes stream;
  } cases[] = {
      {"data after the end", joined(jpeg, tail), jpeg},
      // The tail is read backwards, 4 KiB first, then in 64 KiB pieces; here
      // a piece starts on the marker's second byte.
      {"end marker across the first two reads", joined(jpeg, bytes(4 * 1024 - 1, 0x5A)), jpeg},
      {"end marker across the next two reads", joined(jpeg, bytes(68 * 1024 - 2, 0x5A)), jpeg},
      {"fill bytes before a marker", with_segment(jpeg, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i'}),
       with_segment(jpeg, {0xFF, 0xFF})},
      {"stray bytes before a marker", with_segment(jpeg, {0xFF, 0xFE, 0x00, 0x02, 0x12, 0x00, 0x34}),
       with_segment(jpeg, {0x12, 0x00, 0x34})},
      {"restart marker in the header", with_segment(jpeg, {0xFF, 0xD0}), with_segment(jpeg, {0xFF, 0xD0})},
      {"empty comment", with_segment(jpeg, {0xFF, 0xFE, 0x00, 0x02}), jpeg},
      // As many pieces of the file as the stream may be made of.
      {"4096 comments between restart intervals", with_segment(jpeg, restart_intervals(4096, true)),
       with_segment(jpeg, restart_intervals(4096, false))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const image img = open_bytes(dir, c.content);
    EXPECT_EQ(img.stored_width, 20u);
    EXPECT_EQ(img.stored_height, 10u);
    EXPECT_EQ(embed_and_read(img, dir).raw(), c.stream);
  }
}

// A segment: its marker, its length, its payload.
bytes segment(int marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  bytes out = {0xFF, static_cast<unsigned char>(marker), static_cast<unsigned char>(length >> 8),
               static_cast<unsigned char>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// `inserted` placed at `offset` of `data`.
bytes inserted_at(const bytes& data, std::size_t offset, const bytes& inserted) {
  return joined(joined(cut(data, offset), inserted), bytes(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end()));
}

bool contains(const bytes& data, const bytes& part) {
  return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

// What a motion photo carries behind its picture: 1 MB of a video's bytes,
// among them end and start markers, and a text to look for.
bytes motion_photo_video() {
  bytes video(1 << 20);
  std::uint32_t state = 12345;
  for (auto& b : video) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
  for (std::size_t at = 1000; at + 4 < video.size(); at += 4096) video[at] = 0xFF, video[at + 1] = 0xD9;
  video[5000] = 0xFF, video[5001] = 0xD8;
  const std::string secret = "ftypmp42 secret video";
  std::copy(secret.begin(), secret.end(), video.begin() + 4);
  video.back() = 0x00;
  return video;
}

// A phone's photo carries where it was taken (EXIF GPS), XMP, IPTC, comments
// and often a video or further pictures behind its end marker. The PDF gets
// the picture's data byte for byte, the same samples, and none of the rest;
// the orientation is still read from the EXIF.
TEST(jpeg_metadata, the_pdf_gets_the_picture_and_nothing_of_its_metadata) {
  testing_support::temp_dir dir;
  // Noise, so that the scan data stuffs many 0xFF bytes.
  bytes noise(96 * 64 * 3);
  std::uint32_t state = 99;
  for (auto& b : noise) b = static_cast<unsigned char>((state = state * 1103515245u + 12345u) >> 24);
  const bytes photo = testing_support::encode_jpeg(noise, 96, 64, 3);
  const bytes progressive = testing_support::make_jpeg(227, 149, 3, testing_support::jpeg_progressive);
  const bytes restarts = testing_support::with_restart_markers(photo, 2);
  const bytes cmyk = testing_support::make_jpeg(40, 30, 4);
  const bytes profile = testing_support::read_file("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");

  const bytes exif = testing_support::exif_with_gps(6);
  const bytes xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta>secret XMP</x:xmpmeta>", 63));
  const bytes iptc = segment(0xED, std::string("Photoshop 3.0\0" "8BIM\x04\x04\0\0\0\0\0\x0E\x1C\x02\x50\0\x0Asecret IPTC", 39));
  const bytes comment = segment(0xFE, "secret comment");
  const bytes jfxx = segment(0xE0, std::string("JFXX\0\x13secret thumbnail", 21));
  const bytes maker = segment(0xEF, "secret maker data");
  const bytes mpf = segment(0xE2, std::string("MPF\0MM\0\x2A\0\0\0\x08secret index", 24));
  const bytes video = motion_photo_video();
  // Everything of a phone's in front of the picture.
  auto with_metadata = [&](const bytes& jpeg) {
    return testing_support::with_app1(
        with_segment(with_segment(with_segment(jpeg, comment), iptc), xmp), exif);
  };
  // Before the second of the scans (between the first two, for a
  // progressive picture).
  auto between_scans = [](const bytes& jpeg, const bytes& inserted) {
    return inserted_at(jpeg, scan_offsets(jpeg).at(1), inserted);
  };

  const struct {
    const char* name;
    bytes content;
    bytes stream;
    conversion::upright_turn turn;
    // The file cannot be decoded as it is, only with its end marker.
    bool end_marker_missing = false;
  } cases[] = {
      {"EXIF with GPS, XMP, IPTC and a comment", with_metadata(photo), photo, conversion::upright_turn::clockwise},
      {"1 MB of video behind the end marker", joined(photo, video), photo, conversion::upright_turn::none},
      {"all of it", joined(with_metadata(photo), video), photo, conversion::upright_turn::clockwise},
      {"metadata among the tables, video behind",
       joined(inserted_at(with_metadata(photo), testing_support::marker_offset(with_metadata(photo), 0xC0),
                          joined(comment, maker)),
              video),
       photo, conversion::upright_turn::clockwise},
      {"a thumbnail, maker data", with_segment(with_segment(photo, jfxx), maker), photo, conversion::upright_turn::none},
      {"restart markers in the data, video behind", joined(with_metadata(restarts), video), restarts,
       conversion::upright_turn::clockwise},
      {"a progressive picture, metadata between its scans and video behind",
       joined(between_scans(with_metadata(progressive), joined(xmp, comment)), video), progressive,
       conversion::upright_turn::clockwise},
      {"an index of further pictures, and one behind", joined(with_segment(with_metadata(photo), mpf), cmyk),
       photo, conversion::upright_turn::clockwise},
      // What decides the colours stays: JFIF, the profile, Adobe's marker.
      {"a colour profile and Adobe's marker among the metadata",
       with_metadata(testing_support::with_icc_profile(testing_support::with_adobe_marker(photo, 1), profile)),
       testing_support::with_icc_profile(testing_support::with_adobe_marker(photo, 1), profile),
       conversion::upright_turn::clockwise},
      {"CMYK, inverted as Adobe's marker says", joined(with_metadata(cmyk), video), cmyk,
       conversion::upright_turn::clockwise},
      // The end marker is supplied behind the picture's data.
      {"a whole picture without its end marker", cut(with_metadata(photo), with_metadata(photo).size() - 2), photo,
       conversion::upright_turn::clockwise, true},
  };
  const std::vector<bytes> private_parts = {
      exif, bytes{'s', 'e', 'c', 'r', 'e', 't'}, bytes(video.begin(), video.begin() + 100),
      bytes(video.end() - 100, video.end())};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const image img = conversion::rotate_img_to_proper(open_bytes(dir, c.content));
    EXPECT_EQ(img.orientation, c.turn);
    const bytes stream = embed_and_read(img, dir).raw();
    EXPECT_EQ(stream, c.stream);
    EXPECT_EQ(testing_support::decode_jpeg(stream),
              testing_support::decode_jpeg(c.end_marker_missing ? joined(c.content, {0xFF, 0xD9}) : c.content));
    const bytes pdf = testing_support::read_file(dir.path() / "out.pdf");
    for (const bytes& part : private_parts) EXPECT_FALSE(contains(pdf, part));
  }
}

TEST(jpeg_open, a_size_of_zero_opens_and_fails_at_embedding) {
  // A height of 0 announces a DNL marker; the run logs the size and fails
  // the image itself, so opening must not.
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(20, 10);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  // The height is stored at offsets 5 and 6 from the frame marker and the width at 7 and 8, so two
  // zero bytes clear exactly one of them.
  for (std::size_t at : {frame + 5, frame + 7}) {
    SCOPED_TRACE(at == frame + 5 ? "height 0" : "width 0");
    const image img = open_bytes(dir, patched(jpeg, at, {0, 0}));
    EXPECT_EQ(img.width() * img.height(), 0u);
    try {
      embed_and_read(img, dir);
      // Reached only when nothing was thrown; without it an embedding that succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "embedded";
    } catch (const conversion::image_error& e) {
      EXPECT_STREQ(e.what(), "JPEG width or height is 0");
    }
  }
}

TEST(jpeg_open, damaged_and_unsupported_files_fail_with_a_clear_message) {
  const bytes jpeg = testing_support::make_jpeg(24, 16);
  const std::size_t quant = testing_support::marker_offset(jpeg, 0xDB);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  const std::size_t scan = testing_support::marker_offset(jpeg, 0xDA);
  const std::size_t scan_data = scan + 2 + (std::size_t{jpeg[scan + 2]} << 8 | jpeg[scan + 3]);
  const bytes frame_segment(jpeg.begin() + static_cast<std::ptrdiff_t>(frame),
                            jpeg.begin() + static_cast<std::ptrdiff_t>(frame + 2 + 17));
  const std::string text = "just some text\n";
  const bytes progressive = testing_support::make_jpeg(24, 16, 3, testing_support::jpeg_progressive);
  const std::vector<std::size_t> progressive_scans = scan_offsets(progressive);

  const struct {
    const char* name;
    bytes content;
    const char* message;
  } cases[] = {
      {"empty", {}, "empty file"},
      {"text", bytes(text.begin(), text.end()), "unknown picture format"},
      {"SOI alone", {0xFF, 0xD8}, "unknown picture format"},
      {"SOI and a marker start", {0xFF, 0xD8, 0xFF}, "JPEG header truncated"},
      {"SOI and EOI", {0xFF, 0xD8, 0xFF, 0xD9}, "JPEG has no frame header"},
      {"cut inside a length", cut(jpeg, quant + 3), "JPEG header truncated"},
      {"cut inside the tables", cut(jpeg, quant + 30), "JPEG header truncated"},
      {"cut inside the frame header", cut(jpeg, frame + 6), "JPEG header truncated"},
      {"cut behind the scan header", cut(jpeg, scan_data), "JPEG data truncated"},
      {"cut inside the scan", cut(jpeg, scan_data + (jpeg.size() - scan_data) / 2), "JPEG data truncated"},
      {"end before the scan", joined(cut(jpeg, scan), {0xFF, 0xD9}), "JPEG has no image data"},
      {"length 0", patched(jpeg, quant + 2, {0x00, 0x00}), "bad JPEG marker length"},
      {"length 1", patched(jpeg, quant + 2, {0x00, 0x01}), "bad JPEG marker length"},
      {"length past the end", patched(jpeg, quant + 2, {0xFF, 0xFF}), "JPEG header truncated"},
      {"frame length too short", patched(jpeg, frame + 2, {0x00, 0x10}), "JPEG frame header damaged"},
      {"no components", patched(jpeg, frame + 9, {0}), "JPEG frame header damaged"},
      {"sampling factor 0", patched(jpeg, frame + 11, {0x01}), "JPEG frame header damaged"},
      {"two components", patched(patched(jpeg, frame + 2, {0x00, 0x0E}), frame + 9, {2}),
       "unsupported JPEG: 2 colour components"},
      // libjpeg's own limit: no reader can decode more.
      {"65501 wide", patched(jpeg, frame + 7, {0xFF, 0xDD}), "JPEG image too large: 65501x16 pixels"},
      {"65501 tall", patched(jpeg, frame + 5, {0xFF, 0xDD}), "JPEG image too large: 24x65501 pixels"},
      {"65535 by 65535", patched(jpeg, frame + 5, {0xFF, 0xFF, 0xFF, 0xFF}),
       "JPEG image too large: 65535x65535 pixels"},
      {"12-bit samples", patched(jpeg, frame + 4, {12}), "unsupported JPEG: 12-bit samples"},
      {"7-bit samples", patched(jpeg, frame + 4, {7}), "JPEG frame header damaged"},
      {"lossless", patched(jpeg, frame + 1, {0xC3}), "unsupported JPEG: lossless coding"},
      {"arithmetic lossless", patched(jpeg, frame + 1, {0xCB}), "unsupported JPEG: lossless coding"},
      {"hierarchical", patched(jpeg, frame + 1, {0xC5}), "unsupported JPEG: hierarchical coding"},
      {"hierarchical progression marker", with_segment(jpeg, {0xFF, 0xDE, 0x00, 0x02}),
       "unsupported JPEG: hierarchical coding"},
      {"two frame headers", with_segment(jpeg, frame_segment), "JPEG has two frame headers"},
      {"scan before the frame", patched(jpeg, frame + 1, {0xC4}), "JPEG has no frame header"},
      {"second SOI", with_segment(jpeg, {0xFF, 0xD8}), "JPEG header damaged"},
      {"unknown marker", with_segment(jpeg, {0xFF, 0xF0, 0x00, 0x02}), "unknown JPEG marker"},
      {"scan of a component not in the frame", patched(jpeg, scan + 5, {9}), "JPEG scan header damaged"},
      {"scan of no components", patched(patched(jpeg, scan + 2, {0x00, 0x06}), scan + 4, {0}),
       "JPEG scan header damaged"},
      // Metadata is left out of the PDF, but its length still has to hold.
      {"comment of length 1", with_segment(jpeg, {0xFF, 0xFE, 0x00, 0x01}), "bad JPEG marker length"},
      {"EXIF longer than the file", with_segment(jpeg, {0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x', 'i', 'f', 0, 0}),
       "JPEG header truncated"},
      // With data behind the end marker the scans are walked to find it, and
      // the segments between them checked as they are met.
      {"between scans, a comment of length 1",
       joined(inserted_at(progressive, progressive_scans[1], {0xFF, 0xFE, 0x00, 0x01}), bytes(100, 0x5A)),
       "bad JPEG marker length"},
      {"between scans, a comment longer than the file",
       joined(inserted_at(progressive, progressive_scans.back(), {0xFF, 0xFE, 0xFF, 0xF0}), bytes(100, 0x5A)),
       "JPEG data truncated"},
      // Each metadata segment between kept ones makes a piece of the
      // stream: a header of thousands is not a photo's.
      {"4097 comments between restart intervals", with_segment(jpeg, restart_intervals(4097, true)),
       "JPEG has too many metadata segments"},
      {"between scans, a table cut off by the end of the file",
       joined(cut(progressive, progressive_scans.back()), {0xFF, 0xC4, 0x01, 0x00, 0xFF, 0xD9, 0x00}),
       "JPEG data truncated"},
  };
  testing_support::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opening_failure(dir, c.content), c.message);
  }
}

TEST(jpeg_open, the_largest_picture_libjpeg_decodes_opens) {
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(24, 16);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  // 0xFFDC is 65500, written for the height and then the width. The scan still holds only 24 by 16
  // pixels, but the end marker is in place, so opening does not decode it.
  const image img = open_bytes(dir, patched(jpeg, frame + 5, {0xFF, 0xDC, 0xFF, 0xDC}));
  EXPECT_EQ(img.stored_width, 65500u);
  EXPECT_EQ(img.stored_height, 65500u);
}

// Sparse files: the size is claimed, nothing is written.
TEST(jpeg_open, a_file_over_1_gib_fails_and_one_of_1_gib_opens) {
  testing_support::temp_dir dir;
  const auto path = dir.path() / "sparse.jpg";
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const bytes jpeg = testing_support::make_jpeg(24, 16);
  // Drops the two bytes of the end marker, which are written again at the far end of the file.
  testing_support::write_file(path, cut(jpeg, jpeg.size() - 2));
  // Its end marker last, so that the tail's first read finds it.
  std::filesystem::resize_file(path, gib - 2);
  {
    // Opened for appending, so the existing contents stay and the two bytes land at offsets 1 GiB
    // - 2 and 1 GiB - 1.
    std::ofstream end(path, std::ios::binary | std::ios::app);
    end.write("\xFF\xD9", 2);
  }
  ASSERT_EQ(std::filesystem::file_size(path), gib);
  EXPECT_EQ(conversion::open_image(path.string()).stored_width, 24u);
  // One more byte, a zero behind the end marker, is the only change, so the failure can come only
  // from the size limit.
  std::filesystem::resize_file(path, gib + 1);
  try {
    conversion::open_image(path.string());
    ADD_FAILURE() << "opened";
  } catch (const conversion::image_error& e) {
    EXPECT_STREQ(e.what(), "JPEG file too large");
  }
}

// A file whose picture is whole but whose end marker (FF D9) is missing or
// damaged: the PDF gets the file and then the marker, and shows the picture.
TEST(jpeg_open, a_whole_picture_without_its_end_marker_gets_one) {
  testing_support::temp_dir dir;
  const struct {
    const char* name;
    bytes jpeg;
  } pictures[] = {
      {"colour", testing_support::make_jpeg(227, 149)},
      {"grey", testing_support::make_jpeg(64, 40, 1)},
      {"CMYK", testing_support::make_jpeg(64, 40, 4)},
      {"progressive", testing_support::make_jpeg(227, 149, 3, testing_support::jpeg_progressive)},
  };
  for (const auto& p : pictures) {
    const std::size_t size = p.jpeg.size();
    // The damages below assume that the file ends exactly with FF D9; a fixture with anything
    // behind the marker would be damaged in the wrong place.
    ASSERT_EQ(p.jpeg[size - 2], 0xFF);
    ASSERT_EQ(p.jpeg[size - 1], 0xD9);
    const struct {
      const char* name;
      bytes content;
    } damages[] = {
        {"last byte FF", patched(p.jpeg, size - 1, {0xFF})},
        {"end marker cut off", cut(p.jpeg, size - 2)},
        {"end marker half there", cut(p.jpeg, size - 1)},
    };
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(p.name) + ", " + d.name);
      const image img = open_bytes(dir, d.content);
      EXPECT_TRUE(jpeg_of(img).end_marker_missing);
      const bytes raw = embed_and_read(img, dir).raw();
      // The damaged bytes are kept and the marker goes behind them. With the last byte changed to
      // FF the stream ends FF FF FF D9, where the extra FFs count as fill bytes before the marker.
      EXPECT_EQ(raw, joined(d.content, {0xFF, 0xD9}));
      // Decoding at full size shows that the completed file yields the same samples as the
      // undamaged one.
      EXPECT_EQ(testing_support::decode_jpeg(raw), testing_support::decode_jpeg(p.jpeg));
    }
  }
  // The counterpart: an intact file must not be flagged, or it would be given a second end marker.
  EXPECT_FALSE(jpeg_of(open_bytes(dir, pictures[0].jpeg)).end_marker_missing);
}

// Without an end marker, data cut short is still told from a whole picture.
TEST(jpeg_open, data_cut_short_without_an_end_marker_is_truncated) {
  const bytes jpeg = testing_support::make_jpeg(227, 149);
  const bytes progressive = testing_support::make_jpeg(227, 149, 3, testing_support::jpeg_progressive);
  const std::vector<std::size_t> scans = scan_offsets(progressive);
  // With three scans or more, cutting before the second and cutting before the last are different
  // cases, and scans[1] is sure to exist.
  ASSERT_GT(scans.size(), 2u);
  const bytes arithmetic = testing_support::make_jpeg(64, 40, 3, testing_support::jpeg_arithmetic);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC0);
  const struct {
    const char* name;
    bytes content;
  } cases[] = {
      {"cut in the middle of the scan", cut(jpeg, jpeg.size() / 2)},
      {"cut a few bytes before the end of the scan", cut(jpeg, jpeg.size() - 12)},
      {"cut in the last of the progressive scans", cut(progressive, (scans.back() + progressive.size()) / 2)},
      {"cut before the last progressive scan", cut(progressive, scans.back())},
      {"cut before the second progressive scan", cut(progressive, scans[1])},
      // Arithmetic decoding reads zeros past the data's end without a warning,
      // so a missing end marker cannot be told from data cut short.
      {"arithmetic, end marker cut off", cut(arithmetic, arithmetic.size() - 2)},
      // Beyond the decoding memory bound the file is not decoded.
      {"65500 by 65500, end marker cut off",
       patched(cut(jpeg, jpeg.size() - 2), frame + 5, {0xFF, 0xDC, 0xFF, 0xDC})},
  };
  testing_support::temp_dir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opening_failure(dir, c.content), "JPEG data truncated");
  }
}

TEST(jpeg_embed, arithmetic_data_that_fails_to_decode_is_an_image_error) {
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(64, 64, 3, testing_support::jpeg_arithmetic);
  // Changing this marker from 0xDB to 0xFE below turns the table segment into a comment of the
  // same length, so the header walk steps over it and the table is missing only when the decoder
  // asks for it.
  const std::size_t quant = testing_support::marker_offset(jpeg, 0xDB);
  const std::size_t frame = testing_support::marker_offset(jpeg, 0xC9);
  const struct {
    const char* name;
    bytes content;
    const char* message;
  } cases[] = {
      // The header's size is not trusted with memory.
      {"absurd size", patched(jpeg, frame + 5, {0xFF, 0xDC, 0xFF, 0xDC}), "JPEG too large to decode"},
      // The header walk leaves the tables to the decoder, whose own words
      // describe the failure.
      {"no quantisation table", patched(jpeg, quant + 1, {0xFE}), "Quantization table 0x00 was not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outside the try, because these files must open: an image_error thrown here fails the test
    // instead of being taken for the expected one.
    const image img = open_bytes(dir, c.content);
    try {
      embed_and_read(img, dir);
      ADD_FAILURE() << "embedded";
    } catch (const conversion::image_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(jpeg_embed, progressive_decoding_counts_its_coefficients_against_the_limit) {
  // 7000 x 8192 grey: 55 MiB of samples, within the limit, but 164 MiB with
  // the coefficients that progressive decoding holds as well.
  testing_support::temp_dir dir;
  // The data is really 64 by 64; only the header is changed to claim the large size, so the
  // refusal has to rest on the claimed size.
  const bytes progressive = testing_support::make_jpeg(
      64, 64, 1, testing_support::jpeg_arithmetic | testing_support::jpeg_progressive);
  const std::size_t frame = testing_support::marker_offset(progressive, 0xCA);
  // Height then width, big-endian, after the marker, length and precision.
  const image img = open_bytes(dir, patched(progressive, frame + 5, {0x20, 0x00, 0x1B, 0x58}));
  // 0x2000 is 8192 and 0x1B58 is 7000. At two bytes a coefficient, 57,344,000 pixels add about 109
  // MiB to the 55 MiB of samples. Stops the test if height and width were patched the wrong way
  // round.
  ASSERT_EQ(img.stored_width, 7000u);
  try {
    embed_and_read(img, dir);
    ADD_FAILURE() << "embedded";
  } catch (const conversion::image_error& e) {
    EXPECT_STREQ(e.what(), "JPEG too large to decode");
  }
}

TEST(jpeg_embed, a_file_that_shrank_since_it_was_opened_fails) {
  testing_support::temp_dir dir;
  const bytes jpeg = testing_support::make_jpeg(64, 64);
  const image img = open_bytes(dir, jpeg);
  // The image was opened while the file was whole, so its facts are good. A Huffman-coded file is
  // copied into the PDF only at writing, and that is where the lost half has to be noticed.
  std::filesystem::resize_file(dir.path() / "a.jpg", jpeg.size() / 2);
  EXPECT_THROW(embed_and_read(img, dir), conversion::image_error);
}

}  // namespace
