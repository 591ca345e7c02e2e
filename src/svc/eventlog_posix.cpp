/*
 * Every call fails with a fixed error, since no event log exists off Windows.
 */
#include "svc/svc_internal.h"

namespace ostrel::svc {

base::Result<base::Logger::Sink> eventLogSink(std::string_view /*source*/) {
  return base::Fail("svc: event log: not supported on this platform");
}

}  // namespace ostrel::svc
