#include "procwatch/procwatch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/context.h"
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
      self_(ownPID()) {
  // Another process started from the agent's own image (the administrator's command line) is the
  // agent too.
  if (std::string own = OwnImagePath(); !own.empty()) sparedPaths_.push_back(PathKey(own));
}

void Watcher::SetSparedPaths(std::vector<std::string> paths) {
  for (const std::string& p : paths)
    if (!p.empty()) sparedPaths_.push_back(PathKey(p));
}

base::Result<void> Watcher::Run(const base::Context& ctx) {
  if (!list_) return {};
  if (auto* notices = dynamic_cast<StartNotices*>(list_.get())) {
    // Subscribed before the first pass, so a program starting meanwhile is in one or the other.
    if (std::unique_ptr<StartFeed> feed = notices->Subscribe()) {
      runNoticed(ctx, *notices, *feed);
      return {};
    }
  }
  runPolled(ctx, dynamic_cast<ChangeProbe*>(list_.get()));
  return {};
}

void Watcher::runPolled(const base::Context& ctx, ChangeProbe* probe) {
  auto next = Clock::now();
  std::optional<Clock::time_point> lastFull;
  for (;;) {
    // Asked every tick, so that its baseline is the last tick's and not the last listing's.
    bool changed = probe == nullptr || probe->Changed();
    auto now = Clock::now();
    // While a killed program lingers the probe's answer is no guide: the same program started
    // again as it goes would leave the listing's size as it was.
    if (changed || dying_ || !lastFull || now - *lastFull >= fullPassEvery_ || reevaluate_.load(std::memory_order_relaxed)) {
      Scan();
      lastFull = now;
    }
    // A ticker: passes keep to the interval's beat; one that ran long skips the beats it missed.
    next += interval_;
    now = Clock::now();
    if (next < now) next = now;
    if (ctx.wait_for(next - now)) return;
  }
}

void Watcher::runNoticed(const base::Context& ctx, StartNotices& notices, StartFeed& feed) {
  base::OnDone wake(ctx, [&feed] { feed.Wake(); });
  {
    std::lock_guard lock(feedMu_);
    feed_ = &feed;
  }
  bool full = true;
  Clock::time_point lastFull;
  std::vector<Start> starts;
  // Each wake-up costs a switch into this task: it wakes only for notices, a full pass or Reevaluate.
  while (!ctx.done()) {
    auto now = Clock::now();
    if (full || now - lastFull >= fullPassEveryNoticed_ || reevaluate_.load(std::memory_order_relaxed)) {
      Scan();
      lastFull = now;
    }
    starts.clear();
    full = !feed.Wait(lastFull + fullPassEveryNoticed_, starts);
    if (ctx.done()) break;
    if (!full) noticed(notices, starts);
  }
  std::lock_guard lock(feedMu_);
  feed_ = nullptr;
}

void Watcher::Reevaluate() {
  reevaluate_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(feedMu_);
  if (feed_ != nullptr) feed_->Wake();
}

void Watcher::noticed(StartNotices& notices, const std::vector<Start>& starts) {
  for (const Start& st : starts) {
    if (st.Parent != 0) {
      // A fork runs its parent's program: when the parent was judged and left alone, so is the
      // child, unread. The child of a process the watcher acted on, or of one it never listed,
      // is judged on its own.
      auto parent = seen_.find(st.Parent);
      if (parent != seen_.end() && !parent->second.acted) {
        Seen child;
        child.name = parent->second.name;
        child.pass = pass_;
        seen_.insert_or_assign(st.PID, std::move(child));
        continue;
      }
    }
    std::optional<Proc> p = notices.Look(st.PID);
    if (!p) continue;  // gone already
    auto [it, fresh] = seen_.try_emplace(st.PID);
    Seen& s = it->second;
    // Acted on under this name already (a pass listed it after the notice was sent): the same
    // program, not to be reported twice.
    if (!fresh && s.acted && s.name == p->Name) continue;
    s = Seen{};
    s.name = p->Name;
    s.started = p->Started;
    s.pass = pass_;
    evaluate(*p, s);
  }
}

void Watcher::Scan() {
  if (!list_) return;
  auto procs = list_->List();
  if (!procs) return;
  bool all = reevaluate_.exchange(false, std::memory_order_relaxed);
  ++pass_;
  for (const Proc& p : *procs) {
    auto [it, fresh] = seen_.try_emplace(p.PID);
    Seen& s = it->second;
    if (!fresh && s.pass == pass_) continue;  // listed twice in one pass: asked once
    // Another program under a PID already seen is a new process: one that took the PID over
    // between two passes, or the same process after an exec (the host: a shell or any program
    // that forks, waits, then execs a game). A program killed and started again at once can get
    // its PID back under the same name (Wine hands out the lowest free one): known by its start.
    // A listing that gives start times tells a takeover by any program, unopened.
    if (!fresh && (s.name != p.Name || (p.Started != 0 ? p.Started != s.started : s.acted && reused(p.PID, s)))) {
      s = Seen{};
      fresh = true;
    }
    if (fresh) {
      s.name = p.Name;
      s.started = p.Started;
    }
    s.pass = pass_;
    if (fresh || all) evaluate(p, s);
  }
  std::erase_if(seen_, [this](const auto& entry) { return entry.second.pass != pass_; });
  dying_ = std::any_of(seen_.begin(), seen_.end(), [](const auto& entry) { return entry.second.killed; });
}

