// How the pictures look to a reader: small pictures converted by the whole
// run, the output rendered by poppler's pdftoppm, and every picture pixel
// compared with the picture as libspng or TurboJPEG decodes the file. The
// tests' own reading of the PDF's images (pdf_image_pixels) was written
// alongside the writer and shares its view of what a PDF means; this check
// takes a real reader's.
//
// The page is rendered so that one picture pixel covers 8 by 8 device
// pixels, without anti-aliasing, and only pixel centres are compared, so
// that how a reader places the edges between picture pixels does not count.
//
// Pictures of other formats under JPEG and PNG names are compared with what
// their own library decodes (libwebp, libheif, giflib, libtiff; BMP with the
// pixels it was made from). Pictures that carry a colour profile are
// compared with their samples taken through the profile to sRGB by lcms2,
// the engine poppler itself draws ICC colours with, as poppler sets it up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <spng.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef ORVANTA_WITH_LCMS2
#include <lcms2.h>
#endif

#include "conversion/run.h"
#ifdef ORVANTA_WITH_TIFF
#include <tiffio.h>
#endif
#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace conversion {
namespace {

using testing_support::bytes;
using testing_support::png_picture;
using testing_support::read_file;
using testing_support::recording_log;
using testing_support::rgba_picture;
using testing_support::temp_dir;
using testing_support::working_directory;
using testing_support::write_file;
namespace fs = std::filesystem;

constexpr int device_pixels_per_picture_pixel = 8;

// --- Pictures as 8-bit RGB, as they show on a white page -----------------

struct rgb_picture {
  int width = 0;
  int height = 0;
  bytes rgb;  // rows from the top

  const unsigned char* at(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
  }
};

// The colour c with opacity a (both 0 to 255) over white paper.
unsigned char over_white(unsigned c, unsigned a) {
  return static_cast<unsigned char>((c * a + 255 * (255 - a) + 127) / 255);
}

struct spng_free {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// `picture` laid over white paper.
rgb_picture on_white(const rgba_picture& picture) {
  rgb_picture shown{static_cast<int>(picture.width), static_cast<int>(picture.height), {}};
  for (std::size_t at = 0; at + 3 < picture.rgba.size(); at += 4)
    for (int c = 0; c < 3; ++c) shown.rgb.push_back(over_white(picture.rgba[at + c], picture.rgba[at + 3]));
  return shown;
}

// libspng's decoding of the file: RGBA with 8 bits per channel, its
// transparency applied.
rgba_picture png_decoded(const bytes& png) {
  std::unique_ptr<spng_ctx, spng_free> ctx(spng_ctx_new(0));
  if (!ctx) throw std::runtime_error("spng_ctx_new failed");
  auto check = [](int error, const char* what) {
    if (error) throw std::runtime_error(std::string(what) + ": " + spng_strerror(error));
  };
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "spng_set_png_buffer");
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr), "spng_get_ihdr");
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size), "spng_decoded_image_size");
  rgba_picture decoded{ihdr.width, ihdr.height, bytes(size)};
  check(spng_decode_image(ctx.get(), decoded.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), "spng_decode_image");
  return decoded;
}

// libspng's decoding of the file laid over white.
rgb_picture png_as_shown(const bytes& png) { return on_white(png_decoded(png)); }

// TurboJPEG's decoding of the file. CMYK comes out as the file stores it,
// with the Adobe convention TurboJPEG writes (255 is no ink), and becomes
// RGB by the plain formula, each colour being what its ink and the black
// ink let through: a reader's own conversion differs from it (see the
// tolerance of the CMYK case).
rgb_picture jpeg_as_stored(const bytes& jpeg, int width, int height, int components) {
  const bytes samples = testing_support::decode_jpeg(jpeg);
  rgb_picture shown{width, height, {}};
  for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(components)) {
    for (int c = 0; c < 3; ++c) {
      if (components == 1) shown.rgb.push_back(samples[at]);
      if (components == 3) shown.rgb.push_back(samples[at + c]);
      if (components == 4)
        shown.rgb.push_back(static_cast<unsigned char>((samples[at + c] * samples[at + 3] + 127) / 255));
    }
  }
  return shown;
}

// The stored picture as a viewer shows it with the EXIF orientation
// `value`: 3 turned half a turn, 6 a quarter turn clockwise, 8 a quarter
// turn anticlockwise; any other value as stored.
rgb_picture upright(const rgb_picture& stored, int value) {
  const bool quarter = value == 6 || value == 8;
  rgb_picture shown{quarter ? stored.height : stored.width, quarter ? stored.width : stored.height, {}};
  for (int y = 0; y < shown.height; ++y) {
    for (int x = 0; x < shown.width; ++x) {
      int from_x = x, from_y = y;
      if (value == 3) {
        from_x = stored.width - 1 - x;
        from_y = stored.height - 1 - y;
      } else if (value == 6) {  // the stored top row becomes the right column
        from_x = y;
        from_y = stored.height - 1 - x;
      } else if (value == 8) {  // the stored top row becomes the left column
        from_x = stored.width - 1 - y;
        from_y = x;
      }
      const unsigned char* pixel = stored.at(from_x, from_y);
      shown.rgb.insert(shown.rgb.end(), pixel, pixel + 3);
    }
  }
  return shown;
}

// --- Colour profiles ---------------------------------------------------------

const fs::path adobe_rgb_profile = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
const fs::path srgb_profile = "/usr/share/color/icc/sRGB.icc";
const fs::path gray_profile = "/usr/share/color/icc/Gray.icc";
const fs::path cmyk_profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

