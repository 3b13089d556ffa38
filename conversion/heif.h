// HEIF files (HEIC, and AVIF, which is HEIF with AV1 in it): the header
// facts that open_image reads, and the primary image described for the PDF
// layer. Used through image.h; built with libheif's headers when
// ORVANTA_WITH_HEIF is set, and libheif itself is loaded at the first HEIF
// picture (a missing libheif fails that picture, as a damaged file would).
//
// open_heif reads the file whole, once (within max_decoded_memory), and
// takes the primary image's size from its header; the picture is decoded
// by libheif when it is written and stored losslessly as Flate rows, its
// alpha as a soft mask. Before libheif decodes, the canvas of every grid
// and overlay in the file is read and held to the decoding bound ("HEIF
// image too large to decode"; "HEIF image damaged" where it cannot be
// read), since libheif builds such a picture at the size its own data gives.
//
// Orientation: libheif applies the container's own transformations (irot,
// imir, and the clean-aperture crop) as it decodes, and the size reported
// is that of the transformed picture. HEIF says those boxes are what turns
// the picture; the EXIF Orientation that cameras also write describes the
// same turn and is not applied again, so no EXIF block is kept.
#pragma once

#include <cstddef>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct heif_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool alpha = false;
};

using heif_file = opened_picture<heif_facts>;

// True when the first bytes are an ISO media file's "ftyp" box naming a
// HEIF brand (HEIC, AVIF or plain HEIF); `size` covers up to 64 bytes.
bool looks_like_heif(const unsigned char* head, std::size_t size);
heif_file open_heif(file_reader& file);
// The picture for the PDF layer; it refers to `heif`, which must outlive it.
pdf_image describe_heif(const heif_facts& heif, picture_size size);

}  // namespace conversion
