// Application control by polling: every interval the watcher lists the running processes, asks
// an evaluator about each process it has not seen before, and kills (or cuts off the network, or
// only reports) the blocked ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::procwatch {

// One listed process. A listing gives the lower-cased file name of its executable as Name and as
// Path (the Windows snapshot carries no folder); the rest comes from Identifier, for processes not
// seen before, and stays empty when the image cannot be opened or the platform cannot tell.
struct Proc {
  std::uint32_t PID = 0;
  std::string Name;
  std::string Path;          // the full image path once identified, spelt as the system gives it
  std::string Publisher;     // the common name of the image's Authenticode signer (Windows)
  std::string SHA256;        // of the image file, lower-case hexadecimal
  std::string OriginalName;  // the version resource's OriginalFilename (Windows)
  std::string InternalName;  // the version resource's InternalName (Windows)
  // When the process started, in the platform's own unit, when the listing gives it (Windows);
  // else 0. A PID listed with another start time is another process.
  std::uint64_t Started = 0;
};

class Lister {
 public:
  virtual ~Lister() = default;
  virtual base::Result<std::vector<Proc>> List() = 0;
};

// Optional ability of a Lister, probed at the moment of use: what the process's image says about
// it. A field that cannot be read is left as it is. The watcher asks only about processes it has
// not seen before.
class Identifier {
 public:
  virtual ~Identifier() = default;
  // The full image path: one or two system calls.
  virtual void Locate(Proc& p) = 0;
  // The version resource names and the publisher of the image at p.Path, and its digest when
  // digest is set: reads the file, unless an image of that path, size and last-write time was
  // read before.
  virtual void Identify(Proc& p, bool digest) = 0;
  // When the process with this PID started, in the platform's own unit; 0 when unknown. Tells a
  // process the watcher acted on from a new one that got its PID.
  virtual std::uint64_t Started(std::uint32_t pid) = 0;
};

// Optional ability of a Lister, probed when Run starts: a check far cheaper than a listing of
// whether processes may have started since the last call. True when it cannot tell. With one, the
// watcher lists only when it says so, and at least every full-pass period.
class ChangeProbe {
 public:
  virtual ~ChangeProbe() = default;
  virtual bool Changed() = 0;
};

// The system's notice that a process started: forked from Parent, or (Parent 0) PID now runs
// another program.
struct Start {
  std::uint32_t PID = 0;
  std::uint32_t Parent = 0;
};

// A subscription to start notices; closed with the object.
class StartFeed {
 public:
  virtual ~StartFeed() = default;
  // Waits until notices arrive, until `until` or until Wake, and appends what arrived in order.
  // False when notices were lost (the system's queue overflowed): a full pass must make up.
  virtual bool Wait(std::chrono::steady_clock::time_point until, std::vector<Start>& starts) = 0;
  // Ends a Wait at once; any task.
  virtual void Wake() = 0;
};

// Optional ability of a Lister, probed when Run starts: notices of processes as they start, so a
// new program is judged at once rather than at the next pass.
class StartNotices {
 public:
  virtual ~StartNotices() = default;
  // A subscription; null when the system gives none here (then the watcher polls).
  virtual std::unique_ptr<StartFeed> Subscribe() = 0;
  // One process as List gives it; empty when it has gone.
  virtual std::optional<Proc> Look(std::uint32_t pid) = 0;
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
  // Which of the program's identities a block rule matched ("name", "original_name", "path",
  // "hash", "publisher"); empty when the program is allowed.
  virtual std::string AppBlocked(const Proc& p) = 0;
};

// Optional ability of an Evaluator, probed at the moment of use: whether any of its rules can
// match a digest. Without one the watcher reads every new program's whole image to hash it.
class DigestProbe {
 public:
  virtual ~DigestProbe() = default;
  virtual bool WantsDigest() = 0;
};

// Told what the watcher did to a blocked process ("killed", "network_blocked" or "flagged") and
// which identity the rule matched.
using OnBlock = std::function<void(const Proc& p, const std::string& action, const std::string& matched)>;

// A blocked program lives about half of this on average: a pass over 1,000 processes costs some
// tens of microseconds, and only new processes are read from disk.
inline constexpr std::chrono::milliseconds kInterval{250};