#ifdef ORVANTA_WITH_LCMS2
struct cms_profile_closer {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct cms_transform_deleter {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};

// `pixels` samples of `input_format` (an lcms2 TYPE_..._8) meant in
// `profile`, as 8-bit sRGB. The transform is the one poppler makes for image
// rows: relative colorimetric (the intent a page has unless it names one),
// with black point compensation, unoptimised.
bytes in_srgb(const bytes& profile, const bytes& samples, cmsUInt32Number input_format, std::size_t pixels) {
  std::unique_ptr<void, cms_profile_closer> source(
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  std::unique_ptr<void, cms_profile_closer> srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb) throw std::runtime_error("lcms2 cannot open the profile");
  std::unique_ptr<void, cms_transform_deleter> transform(
      cmsCreateTransform(source.get(), input_format, srgb.get(), TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_NOOPTIMIZE | cmsFLAGS_BLACKPOINTCOMPENSATION));
  if (!transform) throw std::runtime_error("lcms2 cannot make a transform to sRGB");
  bytes rgb(pixels * 3);
  cmsDoTransform(transform.get(), samples.data(), rgb.data(), static_cast<cmsUInt32Number>(pixels));
  return rgb;
}

// `picture`'s colours (its red samples alone when `grey`) meant in
// `profile`, as sRGB; its alpha kept.
rgba_picture through_profile(rgba_picture picture, const bytes& profile, bool grey) {
  bytes samples;
  for (std::size_t at = 0; at < picture.rgba.size(); at += 4)
    samples.insert(samples.end(), &picture.rgba[at], &picture.rgba[at + (grey ? 1 : 3)]);
  const std::size_t pixels = picture.rgba.size() / 4;
  const bytes rgb = in_srgb(profile, samples, grey ? TYPE_GRAY_8 : TYPE_RGB_8, pixels);
  for (std::size_t i = 0; i < pixels; ++i) std::copy_n(&rgb[i * 3], 3, &picture.rgba[i * 4]);
  return picture;
}

// The JPEG's samples as TurboJPEG decodes them (CMYK in the Adobe
// convention, 255 no ink), meant in `profile`, as sRGB.
rgb_picture jpeg_through_profile(const bytes& jpeg, int width, int height, int components, const bytes& profile) {
  const bytes samples = testing_support::decode_jpeg(jpeg);
  const cmsUInt32Number format = components == 1 ? TYPE_GRAY_8 : components == 3 ? TYPE_RGB_8 : TYPE_CMYK_8_REV;
  return {width, height, in_srgb(profile, samples, format, samples.size() / static_cast<std::size_t>(components))};
}
#else
// Never called: the cases that need them are skipped without lcms2.
rgba_picture through_profile(rgba_picture, const bytes&, bool) { throw std::logic_error("built without lcms2"); }
rgb_picture jpeg_through_profile(const bytes&, int, int, int, const bytes&) {
  throw std::logic_error("built without lcms2");
}
#endif

// --- pdftoppm ----------------------------------------------------------------

fs::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

const fs::path& pdftoppm() {
  static const fs::path program = find_program("pdftoppm");
  return program;
}

// Runs `arguments` (the program first) with standard output and error going
// to `output`, and returns its wait status.
int run_program(const std::vector<std::string>& arguments, const fs::path& output) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

// A binary PPM (P6, 8 bits per sample) as pdftoppm writes it.
rgb_picture read_ppm(const fs::path& path) {
  const bytes data = read_file(path);
  std::size_t at = 0;
  auto token = [&] {
    while (at < data.size() && (std::isspace(data[at]) || data[at] == '#')) {
      if (data[at] == '#')
        while (at < data.size() && data[at] != '\n') ++at;
      else
        ++at;
    }
    std::string text;
    while (at < data.size() && !std::isspace(data[at])) text += static_cast<char>(data[at++]);
    return text;
  };
  if (token() != "P6") throw std::runtime_error("not a binary PPM: " + path.string());
  rgb_picture picture;
  picture.width = std::stoi(token());
  picture.height = std::stoi(token());
  if (token() != "255") throw std::runtime_error("not an 8-bit PPM: " + path.string());
  ++at;  // the one white-space byte before the samples
  const std::size_t size = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height) * 3;
  if (data.size() - at != size) throw std::runtime_error("PPM samples of the wrong size: " + path.string());
  picture.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
  return picture;
}

// Every page of the PDF, rendered `across` device pixels wide, without
// anti-aliasing. pdftoppm's messages go into `messages`.
std::vector<rgb_picture> render(const fs::path& pdf, int across, std::string& messages) {
  const temp_dir pages;
  const fs::path prefix = pages.path() / "page", report = pages.path() / "messages";
  const int status = run_program({pdftoppm().string(), "-aa", "no", "-aaVector", "no", "-scale-to-x",
                                  std::to_string(across), "-scale-to-y", "-1", pdf.string(), prefix.string()},
                                 report);
  const bytes said = read_file(report);
  messages.assign(said.begin(), said.end());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("pdftoppm failed (status " + std::to_string(status) + "): " + messages);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(pages.path()))
    if (entry.path().extension() == ".ppm") files.push_back(entry.path());
  // page-1.ppm, page-2.ppm, ... padded to the same width: their names sort.
  std::sort(files.begin(), files.end());
  std::vector<rgb_picture> rendered;
  for (const fs::path& file : files) rendered.push_back(read_ppm(file));
  return rendered;
}

