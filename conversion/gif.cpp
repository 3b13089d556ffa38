// GIF files, of which the first frame is taken: the header facts that
// open_image reads, and the picture described for the PDF layer, by giflib;
// built where giflib is found, and its entry of the table is at the end.
//
// open_gif reads the file whole, once (within limits::max_decode_bytes), and its
// records up to the first frame's descriptor, with the ICC profile of an
// ICCRGBG1012 application extension before it. The page is the logical
// screen, widened where the frame reaches beyond it (as browsers show such
// files), in indexed colours: the frame's colour table (its own or the
// global one), as long as the frame's code size allows indices, entries
// beyond the table black. The transparent index is a colour key, and the
// pixels the frame leaves uncovered take it; where the frame leaves pixels
// uncovered and has no transparent index, a soft mask says which. The frame
// is decoded by giflib when it is written (an interlaced one put in its
// rows' order), and stored losslessly as 8-bit Flate rows of indices.
#include <gif_lib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/icc.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct gif_facts {
  std::vector<unsigned char> file;  // every byte of the file
  // Where the first frame lies on the page.
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  int transparent_index = -1;  // none when negative
  bool alpha = false;          // uncovered pixels, without a transparent index: a soft mask
  std::vector<unsigned char> palette;  // RGB triples, every index the frame can hold
  std::vector<unsigned char> icc_profile;
};

using gif_file = opened_picture<gif_facts>;

namespace {

// giflib keeps a pointer to this reader, and the reader a reference to the bytes, so both must
// stay in place until the handle is closed. The position only moves forward: each pass needs a new
// reader.
struct memory_reader {
  const std::vector<unsigned char>& file;
  std::size_t at = 0;
};

int read_memory(GifFileType* gif, GifByteType* buffer, int length) {
  auto& in = *static_cast<memory_reader*>(gif->UserData);
  // Clamped to what is left, so `at` never passes the end and the subtraction cannot wrap: with 10
  // bytes left and 255 asked for, 10 are copied. giflib takes the short count as a failed read.
  const std::size_t count = std::min(static_cast<std::size_t>(std::max(length, 0)), in.file.size() - in.at);
  std::memcpy(buffer, in.file.data() + in.at, count);
  in.at += count;
  return static_cast<int>(count);
}

struct gif_closer {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using gif_ptr = std::unique_ptr<GifFileType, gif_closer>;

// `truncated`: what a file that ends too early, the commonest damage, is
// called where it ends.
[[noreturn]] void fail(int error, const char* truncated) {
  if (error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON) throw image_error(truncated);
  const char* text = GifErrorString(error);
  throw image_error(std::string("GIF: ") + (text ? text : "damaged file"));
}

struct first_frame {
  gif_ptr gif;
  int transparent_index = -1;
  int code_size = 8;  // the frame's LZW minimum code size: indices below 2^code_size
  std::vector<unsigned char> icc_profile;
};

// Opens the file and reads its records up to the first frame's descriptor
// (giflib's Image), with the transparent colour of the graphic control
// extension before it.
first_frame open_first_frame(memory_reader& reader) {
  int error = 0;
  first_frame frame;
  frame.gif.reset(DGifOpen(&reader, read_memory, &error));
  // giflib reports a screen descriptor cut short as missing.
  if (!frame.gif) fail(error == D_GIF_ERR_NO_SCRN_DSCR ? D_GIF_ERR_READ_FAILED : error, "GIF header truncated");
  GifFileType* gif = frame.gif.get();
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail(gif->Error, "GIF header truncated");
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif->Error, "GIF header truncated");
      // giflib has just read the frame's code size, the byte behind the
      // descriptor and its colour table.
      if (reader.at > 0 && reader.file[reader.at - 1] >= 1 && reader.file[reader.at - 1] < 8)
        frame.code_size = reader.file[reader.at - 1];
      return frame;
    }
    if (type == TERMINATE_RECORD_TYPE) throw image_error("GIF has no image");
    if (type != EXTENSION_RECORD_TYPE) throw image_error("GIF data damaged");
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(gif->Error, "GIF header truncated");
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock control;
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) frame.transparent_index = control.TransparentColor;
    }
    // The profile is the data of the blocks after the application's name.
    const bool profile = code == APPLICATION_EXT_FUNC_CODE && block != nullptr && block[0] == 11 &&
                         std::memcmp(block + 1, "ICCRGBG1012", 11) == 0;
    if (profile) frame.icc_profile.clear();
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif->Error, "GIF header truncated");
      if (profile && block != nullptr) frame.icc_profile.insert(frame.icc_profile.end(), block + 1, block + 1 + block[0]);
    }
  }
}

const ColorMapObject* colour_map(const GifFileType* gif) {
  return gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
}

// The frame's indices, rows in their place on the picture: an interlaced
// frame stores every eighth row first, then the rows between.
std::vector<unsigned char> read_indices(GifFileType* gif, std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> indices(std::size_t{width} * height);
  auto read_row = [&](std::uint32_t y) {
    // giflib hands out rows in stored order; `y` only says where the row lands, so the calls must
    // follow the file's order.
    if (DGifGetLine(gif, &indices[std::size_t{y} * width], static_cast<int>(width)) == GIF_ERROR) fail(gif->Error, "GIF data truncated");
  };
  if (!gif->Image.Interlace) {
    for (std::uint32_t y = 0; y < height; ++y) read_row(y);
    return indices;
  }
  // For a height of 10 the passes read rows 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9:
  // each row once.
  static constexpr std::uint32_t starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (std::uint32_t y = starts[pass]; y < height; y += steps[pass]) read_row(y);
  return indices;
}

}  // namespace