// The longest time between two full listings: with a change probe, whose answer a child could
// fool by ending one process as it starts another of the same size; and with start notices, which
// leave out only what is told as lost (the listing also forgets processes that ended).
inline constexpr std::chrono::seconds kFullPassEvery{5};
inline constexpr std::chrono::seconds kFullPassEveryNoticed{10};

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
  // Both full-pass periods at once.
  void SetFullPassEvery(std::chrono::nanoseconds d) { fullPassEvery_ = fullPassEveryNoticed_ = d; }
  // Image paths never touched whatever the rules say: the agent's tray program. Compared with
  // letter case folded and '/' and '\' alike. The watcher's own process is spared by its PID.
  void SetSparedPaths(std::vector<std::string> paths);
  void SetKillOnLaunch(bool on) { killOnLaunch_ = on; }
  void SetNetworkOnly(bool on) { networkOnly_ = on; }

  // Scans at once and then every interval until ctx ends; always succeeds. With the lister's
  // start notices it judges each new program as it starts and lists every full-pass period; with
  // its change probe it lists only when the probe says so or the full-pass period has passed.
  base::Result<void> Run(const base::Context& ctx);

  // One pass, on the caller's task (Run's task once Run is going): every listed process whose
  // PID was not listed by the previous good pass is evaluated once; a failed listing changes nothing.
  void Scan();

  // The next pass evaluates every listed process again, not only new ones: call it after the rules
  // changed, so a program that runs already and is blocked now is caught too. Safe from any task.
  void Reevaluate();

 private:
  struct Seen {
    std::uint64_t pass = 0;     // the last good pass that listed the PID
    std::string name;           // the name it was listed under first
    bool acted = false;         // the watcher acted on the process
    bool killed = false;        // and killed it
    std::uint64_t started = 0;  // as listed, or once acted on Identifier::Started; 0 when unknown
  };
  using Clock = std::chrono::steady_clock;
  void runNoticed(const base::Context& ctx, StartNotices& notices, StartFeed& feed);
  void runPolled(const base::Context& ctx, ChangeProbe* probe);
  // Judges what started since the last notices.
  void noticed(StartNotices& notices, const std::vector<Start>& starts);
  void evaluate(const Proc& p, Seen& s);
  // Whether the process the watcher acted on under this PID has given it to another.
  bool reused(std::uint32_t pid, const Seen& s);
  // The agent itself, anything started from its image or the tray's, and the system's critical
  // processes.
  bool spared(const Proc& p);

  std::shared_ptr<Lister> list_;
  std::shared_ptr<Killer> kill_;
  std::shared_ptr<Evaluator> eval_;
  OnBlock onBlock_;
  std::chrono::nanoseconds interval_ = kInterval;
  std::chrono::nanoseconds fullPassEvery_ = kFullPassEvery;
  std::chrono::nanoseconds fullPassEveryNoticed_ = kFullPassEveryNoticed;
  bool killOnLaunch_ = true;
  bool networkOnly_ = false;
  std::unordered_map<std::uint32_t, Seen> seen_;
  std::uint64_t pass_ = 0;
  bool dying_ = false;  // the last good pass listed a process the watcher killed
  std::atomic<bool> reevaluate_{false};
  std::mutex feedMu_;
  StartFeed* feed_ = nullptr;  // guarded by feedMu_; set while Run waits on notices
  const std::uint32_t self_;
  std::vector<std::string> sparedPaths_;  // folded by pathKey
};

// A watcher with the default settings: 250 ms interval, kill-on-launch on, network-only off.
std::unique_ptr<Watcher> NewWatcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill,
                                    std::shared_ptr<Evaluator> eval, OnBlock onBlock);

// How a lister hashes image files for hash rules: base::Sha256Stream's contract (lower-case
// hexadecimal, empty when a read fails). The watcher holds no cryptography of its own; without a
// hasher no image is hashed and hash rules match nothing.
using ImageHasher = std::function<std::string(const std::function<std::ptrdiff_t(char* buf, std::size_t n)>& read)>;

// The platform's process list (NtQuerySystemInformation on Windows, with start times and a change
// probe; /proc on the host, with the kernel's process connector for start notices; it also answers
// Identifier: QueryFullProcessImageNameW, the version resource and the Authenticode signer on
// Windows, /proc/<pid>/exe on the host, where publishers and version resources are not supported;
// the SHA-256 of the image on both, cached by path, size and last-write time) and killer
// (TerminateProcess on Windows, kill(2) with SIGKILL on the host; the killer also answers
// CriticalProbe).
std::shared_ptr<Lister> NewLister(ImageHasher sha256 = {});
std::shared_ptr<Killer> NewKiller();

// The image path of this process, as Identifier would give it.
std::string OwnImagePath();

// A path as the watcher compares it: letter case folded, '/' read as '\\'.
std::string PathKey(std::string_view path);

}  // namespace ostrel::procwatch
