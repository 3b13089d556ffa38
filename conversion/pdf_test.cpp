/*
 * Checks the PDF writer from the outside in: number formatting, whole documents, the byte level
 * and the digest. Document tests draw small generated JPEGs or a one-pixel picture, save into a
 * temporary folder, and read the result back through a PDF reader to compare matrices, stream
 * bytes and object numbers. The byte-level tests drive pdf_output directly, in the order its
 * callers must keep: reserve, write every object, finish. Where leftovers matter, the tests look
 * at the file size or at what else lies in the folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include <qpdf/QPDF.hh>

#include "conversion/errors.h"
#include "conversion/image.h"
#include "testing/jpeg_testing.h"
#include "conversion/pdf_document.h"
#include "conversion/pdf_output.h"
#include "conversion/run.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::read_file;
using testing_support::read_pdf;
using testing_support::temp_dir;
using testing_support::write_file;
namespace fs = std::filesystem;

// The values cover long fractions, both zeros, signs, and magnitudes such as 1e-7 and 1e20 that a
// shortest form would otherwise give with an exponent.
TEST(PdfNumber, ShortestExactFixedForm) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {595.2755905511812, "595.2755905511812"},
      {841.8897637795277, "841.8897637795277"},
      {0.0, "0"},
      {-0.0, "0"},
      {12.5, "12.5"},
      {-12.5, "-12.5"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {1.0 / 3, "0.3333333333333333"},
      {-246.61417322834643, "-246.61417322834643"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pdf_number(c.value), c.text);
    // Reading the text back must give the very same double, so the comparison is exact.
    EXPECT_EQ(std::stod(pdf_number(c.value)), c.value);
  }
}

// Files in a folder other than output.pdf: temporary files left behind.
std::vector<std::string> stray_files(const fs::path& dir) {
  // Source pictures in the same folder would be listed too, so a test that expects an empty result
  // must have none there or remove them first.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename() != "output.pdf") names.push_back(entry.path().filename().string());
  return names;
}

image jpeg_image(const fs::path& path, int width, int height, int orientation = 1) {
  write_file(path, testing_support::make_jpeg(width, height));
  image img = open_image(path.string());
  // Set on the opened image, so the generated JPEG needs no orientation of its own. The number
  // must be a value of upright_turn: 1, 3, 6 or 8.
  img.orientation = static_cast<upright_turn>(orientation);
  return img;
}

// Gives each test a folder of its own. `output` is built from `dir`, so it must stay declared
// after it.
class PdfDocumentTest : public ::testing::Test {
 protected:
  temp_dir dir;
  fs::path output = dir.path() / "output.pdf";

  // Reads the fixture's `output`, so it fits only documents opened on that path; a test that
  // writes elsewhere saves and reads by itself.
  std::vector<testing_support::pdf_page> save_pages(pdf_document& doc) {
    doc.save();
    return read_pdf(output);
  }
};

TEST_F(PdfDocumentTest, DocumentWithoutPagesIsValid) {
  pdf_document doc(output.string());
  doc.set_page_size(document_width, document_height);
  EXPECT_TRUE(save_pages(doc).empty());
  std::string report;
  EXPECT_TRUE(testing_support::qpdf_check(output, &report)) << report;
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST_F(PdfDocumentTest, PagesHoldTheSourceJpegBytesAtFullWidthFromTheTop) {
  pdf_document doc(output.string());
  doc.set_page_size(document_width, document_height);
  // The widths must differ, because they name the source files that are compared again after the
  // save.
  const int sizes[][2] = {{64, 48}, {48, 64}, {210, 297}, {16, 64}};
  for (const auto& size : sizes) {
    image img = jpeg_image(dir.path() / ("p" + std::to_string(size[0]) + ".jpg"), size[0], size[1]);
    // Keeps the picture's proportions at full page width: 64 by 48 gives a height of 0.75 widths,
    // 16 by 64 one of four widths.
    double height = document_width * size[1] / size[0];
    testing_support::draw(doc, img, 0, document_height - height, document_width, height);
    doc.end_page();
  }
  auto pages = save_pages(doc);
  ASSERT_EQ(pages.size(), 4u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& page = pages[i];
    EXPECT_EQ(page.media_box, (std::array<double, 4>{0, 0, document_width, document_height}));
    ASSERT_EQ(page.images.size(), 1u);
    const auto& drawn = page.images[0];
    // The same expression as when drawing, so the exact comparison below holds only if the numbers
    // survive being written as text and read back.
    double height = document_width * sizes[i][1] / sizes[i][0];
    EXPECT_EQ(drawn.matrix, (std::array<double, 6>{document_width, 0, 0, height, 0, document_height - height}));
    EXPECT_EQ(drawn.filter, "/DCTDecode");
    // The stream must be the source file byte for byte, which shows that the JPEG was neither
    // decoded nor rewritten.
    EXPECT_EQ(drawn.raw, read_file(dir.path() / ("p" + std::to_string(sizes[i][0]) + ".jpg")));
  }
  std::string report;
  EXPECT_TRUE(testing_support::qpdf_check(output, &report)) << report;
}

TEST_F(PdfDocumentTest, PictureIsFittedAndCentredInARectangleOfOtherProportions) {
  pdf_document doc(output.string());
  doc.set_page_size(200, 200);
  image img = jpeg_image(dir.path() / "a.jpg", 40, 20);
  testing_support::draw(doc, img, 10, 10, 100, 100);
  doc.end_page();
  auto pages = save_pages(doc);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].images.size(), 1u);
  // The scale is the smaller of 100/40 and 100/20, so 2.5, which makes the picture 100 by 50. The
  // 50 left over in height are split in two: 10 + 25 = 35 is its lower edge.
  EXPECT_EQ(pages[0].images[0].matrix, (std::array<double, 6>{100, 0, 0, 50, 10, 35}));
}

// Where the matrix sends a corner of the image's unit square.
std::array<double, 2> transform(const std::array<double, 6>& m, double u, double v) {
  // The PDF order of a matrix is a b c d e f, with the shift in the last two. For example {100, 0,
  // 0, 50, 10, 35} sends (1, 1) to (110, 85).
  return {m[0] * u + m[2] * v + m[4], m[1] * u + m[3] * v + m[5]};
}

TEST_F(PdfDocumentTest, TurnedPicturesStandUprightAcrossTheFullWidth) {
  // A picture stored 40 wide and 20 high. The stored top-left corner is the
  // image space point (0, 1), its top-right (1, 1). For each orientation the
  // upright picture is drawn in the box [0, W] x [Y, T], and these corners
  // must land where the upright picture shows them.
  const double W = document_width, T = document_height;
  // The two quarter turns swap the sides, so 40 by 20 becomes twice as high as wide; the others
  // keep the aspect of 0.5.
  struct {
    int orientation;
    double upright_aspect;  // height over width once upright
    // Corners of the box, as fractions: 0 is left/bottom, 1 right/top.
    std::array<double, 2> stored_top_left, stored_top_right;
  } cases[] = {
      {1, 0.5, {0, 1}, {1, 1}},
      {3, 0.5, {1, 0}, {0, 0}},  // half turn: top-left goes bottom-right
      {6, 2.0, {1, 1}, {1, 0}},  // stored top edge becomes the right edge
      {8, 2.0, {0, 0}, {0, 1}},  // stored top edge becomes the left edge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    fs::path out = dir.path() / ("o" + std::to_string(c.orientation) + ".pdf");
    pdf_document doc(out.string());
    doc.set_page_size(W, T);
    image img = jpeg_image(dir.path() / "stored.jpg", 40, 20, c.orientation);
    // The box hangs from the page's top edge, and its lower edge goes below zero when the picture
    // is higher than the page.
    double H = W * c.upright_aspect, Y = T - H;
    testing_support::draw(doc, img, 0, Y, W, H);
    doc.end_page();
    doc.save();
    auto pages = read_pdf(out);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(pages[0].images.size(), 1u);
    const auto& m = pages[0].images[0].matrix;
    // Turns a fraction of the box into page units. The small tolerance allows for rounding in the
    // sums that make up a turned matrix.
    auto expect_corner = [&](std::array<double, 2> got, std::array<double, 2> fraction) {
      EXPECT_NEAR(got[0], fraction[0] * W, 1e-9);
      EXPECT_NEAR(got[1], Y + fraction[1] * H, 1e-9);
    };
    // The two ends of the stored top edge tell the four turns apart. For orientation 6 they must
    // land at (W, Y + H) and (W, Y), so the edge runs down the right side.
    expect_corner(transform(m, 0, 1), c.stored_top_left);
    expect_corner(transform(m, 1, 1), c.stored_top_right);
  }
}

TEST_F(PdfDocumentTest, DiscardedPageLeavesNothingBehind) {
  pdf_document doc(output.string());
  doc.set_page_size(document_width, document_height);
  image big = jpeg_image(dir.path() / "big.jpg", 400, 300);
  image small = jpeg_image(dir.path() / "small.jpg", 20, 10);
  testing_support::draw(doc, big, 0, 0, 100, 75);
  // Must take back the picture's stream that was already written, not just the page that refers to
  // it.
  doc.discard_page();
  testing_support::draw(doc, small, 0, 0, 100, 50);
  doc.end_page();
  // Drawn but never ended: not a page.
  testing_support::draw(doc, big, 0, 0, 100, 75);
  auto pages = save_pages(doc);
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].images.size(), 1u);
  // Only the small picture is 20 wide, so the one page left is the one that was ended.
  EXPECT_EQ(pages[0].images[0].width, 20);
  // The large picture was drawn twice. A file smaller than its JPEG cannot hold its data even
  // once.
  EXPECT_LT(fs::file_size(output), read_file(dir.path() / "big.jpg").size());
}

// Holds as long as nothing that varies between runs, such as a time or a random identifier, gets
// into the file. The second run also replaces the file that the first one left.
TEST_F(PdfDocumentTest, SameDrawingGivesTheSameBytes) {
  image img = jpeg_image(dir.path() / "a.jpg", 30, 20);
  bytes first;
  for (int run = 0; run < 2; ++run) {
    pdf_document doc(output.string());
    doc.set_page_size(document_width, document_height);
    testing_support::draw(doc, img, 0, 400, document_width, 396.85039370078744);
    doc.end_page();
    doc.save();
    if (run == 0)
      first = read_file(output);
    else
      EXPECT_EQ(read_file(output), first);
  }
}

// Goes through both ends of a document over an existing file: dropped without a save, then saved.
TEST_F(PdfDocumentTest, PreviousFileStaysUntilTheSave) {
  write_file(output, std::string("previous"));
  {
    pdf_document doc(output.string());
    doc.set_page_size(document_width, document_height);
    image img = jpeg_image(dir.path() / "a.jpg", 30, 20);
    testing_support::draw(doc, img, 0, 0, 30, 20);
    doc.end_page();
    // The page is complete by now, yet its bytes must not show under the final name before save().
    EXPECT_EQ(read_file(output), bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
    // Destroyed without a save: the previous file stays, the temporary goes.
  }
  EXPECT_EQ(read_file(output), bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
  // The source picture would count as a stray file, so it goes before the folder is checked for a
  // forgotten temporary.
  fs::remove(dir.path() / "a.jpg");
  EXPECT_TRUE(stray_files(dir.path()).empty());

  pdf_document doc(output.string());
  doc.set_page_size(document_width, document_height);
  // Reading the file as a PDF succeeds only if the old text has been replaced.
  EXPECT_TRUE(save_pages(doc).empty());
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

#ifndef _WIN32
TEST_F(PdfDocumentTest, SavedFileGetsTheUsualPermissions) {
  // The mask belongs to the whole process. It is fixed here so that the result does not depend on
  // who runs the test, and put back after the save. With 022, the usual 0666 becomes 0644.
  mode_t previous = ::umask(022);
  pdf_document doc(output.string());
  doc.save();
  ::umask(previous);
  EXPECT_EQ(fs::status(output).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}
#endif

// A failure's description: `prefix`, then the system's words, which are
// `posix_words` on POSIX systems and on Windows the installation's own.
void expect_description(const std::string& description, const std::string& prefix,
                        [[maybe_unused]] const std::string& posix_words) {
#ifdef _WIN32
  // The system's words depend on the installation's language, so only the prefix is compared, and
  // that something follows it.
  EXPECT_EQ(description.rfind(prefix, 0), 0u) << description;
  EXPECT_GT(description.size(), prefix.size()) << description;
#else
  EXPECT_EQ(description, prefix + posix_words);
#endif
}

TEST_F(PdfDocumentTest, UnwritableFolderIsAnOutputError) {
  // The output file is created by the constructor, so the failure may come from either.
  try {
    pdf_document doc((dir.path() / "missing" / "output.pdf").string());
    doc.save();
    // FAIL records the failure and returns from the test; it throws nothing that the handler below
    // could take for the expected error.
    FAIL() << "saved into a folder that does not exist";
  } catch (const output_error& failure) {
    expect_description(failure.what(), "cannot create " + (dir.path() / "missing" / "output.pdf").string() + ": ",
                       "No such file or directory");
  }
}

TEST_F(PdfDocumentTest, ReplacingAFolderIsAnOutputErrorAndLeavesNoTemporaryFile) {
  // A folder under the output's own name lets the temporary file be made beside it, so that only
  // the final replacement can fail.
  fs::create_directory(output);
  {
    // Built outside the try block: an exception from the constructor would fail the test, since
    // the error is expected from save() alone.
    pdf_document doc(output.string());
    try {
      doc.save();
      FAIL() << "replaced a folder";
    } catch (const output_error& failure) {
      expect_description(failure.what(), "cannot replace " + output.string() + ": ", "Is a directory");
    }
  }
  // Checked after the block, when the document is destroyed and has had its chance to remove the
  // temporary. The folder itself is not listed, because it is named output.pdf.
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST(PdfOutput, RollbackTakesBackBytesAndObjectsEvenAfterAFlush) {
  temp_dir dir;
  fs::path path = dir.path() / "o.pdf";
  {
    std::unique_ptr<output_file> file = system_file_system().create_output(path.string());
    pdf_output out(*file);
    out.write("%PDF-1.7\n");
    // Numbers follow the order of these calls: catalog is 1 and pages is 2, which the literal "2 0
    // R" further down relies on.
    int catalog = out.reserve();
    int pages = out.reserve();
    auto mark = out.mark();
    // Becomes object 3, and begin_stream then takes 4 for the length. Both lie after the mark, so
    // rollback must free both.
    int big = out.reserve();
    out.begin_stream(big, "");
    out.write(std::string(3 << 20, 'x'));  // past the buffer: reaches the file
    out.end_stream();
    out.rollback(mark);
    EXPECT_EQ(out.position(), mark.position);
    // If this number were not used again, finish would meet a reserved object that was never
    // written and throw.
    EXPECT_EQ(out.reserve(), big);  // the number is free again
    out.begin_object(big);
    out.write("null");
    out.end_object();
    out.begin_object(pages);
    out.write("<</Type /Pages /Kids [] /Count 0>>");
    out.end_object();
    out.begin_object(catalog);
    out.write("<</Type /Catalog /Pages 2 0 R>>");
    out.end_object();
    // Passes only when objects 1 to 3 are written and the length object 4 is forgotten.
    out.finish(catalog);
    file->commit();
  }
  // Three megabytes went to the file before the rollback, so a size this small shows that the file
  // itself was cut, not just the buffer.
  EXPECT_LT(fs::file_size(path), 1000u);
  std::string report;
  EXPECT_TRUE(testing_support::qpdf_check(path, &report)) << report;
}

#ifndef _WIN32
// An output file that takes appended bytes as a hole, so that a test can make
// a document of 10 GB on a few KB of disk.
class sparse_output final : public output_file {
 public:
  explicit sparse_output(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~sparse_output() override { ::close(fd_); }
  void write(const void* data, std::size_t length) override {
    ASSERT_EQ(::write(fd_, data, length), static_cast<ssize_t>(length));
  }
  void append(file_reader&, std::uint64_t, std::uint64_t length) override {
    // Moves the write position past the end and then stretches the file to it. The gap reads as
    // zeros, and the next write goes on behind it.
    const off_t end = ::lseek(fd_, static_cast<off_t>(length), SEEK_CUR);
    ASSERT_EQ(::ftruncate(fd_, end), 0);
  }
  // The test using this file makes no rollback, so a call here is a failure.
  void truncate(std::uint64_t) override { FAIL() << "not taken back here"; }
  void commit() override {}

 private:
  int fd_;
};

// Stands in for a huge source file. sparse_output never looks at the source it is given, so no
// bytes have to exist.
class sized_source final : public file_reader {
 public:
  explicit sized_source(std::uint64_t size) : size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t, void*, std::size_t) override { return 0; }
  bool changed_since_opened() const override { return false; }

 private:
  std::uint64_t size_;
};

// Past ten digits of offsets the classic table cannot say where an object
// is: the document gets a cross-reference stream, which qpdf reads without a
// word.
TEST(PdfOutput, OffsetsBeyondTenDigitsGoIntoACrossReferenceStream) {
  temp_dir dir;
  const fs::path path = dir.path() / "big.pdf";
  // As long as the first offset that no longer fits ten digits, so whatever is written after the
  // stream's data lies beyond the limit.
  constexpr std::uint64_t hole = 10'000'000'000;
  {
    sparse_output file(path);
    pdf_output out(file);
    out.write("%PDF-1.7\n");
    // The order again fixes the numbers: 1 and 2 here, 3 for the large stream, 4 for its length
    // and 5 for the object after it.
    const int catalog = out.reserve(), pages = out.reserve();
    const int big = out.reserve();
    out.begin_stream(big, "");
    sized_source source(hole);
    out.append(source, 0, hole);
    out.end_stream();
    const int after = out.reserve();  // an object beyond the ten digits
    out.begin_object(after);
    out.write("(after)");
    out.end_object();
    out.begin_object(pages);
    // The extra key makes the last object reachable from the catalog, so that the reader has to
    // look up an offset of eleven digits.
    out.write("<</Type /Pages /Kids [] /Count 0 /After " + std::to_string(after) + " 0 R>>");
    out.end_object();
    out.begin_object(catalog);
    out.write("<</Type /Catalog /Pages 2 0 R>>");
    out.end_object();
    out.finish(catalog);
  }
  ASSERT_GT(fs::file_size(path), hole);
  QPDF pdf;
  pdf.processFile(path.string().c_str());
  // qpdf warns when it has to rebuild a damaged cross-reference, so silence means that the stream
  // was read as written.
  EXPECT_FALSE(pdf.anyWarnings());
  EXPECT_EQ(pdf.getRoot().getKey("/Pages").getKey("/After").getUTF8Value(), "after");
  // Object 3 is the large stream. Its length is an object of its own, which also lies past ten
  // digits.
  EXPECT_EQ(pdf.getObjectByID(3, 0).getDict().getKey("/Length").getIntValue(), static_cast<long long>(hole));
  // The five are catalog, pages, the large stream, its length and the object after it.
  EXPECT_TRUE(pdf.getXRefTable().size() >= 5u);
  // Asked again because qpdf reads objects on demand: the lookups above could have raised warnings
  // that were not there after opening.
  EXPECT_FALSE(pdf.anyWarnings());
}
#endif

TEST(Sha256, DigestsOfTheStandardMessagesAndEveryPaddingLength) {
  struct digest_case {
    std::string message;
    const char* digest;
  };
  // 55 bytes fit their block with the length, 56 to 63 need a second one.
  const digest_case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const digest_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message.size()) + " bytes: " + c.message.substr(0, 60));
    const content_digest digest = sha256(c.message.data(), c.message.size());
    std::string text;
    // Two lower-case hex digits a byte, the high half first, to match the expected text.
    for (unsigned char byte : digest) text += "0123456789abcdef"[byte >> 4], text += "0123456789abcdef"[byte & 15];
    EXPECT_EQ(text, c.digest);
  }
}

// A 1x1 grey picture carrying `profile`, its one sample Flate coded.
pdf_image grey_pixel_with_profile(const bytes& profile) {
  // The smallest picture that can carry a profile. Its writer captures nothing, so the description
  // stays usable after this function returns.
  pdf_image picture;
  picture.width = picture.height = 1;
  picture.colours = pdf_colours::gray;
  picture.icc_profile = profile;
  picture.encoding = flate_encoding{1};
  picture.write = [](pdf_stream_sink& data, pdf_stream_sink*) {
    // Filter byte 0 leaves the row as it is, so the data agrees with the flate_encoding set above.
    const unsigned char row[2] = {0, 0x80};  // filter byte, sample
    unsigned char packed[64];
    uLongf size = sizeof packed;
    ASSERT_EQ(compress(packed, &size, row, sizeof row), Z_OK);
    data.write(packed, size);
  };
  return picture;
}

// Each page's picture's profile stream, as object number and bytes.
std::vector<std::pair<int, bytes>> profiles_of_pages(const fs::path& path) {
  // A picture without a profile is entered as number 0 with no bytes rather than left out, so that
  // the entries line up with the pages as long as each page holds one picture.
  std::vector<std::pair<int, bytes>> profiles;
  QPDF pdf;
  pdf.processFile(path.string().c_str());
  for (QPDFObjectHandle page : pdf.getAllPages()) {
    for (auto [name, xobject] : page.getKey("/Resources").getKey("/XObject").getDictAsMap()) {
      QPDFObjectHandle space = xobject.getDict().getKey("/ColorSpace");
      if (!space.isArray() || space.getArrayItem(0).getName() != "/ICCBased") {
        profiles.emplace_back(0, bytes{});
        continue;
      }
      // An ICC colour space is an array of its name and the profile's stream, so the stream is the
      // second item.
      QPDFObjectHandle stream = space.getArrayItem(1);
      // Gives the bytes after decoding, so they can be compared with the profile whether or not
      // its stream is compressed.
      std::shared_ptr<Buffer> data = stream.getStreamData();
      profiles.emplace_back(stream.getObjectID(), bytes(data->getBuffer(), data->getBuffer() + data->getSize()));
    }
  }
  EXPECT_FALSE(pdf.anyWarnings());
  return profiles;
}

// Pages carry profiles by letter ('-' none); a page in brackets is drawn and
// discarded. The same letter on two kept pages must be one stream, with the
// profile's bytes, and different letters different streams, even where the
// profiles differ in their last byte only or a discarded page wrote one first.
TEST_F(PdfDocumentTest, PicturesWithTheSameProfileShareOneStream) {
  bytes large(3 << 20);  // past the output's buffer
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7 / 5);
  bytes large_but_last = large;
  large_but_last.back() ^= 1;
  // 'a' and 'c' differ only in length, 200 against 201 equal bytes; 'L' and 'M' differ in one bit
  // of their last byte.
  const std::map<char, bytes> profile_of = {
      {'a', bytes(200, 'a')}, {'b', bytes(200, 'b')}, {'c', bytes(201, 'a')}, {'L', large}, {'M', large_but_last}};
  struct sharing_case {
    const char* pages;
  };
  // In "[a]a" the discarded page wrote the profile first, so the kept page must write it anew
  // rather than refer to an object that is gone. In "a[a]a" the discarded page only used an
  // earlier stream, which has to survive. "[L]ML" repeats the first case with a profile too large
  // to be still in the buffer.
  const sharing_case cases[] = {
      {"aa"}, {"ab"}, {"aba"}, {"ac"}, {"a-a"}, {"LM"}, {"LaML"}, {"[a]a"}, {"[a]ba"}, {"a[a]a"}, {"[L]ML"},
  };
  for (const sharing_case& c : cases) {
    SCOPED_TRACE(c.pages);
    {
      pdf_document doc(output.string());
      doc.set_page_size(100, 100);
      bool discarding = false;
      for (const char* page = c.pages; *page; ++page) {
        if (*page == '[' || *page == ']') {
          // True after an opening bracket and false after a closing one; the brackets themselves
          // draw nothing.
          discarding = *page == '[';
          continue;
        }
        const pdf_image picture = grey_pixel_with_profile(*page == '-' ? bytes{} : profile_of.at(*page));
        doc.draw_image(picture, upright_turn::none, 0, 0, 100, 100);
        if (discarding)
          doc.discard_page();
        else
          doc.end_page();
      }
      doc.save();
    }
    std::string kept;
    for (const char* page = c.pages; *page; ++page) {
      // Jumps to the closing bracket, which the loop then steps over, so "[a]ba" leaves "ba". An
      // opening bracket without its closing one would make the pointer null.
      if (*page == '[') page = std::strchr(page, ']');
      else kept += *page;
    }
    const auto profiles = profiles_of_pages(output);
    // Ends the test on a mismatch, since the loop below uses one index for both.
    ASSERT_EQ(profiles.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      EXPECT_TRUE(profiles[i].second == (kept[i] == '-' ? bytes{} : profile_of.at(kept[i]))) << "profile bytes differ";
      for (std::size_t j = 0; j < i; ++j) {
        // Without a profile there is no stream to share, and two such pages would both have number
        // 0.
        if (kept[i] == '-' || kept[j] == '-') continue;
        // Works in both directions: the same letter must give the same object, different letters
        // different ones. In "aba", page 3 shares with page 1 but not with page 2.
        EXPECT_EQ(profiles[i].first == profiles[j].first, kept[i] == kept[j]) << "with page " << j + 1;
      }
    }
    std::string report;
    EXPECT_TRUE(testing_support::qpdf_check(output, &report)) << report;
  }
}

// One component and eight bits are the format's defaults and are left out; the number of columns
// appears in each case, as its default of 1 fits none of them.
TEST(PdfImage, FlateEntriesLeaveOutWhatReadersAssume) {
  struct entries_case {
    int colors, bits;
    std::uint32_t columns;
    const char* expected;
  };
  const entries_case cases[] = {
      {1, 8, 1200, "/Filter /FlateDecode /DecodeParms <</Predictor 15 /Columns 1200>>"},
      {3, 8, 64, "/Filter /FlateDecode /DecodeParms <</Predictor 15 /Colors 3 /Columns 64>>"},
      {1, 1, 13, "/Filter /FlateDecode /DecodeParms <</Predictor 15 /BitsPerComponent 1 /Columns 13>>"},
      {3, 16, 9, "/Filter /FlateDecode /DecodeParms <</Predictor 15 /Colors 3 /BitsPerComponent 16 /Columns 9>>"},
  };
  for (const entries_case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(flate_entries(c.colors, c.bits, c.columns), c.expected);
  }
}

}  // namespace
}  // namespace conversion
