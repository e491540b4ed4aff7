// Windows' own header as every file here takes it: without its min and max
// macros, which break std::min and std::numeric_limits<>::max, and without
// the rarely used parts that slow the build and clash with other names.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
