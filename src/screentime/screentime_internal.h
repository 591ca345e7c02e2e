// The small rules Evaluate is made of, exposed for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/tz.h"

namespace ostrel::screentime {

// "sun" .. "sat" for the time's weekday in its own zone.
std::string weekdayKey(const base::CivilTime& t);
// Whether t's minute of the day lies in the window from..to, both ends included; a window whose
// end comes before its start runs past midnight.
bool inWindow(const base::CivilTime& t, std::string_view from, std::string_view to);
// Minutes since midnight of "HH:MM", by byte arithmetic (the bytes are not checked to be digits);
// any string that is not five bytes with ':' third gives 0.
int clockMin(std::string_view s);
// "Time is almost up: N min left".
std::string graceMsg(std::int64_t minutes);
// Decimal text of n, or "0" for 0 and below.
std::string itoa(std::int64_t n);
// Whether an exactly equal element is present.
bool contains(const std::vector<std::string>& list, std::string_view s);

}  // namespace ostrel::screentime
