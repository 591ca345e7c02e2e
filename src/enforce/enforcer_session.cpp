// The enforcer's side in the user sessions: the tray pipe and its server, the guardian that keeps
// a tray in every active session, locks, notices, the parent's messages, the status for the trays
// and the self-uninstall.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/tasks.h"
#include "base/text.h"
#include "enforce/enforcer_internal.h"

namespace ostrel::enforce {

using base::Context;
using base::Result;

namespace {

class SessionFuncs final : public SessionControl {
 public:
  Result<std::vector<session::Info>> Active() override { return session::Active(); }
  Result<void> Disconnect(std::uint32_t s) override { return session::Disconnect(s); }
  // The tray runs under the service's account in the child's session: the child can neither end
  // it nor send its lock screen messages.
  Result<void> Launch(std::uint32_t s, const std::string& exe, const std::vector<std::string>& args) override {
    return session::LaunchAsService(s, exe, args);
  }
};

// Whether a status query on path succeeds; the path is UTF-8 on every platform.
bool statOK(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  (void)std::filesystem::status(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  return !ec;
}

}  // namespace

std::shared_ptr<SessionControl> systemSessions() { return std::make_shared<SessionFuncs>(); }

const base::Error& ErrUninstallNotSupported() {
  static const base::Error e("uninstall: not supported on this platform");
  return e;
}

void PlatformEnforcer::startIPC() {
  if (pieces_.PipeName.empty()) return;
  (void)openPipe(true);
  // Also without the pipe: the guardian tries for it again every period.
  std::lock_guard lk(mu_);
  guardTask_ = std::jthread([this] {
    base::SetThreadName("session-guard");
    guardian();
  });
}

bool PlatformEnforcer::openPipe(bool first) {
  auto listener = ipc::Listen(pieces_.PipeName);
  if (!listener) {
    // A child's program that took the name first would hear every tray's hello.
    if (base::Is(listener.error(), ipc::ErrNameTaken())) noteTamper("pipe_squatted");
    if (first) {
      // Notices go through msg.exe until the pipe is had.
      record("ipc_listen_error", "warning", {{"err", listener.error().text()}});
      if (log_) log_(base::Severity::Warning, "tray pipe: " + listener.error().text());
    }
    return false;
  }
  // The server's lines (trays connecting, refused hellos, impostors) reach the agent's log.
  ipc::LogFunc serverLog;
  if (log_) serverLog = [log = log_](base::Severity sev, std::string_view line) { log(sev, std::string(line)); };
  std::shared_ptr<ipc::Server> srv =
      ipc::Serve(ctx_, std::move(*listener), pieces_.TrayImage, act_, serverLog, ipc::kSendTimeout,
                 [this](const ipc::ClientInfo& who, std::int64_t minutes) { return asked(who, minutes); });
  std::lock_guard lk(mu_);
  if (closed_) return false;  // the server goes with srv, after the lock
  ipc_ = std::move(srv);
  if (!first && log_) log_(base::Severity::Info, "tray pipe: listening");
  return true;
}

void PlatformEnforcer::noteTamper(const std::string& what) {
  std::lock_guard lk(obsMu_);
  tamper_.insert(what);
}

std::set<std::string> PlatformEnforcer::Tamper() {
  std::lock_guard lk(obsMu_);
  auto seen = std::exchange(tamper_, {});
  // Told for as long as it lasts, not only on the guardian's ticks.
  if (trayMissing_) seen.insert("tray_missing");
  return seen;
}

std::shared_ptr<ipc::Server> PlatformEnforcer::server() const {
  std::lock_guard lk(mu_);
  return ipc_;
}

void PlatformEnforcer::guardian() {
  while (!ctx_.wait_for(pieces_.GuardEvery)) guardTick();
}

void PlatformEnforcer::guardTick() {
  auto srv = server();
  if (!srv) {
    (void)openPipe(false);
    return;
  }
  // One reading per pass: a lock that lands meanwhile is applied by Lock itself.
  const bool locked = srv->Locked();
  auto sessions = pieces_.Sessions ? pieces_.Sessions->Active()
                                   : base::Result<std::vector<session::Info>>(base::Fail("no sessions"));
  bool missing = pieces_.OneSession && !srv->HasAnyTray();
  if (sessions) {
    for (const auto& s : *sessions) missing = missing || (s.Active && !srv->HasSession(s.ID));
  }
  bool trayMissing = false;
  if (locked && missing) {
    auto now = pieces_.Now();
    if (!trayMissingSince_) trayMissingSince_ = now;
    trayMissing = now - *trayMissingSince_ >= pieces_.GuardEvery;
    if (trayMissing) noteTamper("tray_missing");
  } else {
    trayMissingSince_.reset();
  }
  {
    std::lock_guard lk(obsMu_);
    trayMissing_ = trayMissing;
  }
  if (!sessions) return;
  for (const auto& s : *sessions) {
    if (!s.Active || srv->HasSession(s.ID)) continue;
    // The tray that will come shows the lock screen; until then the session stays disconnected.
    if (locked) (void)pieces_.Sessions->Disconnect(s.ID);
    auto now = pieces_.Now();
    if (auto it = lastLaunch_.find(s.ID); it != lastLaunch_.end() && now - it->second < pieces_.LaunchSpacing) {
      continue;
    }
    if (!statOK(pieces_.TrayPath)) continue;
    lastLaunch_[s.ID] = now;
    if (auto r = pieces_.Sessions->Launch(s.ID, pieces_.TrayPath, {}); !r) {
      record("tray_launch_error", "info", {{"session", std::to_string(s.ID)}, {"err", r.error().text()}});
    }
  }
}

Result<void> PlatformEnforcer::Lock(const Context&, const std::string& reason) {
  auto srv = server();
  std::string when;
  {
    std::lock_guard lk(mu_);
    when = lockWhen_;
  }
  if (srv) srv->SetLocked(true, reason, when);
  if (pieces_.Sessions) {
    if (auto sessions = pieces_.Sessions->Active()) {
      for (const auto& s : *sessions) {
        if (s.Active && (!srv || !srv->HasSession(s.ID))) (void)pieces_.Sessions->Disconnect(s.ID);
      }
    }
  }
  record("session_locked", "info", {{"reason", reason}});
  return {};
}

// Disconnected sessions stay so: the child signs in again.
Result<void> PlatformEnforcer::Unlock(const Context&) {
  {
    std::lock_guard lk(mu_);
    lockWhen_.clear();
  }
  if (auto srv = server()) srv->SetLocked(false, "");
  return {};
}

void PlatformEnforcer::SetLockWhen(const std::string& when) {
  {
    std::lock_guard lk(mu_);
    lockWhen_ = when;
  }
  if (auto srv = server()) srv->SetLockWhen(when);
}

void PlatformEnforcer::SetCountdown(std::int64_t minutes) {
  if (auto srv = server()) srv->SetCountdown(minutes);
}

ipc::AskAnswer PlatformEnforcer::asked(const ipc::ClientInfo& who, std::int64_t minutes) {
  const auto now = pieces_.Now();
  {
    std::lock_guard lk(obsMu_);
    std::erase_if(asked_, [&](const auto& a) { return now - a.second.at >= kAskEvery; });
    // One request a while: the child cannot flood the parent by asking again and again.
    if (auto it = asked_.find(who.Session); it != asked_.end()) {
      const auto left = kAskEvery - (now - it->second.at);
      const auto wait = std::chrono::ceil<std::chrono::minutes>(left).count();
      return ipc::AskAnswer{it->second.minutes, std::max<std::int64_t>(wait, 1)};
    }
    asked_[who.Session] = AskRecord{now, minutes};
  }
  record("time_requested", "info", {{"minutes", std::to_string(minutes)}, {"user", who.User}});
  if (log_) log_(base::Severity::Info, fmt::format("tray: {} asks for {} more minutes", who.User, minutes));
  return ipc::AskAnswer{minutes, 0};
}

void PlatformEnforcer::SetStatus(const std::string& device, std::int64_t minutes, std::int64_t policyVersion) {
  if (auto srv = server()) srv->SetStatus(device, minutes, policyVersion);
}

Result<void> PlatformEnforcer::Notify(const Context& ctx, const std::string& title, const std::string& body,
                                      bool warn) {
  if (auto srv = server(); srv && srv->Toast(title, body, warn ? "warning" : "info")) return {};
  return msgExe(ctx, title + ": " + body);
}

Result<void> PlatformEnforcer::ShowMessage(const Context& ctx, const std::string& text) {
  if (auto srv = server(); srv && srv->Toast(kMessageTitle, text, "info")) return {};
  return msgExe(ctx, text);
}

Result<void> PlatformEnforcer::msgExe(const Context& ctx, const std::string& text) {
  // One line in the box; carriage returns stay as they are.
  std::string line = text;
  std::replace(line.begin(), line.end(), '\n', ' ');
  // The text is one argument of its own, quoted by the platform's rules: no shell ever sees it.
  base::RunResult r = pieces_.Run(ctx, pieces_.MsgExe, {"*", "/TIME:120", "Ostrel: " + line});
  if (!r.ok()) {
    return base::Fail(fmt::format("msg.exe: {}: {}", r.status.error().text(), base::TrimSpace(r.output)));
  }
  return {};
}

Result<void> PlatformEnforcer::Uninstall(const Context& ctx) {
  // Without a way to remove the agent, nothing is stopped: the device stays protected.
  if (!pieces_.RequestSelfUninstall) return base::Fail(ErrUninstallNotSupported());
  record("uninstall_started", "info", {{"by", "parent"}});
  {
    // The adapters' servers, the browsers' policies and the firewall group go with the agent.
    std::lock_guard al(applyMu_);
    restoreRedirect(ctx);
    if (pieces_.Applier) (void)pieces_.Applier->Apply(ctx, network::Plan{}, false);
  }
  cancel_();
  return pieces_.RequestSelfUninstall("parent_retire");
}

}  // namespace ostrel::enforce
