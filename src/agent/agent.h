// The agent: the service's run function. It enrolls, applies the cached and then the current
// policy, and serves one loop over its timers (heartbeat, policy poll, screen-time tick, activity
// upload) until the service is stopped or a restart is requested.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// The installer's operations on the installed executables that self-update needs, handed in by
// the command line. An operation left empty is not available; without Supported (or when it says
// false) offers are not acted on.
struct UpdatePlatform {
  std::function<bool()> Supported;         // whether the agent's executable is installed
  std::function<std::string()> Dir;        // the folder that receives downloads
  // Copies the downloaded agent (and tray, unless the path is empty) beside the installed ones;
  // left empty, Stage does all.
  std::function<base::Result<void>(const std::string& agent, const std::string& tray)> Prepare;
  // Puts the downloaded agent (and tray, unless the path is empty) in place, keeping the old ones.
  std::function<base::Result<void>(const std::string& agent, const std::string& tray)> Stage;
  std::function<base::Result<void>()> Rollback;  // back to the executables kept by Stage
  std::function<void()> ScheduleServiceStart;    // starts the service again a few seconds later
  std::function<void()> RefreshRegistryVersion;  // the displayed version becomes the running one
};

// An agent with the built-in intervals (heartbeat 30 s, policy poll 300 s, screen-time tick 60 s,
// activity upload 60 s), screen time in UTC and nothing counted. log must outlive the agent.
std::unique_ptr<Agent> New(std::shared_ptr<config::Store> store, std::shared_ptr<enforce::Enforcer> enf,
                           base::Logger& log, UpdatePlatform platform = {});

}  // namespace ostrel::agent
