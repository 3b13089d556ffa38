// The conversion run: one folder becomes output.pdf in the working directory,
// with its progress written into the log area.
//
// A file that cannot become a page gets an error line and the run goes on.
// A run_error ends the run and leaves main: folder_error when the folder
// cannot be listed (no file is written), output_error when output.pdf cannot
// be written (the previous output.pdf stays whole), and log_closed from the
// log area.
#pragma once

#include <functional>
#include <string>

#include "conversion/file_system.h"
#include "conversion/log_area.h"

namespace conversion {

inline constexpr const char* output_file_name = "output.pdf";
inline constexpr double document_width = 595.2755905511812;   // A4, 210 mm
inline constexpr double document_height = 841.8897637795277;  // A4, 297 mm

// Waits the given number of seconds; the window sleeps, tests do nothing.
using pause_function = std::function<void(double seconds)>;

void main(const std::string& src_folder, log_area& text1, const pause_function& pause);
// The same run, reaching files through `files` (tests inject faults there).
void convert_folder(const std::string& src_folder, log_area& text1, const pause_function& pause, file_system& files);

// Seconds in the shortest form that reads back to the same double:
// "0.0", "0.25", "3.0", "1.5e-05".
std::string elapsed_text(double seconds);

}  // namespace conversion
