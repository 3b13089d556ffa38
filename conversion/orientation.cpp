// rotate_img_to_proper (image.h): the EXIF Orientation tag read with libexif,
// from a block whose first directory is whole, and nothing else of the EXIF.
#include <libexif/exif-data.h>
#include <libexif/exif-log.h>
#include <libexif/exif-tag.h>
#include <libexif/exif-utils.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>

#include "conversion/image.h"

namespace conversion {
namespace {

struct exif_data_deleter {
  void operator()(ExifData* data) const { exif_data_unref(data); }
};
struct exif_log_deleter {
  void operator()(ExifLog* log) const { exif_log_unref(log); }
};

// libexif reports what it dislikes through a log; a bad block is the
// normal case here, not news, so its complaints go nowhere.
void ignore_exif_message(ExifLog*, ExifLogCode, const char*, const char*, va_list, void*) {}

// Whether the block's first IFD, where the picture's tags are, lies whole
// inside it. libexif reads what entries fit and drops the rest without a
// word, so a block cut short, or with a count that overstates its entries,
// would still yield whatever survived; a damaged block is to be ignored.
bool first_ifd_is_whole(const std::vector<unsigned char>& exif) {
  constexpr std::size_t tiff = 6;  // behind "Exif\0\0"
  if (exif.size() < tiff + 8 || std::memcmp(exif.data(), "Exif\0\0", tiff) != 0) return false;
  const unsigned char* t = exif.data() + tiff;
  const std::size_t size = exif.size() - tiff;
  const bool intel = t[0] == 'I' && t[1] == 'I';
  if (!intel && !(t[0] == 'M' && t[1] == 'M')) return false;
  auto u16 = [&](std::size_t at) { return intel ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1]; };
  if (u16(2) != 42) return false;
  const std::uint64_t offset = intel ? std::uint64_t{t[4]} | t[5] << 8 | t[6] << 16 | std::uint64_t{t[7]} << 24
                                     : std::uint64_t{t[4]} << 24 | t[5] << 16 | t[6] << 8 | t[7];
  if (offset < 8 || offset + 2 > size) return false;
  return offset + 2 + 12 * std::uint64_t(u16(offset)) <= size;
}

// The Orientation value of an EXIF block ("Exif\0\0" and the TIFF
// structure), or 0 when the block is damaged or has no such tag.
int exif_orientation(const std::vector<unsigned char>& exif) {
  if (!first_ifd_is_whole(exif)) return 0;
  const ExifTag tag = exif_tag_from_name("Orientation");
  if (tag == 0) return 0;

  std::unique_ptr<ExifData, exif_data_deleter> data(exif_data_new());
  std::unique_ptr<ExifLog, exif_log_deleter> log(exif_log_new());
  if (!data || !log) return 0;
  exif_log_set_func(log.get(), ignore_exif_message, nullptr);
  exif_data_log(data.get(), log.get());
  // Read the values as they are written: following the standard would have
  // libexif add and "fix" entries, inventing an orientation of its own.
  exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data.get(), exif.data(), static_cast<unsigned int>(exif.size()));

  // The picture's own tags are in IFD 0 and its EXIF sub-IFD; IFD 1 holds
  // the thumbnail's, which need not match.
  ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], tag);
  if (entry == nullptr) entry = exif_content_get_entry(data->ifd[EXIF_IFD_EXIF], tag);
  if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->data == nullptr ||
      entry->size < 2)
    return 0;
  return exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
}

}  // namespace

image rotate_img_to_proper(image img) {
  try {
    const int value = exif_orientation(img.exif);
    if (value == 3 || value == 6 || value == 8) img.orientation = static_cast<upright_turn>(value);
  } catch (...) {
    // Orientation never costs a picture its page: it stays as stored.
  }
  return img;
}

}  // namespace conversion