bool Watcher::spared(const Proc& p) {
  if (p.PID == self_ || systemPID(p.PID)) return true;
  if (!sparedPaths_.empty() &&
      std::find(sparedPaths_.begin(), sparedPaths_.end(), PathKey(p.Path)) != sparedPaths_.end())
    return true;
  auto* probe = dynamic_cast<CriticalProbe*>(kill_.get());
  return probe != nullptr && probe->Critical(p.PID);
}

bool Watcher::reused(std::uint32_t pid, const Seen& s) {
  auto* id = dynamic_cast<Identifier*>(list_.get());
  if (id == nullptr) return false;
  std::uint64_t now = id->Started(pid);
  return now != 0 && now != s.started;
}

void Watcher::evaluate(const Proc& listed, Seen& s) {
  if (!eval_) return;
  Proc p = listed;
  // The name and the path first: most rules name a program, and such a program is killed before
  // its file is read. Only a program they allow is read, for its digest, version and signer.
  auto* id = dynamic_cast<Identifier*>(list_.get());
  if (id != nullptr) id->Locate(p);
  std::string matched = eval_->AppBlocked(p);
  if (matched.empty() && id != nullptr) {
    auto* probe = dynamic_cast<DigestProbe*>(eval_.get());
    id->Identify(p, probe == nullptr || probe->WantsDigest());
    matched = eval_->AppBlocked(p);
  }
  if (matched.empty()) return;
  // Asked only for blocked programs, so a steady system costs no probes.
  if (spared(p)) return;
  s.acted = true;
  if (s.started == 0 && id != nullptr) s.started = id->Started(p.PID);
  std::string action;
  if (networkOnly_ && kill_) {
    if (kill_->CutNetwork(p.PID)) {
      action = "network_blocked";
    } else if (killOnLaunch_) {
      (void)kill_->Kill(p.PID);  // a process that is gone or protected still counts as acted on
      action = "killed";
      s.killed = true;
    } else {
      action = "flagged";
    }
  } else if (killOnLaunch_ && kill_) {
    (void)kill_->Kill(p.PID);
    action = "killed";
    s.killed = true;
  } else {
    action = "flagged";
  }
  if (onBlock_) onBlock_(p, action, matched);
}

std::unique_ptr<Watcher> NewWatcher(std::shared_ptr<Lister> list, std::shared_ptr<Killer> kill,
                                    std::shared_ptr<Evaluator> eval, OnBlock onBlock) {
  return std::make_unique<Watcher>(std::move(list), std::move(kill), std::move(eval), std::move(onBlock));
}

std::string_view withoutDeleted(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // After a slash it is the whole name of a file: "/tmp/x/ (deleted)" runs "/tmp/x/ (deleted)".
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted) && path[path.size() - kDeleted.size() - 1] != '/')
    path.remove_suffix(kDeleted.size());
  return path;
}

std::string PathKey(std::string_view path) {
  std::string k = base::ToLower(path);
  std::replace(k.begin(), k.end(), '/', '\\');
  return k;
}

void applyImage(const Image& img, Proc& p) {
  if (!img.SHA256.empty()) p.SHA256 = img.SHA256;
  if (!img.Publisher.empty()) p.Publisher = img.Publisher;
  if (!img.OriginalName.empty()) p.OriginalName = img.OriginalName;
  if (!img.InternalName.empty()) p.InternalName = img.InternalName;
}

std::optional<Image> ImageCache::Get(const Key& key, bool digest,
                                     const std::function<std::optional<Image>(bool digest)>& read) {
  {
    std::lock_guard lk(mu_);
    if (auto it = byPath_.find(key.path); it != byPath_.end()) {
      const Entry& e = *it->second;
      if (e.key.size == key.size && e.key.modified == key.modified && (e.digested || !digest)) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return e.image;
      }
    }
    ++reads_;
  }
  // Read outside the lock: a long read holds up no other lookup.
  std::optional<Image> img = read(digest);
  if (!img) return img;
  std::lock_guard lk(mu_);
  if (auto it = byPath_.find(key.path); it != byPath_.end()) {
    lru_.erase(it->second);
    byPath_.erase(it);
  }
  lru_.push_front(Entry{key, *img, digest});
  byPath_[key.path] = lru_.begin();
  if (lru_.size() > kMaxImages) {
    byPath_.erase(lru_.back().key.path);
    lru_.pop_back();
  }
  return img;
}

std::uint64_t ImageCache::Reads() const {
  std::lock_guard lk(mu_);
  return reads_;
}

}  // namespace ostrel::procwatch
