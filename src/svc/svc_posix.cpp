#include "svc/svc_internal.h"

namespace ostrel::svc {

// There is no service manager here: the agent always runs in the foreground.
base::Result<bool> isService() { return false; }

base::Result<void> dispatch(std::string_view /*name*/, handler /*h*/) {
  return base::Fail("svc: service dispatcher: not supported on this platform");
}

}  // namespace ostrel::svc
