#include "network/network_internal.h"

namespace ostrel::network {

std::unique_ptr<Applier> NewApplier() { return std::make_unique<winApplier>(newProgramRunner()); }

}  // namespace ostrel::network
