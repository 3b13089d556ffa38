// benchmark: measures convert-folder against the cost of copying the same
// files with cat, on folders it generates itself, and prints one table.
//
// The folders: 100 and 300 camera-sized JPEG photos (a few distinct pictures
// under many names, a third of them carrying EXIF orientation 6), 2000 small
// JPEGs, 20 RGB PNG screenshots (their compressed data passes through), and
// the pictures that must be decoded and compressed again: 4 RGBA photos of
// 1200x1600 with a camera's grain, one 6000x6000 RGBA photo at 8 and one at
// 16 bits, palette pictures whose palette has partial transparency, and
// interlaced RGB photos; and a phone's folder: 12-megapixel HEIC, AVIF and
// lossy WebP pictures at the rates phones write them, whose pages are
// measured against the pictures as libheif and libwebp decode them (the
// worst page's PSNR, and its size against its file's), and a phone's camera
// folder with those among photos and screenshots. The content is
// pseudo-random from fixed seeds, so every run measures the same bytes.
//
// Each folder is converted by the convert-folder found beside this program,
// in a child process whose peak resident memory comes back through wait4,
// and copied by cat into one file: the floor for any conversion that reads
// every byte and writes it again. convert-folder also waits for its file to
// reach the disk (fsync) before it renames it into place, so cat followed by
// an fsync of its copy is shown as well, the floor for a writer that does the
// same. Where ImageMagick's convert is installed, the decoded folders are
// also converted by `convert FILES... -compress Zip out.pdf`, the usual tool
// for the job. Everything runs a few times, interleaved, and the best time
// counts. Nothing here is a test: no threshold is enforced.
#include <fcntl.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#ifdef ORVANTA_WITH_HEIF
#include <libheif/heif.h>
#endif
#ifdef ORVANTA_WITH_WEBP
#include <webp/encode.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/formats_testing.h"
#include "testing/jpeg_testing.h"
#include "testing/png_testing.h"
#include "testing/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bytes;

constexpr int repetitions = 3;

// --- Content -----------------------------------------------------------------

// splitmix64: fast, and the same numbers on every machine.
struct random_bits {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

unsigned char clamp_sample(double value) {
  return static_cast<unsigned char>(std::clamp(std::lround(value), 0l, 255l));
}

// Smooth light over the picture: per channel, a level plus waves across,
// down, and one of their products, as sky, walls and shading look from far.
struct smooth_field {
  std::vector<double> across[3], down[3], across_slow[3], down_slow[3];
  double level[3];

  smooth_field(std::uint32_t width, std::uint32_t height, random_bits& random) {
    for (int c = 0; c < 3; ++c) {
      level[c] = 70 + 110 * random.unit();
      double fx = 0.5 + 2.5 * random.unit(), fy = 0.5 + 2.5 * random.unit();
      double px = 6.3 * random.unit(), py = 6.3 * random.unit();
      double ax = 25 + 30 * random.unit(), ay = 25 + 30 * random.unit();
      across[c].resize(width);
      across_slow[c].resize(width);
      down[c].resize(height);
      down_slow[c].resize(height);
      for (std::uint32_t x = 0; x < width; ++x) {
        double t = static_cast<double>(x) / width;
        across[c][x] = ax * std::cos(6.2832 * fx * t + px);
        across_slow[c][x] = std::sin(6.2832 * (fx + 1.7) * t + py);
      }
      for (std::uint32_t y = 0; y < height; ++y) {
        double t = static_cast<double>(y) / height;
        down[c][y] = ay * std::cos(6.2832 * fy * t + py);
        down_slow[c][y] = 30 * std::cos(6.2832 * (fy + 2.3) * t + px);
      }
    }
  }
  double at(int c, std::uint32_t x, std::uint32_t y) const {
    return level[c] + across[c][x] + down[c][y] + across_slow[c][x] * down_slow[c][y];
  }
};

// RGB samples of a photo: smooth light plus grain, the grain mostly in
// brightness as a camera's sensor makes it.
bytes photo_pixels(std::uint32_t width, std::uint32_t height, std::uint64_t seed, double grain) {
  random_bits random{seed};
  smooth_field field(width, height, random);
  bytes pixels(std::size_t{width} * height * 3);
  unsigned char* p = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint64_t bits = random.next();
      double luma = (static_cast<double>(bits & 0xffff) / 65535.0 - 0.5) * 2 * grain;
      for (int c = 0; c < 3; ++c) {
        double chroma = (static_cast<double>((bits >> (16 + 16 * c)) & 0xffff) / 65535.0 - 0.5) * grain * 0.5;
        *p++ = clamp_sample(field.at(c, x, y) + luma + chroma);
      }
    }
  }
  return pixels;
}

