// A stage of bytes: where bytes go next. A picture's stream is a chain of
// stages joined the same way: the format's decoded rows are written into a
// compressor (flate_rows, jpeg_rows), which writes what it makes into the
// PDF stream (pdf_stream_sink), each stage holding a reference to the next.
//
// write hands over `size` bytes; the stage reads them during the call and
// keeps no pointer to them. finish says no byte follows: a stage that makes
// bytes of its own writes the last of them and finishes the next stage.
// Whoever builds a chain owns every stage of it and keeps the later ones
// alive while the earlier ones write. A failure is thrown from write or
// finish, whichever stage met it, through the stages before it; after that
// the chain can only be destroyed. A stage is used from one thread at a
// time, unless its own header says otherwise.
#pragma once

#include <cstddef>

namespace conversion {

class byte_stage {
 public:
  virtual ~byte_stage() = default;
  virtual void write(const unsigned char* data, std::size_t size) = 0;
  virtual void finish() = 0;
};

}  // namespace conversion
