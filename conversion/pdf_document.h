// The PDF document of one run: pages of one size, each showing one image
// across a rectangle, written to the file as each page ends.
//
// The document is bound to a file name but writes into a temporary file
// beside it, created with the document (so a run that cannot have one fails
// before it opens any picture); save() completes that
// file and renames it over the target in one step, so the target is always
// either the previous file, whole, or the new one, whole. A document
// destroyed without a successful save removes its temporary file. Failures to
// write throw output_error; an image that cannot be embedded throws
// whatever the picture's writing throws from draw_image, after which
// discard_page() takes the page back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conversion/executor.h"
#include "conversion/file_system.h"
#include "conversion/pdf_image.h"
#include "conversion/pdf_output.h"

namespace conversion {

class pdf_document {
 public:
  explicit pdf_document(std::string file_name, file_system& files = system_file_system());
  ~pdf_document();
  pdf_document(const pdf_document&) = delete;
  pdf_document& operator=(const pdf_document&) = delete;

  void set_page_size(double width, double height);
  // Draws the picture turned upright, scaled to fit the rectangle with its
  // proportions kept and centred in it; (x, y) is the lower-left corner, in
  // points.
  void draw_image(const pdf_image& picture, upright_turn turn, double x, double y, double width, double height);
  // The run's helpers, which the pictures' streams and the file's flushing
  // may share their work with from now on; null (before they end) keeps all
  // of it on the drawing thread again.
  void use_helpers(executor* helpers);
  // Ends the current page; the next drawing goes onto a new page.
  void end_page();
  // Takes back everything drawn since the last end_page.
  void discard_page();
  // Writes the whole document to its file.
  void save();

 private:
  pdf_output& output();

  std::string file_name_;
  file_system& files_;
  std::unique_ptr<output_file> file_;
  std::unique_ptr<pdf_output> out_;
  double page_width_ = 0;
  double page_height_ = 0;
  std::vector<int> pages_;
  std::string content_;   // drawing operators of the current page
  std::string xobjects_;  // its /XObject resource entries
  int images_on_page_ = 0;
  pdf_output::mark_type page_start_{};
};

}  // namespace conversion
