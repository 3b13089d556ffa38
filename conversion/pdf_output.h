// The byte level of the PDF writer: numbered objects and streams written
// straight to an open file, with the offset of every object kept for the
// cross-reference table.
//
// pdf_document adds pages and the closing structure on top, and image
// objects through write_image. Bytes are buffered and written in large
// blocks; append lets the system move a file's bytes into the output without
// passing them through the program. Everything written since a mark can be
// taken back with rollback, which is how a page whose image fails half way
// leaves nothing behind.
//
// The output file belongs to the caller. Any failure to write throws
// output_error; a source file that fails or ends early in append throws
// file_error. A pdf_output is used from one thread at a time; sha256 and
// pdf_number keep no state and are safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "conversion/file_system.h"
#include "conversion/pdf_image.h"

namespace conversion {

// The SHA-256 digest of some bytes: how the objects that pages share are
// known by their content without keeping it.
using content_digest = std::array<unsigned char, 32>;
content_digest sha256(const void* data, std::size_t size);

// A number in the shortest form that reads back exactly, never in exponent
// form: 595.2755905511812, 0, -12.5.
std::string pdf_number(double value);

class pdf_output final : public pdf_stream_sink {
 public:
  explicit pdf_output(output_file& file);
  pdf_output(const pdf_output&) = delete;
  pdf_output& operator=(const pdf_output&) = delete;

  // A new object number, to refer to an object before it is written.
  int reserve();

  // Writes "N 0 obj\n"; the body follows through write().
  void begin_object(int number);
  // Writes "\nendobj\n".
  void end_object();

  // Starts stream object `number` with the given dictionary entries (no
  // brackets, no /Length: the length is added as an object of its own, so it
  // need not be known in advance). The stream's data follows through write()
  // and append().
  void begin_stream(int number, std::string_view dictionary_entries);
  // Ends the stream and writes its length object.
  void end_stream();

  void write(std::string_view bytes);
  void write(const unsigned char* data, std::size_t size) override;
  void append(file_reader& source, std::uint64_t offset, std::uint64_t length) override;

  // Bytes written so far.
  std::uint64_t position() const { return flushed_ + buffer_.size(); }

  // Objects that pages share, by their content's digest (one colour profile
  // for all the photos of one camera): the number of the object written for
  // `key`, or 0 when none is. Only the digests stay for the run, so a run of
  // pictures with distinct profiles holds 32 bytes for each, not its bytes.
  // Rollback forgets those it takes back.
  int shared_object(const content_digest& key) const;
  void add_shared_object(const content_digest& key, int number);

  struct mark_type {
    std::uint64_t position;
    std::size_t objects;
  };
  mark_type mark() const;
  // Takes back every byte and object number since the mark.
  void rollback(const mark_type& to);

  // finish() is the stage's, the end of a stream's data, which end_stream
  // closes; finish(root) below ends the file.
  using pdf_stream_sink::finish;
  // Writes the cross-reference table and trailer for the catalog object
  // `root`, and flushes. Every reserved object must have been written.
  void finish(int root);
  void flush();

 private:
  void write_table(int root);
  void write_stream(int root);

  output_file& file_;
  std::uint64_t flushed_ = 0;
  std::string buffer_;
  // Offset of each object, by number minus one; unwritten ones are ~0.
  std::vector<std::uint64_t> offsets_;
  int stream_number_ = 0;
  std::map<content_digest, int> shared_;
  std::uint64_t stream_start_ = 0;
};

// The filter entries of a stream of rows behind PNG filter bytes:
// "/Filter /FlateDecode /DecodeParms <</Predictor 15 ...>>".
std::string flate_entries(int colors, int bits_per_component, std::uint32_t columns);

// Writes the picture as an image XObject (and its soft mask as one of its
// own) and returns the XObject's object number.
int write_image(pdf_output& out, const pdf_image& picture);

}  // namespace conversion
