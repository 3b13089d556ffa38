/*
 * Opens a picture file by its leading bytes and routes later work by the format found. open_image
 * tries the signature tests in turn, and the matching opener's result goes into the image, where
 * the type held in the format variant records the choice. prepare_for_pdf may then do PNG checks
 * early, and describe_for_pdf visits the variant to build the description whose write function
 * produces the data. That function keeps using the image's open file, so the image must live until
 * drawing is over.
 */
#include "conversion/image.h"

#include "conversion/errors.h"

namespace conversion {
namespace {

template <typename Facts>
void take(image& img, opened_picture<Facts> opened) {
  img.stored_width = opened.size.width;
  img.stored_height = opened.size.height;
  img.exif = std::move(opened.exif);
  // The type of the facts selects the variant's alternative, which is what the functions below
  // dispatch on.
  img.format = std::move(opened.facts);
}

// Joins several lambdas into one callable. The using declaration puts their call operators in one
// overload set; without it a call would be ambiguous between the bases.
template <typename... Functions>
struct overloaded : Functions... {
  using Functions::operator()...;
};
template <typename... Functions>
overloaded(Functions...) -> overloaded<Functions...>;

// Only formats whose library the program was built with are told apart;
// any other file is not a picture here.
[[noreturn, maybe_unused]] void not_built() { throw image_error("not a JPEG or PNG file"); }

}  // namespace

image open_image(const std::string& path, file_system& files) {
  image img;
  img.path = path;
  try {
    img.file = files.open_for_reading(path);
    // Enough for every format's signature, and a HEIF file's brands.
    unsigned char head[64] = {};
    // A short file fills only part of the buffer, so the tests below are given the count read, not
    // 64.
    const std::size_t size = img.file->read_at(0, head, sizeof head);
    if (size == 0) throw image_error("empty file");
    if (looks_like_jpeg(head, size)) {
      take(img, open_jpeg(*img.file));
    } else if (looks_like_png(head, size)) {
      take(img, open_png(*img.file));
#ifdef ORVANTA_WITH_WEBP
    } else if (looks_like_webp(head, size)) {
      take(img, open_webp(*img.file));
#endif
#ifdef ORVANTA_WITH_HEIF
    } else if (looks_like_heif(head, size)) {
      take(img, open_heif(*img.file));
#endif
#ifdef ORVANTA_WITH_GIF
    } else if (looks_like_gif(head, size)) {
      take(img, open_gif(*img.file));
#endif
#ifdef ORVANTA_WITH_TIFF
    } else if (looks_like_tiff(head, size)) {
      take(img, open_tiff(*img.file));
#endif
    } else if (looks_like_bmp(head, size)) {
      take(img, open_bmp(*img.file));
    } else {
      // A WebP file ends here too when ORVANTA_WITH_WEBP is not defined, as its test is then
      // compiled out.
      throw image_error("not a JPEG or PNG file");
    }
  } catch (const file_error& failure) {
    throw image_error(failure.what());
  }
  return img;
}

std::uint64_t bytes_held(const image& img) {
  return std::visit(
      [](const auto& facts) -> std::uint64_t {
        std::uint64_t held = 0;
        // Each format's facts have different members, so a member the type lacks is skipped at
        // compile time and counts as 0.
        if constexpr (requires { facts.file.size(); }) held += facts.file.size();
        if constexpr (requires { facts.palette_mask.size(); }) held += facts.palette_mask.size();
        if constexpr (requires { facts.decoded_rows.size(); }) held += facts.decoded_rows.size();
        return held;
      },
      img.format);
}

void prepare_for_pdf(image& img, bool decode_ahead) {
  if (auto* png = std::get_if<png_facts>(&img.format))
    prepare_png(*png, {img.stored_width, img.stored_height}, decode_ahead);
}

std::uint64_t rows_to_decode_ahead(const image& img) {
  const auto* png = std::get_if<png_facts>(&img.format);
  return png == nullptr ? 0 : png_rows_to_decode_ahead(*png, {img.stored_width, img.stored_height});
}

pdf_image describe_for_pdf(const image& img) {
  // The stored size, not width() and height(): a 4000x3000 photo turned clockwise is still
  // described as 4000x3000.
  const picture_size size{img.stored_width, img.stored_height};
  // The visit compiles only if every alternative has a handler returning the same type, hence the
  // throwing handlers with an explicit pdf_image return.
  pdf_image picture = std::visit(
      overloaded{
          [&](const jpeg_facts& jpeg) { return describe_jpeg(jpeg, size, *img.file); },
          [&](const png_facts& png) { return describe_png(png, size); },
          [&](const bmp_facts& bmp) { return describe_bmp(bmp, size, *img.file); },
#ifdef ORVANTA_WITH_WEBP
          [&](const webp_facts& webp) { return describe_webp(webp, size); },
#else
          [](const webp_facts&) -> pdf_image { not_built(); },
#endif
#ifdef ORVANTA_WITH_HEIF
          [&](const heif_facts& heif) { return describe_heif(heif, size); },
#else
          [](const heif_facts&) -> pdf_image { not_built(); },
#endif
#ifdef ORVANTA_WITH_GIF
          [&](const gif_facts& gif) { return describe_gif(gif, size); },
#else
          [](const gif_facts&) -> pdf_image { not_built(); },
#endif
#ifdef ORVANTA_WITH_TIFF
          [&](const tiff_facts& tiff) { return describe_tiff(tiff, size); },
#else
          [](const tiff_facts&) -> pdf_image { not_built(); },
#endif
      },
      img.format);
  // A picture's file that fails to read while it is drawn fails the picture,
  // and so does one rewritten since it was opened: its bytes would no longer
  // be those its header described.
  picture.write = [write = std::move(picture.write), &file = *img.file](pdf_stream_sink& data, pdf_stream_sink* mask) {
    try {
      write(data, mask);
    } catch (const file_error& failure) {
      throw image_error(failure.what());
    }
    // Checked after the last read, so that a rewrite in the middle of drawing is noticed as well.
    // The sink already has the data by then.
    if (file.changed_since_opened()) throw image_error("the file changed while it was read");
  };
  return picture;
}

}  // namespace conversion
