// What the agent asks of the platform's enforcement, and what it hears back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "policy/policy.h"

namespace ostrel::enforce {

// Callers test for Block by equality; every other value counts as allowed.
enum class Decision : std::int32_t { Allow = 0, Block = 1 };

// One enforcement event, stamped with a time only when the agent ships it.
struct Observation {
  std::string Type;      // "app_blocked", ...
  std::string Severity;  // "info" or "warning"
  std::map<std::string, std::string> Meta;
};

struct Capabilities {
  bool WebFilter = false;
  bool AppControl = false;
  bool Network = false;
  bool ScreenTime = false;
  bool Broker = false;
  bool Tamper = false;
  bool Screenshots = false;

  // Always the seven keys, each true or false.
  std::map<std::string, bool> Map() const;
};

class compiledRules;

class Enforcer {
 public:
  virtual ~Enforcer() = default;
  // Enforces p in place of the previous policy; returns the features the platform does not enforce.
  virtual base::Result<std::vector<std::string>> Apply(const base::Context& ctx, const policy::Policy& p) = 0;
  // Apply, with p's rules compiled already by compile(p) (a large policy is compiled while its
  // signature is checked). An enforcer without compiled rules of its own compiles nothing twice
  // by ignoring them.
  virtual base::Result<std::vector<std::string>> ApplyCompiled(const base::Context& ctx, const policy::Policy& p,
                                                               std::shared_ptr<const compiledRules> rules) {
    (void)rules;
    return Apply(ctx, p);
  }
  virtual enforce::Capabilities Capabilities() const = 0;
  // Stops every background task; called once when the agent stops.
  virtual base::Result<void> Close() = 0;
  virtual Decision EvaluateApp(const std::string& name, const std::string& path, const std::string& publisher,
                               const std::string& sha256) = 0;
  virtual Decision EvaluateURL(const std::string& host, const std::string& url) = 0;
  // Everything observed since the last call, oldest first.
  virtual std::vector<Observation> Events() = 0;
  virtual base::Result<void> Lock(const base::Context& ctx, const std::string& reason) = 0;
  virtual std::string Platform() const = 0;
  virtual base::Result<void> Unlock(const base::Context& ctx) = 0;
};

}  // namespace ostrel::enforce
