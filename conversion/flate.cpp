#include "conversion/flate.h"
