// Fixture makers for PNG tests.
#pragma once

#include "conversion/test_support.h"
