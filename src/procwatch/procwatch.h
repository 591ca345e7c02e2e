// Application control by polling: every interval the watcher lists the running processes, asks
// an evaluator about each process it has not seen before, and kills (or cuts off the network, or
// only reports) the blocked ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::procwatch {

// One listed process. Name and Path are the lower-cased file name of its executable (the Windows
// snapshot carries no folder, and the host lister matches it); Publisher and SHA256 stay empty.
struct Proc {
  std::uint32_t PID = 0;
  std::string Name;
  std::string Path;
  std::string Publisher;
  std::string SHA256;
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<Proc>> List() = 0;
};

class Killer {
 public:
  virtual ~Killer() = default;
  virtual base::Result<void> CutNetwork(std::uint32_t pid) = 0;
  virtual base::Result<void> Kill(std::uint32_t pid) = 0;
};

// Optional ability of a Killer, probed at the moment of use: whether the system marks a process
// as critical (ending it would bring the system down). Answers false when it cannot tell.
class CriticalProbe {
 public:
  virtual ~CriticalProbe() = default;
  virtual bool Critical(std::uint32_t pid) = 0;
};

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // True when the program is blocked.
  virtual bool AppBlocked(const std::string& name, const std::string& path, const std::string& publisher,
                          const std::string& sha256) = 0;
};

// Told what the watcher did to a blocked process: "killed", "network_blocked" or "flagged".
using OnBlock = std::function<void(const Proc& p, const std::string& action)>;

inline constexpr std::chrono::seconds kInterval{2};

class Watcher {
 public:
  // Any of the four may be null: without a lister the watcher does nothing, without a killer
  // nothing is killed or cut, without an evaluator nothing is blocked.
  Watcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill, std::shared_ptr<Evaluator> eval,
          OnBlock onBlock);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Settings, changed only before Run.
  void SetInterval(std::chrono::nanoseconds d) { interval_ = d; }
  void SetKillOnLaunch(bool on) { killOnLaunch_ = on; }
  void SetNetworkOnly(bool on) { networkOnly_ = on; }

  // Scans at once and then every interval until ctx ends; always succeeds.
  base::Result<void> Run(const base::Context& ctx);

  // One pass, on the caller's task (Run's task once Run is going): every listed process whose
  // PID was not listed by the previous good pass is evaluated once; a failed listing changes nothing.
  void Scan();

  // The next pass evaluates every listed process again, not only new ones: call it after the rules
  // changed, so a program that runs already and is blocked now is caught too. Safe from any task.
  void Reevaluate() { reevaluate_.store(true, std::memory_order_relaxed); }

 private:
  void evaluate(const Proc& p);
  // The agent itself, its tray program and the system's critical processes.
  bool spared(const Proc& p);

  std::shared_ptr<Lister> list_;
  std::shared_ptr<Killer> kill_;
  std::shared_ptr<Evaluator> eval_;
  OnBlock onBlock_;
  std::chrono::nanoseconds interval_ = kInterval;
  bool killOnLaunch_ = true;
  bool networkOnly_ = false;
  // PID -> the number of the last good pass that listed it.
  std::unordered_map<std::uint32_t, std::uint64_t> seen_;
  std::uint64_t pass_ = 0;
  std::atomic<bool> reevaluate_{false};
  const std::uint32_t self_;
};

// A watcher with the default settings: 2 s interval, kill-on-launch on, network-only off.
std::unique_ptr<Watcher> NewWatcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill,
                                    std::shared_ptr<Evaluator> eval, OnBlock onBlock);

// The platform's process list (toolhelp snapshot on Windows, /proc on the host) and killer
// (TerminateProcess on Windows, kill(2) with SIGKILL on the host; the killer also answers
// CriticalProbe).
std::shared_ptr<Lister> NewLister();
std::shared_ptr<Killer> NewKiller();

}  // namespace ostrel::procwatch
