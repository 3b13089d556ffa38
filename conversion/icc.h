// Embedded colour profiles (ICC), as photos carry them: a wide-gamut phone
// photo, an Adobe RGB export, a print-ready CMYK file. The formats find the
// profile; this header says whether it is whole and how many colour
// components it describes, so that a damaged profile, or one that does not
// fit the picture, is left out as if it were absent. A pure function, safe
// from any thread.
#pragma once

#include <vector>

namespace conversion {

// The number of colour components of the profile's data colour space (1
// grey, 3 RGB, 4 CMYK), or 0 when the profile is damaged or of another space.
int icc_components(const std::vector<unsigned char>& profile);

}  // namespace conversion