// Compares the picture drawn at the top of `page`, across its full width,
// with `expected`, at the centre of every picture pixel; and the paper just
// below it with white. Returns the differences beyond `tolerance` (one line
// each, the first few), and the largest difference in `largest`.
std::string compare(const rgb_picture& page, const rgb_picture& expected, int tolerance, int& largest) {
  std::ostringstream report;
  int reported = 0, compared = 0;
  largest = 0;
  const double scale = static_cast<double>(page.width) / expected.width;
  // Device pixel centres at (x + 0.5, y + 0.5) picture pixels.
  auto check = [&](double x, double y, const unsigned char* want, const std::string& where) {
    const int px = static_cast<int>(x * scale), py = static_cast<int>(y * scale);
    if (py >= page.height) return;  // a picture taller than the page is cut there
    const unsigned char* got = page.at(px, py);
    ++compared;
    int difference = 0;
    for (int c = 0; c < 3; ++c) difference = std::max(difference, std::abs(int{got[c]} - int{want[c]}));
    largest = std::max(largest, difference);
    if (difference > tolerance && reported++ < 8)
      report << where << " (" << x << ", " << y << "): expected " << int{want[0]} << " " << int{want[1]} << " "
             << int{want[2]} << ", rendered " << int{got[0]} << " " << int{got[1]} << " " << int{got[2]} << "\n";
  };
  for (int y = 0; y < expected.height; ++y)
    for (int x = 0; x < expected.width; ++x) check(x + 0.5, y + 0.5, expected.at(x, y), "pixel");
  // A quarter of a picture pixel below it: a portrait picture 3 by 4 leaves
  // less than half a picture pixel of an A4 page.
  const unsigned char white[3] = {255, 255, 255};
  for (int x = 0; x < expected.width; ++x) check(x + 0.5, expected.height + 0.25, white, "paper below the picture at");
  if (reported > 8) report << "and " << reported - 8 << " more\n";
  if (compared == 0) report << "no pixel on the page\n";
  return report.str();
}

// A colour space as qpdf reads it back: the families from the outside in,
// an ICC profile's /N and /Alternate after it ("/Indexed /ICCBased N=3
// /DeviceRGB"), anything else unparsed; the profile's bytes go into `profile`.
std::string described(QPDFObjectHandle space, bytes& profile) {
  if (space.isName()) return space.getName();
  if (!space.isArray() || space.getArrayNItems() < 2 || !space.getArrayItem(0).isName()) return space.unparse();
  const std::string family = space.getArrayItem(0).getName();
  if (family == "/Indexed") return family + " " + described(space.getArrayItem(1), profile);
  if (family != "/ICCBased" || !space.getArrayItem(1).isStream()) return space.unparse();
  QPDFObjectHandle stream = space.getArrayItem(1);
  QPDFObjectHandle n = stream.getDict().getKey("/N"), alternate = stream.getDict().getKey("/Alternate");
  const auto data = stream.getStreamData(qpdf_dl_generalized);
  profile.assign(data->getBuffer(), data->getBuffer() + data->getSize());
  return family + " N=" + n.unparse() + " " + alternate.unparse();
}

// The colour space of the one image on the PDF's first page.
std::string colour_space_read_back(const fs::path& path, bytes& profile) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  const auto images = QPDFPageDocumentHelper(pdf).getAllPages().at(0).getImages();
  if (images.size() != 1) return std::to_string(images.size()) + " images on the page";
  QPDFObjectHandle image = images.begin()->second;
  const std::string space = described(image.getDict().getKey("/ColorSpace"), profile);
  EXPECT_FALSE(pdf.anyWarnings());
  return space;
}

// --- Fixtures -------------------------------------------------------------

// Samples for png_picture that grow to the right (first channel) and
// downwards (second), the third mixing both, with a marker of the full
// value in the top-left corner; `alpha` grows along the diagonal from fully
// transparent to opaque. 8 or 16 bits.
bytes gradient_rows(int width, int height, int color_type, int depth) {
  const int channels = color_type == 0 ? 1 : color_type == 2 ? 3 : color_type == 4 ? 2 : 4;
  const bool has_alpha = color_type == 4 || color_type == 6;
  const unsigned max = depth == 16 ? 65535 : 255;
  bytes rows;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        unsigned value;
        const int colour = has_alpha && c == channels - 1 ? -1 : c;
        if (colour == -1) {
          value = static_cast<unsigned>(max * static_cast<unsigned>(x + y) / static_cast<unsigned>(width + height - 2));
        } else if (x == 0 && y == 0) {
          value = colour == 1 ? 0 : max;  // the corner marker
        } else if (colour == 0) {
          value = max * static_cast<unsigned>(x) / static_cast<unsigned>(width - 1);
        } else if (colour == 1) {
          value = max * static_cast<unsigned>(y) / static_cast<unsigned>(height - 1);
        } else {
          // Uneven low bytes, so that a 16-bit sample's both bytes count.
          value = (max / 3 + static_cast<unsigned>(x * 4099 + y * 7919)) % (max + 1);
        }
        if (depth == 16) rows.push_back(static_cast<unsigned char>(value >> 8));
        rows.push_back(static_cast<unsigned char>(value));
      }
    }
  }
  return rows;
}

png_picture gradient_png(int width, int height, int color_type, int depth) {
  png_picture picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.color_type = color_type;
  picture.bit_depth = depth;
  picture.rows = gradient_rows(width, height, color_type, depth);
  return picture;
}

// A palette picture of `entries` colours (a ramp from dark red to light
// blue) at `depth` bits; index = (x + 2y) modulo `entries`, and the last
// index in the top-left corner, or the index `corner` if given.
png_picture palette_png(int width, int height, int depth, unsigned entries, int corner = -1) {
  png_picture picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  picture.color_type = 3;
  picture.bit_depth = depth;
  for (unsigned i = 0; i < entries; ++i) {
    picture.palette.push_back(static_cast<unsigned char>(200 - i * 150 / entries));
    picture.palette.push_back(static_cast<unsigned char>(i * 255 / entries));
    picture.palette.push_back(static_cast<unsigned char>(40 + i * 200 / entries));
  }
  const std::size_t row = testing_support::png_row_bytes(picture.width, 3, depth);
  picture.rows.assign(row * static_cast<std::size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned index = static_cast<unsigned>(x + 2 * y) % entries;
      if (x == 0 && y == 0) index = corner >= 0 ? static_cast<unsigned>(corner) : entries - 1;
      const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(depth);
      picture.rows[static_cast<std::size_t>(y) * row + bit / 8] |=
          static_cast<unsigned char>(index << (8 - depth - static_cast<int>(bit % 8)));
    }
  }
  return picture;
}

