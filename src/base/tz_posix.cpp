#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "base/tz_internal.h"

namespace ostrel::base {

namespace {

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

Error unknownZone(std::string_view name) { return Error("tz: unknown zone " + Quote(name)); }

// The zone file at path; "unknown zone" (wrapping ErrNotExist) when there is no such zone file.
Result<std::shared_ptr<const ZoneData>> readZoneFile(std::string_view name, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(WrapText(unknownZone(name).text(), ErrNotExist()));
    return Fail(Wrap("tz: zone " + Quote(name) + ": ", SysError("stat " + path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(WrapText(unknownZone(name).text(), ErrNotExist()));
  ASSIGN_OR_RETURN(std::string data, ReadFile(path), "tz: zone " + Quote(name));
  // The folder also holds tables and notes; a file that is no zone file names no zone.
  if (!data.starts_with("TZif")) return Fail(WrapText(unknownZone(name).text(), ErrNotExist()));
  return parseTZif(name, data);
}

}  // namespace

Result<Zone> loadNamedZone(std::string_view name) {
  ASSIGN_OR_RETURN(auto data, readZoneFile(name, std::string(kZoneDir) + std::string(name)));
  return Zone(std::move(data));
}

// Like the C library: $TZ when set (a zone name, a file or a POSIX TZ string; UTC when it is
// none of these), else /etc/localtime, else UTC.
Result<Zone> loadLocalZone() {
  auto utc = [] {
    auto z = std::make_shared<ZoneData>();
    z->Name = "Local";
    z->Types.push_back({0, false, "UTC"});
    return Zone(std::move(z));
  };
  if (const char* env = std::getenv("TZ")) {
    std::string_view tz(env);
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (tz.empty()) return utc();
    if (tz.front() == '/') {
      if (auto z = readZoneFile("Local", std::string(tz))) return Zone(std::move(*z));
    } else if (validZoneName(tz)) {
      if (auto z = readZoneFile("Local", std::string(kZoneDir) + std::string(tz))) return Zone(std::move(*z));
    }
    if (auto rule = parsePosixTZ(tz)) {
      auto z = std::make_shared<ZoneData>();
      z->Name = "Local";
      z->Types.push_back(rule->Std);
      z->Rule = std::move(*rule);
      return Zone(std::move(z));
    }
    return utc();
  }
  auto z = readZoneFile("Local", "/etc/localtime");
  if (!z && Is(z.error(), ErrNotExist())) return utc();
  ASSIGN_OR_RETURN(auto data, std::move(z));
  return Zone(std::move(data));
}

}  // namespace ostrel::base
