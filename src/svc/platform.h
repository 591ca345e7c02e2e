// What each platform half of the service host provides, and the portable pieces it builds on.
// Only svc's own files include this header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "svc/svc.h"

namespace ostrel::svc {

// True when the service manager started this process as a service.
base::Result<bool> isService();

// Hands h to the platform's service dispatcher under name; returns when the service has stopped.
base::Result<void> dispatch(std::string_view name, handler h);

// One line of a process snapshot.
struct processEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string image;  // executable file name, as the snapshot gives it
};

// The service manager (services.exe) starts every service as its own child, on Windows and
// under Wine alike; this tells a service start from a console start without asking the
// dispatcher, which never returns under Wine when the process was not started as a service.
bool startedByServiceManager(std::span<const processEntry> snapshot, std::uint32_t self);

}  // namespace ostrel::svc
