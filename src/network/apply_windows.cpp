#include "network/network_internal.h"

namespace ostrel::network {

// Without a system folder the path stays empty, and every command fails to start.
std::unique_ptr<Applier> NewApplier() {
  return std::make_unique<winApplier>(newProgramRunner(), base::SystemProgram(kPowerShell).value_or(""));
}

}  // namespace ostrel::network