struct tj_deleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using tj_handle = std::unique_ptr<void, tj_deleter>;
struct tj_buffer_deleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// A camera's JPEG: 4:2:0 chroma, baseline, JFIF marker.
bytes encode_photo(const bytes& rgb, std::uint32_t width, std::uint32_t height, int quality) {
  tj_handle encoder(tjInitCompress());
  if (!encoder) throw std::runtime_error(tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int result = tjCompress2(encoder.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                           &out, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, tj_buffer_deleter> owned(out);
  if (result != 0) throw std::runtime_error(tjGetErrorStr2(encoder.get()));
  return bytes(out, out + size);
}

// A screenshot: a desktop colour (or a photo as the wallpaper), windows with
// title bars, and lines of small glyphs drawn from one font-sized set, so
// text repeats the way text does; one window shows a photo.
bytes screenshot_rows(std::uint32_t width, std::uint32_t height, std::uint64_t seed, bool photo_wallpaper) {
  random_bits random{seed};
  bytes rows(std::size_t{width} * height * 3);
  auto put = [&](std::uint32_t x, std::uint32_t y, const unsigned char rgb[3]) {
    if (x < width && y < height) std::memcpy(&rows[(std::size_t{y} * width + x) * 3], rgb, 3);
  };
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, const unsigned char rgb[3]) {
    for (std::uint32_t y = y0; y < y0 + h; ++y)
      for (std::uint32_t x = x0; x < x0 + w; ++x) put(x, y, rgb);
  };
  const unsigned char desktop[3] = {static_cast<unsigned char>(30 + random.below(40)),
                                    static_cast<unsigned char>(60 + random.below(60)),
                                    static_cast<unsigned char>(110 + random.below(60))};
  fill(0, 0, width, height, desktop);
  if (photo_wallpaper) rows = photo_pixels(width, height, seed * 11 + 3, 32);

  // 96 glyphs of 7x12 pixels, with an anti-aliased grey level per pixel.
  constexpr int glyph_w = 7, glyph_h = 12, glyphs = 96;
  std::vector<unsigned char> font(glyphs * glyph_w * glyph_h);
  for (auto& ink : font) {
    int r = random.below(10);
    ink = r < 6 ? 0 : r < 8 ? 255 : static_cast<unsigned char>(60 + random.below(150));
  }
  const unsigned char white[3] = {255, 255, 255}, border[3] = {200, 200, 204}, title[3] = {46, 52, 64};
  for (int window = 0; window < 4; ++window) {
    std::uint32_t w = 500 + static_cast<std::uint32_t>(random.below(700)), h = 300 + static_cast<std::uint32_t>(random.below(500));
    // At least 1 from the edge, for the border.
    std::uint32_t x0 = 1 + static_cast<std::uint32_t>(random.below(static_cast<int>(width - 200)));
    std::uint32_t y0 = 1 + static_cast<std::uint32_t>(random.below(static_cast<int>(height - 200)));
    fill(x0 - 1, y0 - 1, w + 2, h + 2, border);
    fill(x0, y0, w, 28, title);
    fill(x0, y0 + 28, w, h - 28, white);
    if (window == 3) {
      bytes photo = photo_pixels(w / 2, h / 2, seed * 7 + 1, 6);
      for (std::uint32_t y = 0; y < h / 2; ++y)
        for (std::uint32_t x = 0; x < w / 2; ++x) put(x0 + 20 + x, y0 + 40 + y, &photo[(std::size_t{y} * (w / 2) + x) * 3]);
      continue;
    }
    for (std::uint32_t line = y0 + 40; line + glyph_h < y0 + h - 10; line += glyph_h + 6) {
      std::uint32_t length = 40 + static_cast<std::uint32_t>(random.below(static_cast<int>(w - 60)));
      for (std::uint32_t x = x0 + 12; x + glyph_w < x0 + length; x += glyph_w + 1) {
        if (random.below(7) == 0) continue;  // a space
        const unsigned char* glyph = &font[static_cast<std::size_t>(random.below(glyphs)) * glyph_w * glyph_h];
        for (int gy = 0; gy < glyph_h; ++gy)
          for (int gx = 0; gx < glyph_w; ++gx) {
            unsigned char v = glyph[gy * glyph_w + gx];
            if (v == 255) continue;
            const unsigned char ink[3] = {v, v, static_cast<unsigned char>(std::min(255, v + 20))};
            put(x + static_cast<std::uint32_t>(gx), line + static_cast<std::uint32_t>(gy), ink);
          }
      }
    }
  }
  return rows;
}

// The alpha of a photo laid over a page: opaque in the middle, fading
// smoothly to a third towards the corners, with a little noise as a mask
// painted by hand has. No flat areas: every pixel is coloured.
double vignette_alpha(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height, random_bits& random) {
  const double dx = (x - width / 2.0) / (width / 2.0), dy = (y - height / 2.0) / (height / 2.0);
  const double fade = std::clamp((std::sqrt(dx * dx + dy * dy) - 0.55) / 0.9, 0.0, 1.0);
  return std::clamp(1.0 - 0.66 * fade + (random.unit() - 0.5) * 0.02, 0.0, 1.0);
}

// RGBA rows of a photo with a camera's grain, 8 or 16 bits per sample. At 16
// bits the low byte is the sensor's noise, as in a real 16-bit photo.
bytes noisy_rgba_rows(std::uint32_t width, std::uint32_t height, std::uint64_t seed, int bit_depth) {
  bytes rgb = photo_pixels(width, height, seed, 14);
  random_bits random{seed * 31 + 7};
  const std::size_t sample = static_cast<std::size_t>(bit_depth / 8);
  bytes rows(std::size_t{width} * height * 4 * sample);
  unsigned char* p = rows.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* source = &rgb[(std::size_t{y} * width + x) * 3];
      const double alpha = vignette_alpha(x, y, width, height, random);
      if (sample == 1) {
        std::memcpy(p, source, 3);
        p[3] = clamp_sample(alpha * 255);
        p += 4;
        continue;
      }
      const std::uint64_t low = random.next();
      for (int c = 0; c < 3; ++c) {
        *p++ = source[c];
        *p++ = static_cast<unsigned char>(low >> (8 * c));
      }
      const auto a16 = static_cast<std::uint16_t>(std::lround(alpha * 65535));
      *p++ = static_cast<unsigned char>(a16 >> 8);
      *p++ = static_cast<unsigned char>(a16);
    }
  }
  return rows;
}

