// GIF files, of which the first frame is taken: the header facts that
// open_image reads, and the picture described for the PDF layer. Used
// through image.h; built with giflib when ORVANTA_WITH_GIF is set.
//
// open_gif reads the file whole, once (within max_decoded_memory), and its
// records up to the first frame's descriptor. The page is the logical
// screen, widened where the frame reaches beyond it (as browsers show such
// files); pixels the frame leaves uncovered, and those of its transparent
// colour, are transparent: the picture then gets a soft mask. The frame is
// decoded by giflib when it is written, and stored losslessly as RGB Flate
// rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct gif_facts {
  std::vector<unsigned char> file;  // every byte of the file
  // Where the first frame lies on the page.
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  int transparent_index = -1;  // none when negative
  bool alpha = false;          // some pixel is transparent
};

using gif_file = opened_picture<gif_facts>;

bool looks_like_gif(const unsigned char* head, std::size_t size);
gif_file open_gif(file_reader& file);
// The picture for the PDF layer; it refers to `gif`, which must outlive it.
pdf_image describe_gif(const gif_facts& gif, picture_size size);

}  // namespace conversion
