// The interim enforcer, which `run` uses until the platform enforcer is built. It enforces
// nothing: it keeps the lock flag the agent sets, queues no observation, allows every program and
// name, reports every capability false and says so for every policy it is given. Its notices fail
// with their text, so that the agent's log shows them.
#pragma once

#include <memory>

#include "base/error.h"
#include "enforce/enforce.h"

namespace ostrel::enforce {

base::Result<std::shared_ptr<Enforcer>> NewEnforcer();

}  // namespace ostrel::enforce
