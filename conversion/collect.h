// Finding the image files under a folder and putting them in page order.
//
// img_search walks a folder tree depth first, following links, and appends
// every regular file whose path passes is_image_name to the caller's list.
// Paths are built with join_path (the system's separator, unless the folder
// path already ends in one) and are never normalised. A tree of any depth is
// walked. A folder that cannot be listed, or a link back to a folder being
// descended, throws folder_error; what was appended before stays in the list,
// and the caller is expected to drop it. Every function here may be called
// from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversion/file_system.h"

namespace conversion {

// The name test: the path ends in a word character (Unicode letter or number,
// or '_'), a dot and jpg, png or jpeg in any letter case. Bytes that are not
// UTF-8 are no word character. Throws folder_error (or std::bad_alloc) only
// when the matcher itself fails.
bool is_image_name(std::string_view path);

// Appends to `filenames` in the order met: each folder's entries as the file
// system lists them, a subfolder's images where the subfolder stands. Broken
// links, FIFOs, devices and sockets are skipped and never opened. Fails with
// folder_error: 'cannot list folder "P": <strerror>' (also for the empty
// path), 'cannot examine "P": <strerror>' for an entry whose kind cannot be
// told (a dangling link is no such failure), 'folder "P" loops back to "A"'.
void img_search(const std::string& mypath, std::vector<std::string>& filenames,
                file_system& files = system_file_system());

// Natural order: digit runs compare by numeric value, everything else by code
// point. Stable: paths that compare equal keep their order.
bool natural_less(std::string_view a, std::string_view b);
std::vector<std::string> natural_order(const std::vector<std::string>& filenames);

}  // namespace conversion
