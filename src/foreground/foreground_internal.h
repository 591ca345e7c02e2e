// The sampler's portable pieces, shared by the platform halves and the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foreground/foreground.h"

namespace ostrel::foreground {

// The period Run uses for interval.
std::chrono::nanoseconds samplePeriod(std::chrono::nanoseconds interval);
// d in seconds, truncated toward zero (2.9 s gives 2).
std::int64_t wholeSeconds(std::chrono::nanoseconds d);

// A window title cut to its first kMaxTitle bytes (a multi-byte character may be split).
std::string cutTitle(std::string utf8);

}  // namespace ostrel::foreground