png_picture with_transparency(png_picture picture, std::vector<std::uint16_t> transparency) {
  picture.transparency = std::move(transparency);
  return picture;
}
png_picture interlaced(png_picture picture) {
  picture.interlaced = true;
  return picture;
}

// Photo-like samples for the JPEG cases (1, 3 or 4 components): gradients
// to the right and downwards, a bright marker in the top-left corner. CMYK
// in TurboJPEG's convention (255 is no ink), with light to medium ink, so
// that the colours stay far from black.
bytes jpeg_pixels(int width, int height, int components) {
  bytes pixels;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool corner = x == 0 && y == 0;
      const int across = x * 255 / (width - 1), down = y * 255 / (height - 1);
      std::vector<int> values;
      if (components == 1) values = {corner ? 255 : (across + 2 * down) / 3};
      if (components == 3) values = {corner ? 255 : across, corner ? 255 : down, corner ? 255 : 96};
      if (components == 4)
        values = {corner ? 255 : 255 - across / 2, corner ? 255 : 255 - down / 2, corner ? 255 : 200,
                  corner ? 255 : 255 - (across + down) / 8};
      for (int value : values) pixels.push_back(static_cast<unsigned char>(value));
    }
  }
  return pixels;
}

struct render_case {
  std::string label;
  std::string name;  // the file's name in the folder
  bytes content;
  rgb_picture expected;  // upright, as shown on white paper
  int tolerance = 0;
  // When not empty: the image's colour space as qpdf reads it back (see
  // colour_space_read_back), and the ICC profile it must hold.
  std::string colour_space;
  bytes profile;
  // When not empty: the picture in device colours, which a page whose
  // profile changes them must not show; the case asserts that the two are
  // far enough apart for the comparison to tell.
  rgb_picture unlike;
  std::string skipped;  // why the case cannot run here
};

void PrintTo(const render_case& c, std::ostream* out) { *out << c.label; }

render_case make_case(std::string label, std::string name, bytes content, rgb_picture expected, int tolerance) {
  render_case c;
  c.label = std::move(label);
  c.name = std::move(name);
  c.content = std::move(content);
  c.expected = std::move(expected);
  c.tolerance = tolerance;
  return c;
}

render_case skipped_case(std::string label, std::string reason) {
  render_case c;
  c.label = std::move(label);
  c.skipped = std::move(reason);
  return c;
}

render_case png_case(std::string label, const png_picture& picture, int tolerance = 2) {
  const bytes png = testing_support::make_png(picture);
  return make_case(std::move(label), "picture.png", png, png_as_shown(png), tolerance);
}

constexpr int jpeg_width = 8, jpeg_height = 6;

bytes jpeg_fixture(int components) {
  return testing_support::encode_jpeg(jpeg_pixels(jpeg_width, jpeg_height, components), jpeg_width, jpeg_height,
                                      components, 100);
}

// `orientation` 0: no EXIF block.
render_case jpeg_case(std::string label, int components, int orientation, int tolerance) {
  bytes jpeg = jpeg_fixture(components);
  const rgb_picture stored = jpeg_as_stored(jpeg, jpeg_width, jpeg_height, components);
  if (orientation != 0) jpeg = testing_support::with_app1(jpeg, testing_support::exif_with_orientation(orientation));
  return make_case(std::move(label), "picture.jpg", jpeg, upright(stored, orientation), tolerance);
}

std::vector<render_case> render_cases() {
  // 8-bit samples that readers show as they are: rounding only, in the
  // compositing over white and in 16-bit samples cut to 8 bits.
  return {
      png_case("palette_4_bit", palette_png(8, 6, 4, 11)),
      png_case("palette_8_bit", palette_png(8, 6, 8, 40)),
      png_case("palette_with_alpha_per_entry", with_transparency(palette_png(8, 6, 4, 11), {0, 255, 128, 64, 200, 30})),
      png_case("palette_with_one_transparent_entry", with_transparency(palette_png(8, 6, 2, 4), {255, 0})),
      // Readers show an index beyond the palette as black too.
      png_case("palette_index_beyond_the_palette", palette_png(8, 6, 4, 11, 14)),
      png_case("grey_alpha_8_bit", gradient_png(8, 6, 4, 8)),
      png_case("grey_alpha_16_bit", gradient_png(8, 6, 4, 16)),
      png_case("rgb_16_bit", gradient_png(8, 6, 2, 16)),
      png_case("rgb_16_bit_interlaced", interlaced(gradient_png(8, 6, 2, 16))),
      png_case("rgb_8_bit_with_a_colour_key", with_transparency(gradient_png(8, 6, 2, 8), {255, 0, 255})),
      png_case("rgba_8_bit", gradient_png(8, 6, 6, 8)),
      png_case("rgba_16_bit", gradient_png(8, 6, 6, 16)),
      // JPEG: decoded by the same library on both sides, without
      // subsampling; 3 levels for the decoder's own rounding.
      jpeg_case("jpeg_grey", 1, 0, 3),
      jpeg_case("jpeg_rgb", 3, 0, 3),
      jpeg_case("jpeg_turned_half_way", 3, 3, 3),
      jpeg_case("jpeg_turned_clockwise", 3, 6, 3),
      jpeg_case("jpeg_turned_anticlockwise", 3, 8, 3),
      // poppler turns CMYK into RGB with its own model of inks, not the
      // plain formula; with this picture's light inks the two differ by up
      // to 36 levels (poppler 22.12). Inks inverted by a wrong Decode array
      // differ by up to 255, as does a turned or mirrored picture.
      jpeg_case("jpeg_cmyk", 4, 0, 48),
  };
}

