// The agent: the service's run function. It enrolls, applies the cached and then the current
// policy, and serves one loop over its timers (heartbeat, policy poll, screen-time tick, activity
// upload) until the service is stopped or a restart is requested.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "enforce/enforce.h"

namespace ostrel::agent {

class Agent {
 public:
  virtual ~Agent() = default;
  // Runs once. Returns the enforcer's Close result when ctx ends, svc::ErrRestartRequested when
  // an update asks for a restart, or the error that kept the agent from starting.
  virtual base::Result<void> Run(const base::Context& ctx) = 0;
};

// An agent with the built-in intervals (heartbeat 30 s, policy poll 300 s, screen-time tick 60 s,
// activity upload 60 s), screen time in UTC and nothing counted. log must outlive the agent.
// scheduleServiceStart, when given, arranges the service's next start before a restart ends the run.
std::unique_ptr<Agent> New(std::shared_ptr<config::Store> store, std::shared_ptr<enforce::Enforcer> enf,
                           base::Logger& log, std::function<void()> scheduleServiceStart = nullptr);

}  // namespace ostrel::agent
