// Embedded colour profiles (ICC), as photos carry them: a wide-gamut phone
// photo, an Adobe RGB export, a print-ready CMYK file. The formats find the
// profile; this header says whether it is whole and how many colour
// components it describes, so that a damaged profile, or one that does not
// fit the picture, is left out as if it were absent. A pure function, safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace conversion {

// The number of colour components of the profile's data colour space (1
// grey, 3 RGB, 4 CMYK), or 0 when the profile is damaged or of another space.
int icc_components(const std::vector<unsigned char>& profile);
// The same from the profile's first `head_size` bytes (its header and tag
// table, 132 bytes and twelve a tag; 0 when they are not all there) and its
// whole size, for a profile too large to hold only to look at it.
int icc_components(const unsigned char* head, std::size_t head_size, std::uint64_t profile_size);

}  // namespace conversion