// --- Pictures of other formats under JPEG and PNG names ----------------------
// Each compared with what its own library decodes from the file, laid over
// white and turned as the program turns it; 2 levels, as for PNG, for the
// rounding in compositing over white: every format is stored losslessly.
// HEIC is lossy, but the page holds libheif's own decoding of the file,
// which is what it is compared with.

std::vector<render_case> format_cases() {
  using testing_support::test_picture;
  std::vector<render_case> cases;
#ifdef ORVANTA_WITH_WEBP
  const bytes webp_alpha = testing_support::make_webp(test_picture(8, 6, true), true);
  cases.push_back(make_case("webp_lossless_with_alpha", "picture.png", webp_alpha,
                            on_white(testing_support::decode_webp(webp_alpha)), 2));
  const bytes webp_turned =
      testing_support::make_webp(test_picture(8, 6, false), false, testing_support::tiff_orientation_exif(6));
  cases.push_back(make_case("webp_exif_orientation_6", "picture.jpg", webp_turned,
                            upright(on_white(testing_support::decode_webp(webp_turned)), 6), 2));
#else
  cases.push_back(skipped_case("webp", "the program is built without libwebp"));
#endif
#ifdef ORVANTA_WITH_HEIF
  std::string codec;
  // Smooth colours, as photos have: the page is a JPEG of the decoded picture.
  const bytes heif = testing_support::make_heif(testing_support::smooth_picture(16, 12, false), false, 1, codec);
  if (heif.empty()) {
    cases.push_back(skipped_case("heif", codec + ": no HEIF file can be made here"));
  } else {
    const std::string prefix = codec == "HEVC" ? "heic" : "heif_av1";
    const bytes with_alpha = testing_support::make_heif(testing_support::smooth_picture(16, 12, true), true, 1, codec);
    // libheif turns the picture by its irot box as it decodes.
    const bytes turned = testing_support::make_heif(testing_support::smooth_picture(16, 12, false), false, 6, codec);
    for (const auto& [label, file] : {std::pair{prefix + "_opaque", heif}, std::pair{prefix + "_with_alpha", with_alpha},
                                      std::pair{prefix + "_turned_by_irot", turned}})
      // Stored as JPEG: a few levels from the decoded picture.
      cases.push_back(make_case(label, "picture.jpg", file, on_white(testing_support::decode_heif(file)), 4));
  }
#else
  cases.push_back(skipped_case("heif", "the program is built without libheif"));
#endif
#ifdef ORVANTA_WITH_GIF
  auto gif_picture = [](std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
    testing_support::gif_picture gif{8, 6, left, top, width, height, {}, {}, 2, false};
    for (unsigned i = 0; i < 8; ++i)
      gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>(i * 36), static_cast<unsigned char>(255 - i * 30),
                                             static_cast<unsigned char>(i * 90 % 256)});
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) gif.indices.push_back(static_cast<unsigned char>((x + 3 * y) % 8));
    return testing_support::make_gif(gif);
  };
  const bytes gif = gif_picture(0, 0, 8, 6), inside = gif_picture(2, 1, 5, 4);
  cases.push_back(make_case("gif_with_a_transparent_index", "picture.jpg", gif,
                            on_white(testing_support::decode_gif(gif)), 2));
  // The screen around the frame is transparent, white on the page.
  cases.push_back(make_case("gif_frame_inside_the_screen", "picture.png", inside,
                            on_white(testing_support::decode_gif(inside)), 2));
#else
  cases.push_back(skipped_case("gif", "the program is built without giflib"));
