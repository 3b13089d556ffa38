// The table of picture formats, and what every format's opening finds out
// about a file: the picture's stored size, its EXIF block, and the format's
// own facts, held without the image layer knowing their type.
//
// Each format's source defines one image_format, its entry of the table:
// how its content is recognised, opened and described for the PDF layer,
// and, where it has them, its preparation ahead of drawing and the bytes it
// holds. The build lists the entries of the formats it was built with in
// formats_table.cpp (CMake's orvanta_format), so a format whose library is
// missing is not in the table, and its files are of an "unknown picture format".
// The table and its entries are constant: safe from any thread. An entry's
// functions fail as the format's own functions do (image_error, file_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

namespace conversion {

class file_reader;
struct pdf_image;

struct picture_size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

template <typename Facts>
struct opened_picture {
  picture_size size;
  // "Exif\0\0" and the TIFF structure, as a JPEG's APP1 segment holds it;
  // empty when the file has none.
  std::vector<unsigned char> exif;
  Facts facts;
};

// One format's facts about an opened file, owned, of a type that only its
// entry and the format's own code know. Moved, not copied.
class format_facts {
 public:
  format_facts() = default;
  template <typename Facts>
  explicit format_facts(Facts facts)
      : held_(new Facts(std::move(facts)), [](void* held) { delete static_cast<Facts*>(held); }),
        type_(&typeid(Facts)) {}

  // The facts when they are of type Facts, else null.
  template <typename Facts>
  Facts* get_if() {
    return type_ != nullptr && *type_ == typeid(Facts) ? static_cast<Facts*>(held_.get()) : nullptr;
  }
  template <typename Facts>
  const Facts* get_if() const {
    return const_cast<format_facts*>(this)->get_if<Facts>();
  }
  // The facts, which the caller knows to be of type Facts (an entry's own).
  template <typename Facts>
  Facts& get() {
    return *static_cast<Facts*>(held_.get());
  }
  template <typename Facts>
  const Facts& get() const {
    return *static_cast<const Facts*>(held_.get());
  }

 private:
  std::unique_ptr<void, void (*)(void*)> held_{nullptr, nullptr};
  const std::type_info* type_ = nullptr;
};

// What an entry's opening returns: opened_picture with its facts held.
struct opened_image {
  picture_size size;
  std::vector<unsigned char> exif;
  format_facts facts;

  template <typename Facts>
  opened_image(opened_picture<Facts> opened)  // implicit: an entry returns its format's opening
      : size(opened.size), exif(std::move(opened.exif)), facts(std::move(opened.facts)) {}
};

struct image_format {
  // The format's name in the log's words ("JPEG", "WebP").
  const char* name;
  // True when the first bytes of a file (up to 64, fewer in a short file)
  // are this format's.
  bool (*recognises)(const unsigned char* head, std::size_t size);
  opened_image (*open)(file_reader& file);
  // The picture as stored; the description may refer to the facts and the
  // file, which outlive it.
  pdf_image (*describe)(const format_facts& facts, picture_size size, file_reader& file);
  // The bytes the facts hold in memory; null for none.
  std::uint64_t (*bytes_held)(const format_facts& facts) = nullptr;
  // The preparation ahead of drawing and the bytes of rows it would decode
  // ahead (image.h, prepare_for_pdf); null for formats that have none. A
  // format with rows to decode but no preparation of its own has its page's
  // streams written ahead instead.
  void (*prepare)(format_facts& facts, picture_size size, bool decode_ahead) = nullptr;
  std::uint64_t (*rows_to_decode_ahead)(const format_facts& facts, picture_size size) = nullptr;
};

// The entries of the formats built, in the order they are tried.
std::span<const image_format* const> image_formats();

}  // namespace conversion
