#include "conversion/pdf_document.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "conversion/errors.h"

namespace conversion {

namespace {

// Object numbers fixed at the start of every file; the page tree and the
// catalog are written at the save, once every page is known.
constexpr int catalog_object = 1;
constexpr int pages_object = 2;

std::string matrix(double a, double b, double c, double d, double e, double f) {
  return pdf_number(a) + ' ' + pdf_number(b) + ' ' + pdf_number(c) + ' ' + pdf_number(d) + ' ' +
         pdf_number(e) + ' ' + pdf_number(f);
}

}  // namespace

pdf_document::pdf_document(std::string file_name, file_system& files)
    : file_name_(std::move(file_name)), files_(files) {
  output();
}

// An output file that was never committed removes itself.
pdf_document::~pdf_document() = default;

void pdf_document::set_page_size(double width, double height) {
  page_width_ = width;
  page_height_ = height;
}

pdf_output& pdf_document::output() {
  if (out_) return *out_;
  file_ = files_.create_output(file_name_);
  out_ = std::make_unique<pdf_output>(*file_);
  // The comment of high bytes marks the file as binary for transfer tools.
  out_->write("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  if (out_->reserve() != catalog_object || out_->reserve() != pages_object)
    throw std::logic_error("the catalog and page tree must be the first objects");
  page_start_ = out_->mark();
  return *out_;
}

void pdf_document::use_helpers(executor* helpers) {
  output().helpers = helpers;
  file_->flush_on(helpers);
}

void pdf_document::draw_image(const pdf_image& picture, upright_turn turn, double x, double y, double width,
                              double height) {
  const bool quarter_turn = turn == upright_turn::clockwise || turn == upright_turn::counter_clockwise;
  const double image_width = quarter_turn ? picture.height : picture.width;
  const double image_height = quarter_turn ? picture.width : picture.height;
  if (!(image_width > 0 && image_height > 0)) throw image_error("");
  // Scale to fit, proportions kept. When the rectangle already has the
  // image's proportions it is filled exactly, so that the picture's edges lie
  // on the rectangle's edges to the last digit.
  double scale_x = width / image_width, scale_y = height / image_height;
  double drawn_width = width, drawn_height = height;
  if (std::abs(scale_x - scale_y) > 1e-12 * std::max(scale_x, scale_y)) {
    if (scale_x < scale_y)
      drawn_height = image_height * scale_x;
    else
      drawn_width = image_width * scale_y;
  }
  double left = x + (width - drawn_width) / 2, bottom = y + (height - drawn_height) / 2;

  int xobject = write_image(output(), picture);

  // The image is stored as the file holds it; the matrix turns its unit
  // square so that the picture stands upright in the rectangle.
  std::string placement;
  switch (turn) {
    case upright_turn::half:
      placement = matrix(-drawn_width, 0, 0, -drawn_height, left + drawn_width, bottom + drawn_height);
      break;
    case upright_turn::clockwise:
      placement = matrix(0, -drawn_height, drawn_width, 0, left, bottom + drawn_height);
      break;
    case upright_turn::counter_clockwise:
      placement = matrix(0, drawn_height, -drawn_width, 0, left + drawn_width, bottom);
      break;
    case upright_turn::none:
      placement = matrix(drawn_width, 0, 0, drawn_height, left, bottom);
      break;
  }
  std::string name = "/Im" + std::to_string(++images_on_page_);
  content_ += "q " + placement + " cm " + name + " Do Q\n";
  xobjects_ += name + ' ' + std::to_string(xobject) + " 0 R ";
}

void pdf_document::end_page() {
  pdf_output& out = output();
  // The length is known here, so it goes into the dictionary itself rather
  // than into an object of its own with an entry in the cross-reference
  // table: some 40 bytes less for every page.
  int contents = out.reserve();
  out.begin_object(contents);
  out.write("<</Length " + std::to_string(content_.size()) + ">>\nstream\n");
  out.write(content_);
  out.write("\nendstream");
  out.end_object();

  int page = out.reserve();
  out.begin_object(page);
  out.write("<</Type /Page /Parent 2 0 R /MediaBox [0 0 " + pdf_number(page_width_) + ' ' +
            pdf_number(page_height_) + "] /Resources <</XObject <<" + xobjects_ + ">>>> /Contents " +
            std::to_string(contents) + " 0 R>>");
  out.end_object();
  pages_.push_back(page);

  content_.clear();
  xobjects_.clear();
  images_on_page_ = 0;
  page_start_ = out.mark();
}

void pdf_document::discard_page() {
  if (out_) out_->rollback(page_start_);
  content_.clear();
  xobjects_.clear();
  images_on_page_ = 0;
}

void pdf_document::save() {
  pdf_output& out = output();
  // Whatever was drawn since the last end_page is not a page.
  discard_page();

  std::string kids;
  for (int page : pages_) kids += std::to_string(page) + " 0 R ";
  out.begin_object(pages_object);
  out.write("<</Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + ">>");
  out.end_object();
  out.begin_object(catalog_object);
  out.write("<</Type /Catalog /Pages 2 0 R>>");
  out.end_object();
  out.finish(catalog_object);
  file_->commit();
}

}  // namespace conversion