// A photo reduced to 256 colours with dithering noise, as a GIF turned PNG
// is; the palette's last 64 entries are partly transparent, and the picture's
// edges use them.
testing_support::png_picture palette_picture(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  testing_support::png_picture picture;
  picture.width = width;
  picture.height = height;
  picture.color_type = 3;
  for (int i = 0; i < 256; ++i) {
    // Entries from dark to light, each with a tint of its own.
    const int level = i % 192 * 255 / 191;
    picture.palette.push_back(static_cast<unsigned char>(std::min(255, level + i % 7 * 3)));
    picture.palette.push_back(static_cast<unsigned char>(level));
    picture.palette.push_back(static_cast<unsigned char>(std::max(0, level - i % 5 * 4)));
    picture.transparency.push_back(i < 192 ? 255 : static_cast<std::uint16_t>((i - 192) * 4));
  }
  bytes rgb = photo_pixels(width, height, seed, 10);
  random_bits random{seed * 13 + 5};
  picture.rows.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* source = &rgb[(std::size_t{y} * width + x) * 3];
      const double dither = random.unit() - 0.5;
      const int grey = std::clamp(static_cast<int>((source[0] + source[1] + source[2]) / 3.0 * 191 / 255 + dither), 0, 191);
      const bool edge = x < width / 16 || x >= width - width / 16 || y < height / 16 || y >= height - height / 16;
      picture.rows[std::size_t{y} * width + x] = static_cast<unsigned char>(edge ? 192 + grey / 3 : grey);
    }
  }
  return picture;
}

// --- Folders -----------------------------------------------------------------

struct folder_case {
  std::string name;
  fs::path folder;
  std::vector<std::string> files;
  std::uint64_t input_bytes = 0;
  std::uint64_t pixels = 0;
  // Pictures that are decoded and compressed again: megapixels per second
  // are shown, and ImageMagick is their peer.
  bool decoded = false;
  // Pictures coded lossily to begin with: each page is compared with the
  // picture as its library decodes it, and ImageMagick stores them as JPEG.
  bool lossy = false;
};

void add_file(folder_case& folder, const fs::path& path, const bytes& content, std::uint64_t pixels) {
  fs::create_directories(path.parent_path());
  testing_support::write_file(path, content);
  folder.files.push_back(path.string());
  folder.input_bytes += content.size();
  folder.pixels += pixels;
}

void add_png(folder_case& folder, const fs::path& path, const testing_support::png_picture& picture) {
  add_file(folder, path, testing_support::make_png(picture), std::uint64_t{picture.width} * picture.height);
}

constexpr std::uint32_t photo_width = 4032, photo_height = 3024;
constexpr int distinct_photos = 6;

// The few distinct photos, each also with EXIF orientation 6.
struct photo_set {
  std::vector<bytes> upright, turned;
};

photo_set make_photos(std::uint32_t width, std::uint32_t height, int count, std::uint64_t seed) {
  photo_set set;
  for (int i = 0; i < count; ++i) {
    bytes rgb = photo_pixels(width, height, seed + static_cast<std::uint64_t>(i), 6.5);
    set.upright.push_back(encode_photo(rgb, width, height, 90));
    set.turned.push_back(testing_support::with_app1(set.upright.back(), testing_support::exif_with_orientation(6)));
  }
  return set;
}

// Photos as a camera names them, a hundred to a subfolder; every third one
// was taken with the camera turned.
folder_case photo_folder(const fs::path& root, const std::string& name, int count, const photo_set& photos,
                         std::uint64_t pixels_each) {
  folder_case folder{name, root / name, {}, 0, 0, false, false};
  const int distinct = static_cast<int>(photos.upright.size());
  for (int i = 0; i < count; ++i) {
    const bytes& content = i % 3 == 0 ? photos.turned[i % distinct] : photos.upright[i % distinct];
    char file[32];
    std::snprintf(file, sizeof file, "IMG_%04d.JPG", i + 1);
    add_file(folder, folder.folder / ("DCIM" + std::to_string(100 + i / 100)) / file, content, pixels_each);
  }
  return folder;
}

// Screenshots of windows over a plain desktop compress to a few hundred
// kilobytes; over a photo wallpaper to a few megabytes.
folder_case screenshot_folder(const fs::path& root, const std::string& name, bool photo_wallpaper) {
  folder_case folder{name, root / name, {}, 0, 0, false, false};
  for (int i = 0; i < 20; ++i) {
    testing_support::png_picture picture;
    picture.width = 1920;
    picture.height = 1080;
    picture.color_type = 2;
    picture.rows = screenshot_rows(picture.width, picture.height, 500 + static_cast<std::uint64_t>(i), photo_wallpaper);
    add_png(folder, folder.folder / ("Screenshot " + std::to_string(i + 1) + ".png"), picture);
  }
  return folder;
}

folder_case rgba_folder(const fs::path& root, const std::string& name, int count, std::uint32_t width,
                        std::uint32_t height, int bit_depth, std::uint64_t seed) {
  folder_case folder{name, root / name, {}, 0, 0, true, false};
  for (int i = 0; i < count; ++i) {
    testing_support::png_picture picture;
    picture.width = width;
    picture.height = height;
    picture.color_type = 6;
    picture.bit_depth = bit_depth;
    picture.rows = noisy_rgba_rows(width, height, seed + static_cast<std::uint64_t>(i), bit_depth);
    add_png(folder, folder.folder / ("photo-" + std::to_string(i + 1) + ".png"), picture);
  }
  return folder;
}

folder_case palette_folder(const fs::path& root) {
  folder_case folder{"palette8", root / "palette8", {}, 0, 0, true, false};
  for (int i = 0; i < 8; ++i)
    add_png(folder, folder.folder / ("palette-" + std::to_string(i + 1) + ".png"),
            palette_picture(1600, 1200, 900 + static_cast<std::uint64_t>(i)));
  return folder;
}

folder_case interlaced_folder(const fs::path& root) {
  folder_case folder{"interlace6", root / "interlace6", {}, 0, 0, true, false};
  for (int i = 0; i < 6; ++i) {
    testing_support::png_picture picture;
    picture.width = 1600;
    picture.height = 1200;
    picture.color_type = 2;
    picture.interlaced = true;
    picture.rows = photo_pixels(picture.width, picture.height, 1100 + static_cast<std::uint64_t>(i), 10);
    add_png(folder, folder.folder / ("interlaced-" + std::to_string(i + 1) + ".png"), picture);
  }
  return folder;
}

