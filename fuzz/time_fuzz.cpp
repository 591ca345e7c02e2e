// RFC 3339 times: what parses lies within years 0001-9999 and survives writing and reading back;
// every instant of that range written out reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "check.h"

using namespace ostrel::base;

namespace {

void roundTrip(const Time& t) {
  std::string text = t.RFC3339();
  auto back = ParseRFC3339(text);
  FUZZ_CHECK(back && *back == t);
  FUZZ_CHECK(back->RFC3339() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = ParseRFC3339(in);
  if (t) {
    FUZZ_CHECK(t->unixSec() >= Time::kZeroSec && t->unixSec() <= Time::kMaxSec);
    FUZZ_CHECK(t->nsec() >= 0 && t->nsec() < 1'000'000'000);
    roundTrip(*t);
  } else {
    FUZZ_CHECK(t.error().text().rfind("parsing time \"", 0) == 0);
  }

  // The first twelve bytes as an instant of the range.
  if (size >= 12) {
    std::uint64_t sec;
    std::uint32_t nsec;
    std::memcpy(&sec, data, sizeof sec);
    std::memcpy(&nsec, data + 8, sizeof nsec);
    constexpr std::uint64_t span = Time::kMaxSec - Time::kZeroSec + 1;
    roundTrip(Time::FromUnix(Time::kZeroSec + static_cast<std::int64_t>(sec % span),
                             static_cast<std::int32_t>(nsec % 1'000'000'000)));
  }
  return 0;
}
