#include "conversion/run.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

#include "conversion/collect.h"
#include "conversion/errors.h"
#include "conversion/executor.h"
#include "conversion/image.h"
#include "conversion/lookahead.h"
#include "conversion/pdf_document.h"

namespace conversion {
namespace {

// Draws a picture across the page width from the top edge.
void draw_upright(pdf_document& imgDoc, const image& img) {
  const double image_aspect = static_cast<double>(img.height()) / static_cast<double>(img.width());
  const double print_width = document_width;
  const double print_height = document_width * image_aspect;
  imgDoc.draw_image(describe_for_pdf(img), img.orientation, document_width - print_width,
                    document_height - print_height, print_width, print_height);
}

// A pause that really waits (the window's) has the picture drawn meanwhile by
// a task: the window's thread only sleeps then, and nothing else touches the
// document. Whether it waits is seen from the pause before (for the first
// picture, the pause after the count line); where pauses take no time, every
// picture is drawn after its pause on this thread.
constexpr std::chrono::milliseconds pause_that_waits{1};

// Pauses for 0.1 s; whether that really waited.
bool pause_waited(const pause_function& pause) {
  const auto pause_start = std::chrono::steady_clock::now();
  pause(0.1);
  return std::chrono::steady_clock::now() - pause_start >= pause_that_waits;
}

// Each picture in order: its size line, or its error line; its page.
void make_pages(const std::vector<std::string>& filename1s, pdf_document& imgDoc, log_area& text1,
                const pause_function& pause, bool pauses_wait, file_system& files, executor& helpers) {
  image_lookahead upcoming(filename1s, files, helpers, image_lookahead::default_depth(helpers));
  for (const std::string& path : filename1s) {
    try {
      image img = upcoming.next();
      const std::uint32_t image_width = img.width(), image_height = img.height();
      text1.insert("图片大小:(" + std::to_string(image_width) + ", " + std::to_string(image_height) +
                   ")------>" + path + "\n");
      text1.refresh();
      text1.scroll_to_end();
      const bool drawable = image_width > 0 && image_height > 0;
      // The drawing ends before the picture does, however the pause ends.
      struct drawing_task {
        executor::task task;
        ~drawing_task() {
          if (task.valid() && !task.withdraw()) task.wait();
        }
      } drawing;
      if (pauses_wait && drawable)
        drawing.task = helpers.submit([&imgDoc, &img] { draw_upright(imgDoc, img); });
      pauses_wait = pause_waited(pause);
      if (!drawable) throw image_error("");
      if (drawing.task.valid())
        drawing.task.get();
      else
        draw_upright(imgDoc, img);
      imgDoc.end_page();
    } catch (const run_error&) {
      throw;
    } catch (const std::exception& failure) {
      imgDoc.discard_page();
      text1.insert(std::string("error:") + failure.what() + path);
    }
  }
}

}  // namespace

void main(const std::string& src_folder, log_area& text1, const pause_function& pause) {
  convert_folder(src_folder, text1, pause, system_file_system());
}

void convert_folder(const std::string& src_folder, log_area& text1, const pause_function& pause, file_system& files) {
  // The output exists before any picture is opened, so that a run that
  // cannot have one fails at once.
  pdf_document imgDoc(output_file_name, files);
  imgDoc.set_page_size(document_width, document_height);

  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> filenames;
  img_search(src_folder, filenames, files);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  text1.insert("获取图片时间为: " + elapsed_text(elapsed.count()) + "秒，发现文件个数: " +
               std::to_string(filenames.size()) + "\n");
  text1.refresh();
  const bool pauses_wait = pause_waited(pause);

  std::vector<std::string> filename1s = natural_order(filenames);
  {
    // The run's helper threads end with its pages, before the save.
    const unsigned cpus = usable_cpus();
    executor helpers(cpus <= 1 ? 0 : cpus);
    imgDoc.use_helpers(&helpers);
    struct helpers_returned {
      pdf_document& doc;
      ~helpers_returned() { doc.use_helpers(nullptr); }
    } returned{imgDoc};
    make_pages(filename1s, imgDoc, text1, pause, pauses_wait, files, helpers);
  }

  imgDoc.save();
  text1.insert("PDF生成完毕，请打开output.PDF查看！");
}

std::string elapsed_text(double seconds) {
  if (seconds == 0) return "0.0";
  char text[64];
  if (std::abs(seconds) < 1e-4) {
    auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::scientific).ptr;
    return std::string(text, end);
  }
  auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed).ptr;
  std::string result(text, end);
  if (result.find('.') == std::string::npos) result += ".0";
  return result;
}

}  // namespace conversion
