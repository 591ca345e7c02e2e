#include "enforce/rules_internal.h"

namespace ostrel::enforce {

// Large pages on Windows need a privilege the agent does not ask for: ordinary pages.
void adviseHugePages(void*, std::size_t) {}

}  // namespace ostrel::enforce
