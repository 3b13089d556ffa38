#include "conversion/jpeg_testing.h"
