// Encoding decoded rows as a JPEG (DCT) stream, for pictures whose own
// coding was lossy (HEIC, AVIF, lossy WebP): storing their decoded samples
// losslessly keeps nothing that matters and makes their pages six to nine
// times their files' size. libjpeg-turbo encodes them at one fixed, high
// quality, with the chroma subsampling the caller gives (the source's own:
// 4:2:0 for most phones, 4:4:4 where it has none); grey rows need none.
//
// jpeg_rows is a stage (stage.h): the rows are written into it from the
// top, whole or in pieces, and the encoded bytes go to the next stage as
// they are made, in pieces of at most 64 KiB: memory
// stays at libjpeg's few rows of blocks and that buffer, whatever the
// picture's size. The stream is baseline, with a JFIF marker and libjpeg's
// standard Huffman tables (optimal tables would need every coefficient of
// the picture held).
//
// Failures: libjpeg's own (a size it cannot encode) throw
// std::runtime_error with its description; whatever the next stage throws
// reaches the caller of write or finish. After either the object can only be
// destroyed. One object belongs to one thread at a time; several may encode
// at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "conversion/stage.h"

namespace conversion {

enum class chroma_subsampling {
  none,    // 4:4:4, every sample kept
  across,  // 4:2:2, colour at half the width
  half,    // 4:2:0, colour at half the width and half the height
};

class jpeg_rows final : public byte_stage {
 public:
  // The quality of every stream (libjpeg's scale, 1 to 100): the lowest at
  // which every picture of the benchmark's phone folder, at 4:2:0, keeps
  // 44 dB against its decoded samples; each page stays within two and a
  // half times its file's size.
  static constexpr int quality = 96;

  // `colours`: 1 (grey) or 3 (RGB), 8 bits each; width and height from 1
  // to 65500. Throws std::runtime_error for any other.
  // The stream goes to `next`, which outlives this object.
  jpeg_rows(byte_stage& next, std::uint32_t width, std::uint32_t height, int colours, chroma_subsampling chroma);
  ~jpeg_rows() override;
  jpeg_rows(const jpeg_rows&) = delete;
  jpeg_rows& operator=(const jpeg_rows&) = delete;

  // Rows of width * colours samples, whole or in pieces; exactly `height`
  // of them.
  void write(const unsigned char* data, std::size_t size) override;
  // Ends the stream (its end marker reaches the next stage) and finishes
  // the next stage; throws when rows are missing.
  void finish() override;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace conversion
