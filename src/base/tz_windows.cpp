/*
 * Looks up zones by name in the embedded zone table and parses the matching slice of the packed
 * TZif blob. For the local zone, it copies the Windows dynamic time zone settings into
 * SystemZoneSettings and has zoneFromSystemSettings build the zone.
 */
#include "base/fs.h"
#include "base/text.h"
#include "base/tz_internal.h"
#include "base/win.h"

namespace ostrel::base {

Result<Zone> loadNamedZone(std::string_view name) {
  // The match is exact and case-sensitive, so a name missing from the table scans every entry
  // before failing.
  for (size_t i = 0; i < kEmbeddedZoneCount; ++i) {
    const EmbeddedZone& e = kEmbeddedZones[i];
    if (name != e.Name) continue;
    ASSIGN_OR_RETURN(auto data, parseTZif(name, kEmbeddedZoneBlob.substr(e.Offset, e.Size)));
    return Zone(std::move(data));
  }
  return Fail(WrapText("tz: unknown zone " + Quote(name), ErrNotExist()));
}

namespace {

SystemTransition transition(const SYSTEMTIME& t) {
  return {t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

}  // namespace

// The system's settings with their yearly rule, so a long-running service follows the clock
// changes; Windows's per-year exceptions (dynamic daylight time) are not consulted.
Result<Zone> loadLocalZone() {
  DYNAMIC_TIME_ZONE_INFORMATION d{};
  DWORD id = ::GetDynamicTimeZoneInformation(&d);
  if (id == TIME_ZONE_ID_INVALID) return Fail(Wrap("tz: zone \"Local\": ", win::LastError("GetDynamicTimeZoneInformation")));
  SystemZoneSettings s;
  s.Bias = d.Bias;
  s.StandardBias = d.StandardBias;
  s.DaylightBias = d.DaylightBias;
  s.StandardDate = transition(d.StandardDate);
  s.DaylightDate = transition(d.DaylightDate);
  s.DaylightDisabled = d.DynamicDaylightTimeDisabled != FALSE;
  // Windows biases are minutes added to local time to give UTC. The daylight extra counts only
  // when Windows reports daylight time now; any other id takes the standard extra.
  s.CurrentBias = d.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? d.DaylightBias : d.StandardBias);
  s.StandardName = win::Narrow(d.StandardName);
  s.DaylightName = win::Narrow(d.DaylightName);
  return Zone(zoneFromSystemSettings("Local", s));
}

}  // namespace ostrel::base
