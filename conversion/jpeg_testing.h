// Fixture makers for JPEG tests.
#pragma once

#include "conversion/test_support.h"
