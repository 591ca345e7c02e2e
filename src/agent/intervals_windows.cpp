#include "agent/agent_internal.h"

namespace ostrel::agent {

// The service always runs with the built-in intervals.
Intervals StartIntervals() { return {}; }

}  // namespace ostrel::agent