#if defined(ORVANTA_WITH_HEIF) && defined(ORVANTA_WITH_WEBP)
// A phone's photo: smooth light, texture at every scale as nature has it
// (each octave of value noise stronger than the finer one), objects with
// soft edges and a texture of their own, and a little grain that the
// phone's encoder mostly smooths away.
bytes phone_pixels(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  random_bits random{seed};
  smooth_field field(width, height, random);
  struct octave {
    std::uint32_t cell;
    double amplitude;
    std::uint32_t columns;
    std::vector<float> grid;
  };
  std::vector<octave> octaves;
  for (std::uint32_t cell : {2u, 4u, 8u, 16u, 32u, 64u}) {
    octave o{cell, 6 * std::sqrt(static_cast<double>(cell)), width / cell + 2, {}};
    o.grid.resize(std::size_t{o.columns} * (height / cell + 2));
    for (float& value : o.grid) value = static_cast<float>(random.unit() - 0.5);
    octaves.push_back(std::move(o));
  }
  struct object {
    double x, y, radius, colour[3], frequency;
  };
  std::vector<object> objects;
  for (int i = 0; i < 60; ++i)
    objects.push_back({random.unit() * width, random.unit() * height, (0.02 + 0.12 * random.unit()) * width,
                       {random.unit() * 255, random.unit() * 255, random.unit() * 255}, 0.05 + 0.3 * random.unit()});
  bytes pixels(std::size_t{width} * height * 3);
  unsigned char* p = pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double texture = 0;
      for (const octave& o : octaves) {
        const double fx = static_cast<double>(x) / o.cell, fy = static_cast<double>(y) / o.cell;
        const std::uint32_t ix = x / o.cell, iy = y / o.cell;
        const double tx = fx - ix, ty = fy - iy;
        const float* row = &o.grid[std::size_t{iy} * o.columns + ix];
        texture += o.amplitude * ((row[0] * (1 - tx) + row[1] * tx) * (1 - ty) +
                                  (row[o.columns] * (1 - tx) + row[o.columns + 1] * tx) * ty);
      }
      double colour[3] = {field.at(0, x, y), field.at(1, x, y), field.at(2, x, y)};
      for (const object& o : objects) {
        const double dx = x - o.x, dy = y - o.y;
        if (std::abs(dx) > o.radius + 2 || std::abs(dy) > o.radius + 2) continue;
        const double inside = std::clamp((o.radius + 1.5 - std::sqrt(dx * dx + dy * dy)) / 3.0, 0.0, 1.0);
        const double pattern = 12 * std::sin(dx * o.frequency) * std::cos(dy * o.frequency);
        for (int c = 0; c < 3; ++c) colour[c] = colour[c] * (1 - inside) + (0.6 * o.colour[c] + 50 + pattern) * inside;
      }
      const std::uint64_t bits = random.next();
      const double grain = (static_cast<double>(bits & 0xffff) / 65535.0 - 0.5) * 6;
      for (int c = 0; c < 3; ++c) {
        const double tint = (static_cast<double>((bits >> (16 + 16 * c)) & 0xffff) / 65535.0 - 0.5) * 1.5;
        *p++ = clamp_sample(colour[c] + texture + grain + tint);
      }
    }
  }
  return pixels;
}

void check_heif(const heif_error& error) {
  if (error.code != heif_error_Ok) throw std::runtime_error(std::string("libheif: ") + error.message);
}

// HEVC (a HEIC) or AV1 (an AVIF) at libheif's `quality`, 4:2:0.
bytes encode_heif(const bytes& rgb, std::uint32_t width, std::uint32_t height, heif_compression_format format,
                  int quality) {
  std::unique_ptr<heif_context, void (*)(heif_context*)> context(heif_context_alloc(), heif_context_free);
  heif_encoder* encoder = nullptr;
  check_heif(heif_context_get_encoder_for_format(context.get(), format, &encoder));
  std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder_owner(encoder, heif_encoder_release);
  check_heif(heif_encoder_set_lossy_quality(encoder, quality));
  if (format == heif_compression_AV1) heif_encoder_set_parameter(encoder, "speed", "8");
  heif_image* image = nullptr;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  check_heif(heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
  std::unique_ptr<heif_image, void (*)(const heif_image*)> image_owner(image, heif_image_release);
  check_heif(heif_image_add_plane(image, heif_channel_interleaved, w, h, 8));
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (std::uint32_t y = 0; y < height; ++y)
    std::memcpy(plane + static_cast<std::size_t>(stride) * y, &rgb[std::size_t{y} * width * 3], std::size_t{width} * 3);
  heif_image_handle* handle = nullptr;
  check_heif(heif_context_encode_image(context.get(), image, encoder, nullptr, &handle));
  heif_image_handle_release(handle);
  bytes out;
  heif_writer writer{1, [](heif_context*, const void* data, std::size_t size, void* userdata) {
                       auto* bytes_out = static_cast<bytes*>(userdata);
                       const auto* begin = static_cast<const unsigned char*>(data);
                       bytes_out->insert(bytes_out->end(), begin, begin + size);
                       return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                     }};
  check_heif(heif_context_write(context.get(), &writer, &out));
  return out;
}

// Two each of HEIC, AVIF and lossy WebP, at about the bits per pixel that
// phones and messengers spend (HEIC about 1.3, AVIF and WebP about 1).
folder_case phone_folder(const fs::path& root) {
  folder_case folder{"phone", root / "phone", {}, 0, 0, true, true};
  const std::uint32_t width = 4032, height = 3024;
  for (int i = 0; i < 6; ++i) {
    const bytes rgb = phone_pixels(width, height, 1500 + static_cast<std::uint64_t>(i));
    bytes file;
    std::string name = std::to_string(i + 1);
    if (i < 2) {
      file = encode_heif(rgb, width, height, heif_compression_HEVC, 60);
      name += ".heic";
    } else if (i < 4) {
      file = encode_heif(rgb, width, height, heif_compression_AV1, 85);
      name += ".avif";
    } else {
      std::uint8_t* data = nullptr;
      const std::size_t size = WebPEncodeRGB(rgb.data(), static_cast<int>(width), static_cast<int>(height),
                                             static_cast<int>(width * 3), 92, &data);
      if (size == 0) throw std::runtime_error("libwebp failed to encode");
      file.assign(data, data + size);
      WebPFree(data);
      name += ".webp";
    }
    // Named as a phone's pictures often arrive, with a JPEG ending.
    add_file(folder, folder.folder / ("IMG_" + name + ".jpg"), file, std::uint64_t{width} * height);
  }
  return folder;
}

// A phone's camera folder as it is: the phone folder's pictures five times
// each under their own names, 20 camera JPEGs and 10 PNG screenshots.
folder_case phone_mix_folder(const fs::path& root, const std::vector<const folder_case*>& sources) {
  folder_case folder{"phonemix", root / "phonemix", {}, 0, 0, false, false};
  const folder_case& phone = *sources[0];
  for (int copy = 0; copy < 5; ++copy)
    for (std::size_t i = 0; i < phone.files.size(); ++i) {
      const fs::path from = phone.files[i];
      add_file(folder, folder.folder / (std::to_string(copy) + "_" + from.filename().string()),
               testing_support::read_file(from), phone.pixels / phone.files.size());
    }
  const std::pair<const folder_case*, std::size_t> others[] = {{sources[1], 20}, {sources[2], 10}};
  for (const auto& [source, count] : others)
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path from = source->files[i];
      add_file(folder, folder.folder / from.filename(), testing_support::read_file(from),
               source->pixels / source->files.size());
    }
  return folder;
}