bool looks_like_gif(const unsigned char* head, std::size_t size) {
  return size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

gif_file open_gif(file_reader& file) {
  gif_file result;
  gif_facts& facts = result.facts;
  facts.file = read_whole_file(file, "GIF");
  memory_reader reader{facts.file};
  first_frame frame = open_first_frame(reader);
  const GifFileType* gif = frame.gif.get();
  const GifImageDesc& image = gif->Image;
  if (image.Left < 0 || image.Top < 0 || image.Width <= 0 || image.Height <= 0)
    throw image_error("GIF image descriptor damaged");
  if (colour_map(gif) == nullptr) throw image_error("GIF has no colour table");
  facts.left = static_cast<std::uint32_t>(image.Left);
  facts.top = static_cast<std::uint32_t>(image.Top);
  facts.width = static_cast<std::uint32_t>(image.Width);
  facts.height = static_cast<std::uint32_t>(image.Height);
  facts.transparent_index = frame.transparent_index;
  const ColorMapObject* map = colour_map(gif);
  const int entries = std::max({std::min(map->ColorCount, 256), 1 << frame.code_size, facts.transparent_index + 1});
  facts.palette.assign(static_cast<std::size_t>(entries) * 3, 0);
  for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
    facts.palette[static_cast<std::size_t>(i) * 3] = map->Colors[i].Red;
    facts.palette[static_cast<std::size_t>(i) * 3 + 1] = map->Colors[i].Green;
    facts.palette[static_cast<std::size_t>(i) * 3 + 2] = map->Colors[i].Blue;
  }
  if (icc_components(frame.icc_profile) == 3) facts.icc_profile = std::move(frame.icc_profile);
  result.size = {std::max(static_cast<std::uint32_t>(std::max(gif->SWidth, 0)), facts.left + facts.width),
                 std::max(static_cast<std::uint32_t>(std::max(gif->SHeight, 0)), facts.top + facts.height)};
  check_picture_size("GIF", result.size);
  facts.alpha = facts.transparent_index < 0 && (facts.left > 0 || facts.top > 0 || facts.left + facts.width < result.size.width ||
                                                facts.top + facts.height < result.size.height);
  return result;
}

pdf_image describe_gif(const gif_facts& facts, picture_size size) {
  const decoded_layout layout{1, facts.alpha};
  pdf_image picture = describe_decoded(size, layout, [&facts, size, layout](byte_stage& into) {
    check_decode_memory("GIF", std::uint64_t{facts.width} * facts.height);
    memory_reader reader{facts.file};
    first_frame frame = open_first_frame(reader);
    GifFileType* gif = frame.gif.get();
    if (static_cast<std::uint32_t>(gif->Image.Width) != facts.width ||
        static_cast<std::uint32_t>(gif->Image.Height) != facts.height)
      throw image_error("GIF image descriptor damaged");
    const std::vector<unsigned char> indices = read_indices(gif, facts.width, facts.height);

    // Uncovered pixels: the transparent index, or 0 under a soft mask of 0.
    const auto uncovered = static_cast<unsigned char>(std::max(facts.transparent_index, 0));
    const std::size_t pixel = layout.alpha ? 2 : 1;
    std::vector<unsigned char> row(std::size_t{size.width} * pixel);
    for (std::uint32_t y = 0; y < size.height; ++y) {
      for (std::size_t x = 0; x < size.width; ++x) {
        row[x * pixel] = uncovered;
        if (layout.alpha) row[x * pixel + 1] = 0;
      }
      if (y >= facts.top && y - facts.top < facts.height) {
        const unsigned char* frame_row = &indices[std::size_t{y - facts.top} * facts.width];
        for (std::uint32_t x = 0; x < facts.width; ++x) {
          unsigned char* out = &row[(std::size_t{facts.left} + x) * pixel];
          out[0] = frame_row[x];
          if (layout.alpha) out[1] = 255;
        }
      }
      into.write(row.data(), row.size());
    }
  });
  picture.colours = pdf_colours::indexed_rgb;
  picture.palette = facts.palette;
  picture.icc_profile = facts.icc_profile;
  if (facts.transparent_index >= 0)
    picture.colour_key = {static_cast<unsigned>(facts.transparent_index), static_cast<unsigned>(facts.transparent_index)};
  return picture;
}

// The table's entry (picture.h).
extern const image_format gif_format{
    .name = "GIF",
    .recognises = looks_like_gif,
    .open = [](file_reader& file) -> opened_image { return open_gif(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader&) {
      return describe_gif(facts.get<gif_facts>(), size);
    },
    .bytes_held = [](const format_facts& facts) -> std::uint64_t { return facts.get<gif_facts>().file.size(); },
    .rows_to_decode_ahead = bytes_to_write_ahead,
};

}  // namespace conversion
