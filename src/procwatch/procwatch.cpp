#include "procwatch/procwatch.h"

#include <utility>

#include "base/text.h"
#include "procwatch/procwatch_internal.h"
#include "product/product.h"

namespace ostrel::procwatch {

Watcher::Watcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill, std::shared_ptr<Evaluator> eval,
                 OnBlock onBlock)
    : list_(std::move(list)),
      kill_(std::move(kill)),
      eval_(std::move(eval)),
      onBlock_(std::move(onBlock)),
      self_(ownPID()) {}

base::Result<void> Watcher::Run(const base::Context& ctx) {
  if (!list_) return {};
  using Clock = base::Context::Clock;
  auto next = Clock::now();
  for (;;) {
    Scan();
    // A ticker: passes keep to the interval's beat; one that ran long skips the beats it missed.
    next += interval_;
    auto now = Clock::now();
    if (next < now) next = now;
    if (ctx.wait_for(next - now)) return {};
  }
}

void Watcher::Scan() {
  if (!list_) return;
  auto procs = list_->List();
  if (!procs) return;
  bool all = reevaluate_.exchange(false, std::memory_order_relaxed);
  ++pass_;
  for (const Proc& p : *procs) {
    auto [it, fresh] = seen_.try_emplace(p.PID, pass_);
    if (!fresh && it->second == pass_) continue;  // listed twice in one pass: asked once
    it->second = pass_;
    if (fresh || all) evaluate(p);
  }
  std::erase_if(seen_, [this](const auto& entry) { return entry.second != pass_; });
}

bool Watcher::spared(const Proc& p) {
  if (p.PID == self_ || systemPID(p.PID) || p.Name == product::kTrayExe) return true;
  auto* probe = dynamic_cast<CriticalProbe*>(kill_.get());
  return probe != nullptr && probe->Critical(p.PID);
}

void Watcher::evaluate(const Proc& p) {
  if (!eval_ || !eval_->AppBlocked(p.Name, p.Path, p.Publisher, p.SHA256)) return;
  // Asked only for blocked programs, so a steady system costs no probes.
  if (spared(p)) return;
  std::string action;
  if (networkOnly_ && kill_) {
    if (kill_->CutNetwork(p.PID)) {
      action = "network_blocked";
    } else if (killOnLaunch_) {
      (void)kill_->Kill(p.PID);  // a process that is gone or protected still counts as acted on
      action = "killed";
    } else {
      action = "flagged";
    }
  } else if (killOnLaunch_ && kill_) {
    (void)kill_->Kill(p.PID);
    action = "killed";
  } else {
    action = "flagged";
  }
  if (onBlock_) onBlock_(p, action);
}

std::unique_ptr<Watcher> NewWatcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill,
                                    std::shared_ptr<Evaluator> eval, OnBlock onBlock) {
  return std::make_unique<Watcher>(std::move(list), std::move(kill), std::move(eval), std::move(onBlock));
}

std::string imageName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  auto slash = path.find_last_of("/\\");
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return base::ToLower(path);
}

}  // namespace ostrel::procwatch
