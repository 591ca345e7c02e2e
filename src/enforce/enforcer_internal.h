// The portable enforcer and the platform pieces it runs on, for its platform halves and its tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "base/context.h"
#include "base/process.h"
#include "dnsproxy/dnsproxy.h"
#include "enforce/abilities.h"
#include "enforce/enforcer.h"
#include "enforce/rules.h"
#include "ipc/server.h"
#include "network/network.h"
#include "network/redirect.h"
#include "procwatch/procwatch.h"
#include "session/session.h"

namespace ostrel::enforce {

// The enforcer's powers over the interactive sessions (the session package on the machine).
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  // The user sessions that are active or disconnected.
  virtual base::Result<std::vector<session::Info>> Active() = 0;
  virtual base::Result<void> Disconnect(std::uint32_t session) = 0;
  virtual base::Result<void> Launch(std::uint32_t session, const std::string& exe,
                                    const std::vector<std::string>& args) = 0;
};

// The session package's functions.
std::shared_ptr<SessionControl> systemSessions();

// Runs a program and collects its output (base::RunProgram); msg.exe goes through it.
using RunFunc = std::function<base::RunResult(const base::Context& ctx, std::string_view program,
                                              const std::vector<std::string>& args)>;

// Starts the executable's own uninstall, detached; reason says why ("parent_retire"). Empty where
// the platform has none: Uninstall then fails with ErrUninstallNotSupported.
using SelfUninstallFunc = std::function<base::Result<void>(const std::string& reason)>;

inline constexpr std::chrono::seconds kGuardEvery{10};
inline constexpr std::chrono::seconds kLaunchSpacing{30};
inline constexpr std::string_view kMessageTitle = "Message from your parent";
// A session's tray asks the parent for more time at most once in this long.
inline constexpr std::chrono::minutes kAskEvery{10};

// What a platform gives the enforcer. Tests build their own with fakes.
struct Pieces {
  std::string Platform;  // "windows", "linux"
  enforce::Capabilities Caps;
  // Identifiers appended to every apply's list of features the platform does not enforce.
  std::vector<std::string> NotEnforced;
  std::string DNSListen;    // host:port, or several separated by commas
  std::string DNSUpstream;  // host:port, or several separated by commas: the last resorts
  std::shared_ptr<procwatch::Lister> Lister;
  std::shared_ptr<procwatch::Killer> Killer;
  std::shared_ptr<network::Applier> Applier;
  std::chrono::nanoseconds ScanEvery = procwatch::kInterval;

  // The computer's DNS pointed at a second proxy on RedirectListen (Windows: 127.0.0.1:53 and
  // [::1]:53, UDP and TCP), unless the policy turns it off. A null Redirect: no redirect here.
  std::shared_ptr<network::Redirector> Redirect;
  std::string RedirectListen;
  std::string AgentPath;  // the program the firewall lets reach DNS servers
  // How often the adapters are checked again between applies (the heartbeat's period).
  std::chrono::nanoseconds RecheckEvery = std::chrono::seconds(30);
  // How long an apply waits for the redirect's proxy to listen.
  std::chrono::nanoseconds ListenWait = std::chrono::seconds(5);

  // The session side. An empty PipeName opens no tray pipe at all (and records nothing); a null
  // Sessions lists no session.
  std::string PipeName;
  std::shared_ptr<SessionControl> Sessions;
  // The computer is one session that no list names (the host): a tray is missing when none at all
  // is connected.
  bool OneSession = false;
  std::string TrayPath;  // the tray program, launched into sessions that have none; never killed
  // The executable a pipe client must run to count as a tray (ipc::SameImage); empty: none does.
  std::string TrayImage;
  RunFunc Run = base::RunProgram;
  // The message-box program as Run is given it; on Windows its full path in the system folder.
  std::string MsgExe = "msg.exe";
  SelfUninstallFunc RequestSelfUninstall;
  std::chrono::nanoseconds GuardEvery = kGuardEvery;     // the guardian's period, and its first wait
  std::chrono::nanoseconds LaunchSpacing = kLaunchSpacing;  // between launches into one session
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
};

// Windows: NtQuerySystemInformation, TerminateProcess, PowerShell, every capability, the fixed DNS
// addresses, the redirect of the computer's DNS (its saved servers in store's state file; none
// without a store), the tray pipe, the WTS sessions, the installed tray program and the
// installer's self-uninstall.
// The host: /proc, kill(2), an applier that refuses every rule, the DNS addresses from
// OSTREL_DNS_LISTEN / OSTREL_DNS_UPSTREAM when set, the tray socket in the data folder, no
// sessions, no tray program and no self-uninstall.
Pieces platformPieces(std::shared_ptr<config::Store> store = nullptr);

