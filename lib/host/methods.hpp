// Kept for code that includes it: the method binding lives in
// host/functions.hpp.
#pragma once
#include "host/functions.hpp"
