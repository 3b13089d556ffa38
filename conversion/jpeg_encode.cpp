#include "conversion/jpeg_encode.h"

// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <csetjmp>
#include <jpeglib.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace conversion {

// libjpeg reports a failure through error_exit, which must not return: it
// jumps back to the setjmp of the call that was running. The sink's
// exceptions are held while libjpeg's C frames are left the same way, and
// thrown again from there. Between each setjmp and its libjpeg call only
// trivial objects live, so the jump skips no destructor.
struct jpeg_rows::state {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump{};
  char failure[JMSG_LENGTH_MAX] = {};
  std::exception_ptr sink_failure;
  byte_stage* out = nullptr;
  std::size_t row_bytes = 0;
  std::vector<unsigned char> partial;  // a row written in pieces, so far
  std::vector<unsigned char> buffer = std::vector<unsigned char>(64 * 1024);
  std::uint32_t rows_left = 0;
  bool created = false;

  ~state() {
    if (created) jpeg_destroy_compress(&info);
  }

  static state& of(j_compress_ptr info) { return *static_cast<state*>(info->client_data); }

  [[noreturn]] static void fail(j_common_ptr info) {
    state& self = *static_cast<state*>(info->client_data);
    (*info->err->format_message)(info, self.failure);
    std::longjmp(self.jump, 1);
  }
  static void quiet(j_common_ptr) {}

  // Hands `size` bytes of the buffer to the sink; on an exception, leaves
  // libjpeg for the call's setjmp.
  void hand_over(std::size_t size) {
    try {
      out->write(buffer.data(), size);
      return;
    } catch (...) {
      sink_failure = std::current_exception();
    }
    std::longjmp(jump, 1);
  }
  static void start(j_compress_ptr info) {
    state& self = of(info);
    self.destination.next_output_byte = self.buffer.data();
    self.destination.free_in_buffer = self.buffer.size();
  }
  static boolean full(j_compress_ptr info) {
    state& self = of(info);
    self.hand_over(self.buffer.size());
    start(info);
    return TRUE;
  }
  static void end(j_compress_ptr info) {
    state& self = of(info);
    self.hand_over(self.buffer.size() - self.destination.free_in_buffer);
  }

  // After a jump back: what libjpeg or the sink met, thrown.
  [[noreturn]] void rethrow() {
    if (sink_failure) std::rethrow_exception(sink_failure);
    throw std::runtime_error(failure);
  }
  void encode_row(const unsigned char* row);
};

namespace {

struct settings {
  std::uint32_t width, height;
  int colours;
  int horizontal, vertical;  // the brightness's sampling factors against the colours'
};

// The setup that may fail inside libjpeg, apart from any C++ object.
bool start_compress(jpeg_compress_struct& info, std::jmp_buf& jump, const settings& how) {
  if (setjmp(jump) != 0) return false;
  jpeg_create_compress(&info);
  info.image_width = how.width;
  info.image_height = how.height;
  info.input_components = how.colours;
  info.in_color_space = how.colours == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, jpeg_rows::quality, TRUE);
  if (how.colours == 3) {
    info.comp_info[0].h_samp_factor = how.horizontal;
    info.comp_info[0].v_samp_factor = how.vertical;
    for (int i = 1; i < 3; ++i) info.comp_info[i].h_samp_factor = info.comp_info[i].v_samp_factor = 1;
  }
  return true;
}

bool start_writing(jpeg_compress_struct& info, std::jmp_buf& jump) {
  if (setjmp(jump) != 0) return false;
  jpeg_start_compress(&info, TRUE);
  return true;
}

bool write_row(jpeg_compress_struct& info, std::jmp_buf& jump, const unsigned char* row) {
  if (setjmp(jump) != 0) return false;
  JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};  // libjpeg reads it only
  jpeg_write_scanlines(&info, rows, 1);
  return true;
}

bool finish_compress(jpeg_compress_struct& info, std::jmp_buf& jump) {
  if (setjmp(jump) != 0) return false;
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

jpeg_rows::jpeg_rows(byte_stage& next, std::uint32_t width, std::uint32_t height, int colours, chroma_subsampling chroma)
    : state_(std::make_unique<state>()) {
  if (colours != 1 && colours != 3) throw std::runtime_error("JPEG encoding takes 1 or 3 colours");
  if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    throw std::runtime_error("JPEG encoding: " + std::to_string(width) + "x" + std::to_string(height) +
                             " pixels cannot be encoded");
  state& s = *state_;
  s.out = &next;
  s.row_bytes = std::size_t{width} * static_cast<std::size_t>(colours);
  s.rows_left = height;
  s.info.client_data = &s;
  s.info.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = state::fail;
  s.errors.output_message = state::quiet;
  s.destination.init_destination = state::start;
  s.destination.empty_output_buffer = state::full;
  s.destination.term_destination = state::end;
  s.created = true;
  const settings how{width, height, colours, chroma == chroma_subsampling::none ? 1 : 2,
                     chroma == chroma_subsampling::half ? 2 : 1};
  if (!start_compress(s.info, s.jump, how)) s.rethrow();
  s.info.dest = &s.destination;
  // Writes the header: the sink may be called from here on.
  if (!start_writing(s.info, s.jump)) s.rethrow();
}

jpeg_rows::~jpeg_rows() = default;

void jpeg_rows::state::encode_row(const unsigned char* row) {
  if (rows_left == 0) throw std::runtime_error("JPEG encoding: more rows than the picture's height");
  if (!write_row(info, jump, row)) rethrow();
  --rows_left;
}

void jpeg_rows::write(const unsigned char* data, std::size_t size) {
  state& s = *state_;
  while (size > 0) {
    if (s.partial.empty() && size >= s.row_bytes) {
      s.encode_row(data);
      data += s.row_bytes;
      size -= s.row_bytes;
      continue;
    }
    const std::size_t taken = std::min(size, s.row_bytes - s.partial.size());
    s.partial.insert(s.partial.end(), data, data + taken);
    data += taken;
    size -= taken;
    if (s.partial.size() == s.row_bytes) {
      s.encode_row(s.partial.data());
      s.partial.clear();
    }
  }
}

void jpeg_rows::finish() {
  state& s = *state_;
  if (s.rows_left != 0) throw std::runtime_error("JPEG encoding: " + std::to_string(s.rows_left) + " rows missing");
  if (!finish_compress(s.info, s.jump)) s.rethrow();
  s.out->finish();
}

}  // namespace conversion
