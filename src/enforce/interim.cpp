#include "enforce/interim.h"

#include <mutex>

#include "agent/abilities.h"
#include "base/text.h"
#include "base/version.h"

namespace ostrel::enforce {

namespace {

class interimEnforcer final : public Enforcer, public agent::Notifier {
 public:
  // There is no tray to show a notice yet: the failure carries the notice, so the agent's log
  // shows what the user would have seen.
  base::Result<void> Notify(const base::Context&, const std::string& title, const std::string& body,
                            bool warn) override {
    return base::Fail(fmt::format("enforce: no tray to show {} ({})", base::Quote(title + ": " + body),
                                  warn ? "warning" : "information"));
  }

  base::Result<std::vector<std::string>> Apply(const base::Context&, const policy::Policy&) override {
    return std::vector<std::string>{"app_control", "network", "screen_time.lock", "web_filter"};
  }
  enforce::Capabilities Capabilities() const override { return {}; }
  base::Result<void> Close() override { return {}; }
  Decision EvaluateApp(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return Decision::Allow;
  }
  Decision EvaluateURL(const std::string&, const std::string&) override { return Decision::Allow; }
  std::vector<Observation> Events() override { return {}; }
  base::Result<void> Lock(const base::Context&, const std::string&) override {
    std::lock_guard lk(mu_);
    locked_ = true;
    return {};
  }
  // The operating system's word: "windows", "linux".
  std::string Platform() const override {
    std::string p = base::BuildPlatform();
    return p.substr(0, p.find('/'));
  }
  base::Result<void> Unlock(const base::Context&) override {
    std::lock_guard lk(mu_);
    locked_ = false;
    return {};
  }

 private:
  std::mutex mu_;
  bool locked_ = false;  // guarded by mu_
};

}  // namespace

base::Result<std::shared_ptr<Enforcer>> NewEnforcer() { return std::make_shared<interimEnforcer>(); }

}  // namespace ostrel::enforce