// The host's DNS addresses: the environment's value when set, else the built-in one.
std::string dnsAddress(const char* envName, const std::string& builtIn);

// The DNS proxy's upstreams in the order to try them: the policy's locked resolver (when set), the
// servers the adapters had before they were pointed at the proxy, then the built-in list
// (comma-separated host:port); each address once.
std::vector<std::string> upstreamList(const std::string& lockedResolver, const std::vector<std::string>& saved,
                                      const std::string& builtIn);

class PlatformEnforcer final : public Enforcer,
                               public enforce::ActivitySource,
                               public enforce::DropReporter,
                               public enforce::Notifier,
                               public enforce::Messenger,
                               public enforce::StatusSink,
                               public enforce::ScreenTimeNotices,
                               public enforce::TamperReporter,
                               public enforce::Uninstaller {
 public:
  PlatformEnforcer(Pieces pieces, LogFunc log);
  ~PlatformEnforcer() override;
  PlatformEnforcer(const PlatformEnforcer&) = delete;
  PlatformEnforcer& operator=(const PlatformEnforcer&) = delete;

  base::Result<std::vector<std::string>> Apply(const base::Context& ctx, const policy::Policy& p) override;
  base::Result<std::vector<std::string>> ApplyCompiled(const base::Context& ctx, const policy::Policy& p,
                                                       std::shared_ptr<const compiledRules> rules) override;
  enforce::Capabilities Capabilities() const override { return pieces_.Caps; }
  // Cancels every task of the enforcer and waits for them: the DNS port is free when it returns.
  base::Result<void> Close() override;
  Decision EvaluateApp(const std::string& name, const std::string& path, const std::string& publisher,
                       const std::string& sha256) override;
  Decision EvaluateURL(const std::string& host, const std::string& url) override;
  std::vector<Observation> Events() override;
  base::Result<void> Lock(const base::Context& ctx, const std::string& reason) override;
  std::string Platform() const override { return pieces_.Platform; }
  base::Result<void> Unlock(const base::Context& ctx) override;

  std::shared_ptr<activity::Collector> ActivityCollector() override { return act_; }
  std::map<std::string, std::uint64_t> DroppedEvents() override;
  // A toast to every tray, or msg.exe when no tray is connected.
  base::Result<void> Notify(const base::Context& ctx, const std::string& title, const std::string& body,
                            bool warn) override;
  base::Result<void> ShowMessage(const base::Context& ctx, const std::string& text) override;
  void SetStatus(const std::string& device, std::int64_t minutes, std::int64_t policyVersion) override;
  void SetLockWhen(const std::string& when) override;
  void SetCountdown(std::int64_t minutes) override;
  std::set<std::string> Tamper() override;
  // Records "uninstall_started", takes the firewall group down, stops every task of the enforcer,
  // then asks for the self-uninstall and returns its answer.
  base::Result<void> Uninstall(const base::Context& ctx) override;

  // One pass of the guardian: trays launched where missing, sessions disconnected while locked.
  // Called by the guardian's task only (a test whose guardian never ticks may call it instead).
  void guardTick();

  // Appends one observation; when kMaxObservations wait already, the oldest of the type that
  // holds the most goes first.
  void record(std::string type, std::string severity, std::map<std::string, std::string> meta);
  // The DNS proxy's serving address while it serves ("127.0.0.1:53535"); empty otherwise.
  std::string dnsAddr() const;
  // The redirect's proxy's first serving address while it serves; empty otherwise.
  std::string redirectAddr() const;

 private:
  // Starts the DNS proxy and the process watcher the first time; no effect afterwards.
  void startOnce();
  // Gives the proxies the current policy's safe search and upstream servers.
  void configureProxies();
  // A proxy on listen with the enforcer's verdicts and callbacks.
  std::unique_ptr<dnsproxy::Proxy> makeProxy(const std::string& listen);
  // Makes the redirect what the policy asks; true when the computer's DNS goes through the proxy.
  // Called with applyMu_ held.
  bool syncRedirect(const base::Context& ctx);
  // Starts the redirect's proxy once and waits until it listens or has failed; true when it serves.
  bool startRedirectProxy();
  // Puts the adapters and the browsers back (applyMu_ held).
  void restoreRedirect(const base::Context& ctx);
  // The firewall plan of a network section, with the redirect's rules when it is active; sorted.
  network::Plan planFor(const policy::Network& n, bool redirect);
  // Records "dns_redirect_error" once per distinct cause, and logs it.
  void redirectError(const std::string& err);
  // The redirect checked again between applies (the recheck task).
  void recheck();
  // Opens the tray pipe and starts its server and the guardian (once, from the constructor).
  void startIPC();
  // Opens the tray pipe and serves it; false when it could not. A name another process holds is
  // noted as "pipe_squatted"; the first failure is also recorded as "ipc_listen_error".
  bool openPipe(bool first);
  void noteTamper(const std::string& what);
  void guardian();
  // A tray's request for more time: recorded as "time_requested" for the parent, at most once per
  // kAskEvery for a session; a request within that time is answered with the one that went.
  ipc::AskAnswer asked(const ipc::ClientInfo& who, std::int64_t minutes);
  // The tray pipe's server, or null when there is none (the pipe could not be opened, or closed).
  std::shared_ptr<ipc::Server> server() const;
  // Tells every session through msg.exe.
  base::Result<void> msgExe(const base::Context& ctx, const std::string& text);

  // The watcher's question, answered by the enforcer's current rules.
  class appEvalAdapter final : public procwatch::Evaluator, public procwatch::DigestProbe {
   public:
    bool WantsDigest() override { return e_->rules_.Get()->AnyHashRule(); }
    explicit appEvalAdapter(PlatformEnforcer* e) : e_(e) {}
    std::string AppBlocked(const procwatch::Proc& p) override {
      return std::string(AppMatchName(e_->rules_.MatchProgram(
          Program{p.Name, p.Path, p.Publisher, p.SHA256, p.OriginalName, p.InternalName})));
    }

   private:
    PlatformEnforcer* e_;
  };

  const Pieces pieces_;
  const LogFunc log_;
  const std::shared_ptr<activity::Collector> act_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // The current rules, swapped whole under their own short lock by each apply.
  CurrentRules rules_;

  mutable std::mutex mu_;
  network::Plan netPlan_;                       // guarded by mu_; sorted
  bool started_ = false;                        // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  bool safeSearch_ = false;                     // guarded by mu_; the current policy's
  std::string lockedResolver_;                  // guarded by mu_; the current policy's, or empty
  bool redirectWanted_ = false;                 // guarded by mu_; the current policy's
  policy::Network network_;                     // guarded by mu_; the current policy's
  bool detectTunnels_ = false;                  // guarded by mu_; the current policy's
  enum class Listening { None, Starting, Serving, Failed };
  Listening redirectListening_ = Listening::None;  // guarded by mu_
  std::string redirectListenErr_;               // guarded by mu_
  std::condition_variable redirectCv_;          // with mu_: the redirect's proxy serves or failed
  std::unique_ptr<dnsproxy::Proxy> redirectProxy_;  // guarded by mu_; set once
  std::jthread redirectTask_;                   // guarded by mu_
  std::jthread recheckTask_;                    // guarded by mu_

  // The applier and the redirect, one user at a time (the agent's apply, the recheck task, Close,
  // Uninstall); held while PowerShell runs, never together with mu_ or obsMu_ taken first.
  std::mutex applyMu_;
  bool redirectActive_ = false;    // guarded by applyMu_
  std::string lastRedirectErr_;    // guarded by applyMu_
  std::unique_ptr<dnsproxy::Proxy> proxy_;      // guarded by mu_; set once
  std::unique_ptr<procwatch::Watcher> watcher_;  // guarded by mu_; set once
  std::jthread proxyTask_;                      // guarded by mu_
  std::jthread watchTask_;                      // guarded by mu_
  std::shared_ptr<ipc::Server> ipc_;            // guarded by mu_; set once, let go by Close
  std::jthread guardTask_;                      // guarded by mu_
  std::string lockWhen_;                        // guarded by mu_; for the next Lock

  // The guardian's own: the last launch attempt per session, never pruned; since when a locked
  // session has had no tray.
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> lastLaunch_;
  std::optional<std::chrono::steady_clock::time_point> trayMissingSince_;

  mutable std::mutex obsMu_;
  // Guarded by obsMu_: the waiting observations by type, each oldest first with its place in the
  // order of recording; their number; the drops per type since the last DroppedEvents.
  std::map<std::string, std::deque<std::pair<std::uint64_t, Observation>>> obs_;
  std::size_t obsCount_ = 0;
  std::uint64_t obsSeq_ = 0;
  std::map<std::string, std::uint64_t> dropped_;
  std::set<std::string> tamper_;  // guarded by obsMu_; since the last Tamper
  bool trayMissing_ = false;      // guarded by obsMu_; as the guardian's last tick found it
  // Guarded by obsMu_: the last request for more time per session that went to the parent, within
  // kAskEvery (older ones are let go).
  struct AskRecord {
    std::chrono::steady_clock::time_point at;
    std::int64_t minutes = 0;
  };
  std::map<std::uint32_t, AskRecord> asked_;
};

}  // namespace ostrel::enforce