// The RGB samples a picture of the phone folder decodes to.
bytes decoded_rgb(const bytes& file) {
  const bool webp = file.size() > 12 && std::memcmp(file.data() + 8, "WEBP", 4) == 0;
  const testing_support::rgba_picture picture =
      webp ? testing_support::decode_webp(file) : testing_support::decode_heif(file);
  bytes rgb;
  rgb.reserve(picture.rgba.size() / 4 * 3);
  for (std::size_t i = 0; i < picture.rgba.size(); i += 4) rgb.insert(rgb.end(), &picture.rgba[i], &picture.rgba[i + 3]);
  return rgb;
}
#endif

// What the folders hold is written beside them, so that a kept folder can
// be measured again without generating it anew.
constexpr const char* manifest_name = "benchmark-folders.txt";

void write_manifest(const fs::path& root, const std::vector<folder_case>& folders) {
  std::string text;
  for (const folder_case& folder : folders) {
    text += "folder " + folder.name + " " + std::to_string(folder.decoded) + " " + std::to_string(folder.pixels) +
            " " + std::to_string(folder.input_bytes) + " " + std::to_string(folder.lossy) + "\n";
    for (const std::string& file : folder.files) text += "file " + file + "\n";
  }
  testing_support::write_file(root / manifest_name, bytes(text.begin(), text.end()));
}

std::vector<folder_case> read_manifest(const fs::path& root) {
  std::vector<folder_case> folders;
  std::FILE* file = std::fopen((root / manifest_name).c_str(), "r");
  if (!file) throw std::runtime_error("cannot read " + (root / manifest_name).string());
  char line[4096];
  while (std::fgets(line, sizeof line, file)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("file ", 0) == 0 && !folders.empty()) {
      folders.back().files.push_back(text.substr(5));
      continue;
    }
    char name[256];
    int decoded = 0, lossy = 0;
    unsigned long long pixels = 0, input = 0;
    if (std::sscanf(text.c_str(), "folder %255s %d %llu %llu %d", name, &decoded, &pixels, &input, &lossy) >= 4)
      folders.push_back({name, root / name, {}, input, pixels, decoded != 0, lossy != 0});
  }
  std::fclose(file);
  return folders;
}

// --- Measuring ---------------------------------------------------------------

struct child_run {
  double seconds = 0;
  long peak_rss_kib = 0;
  double cpu_seconds = 0;  // user and system, of every thread
};

void write_exactly(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t done = ::write(fd, p, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw std::runtime_error(std::string("launcher pipe: ") + std::strerror(errno));
    p += done;
    size -= static_cast<std::size_t>(done);
  }
}

// False at a clean end of input before the first byte.
bool read_exactly(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t done = ::read(fd, p + got, size - got);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) throw std::runtime_error(std::string("launcher pipe: ") + std::strerror(errno));
    if (done == 0) {
      if (got == 0) return false;
      throw std::runtime_error("launcher pipe closed mid-message");
    }
    got += static_cast<std::size_t>(done);
  }
  return true;
}

struct launch_reply {
  double seconds;
  long peak_rss_kib;
  double cpu_seconds;
  int status;
  int launch_errno;  // fork or wait4 failed in the launcher
};

