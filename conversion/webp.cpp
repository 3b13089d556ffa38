// WebP files (still or animated, whose first frame is taken): the header
// facts that open_image reads, and the picture described for the PDF layer.
// Decoded by libwebp; built where libwebp is found, and its entry of the
// table is at the end.
//
// open_webp reads the file whole, once (within limits::max_decode_bytes), and
// takes the size, the EXIF chunk and the ICC profile (ICCP chunk, kept
// where it is a whole RGB profile) from its header; the picture is decoded
// by libwebp when it is written, whole, and stored as JPEG at 4:2:0 where
// it was coded lossily (VP8, its colour at half the width and height), else
// losslessly as Flate rows; its alpha, kept exactly, as a soft mask.
// libwebp takes the still picture's buffer only once its headers have been
// read (a file of a few bytes may claim 16383 by 16383 pixels), and an
// animation's decoder two canvases at once: both are counted before it
// starts. Failures throw image_error.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "conversion/decoded.h"
#include "conversion/errors.h"
#include "conversion/file_system.h"
#include "conversion/icc.h"
#include "conversion/pdf_image.h"
#include "conversion/picture.h"

namespace conversion {

struct webp_facts {
  std::vector<unsigned char> file;  // every byte of the file
  bool alpha = false;
  bool animated = false;
  std::vector<unsigned char> icc_profile;
  bool lossy = false;  // VP8, not VP8L (for an animation, its first frame)
};

using webp_file = opened_picture<webp_facts>;

namespace {

struct demux_deleter {
  void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};
struct anim_decoder_deleter {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

const char* status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "WebP decoder out of memory";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data truncated";
    default: return "WebP data damaged";
  }
}

// Writes the rows of an animation's first frame, the whole canvas in RGBA,
// into `into`.
void decode_first_frame(const webp_facts& webp, picture_size size, byte_stage& into) {
  // libwebp's decoder holds the canvas being drawn and the one before it.
  check_decode_memory("WebP", std::uint64_t{size.width} * size.height * 4 * 2);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw image_error("WebP decoder unavailable");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{webp.file.data(), webp.file.size()};
  std::unique_ptr<WebPAnimDecoder, anim_decoder_deleter> decoder(WebPAnimDecoderNew(&data, &options));
  if (!decoder) throw image_error("WebP animation damaged");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width != size.width ||
      info.canvas_height != size.height)
    throw image_error("WebP animation damaged");
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp)) throw image_error("WebP data damaged");
  for (std::uint32_t y = 0; y < size.height; ++y) into.write(frame + std::size_t{y} * size.width * 4, std::size_t{size.width} * 4);
}

// True when the picture shown, an animation's first frame, is coded lossily.
bool coded_lossily(const WebPDemuxer* demux, const WebPBitstreamFeatures& features) {
  if (features.has_animation == 0) return features.format == 1;
  WebPIterator frame;
  if (demux == nullptr || !WebPDemuxGetFrame(demux, 1, &frame)) return false;
  WebPBitstreamFeatures first;
  const bool lossy =
      WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &first) == VP8_STATUS_OK && first.format == 1;
  WebPDemuxReleaseIterator(&frame);
  return lossy;
}

struct decode_buffer_release {
  void operator()(WebPDecBuffer* buffer) const { WebPFreeDecBuffer(buffer); }
};

}  // namespace

bool looks_like_webp(const unsigned char* head, std::size_t size) {
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are skipped.
  return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

webp_file open_webp(file_reader& file) {
  webp_file result;
  webp_facts& webp = result.facts;
  webp.file = read_whole_file(file, "WebP");
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(webp.file.data(), webp.file.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw image_error("WebP header truncated");
  if (status != VP8_STATUS_OK) throw image_error(status_text(status));
  result.size = {static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height)};
  check_picture_size("WebP", result.size);
  webp.alpha = features.has_alpha != 0 || features.has_animation != 0;
  webp.animated = features.has_animation != 0;

  // The EXIF chunk, where a VP8X header announces one; a damaged container
  // around it is the decoder's business, not the orientation's.
  const WebPData data{webp.file.data(), webp.file.size()};
  std::unique_ptr<WebPDemuxer, demux_deleter> demux(WebPDemux(&data));
  if (demux && (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux.get(), "EXIF", 1, &chunk)) {
      result.exif = exif_block(chunk.chunk.bytes, chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
  }
  if (demux && (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ICCP_FLAG)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
      std::vector<unsigned char> profile(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
      if (icc_components(profile) == 3) webp.icc_profile = std::move(profile);
    }
  }
  webp.lossy = coded_lossily(demux.get(), features);
  return result;
}

pdf_image describe_webp(const webp_facts& webp, picture_size size) {
  const decoded_layout layout{3, webp.alpha};
  row_source decode = [&webp, size, layout](byte_stage& into) {
    if (webp.animated) {
      decode_first_frame(webp, size, into);
      return;
    }
    const std::size_t pixel = layout.alpha ? 4 : 3;
    check_decode_memory("WebP", std::uint64_t{size.width} * pixel * size.height);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw image_error("WebP decoder unavailable");
    config.output.colorspace = layout.alpha ? MODE_RGBA : MODE_RGB;
    const VP8StatusCode status = WebPDecode(webp.file.data(), webp.file.size(), &config);
    std::unique_ptr<WebPDecBuffer, decode_buffer_release> output(&config.output);
    if (status != VP8_STATUS_OK) throw image_error(status_text(status));
    if (static_cast<std::uint32_t>(config.output.width) != size.width ||
        static_cast<std::uint32_t>(config.output.height) != size.height)
      throw image_error("WebP data damaged");
    const WebPRGBABuffer& rows = config.output.u.RGBA;
    for (std::uint32_t y = 0; y < size.height; ++y) into.write(rows.rgba + std::size_t{y} * static_cast<std::size_t>(rows.stride), std::size_t{size.width} * pixel);
  };
  pdf_image picture = webp.lossy ? describe_decoded_lossy(size, layout, chroma_subsampling::half, std::move(decode))
                                 : describe_decoded(size, layout, std::move(decode));
  picture.icc_profile = webp.icc_profile;
  return picture;
}

// The table's entry (picture.h).
extern const image_format webp_format{
    .name = "WebP",
    .recognises = looks_like_webp,
    .open = [](file_reader& file) -> opened_image { return open_webp(file); },
    .describe = [](const format_facts& facts, picture_size size, file_reader&) {
      return describe_webp(facts.get<webp_facts>(), size);
    },
    .bytes_held = [](const format_facts& facts) -> std::uint64_t { return facts.get<webp_facts>().file.size(); },
    .rows_to_decode_ahead = bytes_to_write_ahead,
};

}  // namespace conversion
