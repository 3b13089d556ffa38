#include "conversion/png_testing.h"