// Runs argv[2...] with its working directory argv[0] and standard output to
// argv[1], and waits for it.
launch_reply launch(const std::vector<std::string>& request) {
  std::vector<char*> args;
  for (std::size_t i = 2; i < request.size(); ++i) args.push_back(const_cast<char*>(request[i].c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return {0, 0, 0, 0, errno};
  if (pid == 0) {
    int out = ::open(request[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::chdir(request[0].c_str()) != 0) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {0, 0, 0, 0, errno};
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {elapsed.count(), usage.ru_maxrss, seconds(usage.ru_utime) + seconds(usage.ru_stime), status, 0};
}

// A small process, forked before the benchmark holds any picture, that
// starts every measured program. A child begins with its parent's resident
// memory, and ru_maxrss keeps that peak across exec: forked from the
// benchmark itself, convert-folder would be charged for the generator's
// buffers.
class launcher {
 public:
  launcher() {
    int requests[2], replies[2];
    if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::close(requests[1]);
      ::close(replies[0]);
      serve(requests[0], replies[1]);
    }
    ::close(requests[0]);
    ::close(replies[1]);
    to_ = requests[1];
    from_ = replies[0];
  }
  ~launcher() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  launcher(const launcher&) = delete;
  launcher& operator=(const launcher&) = delete;

  // Runs `argv` in `directory` with standard output to `stdout_path`; a
  // failing program ends the benchmark.
  child_run run(const std::vector<std::string>& argv, const fs::path& directory, const fs::path& stdout_path) {
    std::string message = directory.string() + '\0' + stdout_path.string() + '\0';
    for (const std::string& arg : argv) message += arg + '\0';
    auto size = static_cast<std::uint32_t>(message.size());
    write_exactly(to_, &size, sizeof size);
    write_exactly(to_, message.data(), message.size());
    launch_reply reply{};
    if (!read_exactly(from_, &reply, sizeof reply)) throw std::runtime_error("the launcher ended");
    if (reply.launch_errno != 0) throw std::runtime_error(std::string("launching: ") + std::strerror(reply.launch_errno));
    if (!WIFEXITED(reply.status) || WEXITSTATUS(reply.status) != 0)
      throw std::runtime_error(argv[0] + " failed with status " + std::to_string(reply.status));
    return {reply.seconds, reply.peak_rss_kib, reply.cpu_seconds};
  }

 private:
  [[noreturn]] static void serve(int requests, int replies) {
    try {
      std::uint32_t size = 0;
      while (read_exactly(requests, &size, sizeof size)) {
        std::string message(size, '\0');
        read_exactly(requests, message.data(), size);
        std::vector<std::string> request;
        for (std::size_t begin = 0; begin < message.size();) {
          std::size_t end = message.find('\0', begin);
          request.push_back(message.substr(begin, end - begin));
          begin = end + 1;
        }
        launch_reply reply = launch(request);
        write_exactly(replies, &reply, sizeof reply);
      }
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

struct pdf_facts {
  std::uint64_t image_stream_bytes = 0;
  std::size_t pages = 0;
};

pdf_facts read_pdf_facts(const fs::path& path) {
  QPDF pdf;
  pdf.processFile(path.c_str());
  pdf_facts facts;
  facts.pages = QPDFPageDocumentHelper(pdf).getAllPages().size();
  for (QPDFObjectHandle object : pdf.getAllObjects()) {
    if (!object.isStream()) continue;
    QPDFObjectHandle dict = object.getDict();
    if (dict.getKey("/Subtype").isNameAndEquals("/Image"))
      facts.image_stream_bytes += static_cast<std::uint64_t>(dict.getKey("/Length").getIntValue());
  }
  return facts;
}

// How the pages of a folder of lossy pictures keep them: the worst page's
// PSNR against its picture as libheif or libwebp decodes it, and the
// largest page's image stream against its file's size.
struct page_quality {
  double least_psnr = INFINITY;
  double largest_ratio = 0;
};

#if defined(ORVANTA_WITH_HEIF) && defined(ORVANTA_WITH_WEBP)
double psnr(const bytes& a, const bytes& b) {
  if (a.size() != b.size()) throw std::runtime_error("a page's samples do not match its picture's size");
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double difference = static_cast<double>(a[i]) - b[i];
    squares += difference * difference;
  }
  return squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / squares);
}

// The pages in the order of the folder's files (their natural order).
page_quality compare_pages(const fs::path& pdf_path, const folder_case& folder) {
  QPDF pdf;
  pdf.processFile(pdf_path.c_str());
  const std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  if (pages.size() != folder.files.size()) throw std::runtime_error(pdf_path.string() + ": a page is missing");
  page_quality quality;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    QPDFPageObjectHelper page = pages[i];
    const auto images = page.getImages();
    if (images.empty()) throw std::runtime_error(pdf_path.string() + ": a page without its picture");
    QPDFObjectHandle image = images.begin()->second;
    const auto samples = image.getStreamData(qpdf_dl_all);
    const bytes page_rgb(samples->getBuffer(), samples->getBuffer() + samples->getSize());
    const bytes file = testing_support::read_file(folder.files[i]);
    quality.least_psnr = std::min(quality.least_psnr, psnr(page_rgb, decoded_rgb(file)));
    const auto stream_bytes = static_cast<double>(image.getDict().getKey("/Length").getIntValue());
    quality.largest_ratio = std::max(quality.largest_ratio, stream_bytes / static_cast<double>(file.size()));
  }
  return quality;
}
#else
page_quality compare_pages(const fs::path&, const folder_case&) { return {}; }
#endif

struct result {
  double convert_seconds = 1e300;
  double convert_cpu_seconds = 0;  // of the fastest conversion
  double cat_seconds = 1e300;
  // cat followed by an fsync of its copy: the floor for a writer that, like
  // convert-folder, has its file on the disk before it reports success.
  double durable_cat_seconds = 1e300;
  long peak_rss_kib = 0;
  std::uint64_t output_bytes = 0;
  pdf_facts pdf;
  // ImageMagick's convert, where it ran.
  std::optional<double> magick_seconds;
  long magick_rss_kib = 0;
  std::uint64_t magick_bytes = 0;
  // Lossy folders only.
  std::optional<page_quality> quality, magick_quality;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The fsync that follows cat, timed here rather than through sync(1), which
// does the same (fsync of each file named) but adds a process start.
double fsync_seconds(const fs::path& path) {
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync " + path.string() + ": " + std::strerror(errno));
  ::close(fd);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

// ImageMagick 6 as Debian ships it; the PATH may hold a stand-in script of
// the same name, which would be timed too. Debian's security policy forbids
// its PDF coder, but not PDFA, the same writer with an XMP packet added.
std::optional<std::string> find_magick() {
  for (const char* candidate : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  return std::nullopt;
}

result measure(launcher& runner, const folder_case& folder, const fs::path& root, const std::string& converter,
               const std::optional<std::string>& magick) {
  const fs::path pdf = root / "output.pdf", copy = root / "cat.out", magick_pdf = root / "magick.pdf";
  std::vector<std::string> cat_args{"cat"};
  cat_args.insert(cat_args.end(), folder.files.begin(), folder.files.end());
  std::vector<std::string> magick_args;
  if (magick && folder.decoded) {
    magick_args.push_back(*magick);
    for (const std::string& file : folder.files) {
      // Lossy pictures under a JPEG name are named by their format, which
      // ImageMagick would otherwise take from the name.
      std::string format;
      for (const char* kind : {"heic", "avif", "webp"})
        if (folder.lossy && file.find(std::string(".") + kind + ".") != std::string::npos) format = kind;
      magick_args.push_back(format.empty() ? file : format + ":" + file);
    }
    // Lossy pictures are stored as JPEG at the conversion's quality and
    // chroma subsampling.
    if (folder.lossy)
      for (const char* arg : {"-compress", "JPEG", "-quality", "95", "-sampling-factor", "4:2:0"})
        magick_args.push_back(arg);
    else
      for (const char* arg : {"-compress", "Zip"}) magick_args.push_back(arg);
    magick_args.push_back("PDFA:" + magick_pdf.string());
  }
  result best;
  for (int i = 0; i < repetitions; ++i) {
    // No run pays for deleting the last one's output, nor for the write-back
    // of data written before it.
    remove_quietly(pdf);
    remove_quietly(copy);
    ::sync();
    child_run conversion = runner.run({converter, folder.folder.string()}, root, "/dev/null");
    if (conversion.seconds < best.convert_seconds) {
      best.convert_seconds = conversion.seconds;
      best.convert_cpu_seconds = conversion.cpu_seconds;
    }
    best.peak_rss_kib = std::max(best.peak_rss_kib, conversion.peak_rss_kib);
    ::sync();
    double cat_seconds = runner.run(cat_args, root, copy).seconds;
    double sync_seconds = fsync_seconds(copy);
    best.cat_seconds = std::min(best.cat_seconds, cat_seconds);
    best.durable_cat_seconds = std::min(best.durable_cat_seconds, cat_seconds + sync_seconds);
    if (!magick_args.empty()) {
      remove_quietly(magick_pdf);
      ::sync();
      child_run peer = runner.run(magick_args, root, "/dev/null");
      best.magick_seconds = std::min(best.magick_seconds.value_or(1e300), peer.seconds);
      best.magick_rss_kib = std::max(best.magick_rss_kib, peer.peak_rss_kib);
      best.magick_bytes = fs::file_size(magick_pdf);
    }
  }
  best.output_bytes = fs::file_size(pdf);
  best.pdf = read_pdf_facts(pdf);
  if (folder.lossy) {
    best.quality = compare_pages(pdf, folder);
    if (!magick_args.empty()) best.magick_quality = compare_pages(magick_pdf, folder);
  }
  if (best.pdf.pages != folder.files.size())
    throw std::runtime_error(folder.name + ": " + std::to_string(best.pdf.pages) + " pages for " +
                             std::to_string(folder.files.size()) + " images");
  remove_quietly(pdf);
  remove_quietly(copy);
  remove_quietly(magick_pdf);
  return best;
}

const char* const row_format =
    "%-10s %6s %8s %8s %5s %7s %6s %9s %6s %8s %7s %9s %7s %7s %6s %7s %6s %7s %7s %6s %6s %6s %6s\n";

void print_header() {
  std::printf(row_format, "folder", "images", "input", "convert", "CPU/", "cat", "ratio", "cat+fsync", "ratio", "images/s",
              "MB/s", "peak RSS", "out/in", "B/page", "MP/s", "magick", "ratio", "magick", "magick", "PSNR", "page/",
              "magick", "magick");
  std::printf(row_format, "", "", "MB", "s", "wall", "s", "", "s", "", "", "", "MiB", "", "extra", "", "s", "", "MiB",
              "out/in", "min dB", "file", "dB", "p/file");
}

void print_row(const folder_case& folder, const result& r) {
  const double megabytes = static_cast<double>(folder.input_bytes) / 1e6;
  const double images = static_cast<double>(folder.files.size());
  const double extra_per_page =
      static_cast<double>(r.output_bytes - r.pdf.image_stream_bytes) / static_cast<double>(r.pdf.pages);
  auto number = [](double value, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return std::string(text);
  };
  const double input = static_cast<double>(folder.input_bytes);
  std::string megapixels =
      folder.decoded ? number(static_cast<double>(folder.pixels) / 1e6 / r.convert_seconds, "%.1f") : "-";
  std::string magick = "-", magick_ratio = "-", magick_rss = "-", magick_out = "-";
  if (r.magick_seconds) {
    magick = number(*r.magick_seconds, "%.3f");
    magick_ratio = number(r.convert_seconds / *r.magick_seconds, "%.2f");
    magick_rss = number(static_cast<double>(r.magick_rss_kib) / 1024.0, "%.1f");
    magick_out = number(static_cast<double>(r.magick_bytes) / input, "%.4f");
  }
  // Lossy folders: the worst page's PSNR and the largest page against its
  // file, for the conversion and for ImageMagick.
  std::string psnr = "-", page_ratio = "-", magick_psnr = "-", magick_page_ratio = "-";
  if (r.quality) {
    psnr = number(r.quality->least_psnr, "%.1f");
    page_ratio = number(r.quality->largest_ratio, "%.2f");
  }
  if (r.magick_quality) {
    magick_psnr = number(r.magick_quality->least_psnr, "%.1f");
    magick_page_ratio = number(r.magick_quality->largest_ratio, "%.2f");
  }
  std::printf(row_format, folder.name.c_str(), std::to_string(folder.files.size()).c_str(),
              number(megabytes, "%.1f").c_str(), number(r.convert_seconds, "%.3f").c_str(),
              number(r.convert_cpu_seconds / r.convert_seconds, "%.2f").c_str(), number(r.cat_seconds, "%.3f").c_str(), number(r.convert_seconds / r.cat_seconds, "%.2f").c_str(),
              number(r.durable_cat_seconds, "%.3f").c_str(),
              number(r.convert_seconds / r.durable_cat_seconds, "%.2f").c_str(),
              number(images / r.convert_seconds, "%.1f").c_str(), number(megabytes / r.convert_seconds, "%.0f").c_str(),
              number(static_cast<double>(r.peak_rss_kib) / 1024.0, "%.1f").c_str(),
              number(static_cast<double>(r.output_bytes) / input, "%.4f").c_str(),
              number(extra_per_page, "%.0f").c_str(), megapixels.c_str(), magick.c_str(), magick_ratio.c_str(),
              magick_rss.c_str(), magick_out.c_str(), psnr.c_str(), page_ratio.c_str(), magick_psnr.c_str(),
              magick_page_ratio.c_str());
  std::fflush(stdout);
}

fs::path own_directory() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program: " + error.message());
  return self.parent_path();
}

std::vector<folder_case> generate_folders(const fs::path& root, const std::vector<std::string>& only) {
  auto named = [&only](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
#if defined(ORVANTA_WITH_HEIF) && defined(ORVANTA_WITH_WEBP)
  const bool mix = named("phonemix");
#else
  const bool mix = false;
#endif
  // The mixed phone folder is made of three others, made for it when not
  // measured themselves.
  auto wanted = [&](const char* name) {
    return named(name) || (mix && (std::strcmp(name, "phone") == 0 || std::strcmp(name, "photos100") == 0 ||
                                   std::strcmp(name, "screens20") == 0));
  };
  std::vector<folder_case> folders;
  if (wanted("photos100") || wanted("photos300")) {
    photo_set photos = make_photos(photo_width, photo_height, distinct_photos, 1000);
    const std::uint64_t pixels = std::uint64_t{photo_width} * photo_height;
    if (wanted("photos100")) folders.push_back(photo_folder(root, "photos100", 100, photos, pixels));
    if (wanted("photos300")) folders.push_back(photo_folder(root, "photos300", 300, photos, pixels));
  }
  if (wanted("small2000")) {
    // Thumbnails and web pictures: 640x480, a dozen distinct ones.
    photo_set small = make_photos(640, 480, 12, 3000);
    folders.push_back(photo_folder(root, "small2000", 2000, small, 640 * 480));
  }
  if (wanted("screens20")) folders.push_back(screenshot_folder(root, "screens20", false));
  if (wanted("wallpaper20")) folders.push_back(screenshot_folder(root, "wallpaper20", true));
  if (wanted("rgba4")) folders.push_back(rgba_folder(root, "rgba4", 4, 1200, 1600, 8, 700));
  if (wanted("rgba6k")) folders.push_back(rgba_folder(root, "rgba6k", 1, 6000, 6000, 8, 1300));
  if (wanted("rgba6k16")) folders.push_back(rgba_folder(root, "rgba6k16", 1, 6000, 6000, 16, 1400));
  if (wanted("palette8")) folders.push_back(palette_folder(root));
  if (wanted("interlace6")) folders.push_back(interlaced_folder(root));
#if defined(ORVANTA_WITH_HEIF) && defined(ORVANTA_WITH_WEBP)
  if (wanted("phone")) folders.push_back(phone_folder(root));
  if (mix) {
    auto source = [&folders](const char* name) {
      return &*std::find_if(folders.begin(), folders.end(), [name](const folder_case& f) { return f.name == name; });
    };
    folders.push_back(phone_mix_folder(root, {source("phone"), source("photos100"), source("screens20")}));
  }
#endif
  std::erase_if(folders, [&](const folder_case& folder) { return !named(folder.name.c_str()); });
  return folders;
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  for (std::size_t begin = 0; begin <= list.size();) {
    std::size_t end = std::min(list.find(',', begin), list.size());
    if (end > begin) names.push_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> only;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = split_names(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-' && !keep) {
      keep = fs::absolute(arg);
    } else {
      std::fprintf(stderr,
                   "usage: benchmark [--only FOLDER,...] [KEEP_FOLDER]\n"
                   "folders: photos100 photos300 small2000 screens20 wallpaper20 rgba4 rgba6k rgba6k16 palette8 interlace6 "
                   "phone phonemix\n");
      return 2;
    }
  }
  try {
    launcher runner;
    const fs::path converter = own_directory() / "convert-folder";
    if (::access(converter.c_str(), X_OK) != 0)
      throw std::runtime_error(converter.string() + " is missing: build the convert-folder target");
    const std::optional<std::string> magick = find_magick();
    // With a folder named, the generated folders stay there afterwards, to
    // profile convert-folder on them, and a later run measures them again.
    std::optional<testing_support::temp_dir> scratch;
    fs::path root;
    std::vector<folder_case> folders;
    if (keep && fs::exists(*keep / manifest_name)) {
      root = *keep;
      for (folder_case& folder : read_manifest(root))
        if (only.empty() || std::find(only.begin(), only.end(), folder.name) != only.end())
          folders.push_back(std::move(folder));
      std::fprintf(stderr, "measuring the folders kept in %s\n", root.c_str());
    } else {
      if (keep) {
        root = *keep;
        if (fs::exists(root) && !fs::is_empty(root)) throw std::runtime_error(root.string() + " is not empty");
        fs::create_directories(root);
      } else {
        root = scratch.emplace().path();
      }
      std::fprintf(stderr, "generating folders under %s ...\n", root.c_str());
      auto start = std::chrono::steady_clock::now();
      folders = generate_folders(root, only);
      write_manifest(root, folders);
      ::sync();
      std::chrono::duration<double> generation = std::chrono::steady_clock::now() - start;
      std::fprintf(stderr, "generated in %.1f s\n", generation.count());
    }
    std::fprintf(stderr, "best of %d runs each; ImageMagick: %s\n", repetitions, magick ? magick->c_str() : "absent");

    print_header();
    for (const folder_case& folder : folders) print_row(folder, measure(runner, folder, root, converter.string(), magick));
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    std::fprintf(stderr, "benchmark: %s\n", failure.what());
    return 1;
  }
  return 0;
}