#endif
#ifdef ORVANTA_WITH_TIFF
  auto tiff_case = [](std::string label, int channels, int orientation) {
    const rgba_picture source = test_picture(8, 6, channels == 4);
    bytes samples;
    for (std::size_t at = 0; at < source.rgba.size(); at += 4)
      samples.insert(samples.end(), &source.rgba[at], &source.rgba[at + static_cast<std::size_t>(channels)]);
    const bytes tiff = testing_support::make_tiff(8, 6, channels, samples, orientation);
    int stored_orientation = 0;
    const rgba_picture decoded = testing_support::decode_tiff(tiff, stored_orientation);
    return make_case(std::move(label), "picture.jpg", tiff, upright(on_white(decoded), stored_orientation), 2);
  };
  cases.push_back(tiff_case("tiff_rgb", 3, 1));
  cases.push_back(tiff_case("tiff_rgb_orientation_6", 3, 6));
  cases.push_back(tiff_case("tiff_rgb_and_alpha", 4, 1));
  // Scans of 1-bit samples: CCITT data passed through, read by poppler's own
  // fax decoder, and 1-bit Flate rows; black where the samples say so.
  auto scan_case = [](std::string label, int photometric, int compression, std::uint32_t rows_per_strip) {
    testing_support::tiff_layout l;
    l.width = 24;
    l.height = 16;
    l.bits = 1;
    l.samples = 1;
    l.photometric = photometric;
    l.compression = compression;
    l.rows_per_strip = rows_per_strip;
    bytes rows(3 * 16);
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 24; ++x)
        if ((x / 3 + y / 2) % 3 == 0 || x == y) rows[y * 3 + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    const bytes tiff = testing_support::make_tiff(l, rows);
    const bytes decoded = testing_support::decode_tiff_bits(tiff);
    rgba_picture shown{24, 16, {}};
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 24; ++x) {
        const bool one = decoded[y * 3 + x / 8] & (0x80 >> (x % 8));
        const unsigned char value = one == (photometric == PHOTOMETRIC_MINISWHITE) ? 0 : 255;
        shown.rgba.insert(shown.rgba.end(), {value, value, value, 255});
      }
    return make_case(std::move(label), "scan.png", tiff, on_white(shown), 0);
  };
  cases.push_back(scan_case("tiff_g4_scan", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 16));
  cases.push_back(scan_case("tiff_g4_scan_0_is_black", PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4, 16));
  cases.push_back(scan_case("tiff_g3_scan", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3, 16));
  cases.push_back(scan_case("tiff_g4_scan_in_strips", PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4, 5));
  cases.push_back(scan_case("tiff_1_bit_min_is_white", PHOTOMETRIC_MINISWHITE, COMPRESSION_ADOBE_DEFLATE, 4));
  // Associated alpha: colours premultiplied, which the mask's /Matte has the
  // reader divide out again; over white that is c + 255 - alpha exactly.
  {
    const rgba_picture source = test_picture(8, 6, true);
    testing_support::tiff_layout l;
    l.width = 8;
    l.height = 6;
    l.samples = 4;
    l.extra = EXTRASAMPLE_ASSOCALPHA;
    bytes samples;
    rgb_picture expected{8, 6, {}};
    for (std::size_t at = 0; at < source.rgba.size(); at += 4) {
      const unsigned alpha = source.rgba[at + 3];
      for (std::size_t c = 0; c < 3; ++c) {
        const auto premultiplied = static_cast<unsigned char>((source.rgba[at + c] * alpha + 127) / 255);
        samples.push_back(premultiplied);
        expected.rgb.push_back(static_cast<unsigned char>(premultiplied + 255 - alpha));
      }
      samples.push_back(static_cast<unsigned char>(alpha));
    }
    cases.push_back(make_case("tiff_rgb_and_associated_alpha", "picture.jpg", testing_support::make_tiff(l, samples),
                              expected, 2));
  }
  // A palette of 16-bit entries, and 16-bit RGB, which poppler shows cut to 8 bits.
  {
    testing_support::tiff_layout l;
    l.width = 8;
    l.height = 6;
    l.bits = 4;
    l.samples = 1;
    l.photometric = PHOTOMETRIC_PALETTE;
    for (unsigned c = 0; c < 3; ++c)
      for (unsigned i = 0; i < 16; ++i) l.colormap.push_back(static_cast<std::uint16_t>(((i * 53 + c * 80) % 256) * 257));
    bytes indices;
    rgb_picture expected{8, 6, {}};
    for (unsigned y = 0; y < 6; ++y)
      for (unsigned x = 0; x < 8; x += 2) {
        const unsigned first = (x + y * 5) % 16, second = (x + 1 + y * 5) % 16;
        indices.push_back(static_cast<unsigned char>(first << 4 | second));
        for (const unsigned i : {first, second})
          for (unsigned c = 0; c < 3; ++c) expected.rgb.push_back(static_cast<unsigned char>((i * 53 + c * 80) % 256));
      }
    cases.push_back(make_case("tiff_palette_4_bit", "picture.jpg", testing_support::make_tiff(l, indices), expected, 0));
    l.bits = 16;
    l.samples = 3;
    l.photometric = PHOTOMETRIC_RGB;
    l.colormap.clear();
    bytes rgb16;
    expected.rgb.clear();
    for (unsigned i = 0; i < 8 * 6 * 3; ++i) {
      const auto value = static_cast<std::uint16_t>(i * 1361 % 65536);
      rgb16.insert(rgb16.end(), reinterpret_cast<const unsigned char*>(&value), reinterpret_cast<const unsigned char*>(&value) + 2);
      expected.rgb.push_back(static_cast<unsigned char>(value >> 8));
    }
    cases.push_back(make_case("tiff_rgb_16_bit", "picture.jpg", testing_support::make_tiff(l, rgb16), expected, 1));
  }
#else
  cases.push_back(skipped_case("tiff", "the program is built without libtiff"));
#endif
  // BMP has no library here: the pixels it was made from. 8 by 6 pixels
  // have few enough colours for a palette.
  const rgba_picture opaque = test_picture(8, 6, false), translucent = test_picture(8, 6, true);
  cases.push_back(make_case("bmp_24_bit", "picture.jpg", testing_support::make_bmp(opaque, 24, false), on_white(opaque), 2));
  cases.push_back(
      make_case("bmp_8_bit_palette", "picture.png", testing_support::make_bmp(opaque, 8, false), on_white(opaque), 2));
  cases.push_back(make_case("bmp_32_bit_with_alpha", "picture.png", testing_support::make_bmp(translucent, 32, false),
                            on_white(translucent), 2));
  return cases;
}

// --- Pictures with a colour profile -------------------------------------------

render_case with_space(render_case c, std::string colour_space, bytes profile = {}, rgb_picture unlike = {}) {
  c.colour_space = std::move(colour_space);
  c.profile = std::move(profile);
  c.unlike = std::move(unlike);
  return c;
}

