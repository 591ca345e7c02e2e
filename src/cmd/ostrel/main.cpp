// ostrel: the administrator's command line and, under `run`, the service Ostrel.
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/console.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/ostrel/prompt.h"
#include "config/config.h"
#include "enforce/enforcer.h"
#include "install/install.h"
#include "product/product.h"
#include "svc/svc.h"
#include "transport/transport.h"

namespace ostrel {
namespace {

// Help text shared by the -state flag of run, enroll and verify-master.
constexpr const char* kStateUsage = "path to agent state file";

using Args = std::vector<std::string>;

// Opens the state file; on failure Fatalf reports "open state:" with the error, and the tests
// expect exit code 1.
std::unique_ptr<config::Store> openState(base::Logger& log, const std::string& path) {
  auto s = config::Store::Open(path);
  if (!s) log.Fatalf("open state: {}", s.error());
  return std::move(*s);
}

// "%v" of a map: "map[a:true b:false]", keys in sorted order.
std::string mapText(const std::map<std::string, bool>& m) {
  // out.size() > 4 means at least one entry already follows "map[", so a space goes only between
  // entries; an empty map yields "map[]".
  std::string out = "map[";
  for (const auto& [k, v] : m) {
    if (out.size() > 4) out += ' ';
    out += k + (v ? ":true" : ":false");
  }
  return out + "]";
}

// A backend URL from the command line: https://, or plain http to this machine only. Refused like
// a bad flag (exit code 2), before anything is asked or written.
bool backendURLAccepted(base::Logger& log, std::string_view command, const std::string& url) {
  // On refusal the reason is logged with the command word in front, and the caller returns 2
  // before any prompt or write.
  auto ok = transport::CheckBackendURL(url);
  if (!ok) log.Warnf("{}: {}", command, ok.error());
  return ok.has_value();
}

int cmdVersion() {
  base::WriteStdout("ostrel " + std::string(base::AgentVersion) + " " + base::BuildPlatform() + "\n");
  return 0;
}

// Exit codes: 1 for any setup or agent failure, 3 when the service asks to restart for an update,
// 0 on clean shutdown.
int cmdRun(base::Logger& log, const Args& args, const std::string& statePath) {
  base::FlagSet fs("run");
  std::string* state = fs.String("state", statePath, kStateUsage);
  fs.ParseOrExit(args);
  svc::LogToEventLogAsService(product::kServiceName, log);
  // Returns 1 here instead of calling Fatalf; either way the tests expect exit code 1 and the
  // "open state:" message.
  auto opened = config::Store::Open(*state);
  if (!opened) {
    log.Warnf("open state: {}", opened.error());
    return 1;
  }
  // Shared, because both the enforcer and the agent are given the store.
  std::shared_ptr<config::Store> store = std::move(*opened);
  auto enf = enforce::NewEnforcer([&log](base::Severity sev, const std::string& line) { log.Log(sev, line); }, store);
  if (!enf) {
    log.Warnf("enforcer: {}", enf.error());
    return 1;
  }
  // Every way out of run closes the enforcer: its threads and the trays' socket must not outlive
  // the agent (closing twice is harmless).
  struct Closer {
    std::shared_ptr<enforce::Enforcer> e;
    ~Closer() { (void)e->Close(); }
  } closeOnExit{*enf};
  log.Printf("platform={} caps={}", (*enf)->Platform(), mapText((*enf)->Capabilities().Map()));
  // The update hooks are passed by position, so their order must match the order of
  // agent::UpdatePlatform's fields.
  agent::UpdatePlatform platform{install::UpdateSupported,        install::UpdateDir,
                                 install::PrepareUpdate,          install::StageUpdate,
                                 install::RollbackUpdate,         install::ScheduleServiceStart,
                                 install::RefreshRegistryVersion};
  auto a = agent::New(store, *enf, log, std::move(platform));

  // svc::Run receives the service name, a function running the agent under the given context, and
  // a stop callback that only logs the reason.
  auto result = svc::Run(
      product::kServiceName, [&a](const base::Context& ctx) { return a->Run(ctx); },
      [&log](std::string_view reason) { log.Printf("stop requested: {}", reason); });
  if (!result) {
    // A restart requested for an update gets its own exit code, 3, kept apart from the failure
    // code 1.
    if (base::Is(result.error(), svc::ErrRestartRequested())) {
      log.Print("restarting for update");
      return 3;
    }
    log.Warnf("agent: {}", result.error());
    return 1;
  }
  log.Print("shutdown clean");
  return 0;
}

int cmdEnroll(base::Logger& log, const Args& args, const std::string& statePath) {
  base::FlagSet fs("enroll");
  std::string* token = fs.String("token", "", "one-time enrollment token");
  std::string* url = fs.String("url", "", "backend base URL, e.g. " + std::string(product::DefaultBackendURL()));
  std::string* state = fs.String("state", statePath, kStateUsage);
  fs.ParseOrExit(args);
  // Both flags are checked before the URL, so enroll with only -token exits 1, not 2.
  if (token->empty() || url->empty()) log.Fatal("enroll requires -token and -url");
  if (!backendURLAccepted(log, "enroll", *url)) return 2;
  auto store = openState(log, *state);
  // Only BackendURL and EnrollToken change; device ID, auth token and every other field stay, and
  // run later completes the enrollment.
  auto r = store->Update([&](config::State& st) {
    st.BackendURL = *url;
    st.EnrollToken = *token;
  });
  if (!r) log.Fatalf("write state: {}", r.error());
  log.Print("enrollment staged; run `agent run` to complete enroll and start");
  return 0;
}

// Asks the backend whether password is the family's master password for action.
base::Result<bool> verifyMaster(const config::Store& store, const std::string& password, const std::string& action) {
  config::State st = store.Get();
  auto client = transport::Client::New(st.BackendURL, st.AuthToken);
  // The request is bounded to 15 seconds; the scoped cancel releases the timeout context on
  // return.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
  base::ScopedCancel release(cancel);
  return client->VerifyMasterPassword(ctx, password, action);
}

int cmdVerifyMaster(base::Logger& log, const Args& args, const std::string& statePath) {
  base::FlagSet fs("verify-master");
  std::string* action = fs.String("action", "uninstall", "uninstall|policy_change|stop_service|disable_filter");
  std::string* password = fs.String("password", "", "master password (omit to read from stdin)");
  std::string* state = fs.String("state", statePath, kStateUsage);
  bool* ifEnrolled = fs.Bool("if-enrolled", false,
                             "accept without a check on a device that is not enrolled, as uninstall does");
  fs.ParseOrExit(args);
  auto store = openState(log, *state);
  // An empty auth token means not enrolled: without -if-enrolled this ends with exit 1; with it
  // the action is accepted without reading a password or asking the backend.
  if (store->Get().AuthToken.empty()) {
    if (!*ifEnrolled) log.Fatal("device not enrolled");
    log.Printf("verify: OK ({}): device not enrolled", *action);
    return 0;
  }
  // A password given by flag is used as is; otherwise it is read from the prompt with echo off and
  // its line ending removed.
  std::string pw = password->empty() ? cmd::ReadPassword("Master password: ") : *password;
  auto ok = verifyMaster(*store, pw, *action);
  // Exit codes: 2 when the backend could not answer, 1 when it denied, 0 when it accepted.
  if (!ok) {
    log.Warnf("verify: {}", ok.error());
    return 2;
  }
  if (!*ok) {
    log.Printf("verify: DENIED ({})", *action);
    return 1;
  }
  log.Printf("verify: OK ({})", *action);
  return 0;
}

int cmdInstall(base::Logger& log, const Args& args, const std::string& statePath) {
  base::FlagSet fs("install");
  std::string* url = fs.String("url", std::string(product::DefaultBackendURL()), "backend base URL");
  std::string* token = fs.String("token", "", "enrollment code from the parent dashboard (OSL-XXXX-XXXX-XXXX)");
  std::string* tray = fs.String("tray", "", "path to ostrel-tray.exe (default: next to this exe)");
  fs.ParseOrExit(args);
  // An empty URL leaves the state file as it is.
  if (!url->empty() && !backendURLAccepted(log, "install", *url)) return 2;
  // code starts as -token; when that is empty on a first install it is read from the prompt, and
  // TrimSpace is applied because ReadLine keeps the line feed.
  std::string code = *token;
  // A reinstall keeps the code already staged or used, so only a first install asks.
  if (code.empty() && !install::IsInstalled()) code = std::string(base::TrimSpace(cmd::ReadLine("Enrollment code: ")));
  auto note = [&log](const std::string& line) { log.Print(line); };
  if (auto r = install::Install(*url, code, "", *tray, note); !r) log.Fatalf("{}", r.error());
  // Reports statePath, the default from product::StatePath; install has no -state flag.
  log.Printf("installed: service {} running, state in {}", base::Quote(product::kServiceName), statePath);
  return 0;
}

int cmdUninstall(base::Logger& log, const Args& args, const std::string& statePath) {
  base::FlagSet fs("uninstall");
  bool* approved = fs.Bool("approved", false, "internal: parent already approved the removal from the dashboard");
  fs.String("reason", "", "internal");
  std::string* password = fs.String("password", "", "master password (omit to be asked)");
  bool* keepState = fs.Bool("keep-state", false, "keep the state file (re-install without re-enrolling)");
  fs.ParseOrExit(args);

  // Only the service itself, running as LocalSystem after the parent's remote uninstall, may
  // skip the password; from an administrator's console the flag counts for nothing.
  if (!(*approved && cmd::IsLocalSystem())) {
    // Reads the default state path only; a missing or unparsable file, or one without an auth
    // token, means no password is asked and removal goes ahead.
    auto store = config::Store::Open(statePath);
    if (store && !(*store)->Get().AuthToken.empty()) {
      std::string pw = password->empty() ? cmd::ReadPassword("Master password: ") : *password;
      auto ok = verifyMaster(**store, pw, "uninstall");
      if (!ok) {
        // Any failure to get an answer, e.g. a 502 from the backend, refuses removal, so an
        // offline enrolled device cannot be uninstalled.
        log.Fatalf("cannot verify the master password right now ({}) — the device must be online to uninstall", ok.error());
      }
      if (!*ok) log.Fatal("master password rejected — uninstall refused");
    }
  }
  // -keep-state is passed through to the installer's removal.
  if (auto r = install::Uninstall(*keepState); !r) log.Fatalf("{}", r.error());
  log.Print("uninstalled");
  return 0;
}

int Main(const Args& argv) {
  base::Logger log;
  // Fewer than two entries means no command word follows the program name.
  if (argv.size() < 2) log.Fatal("usage: ostrel <run|enroll|verify-master|install|uninstall|version> [flags]");
  const std::string statePath = product::StatePath();
  const std::string& cmd = argv[1];
  Args args(argv.begin() + 2, argv.end());
  if (cmd == "run") return cmdRun(log, args, statePath);
  if (cmd == "enroll") return cmdEnroll(log, args, statePath);
  if (cmd == "verify-master") return cmdVerifyMaster(log, args, statePath);
  if (cmd == "install") return cmdInstall(log, args, statePath);
  if (cmd == "uninstall") return cmdUninstall(log, args, statePath);
  if (cmd == "version") return cmdVersion();
  // Command words match exactly, so "RUN" lands here and ends with exit code 1.
  log.Fatalf("unknown command {}", base::Quote(cmd));
}

}  // namespace
}  // namespace ostrel

// The order matters: DLL search is limited first, then console output is set to raw bytes, then
// the UTF-8 arguments are dispatched.
int main(int argc, char** argv) {
  // Before anything could load a DLL: a planted one must never run inside an administrator's
  // command or the service.
  if (auto r = ostrel::cmd::LimitDllSearch(); !r) ostrel::base::Logger().Fatalf("dll search: {}", r.error());
  ostrel::cmd::InitConsole();
  return ostrel::Main(ostrel::cmd::Arguments(argc, argv));
}