std::vector<render_case> profile_cases() {
  std::vector<render_case> cases;
  // Each case: the profiles it reads, whether lcms2 works out its colours,
  // and its maker.
  auto add = [&cases](const std::string& label, std::initializer_list<fs::path> profiles, bool through_lcms2,
                      const auto& make) {
    for (const fs::path& profile : profiles)
      if (!fs::exists(profile)) {
        cases.push_back(skipped_case(label, profile.string() + " is absent (icc-profiles-free, libgs-common)"));
        return;
      }
#ifndef ORVANTA_WITH_LCMS2
    if (through_lcms2) {
      cases.push_back(skipped_case(label, "built without lcms2 (liblcms2-dev), which works out the colours"));
      return;
    }
#else
    (void)through_lcms2;
#endif
    render_case c = make();
    c.label = label;
    cases.push_back(std::move(c));
  };
  using testing_support::read_file;
  const int w = jpeg_width, h = jpeg_height;
  // The same tolerances as without a profile (3 levels for JPEG decoders'
  // rounding, 2 for PNG's compositing): the expected colours come from the
  // very transform poppler runs, with the same lcms2, and differ from the
  // page by 1 level at most (poppler 22.12, lcms2 2.14). Dropping the profile
  // costs from 9 levels (CMYK, poppler's own ink model) to 128 (Adobe RGB).
  add("icc_jpeg_srgb", {srgb_profile}, false, [&] {
    // A profile that means what device RGB means: the samples as they are.
    const bytes jpeg = jpeg_fixture(3), profile = read_file(srgb_profile);
    return with_space(make_case("", "picture.jpg", testing_support::with_icc_profile(jpeg, profile), jpeg_as_stored(jpeg, w, h, 3), 3),
                      "/ICCBased N=3 /DeviceRGB", profile);
  });
  add("icc_jpeg_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    const bytes jpeg = jpeg_fixture(3), profile = read_file(adobe_rgb_profile);
    return with_space(make_case("", "picture.jpg", testing_support::with_icc_profile(jpeg, profile),
                                jpeg_through_profile(jpeg, w, h, 3, profile), 3),
                      "/ICCBased N=3 /DeviceRGB", profile, jpeg_as_stored(jpeg, w, h, 3));
  });
  add("icc_jpeg_cmyk", {cmyk_profile}, true, [&] {
    // The profile (183 KiB) takes three segments.
    const bytes jpeg = jpeg_fixture(4), profile = read_file(cmyk_profile);
    return with_space(make_case("", "picture.jpg", testing_support::with_icc_profile(jpeg, profile),
                                jpeg_through_profile(jpeg, w, h, 4, profile), 3),
                      "/ICCBased N=4 /DeviceCMYK", profile, jpeg_as_stored(jpeg, w, h, 4));
  });
  add("icc_png_grey", {gray_profile}, true, [&] {
    const bytes png = testing_support::make_png(gradient_png(8, 6, 0, 8)), profile = read_file(gray_profile);
    return with_space(make_case("", "picture.png", testing_support::with_icc_profile_chunk(png, profile),
                                on_white(through_profile(png_decoded(png), profile, true)), 2),
                      "/ICCBased N=1 /DeviceGray", profile, png_as_shown(png));
  });
  add("icc_png_rgba_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    // The colours through the profile, then laid over white by the soft mask.
    const bytes png = testing_support::make_png(gradient_png(8, 6, 6, 8)), profile = read_file(adobe_rgb_profile);
    return with_space(make_case("", "picture.png", testing_support::with_icc_profile_chunk(png, profile),
                                on_white(through_profile(png_decoded(png), profile, false)), 2),
                      "/ICCBased N=3 /DeviceRGB", profile, png_as_shown(png));
  });
  add("icc_png_palette_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    const bytes png = testing_support::make_png(palette_png(8, 6, 8, 40)), profile = read_file(adobe_rgb_profile);
    return with_space(make_case("", "picture.png", testing_support::with_icc_profile_chunk(png, profile),
                                on_white(through_profile(png_decoded(png), profile, false)), 2),
                      "/Indexed /ICCBased N=3 /DeviceRGB", profile, png_as_shown(png));
  });
  // The other formats' profiles, carried the same way.
#ifdef ORVANTA_WITH_WEBP
  add("icc_webp_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    const bytes profile = read_file(adobe_rgb_profile);
    const bytes webp = testing_support::make_webp(testing_support::test_picture(8, 6, false), false, {}, profile);
    const rgba_picture decoded = testing_support::decode_webp(webp);
    return with_space(make_case("", "picture.jpg", webp, on_white(through_profile(decoded, profile, false)), 2),
                      "/ICCBased N=3 /DeviceRGB", profile, on_white(decoded));
  });
#endif
#ifdef ORVANTA_WITH_TIFF
  add("icc_tiff_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    const bytes profile = read_file(adobe_rgb_profile);
    const rgba_picture source = testing_support::test_picture(8, 6, false);
    testing_support::tiff_layout l;
    l.width = 8;
    l.height = 6;
    l.icc_profile = profile;
    bytes samples;
    for (std::size_t at = 0; at < source.rgba.size(); at += 4)
      samples.insert(samples.end(), &source.rgba[at], &source.rgba[at + 3]);
    return with_space(make_case("", "picture.jpg", testing_support::make_tiff(l, samples),
                                on_white(through_profile(source, profile, false)), 2),
                      "/ICCBased N=3 /DeviceRGB", profile, on_white(source));
  });
#endif
#ifdef ORVANTA_WITH_GIF
  add("icc_gif_adobe_rgb", {adobe_rgb_profile}, true, [&] {
    const bytes profile = read_file(adobe_rgb_profile);
    testing_support::gif_picture gif{8, 6, 0, 0, 8, 6, {}, {}, -1, false};
    for (unsigned i = 0; i < 8; ++i)
      gif.palette.insert(gif.palette.end(), {static_cast<unsigned char>(i * 36), static_cast<unsigned char>(255 - i * 30),
                                             static_cast<unsigned char>(i * 90 % 256)});
    for (unsigned i = 0; i < 48; ++i) gif.indices.push_back(static_cast<unsigned char>(i * 5 % 8));
    const bytes file = testing_support::with_gif_icc_profile(testing_support::make_gif(gif), profile);
    const rgba_picture decoded = testing_support::decode_gif(file);
    return with_space(make_case("", "picture.jpg", file, on_white(through_profile(decoded, profile, false)), 2),
                      "/Indexed /ICCBased N=3 /DeviceRGB", profile, on_white(decoded));
  });
#endif
  // A damaged or unfitting profile is left out: the page is drawn in device
  // colours, as without one, and readers have nothing to complain about.
  add("icc_damaged_profile_in_device_colours", {adobe_rgb_profile}, false, [&] {
    bytes profile = read_file(adobe_rgb_profile);
    profile[3] ^= 1;  // its declared size
    const bytes jpeg = jpeg_fixture(3);
    return with_space(make_case("", "picture.jpg", testing_support::with_icc_profile(jpeg, profile), jpeg_as_stored(jpeg, w, h, 3), 3),
                      "/DeviceRGB");
  });
  add("icc_tag_table_damaged_in_device_colours", {adobe_rgb_profile}, false, [&] {
    bytes profile = read_file(adobe_rgb_profile);
    for (int i = 128; i < 132; ++i) profile[static_cast<std::size_t>(i)] = 0xFF;  // the tag count
    const bytes jpeg = jpeg_fixture(3);
    return with_space(
        make_case("", "picture.jpg", testing_support::with_icc_profile(jpeg, profile), jpeg_as_stored(jpeg, w, h, 3), 3), "/DeviceRGB");
  });
  add("icc_grey_profile_on_rgb_in_device_colours", {gray_profile}, false, [&] {
    const bytes png = testing_support::make_png(gradient_png(8, 6, 2, 8));
    return with_space(make_case("", "picture.png", testing_support::with_icc_profile_chunk(png, read_file(gray_profile)), png_as_shown(png), 2),
                      "/DeviceRGB");
  });
  return cases;
}

class Rendered : public ::testing::TestWithParam<render_case> {};

TEST_P(Rendered, ShowsThePictureAsItsDecoderDoes) {
  const render_case& c = GetParam();
  if (!c.skipped.empty()) GTEST_SKIP() << c.skipped;
  if (pdftoppm().empty()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed; scripts/setup.sh installs it";
  if (c.unlike.width > 0) {
    int apart = 0;
    compare(c.unlike, c.expected, c.tolerance, apart);
    ASSERT_GT(apart, 2 * c.tolerance) << "the profile hardly changes these colours: the case cannot tell it was used";
    ::testing::Test::RecordProperty("device_colours_apart", apart);
  }
  temp_dir work, photos;
  write_file(photos.path() / c.name, c.content);
  {
    working_directory in_work(work.path());
    recording_log log;
    conversion::main(photos.str(), log, [](double) {});
    ASSERT_NE(log.text.find("图片大小:"), std::string::npos) << log.text;
  }
  const fs::path pdf = work.path() / "output.pdf";
  std::string qpdf_report;
  EXPECT_TRUE(testing_support::qpdf_check(pdf, &qpdf_report)) << qpdf_report;
  if (!c.colour_space.empty()) {
    bytes profile;
    EXPECT_EQ(colour_space_read_back(pdf, profile), c.colour_space);
    EXPECT_TRUE(profile == c.profile) << "the profile read back (" << profile.size() << " bytes) is not the picture's ("
                                      << c.profile.size() << " bytes)";
  }
  std::string messages;
  const auto pages = render(pdf, c.expected.width * device_pixels_per_picture_pixel, messages);
  EXPECT_EQ(messages, "") << "pdftoppm's messages";
  ASSERT_EQ(pages.size(), 1u);
  int largest = 0;
  EXPECT_EQ(compare(pages[0], c.expected, c.tolerance, largest), "");
  ::testing::Test::RecordProperty("largest_difference", largest);
}

// The good files of the PNG suite (all but those starting with x), in one
// run: each page compared with libspng's decoding of its file. Gamma and
// background chunks are passed over by both.
TEST(RenderedPngSuite, EveryPageShowsItsFileAsItsDecoderDoes) {
  if (pdftoppm().empty()) GTEST_SKIP() << "pdftoppm (poppler-utils) is not installed; scripts/setup.sh installs it";
  fs::path suite = testing_support::fixtures_dir();
  if (suite.empty()) GTEST_SKIP() << "the shared fixtures (pngsuite) are not on this machine";
  suite /= "pngsuite";
  temp_dir work, photos;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(suite)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png" || name[0] == 'x') continue;
    fs::create_symlink(entry.path(), photos.path() / name);
    ++files;
  }
  ASSERT_GT(files, 0);
  recording_log log;
  {
    working_directory in_work(work.path());
    conversion::main(photos.str(), log, [](double) {});
  }
  EXPECT_EQ(log.text.find("error:"), std::string::npos) << log.text;
  // The pages' files, in the order of their size lines.
  std::vector<fs::path> page_files;
  const std::string arrow = "------>";
  for (std::size_t at = log.text.find(arrow); at != std::string::npos; at = log.text.find(arrow, at)) {
    at += arrow.size();
    const std::size_t end = log.text.find('\n', at);
    page_files.emplace_back(log.text.substr(at, end - at));
  }
  ASSERT_EQ(page_files.size(), static_cast<std::size_t>(files));

  // 320 device pixels across: 8 or more for every picture pixel of the
  // suite's pictures, which are at most 40 pixels wide.
  std::string messages;
  const auto pages = render(work.path() / "output.pdf", 320, messages);
  EXPECT_EQ(messages, "") << "pdftoppm's messages";
  ASSERT_EQ(pages.size(), page_files.size());
  int largest_of_all = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(page_files[i].filename().string());
    int largest = 0;
    EXPECT_EQ(compare(pages[i], png_as_shown(read_file(page_files[i])), 2, largest), "");
    largest_of_all = std::max(largest_of_all, largest);
  }
  ::testing::Test::RecordProperty("largest_difference", largest_of_all);
}

std::string label_of(const ::testing::TestParamInfo<render_case>& entry) { return entry.param.label; }
INSTANTIATE_TEST_SUITE_P(Table, Rendered, ::testing::ValuesIn(render_cases()), label_of);
INSTANTIATE_TEST_SUITE_P(Formats, Rendered, ::testing::ValuesIn(format_cases()), label_of);
INSTANTIATE_TEST_SUITE_P(Profiles, Rendered, ::testing::ValuesIn(profile_cases()), label_of);

}  // namespace
}  // namespace conversion
