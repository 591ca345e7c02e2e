#include "install/install.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/chrono.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/version.h"
#include "config/config.h"
#include "install/install_internal.h"

namespace ostrel::install {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::Fail;
using base::Result;

namespace {

fs::path native(const std::string& p) { return fs::path(std::u8string(p.begin(), p.end())); }

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// taskkill ends every tray program, in every session; its result never matters.
void killTrays(System& sys) { (void)run(sys, "taskkill", {"/IM", kTrayExe, "/F"}); }

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using ownedFile = std::unique_ptr<std::FILE, fileCloser>;

// A copy's source, closed on every path.
Result<ownedFile> openSource(const std::string& path) {
  std::FILE* f = openFile(path, "rb");
  if (f == nullptr) return Fail(base::SysError("open " + path, errno));
  return ownedFile(f);
}

}  // namespace

// ---- Paths.

std::string join(const std::string& dir, const std::string& name) { return utf8(native(dir) / native(name)); }

std::string cleanPath(const std::string& p) { return utf8(native(p).lexically_normal()); }

std::string Layout::ExePath() const { return join(InstallDir, kAgentExe); }
std::string Layout::TrayPath() const { return join(InstallDir, kTrayExe); }
std::string Layout::StatePath() const { return join(DataDir, product::kStateFile); }
std::string Layout::UpdateDir() const { return join(DataDir, "updates"); }

Layout CurrentLayout() { return Layout{product::InstallDir(), product::DataDir()}; }

std::string serviceBinaryPath(const std::string& exePath) { return base::QuoteArg(exePath) + " run"; }

std::string cmdLine(const std::string& text) {
  return "cmd.exe /C " + (text.starts_with('"') ? quoted(text) : text);
}

std::string removeFolderCommand(const std::string& ping, const std::string& installDir) {
  return cmdLine(base::QuoteArg(ping) + " 127.0.0.1 -n 4 >nul & rmdir /S /Q " + quoted(installDir));
}

std::string serviceStartCommand(const std::string& ping, const std::string& sc) {
  return cmdLine(base::QuoteArg(ping) + " 127.0.0.1 -n 8 >nul & " + base::QuoteArg(sc) + " start Ostrel");
}

// ---- Programs.

Result<void> run(System& sys, const std::string& program, const std::vector<std::string>& args) {
  base::RunResult r;
  if (auto path = sys.SystemProgram(program + ".exe")) {
    r = sys.Run(*path, args);
  } else {
    r.status = base::Fail(path.error());
  }
  if (r.ok()) return {};
  const base::Error& err = r.status.error();
  return Fail(base::WrapText(fmt::format("{}: {}: {}", program, err.text(), r.output), err));
}

// ---- Files.

const base::Error& ErrNotThisBuild() {
  static const base::Error e("install: not the file built with this agent");
  return e;
}

Result<void> copyFile(const std::string& source, const std::string& target, std::string_view wantSha256) {
  const std::string fresh = target + ".new", old = target + ".old";
  RETURN_IF_ERROR(copyPlain(source, fresh));
  if (!wantSha256.empty()) {
    auto bytes = base::ReadFile(fresh);
    if (!bytes || base::HexEncode(base::Sha256(*bytes)) != wantSha256) {
      removeFile(fresh);
      return Fail(ErrNotThisBuild());
    }
  }
  // Back to back: target is missing only for as long as one rename takes.
  if (fileExists(target)) (void)base::RenameFile(target, old);
  RETURN_IF_ERROR(base::ReplaceFile(fresh, target));
  removeFile(old);  // stays while the old program runs
  return {};
}

Result<void> copyPlain(const std::string& source, const std::string& destination) {
  ASSIGN_OR_RETURN(auto in, openSource(source));
  ASSIGN_OR_RETURN(auto out, base::FileWriter::Create(destination, 0666));  // less the umask on the host
  // Flushed before it is closed: a file renamed into place after this is whole after a power loss.
  auto copied = copyStream(in.get(), source, out);
  if (copied) copied = out.Sync();
  if (!copied) {
    (void)out.Close();
    removeFile(destination);
    return copied;
  }
  return out.Close();
}

Result<void> copyStream(std::FILE* in, const std::string& inName, base::FileWriter& out) {
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0) RETURN_IF_ERROR(out.Write(std::string_view(buf, n)));
    if (n < sizeof buf) {
      if (std::ferror(in)) return Fail(base::SysError("read " + inName, errno));
      return {};
    }
  }
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(native(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

void removeFile(const std::string& path) { (void)base::RemoveFile(path); }

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(native(path), ec);
}

// ---- The installer.

bool isElevated(System& sys) {
  auto admin = sys.TokenHas(WellKnownGroup::Administrators);
  if (!admin) return false;
  if (*admin) return true;
  auto system = sys.TokenHas(WellKnownGroup::LocalSystem);
  return system && *system;
}

bool isInstalled(System& sys) {
  auto m = sys.ConnectServiceManager();
  return m && (*m)->Open(kServiceName).has_value();
}

bool serviceRunning(System& sys) {
  auto m = sys.ConnectServiceManager();
  if (!m) return false;
  auto s = (*m)->Open(kServiceName);
  if (!s) return false;
  auto st = (*s)->Query();
  return st && (*st == ServiceState::Running || *st == ServiceState::StartPending);
}

Result<std::string> newPayloadFolder(System& sys, const Layout& l, const std::string& name) {
  RETURN_IF_ERROR(base::MkdirAll(l.InstallDir, 0755));
  const std::string path = join(l.InstallDir, name);
  RETURN_IF_ERROR(sys.CreateProtectedFolder(path));
  return path;
}

Result<void> install(System& sys, const Layout& l, const std::string& backendURL, const std::string& token,
                     const std::string& agentSrc, const std::string& traySrc, const NoteFunc& note) {
  if (!isElevated(sys)) return Fail("install: run from an elevated (Administrator) prompt");
  auto tell = [&note](const std::string& line) {
    if (note) note(line);
  };
  std::string src = agentSrc;
  if (src.empty()) {
    ASSIGN_OR_RETURN(src, sys.SelfPath(), "install: executable");
  }

  RETURN_IF_ERROR(base::MkdirAll(l.InstallDir, 0755), "install: mkdir");
  RETURN_IF_ERROR(prepareDataDir(sys, l, tell), "install: mkdir data");

  const std::string exe = l.ExePath(), tray = l.TrayPath();
  if (cleanPath(src) != cleanPath(exe)) RETURN_IF_ERROR(copyFile(src, exe), "install: copy agent");
  if (!traySrc.empty()) {
    RETURN_IF_ERROR(copyFile(traySrc, tray), "install: copy tray");
  } else {
    // Anyone may have put a file there, and it would run at every user's sign-in: only the tray
    // built with this agent is taken. An empty digest (no tray built) matches nothing.
    std::string beside = join(base::DirName(src), kTrayExe);
    if (fileExists(beside) && cleanPath(beside) != cleanPath(tray)) {
      const std::string want = sys.TrayDigest();
      auto copied = want.empty() ? Result<void>(Fail(ErrNotThisBuild())) : copyFile(beside, tray, want);
      if (!copied && base::Is(copied.error(), ErrNotThisBuild())) tell(kForeignTrayNote);
    }
  }

  // Only LocalSystem and Administrators, inherited by every file and folder below; before the
  // enrollment code is written there, so it is never readable by anyone else.
  RETURN_IF_ERROR(run(sys, "icacls",
                      {l.DataDir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                       "*S-1-5-32-544:(OI)(CI)F"}),
                  "install: acl");

  if (!backendURL.empty()) {
    ASSIGN_OR_RETURN(auto store, config::Store::Open(l.StatePath()), "install: state");
    RETURN_IF_ERROR(store->Update([&](config::State& st) {
      st.BackendURL = backendURL;
      if (!token.empty()) st.EnrollToken = token;  // a reinstall keeps the stored code
    }),
                    "install: write state");
  }

  // The registry first: a registered service that starts (at the next boot, say) after an
  // install cut short has its Safe Mode keys and its entry in the list of programs.
  RETURN_IF_ERROR(writeRegistry(sys, l));
  RETURN_IF_ERROR(registerService(sys, l));
  return startService(sys);
}

std::string movedAsideName(const std::string& dir, std::chrono::system_clock::time_point t) {
  return dir + fmt::format(".moved-{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

Result<void> prepareDataDir(System& sys, const Layout& l, const NoteFunc& note) {
  // A standard user may make the folder before the install, or after an uninstall: its owner can
  // always rewrite its permissions, and a link sends the agent's secrets elsewhere.
  RETURN_IF_ERROR(base::MkdirAll(base::DirName(l.DataDir), 0755));
  ASSIGN_OR_RETURN(FolderFacts f, sys.InspectFolder(l.DataDir));
  if (f.Exists) {
    if (f.Folder && !f.ReparsePoint && f.TrustedOwner) return {};
    const std::string aside = movedAsideName(l.DataDir, std::chrono::system_clock::now());
    RETURN_IF_ERROR(base::RenameFile(l.DataDir, aside), "move aside");
    if (note) {
      note(fmt::format("install: {} was not made by an administrator ({}); moved aside to {}, a new one made",
                       l.DataDir, f.ReparsePoint ? "a link" : !f.Folder ? "not a folder" : "another owner", aside));
    }
  }
  return sys.CreateProtectedFolder(l.DataDir);
}

Result<void> registerService(System& sys, const Layout& l) {
  ASSIGN_OR_RETURN(auto m, sys.ConnectServiceManager(), "install: scm");
  ServiceConfig c{kDisplayName,       kDescription,      serviceBinaryPath(l.ExePath()),
                  kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorNormal};
  std::unique_ptr<Service> s;
  if (auto opened = m->Open(kServiceName)) {
    s = std::move(*opened);
    RETURN_IF_ERROR(s->UpdateConfig(c), "install: update service");
  } else {
    ASSIGN_OR_RETURN(s, m->Create(kServiceName, c), "install: create service");
  }
  // Windows cannot be told to keep them; the service still runs without.
  (void)s->SetRecoveryActions({{5s}, {10s}, {30s}}, 86400);
  (void)s->SetRecoveryOnNonCrashFailures(true);
  return {};
}

Result<void> startService(System& sys) {
  ASSIGN_OR_RETURN(auto m, sys.ConnectServiceManager());
  ASSIGN_OR_RETURN(auto s, m->Open(kServiceName));
  auto st = s->Query();
  if (!st || *st != ServiceState::Running) RETURN_IF_ERROR(s->Start(), "install: start service");
  return {};
}

Result<void> stopService(System& sys) {
  ASSIGN_OR_RETURN(auto m, sys.ConnectServiceManager());
  auto opened = m->Open(kServiceName);
  if (!opened) return {};
  Service& s = **opened;
  if (auto sent = s.Stop(); !sent) {
    auto st = s.Query();
    if (!st || *st != ServiceState::Stopped) return sent;
    return {};
  }
  const auto deadline = sys.Now() + 30s;
  for (;;) {
    auto st = s.Query();
    if ((st && *st == ServiceState::Stopped) || sys.Now() >= deadline) return {};
    sys.Sleep(300ms);
  }
}

Result<void> writeRegistry(System& sys, const Layout& l) {
  const std::string exe = l.ExePath(), tray = l.TrayPath();
  {
    ASSIGN_OR_RETURN(auto k, sys.Reg().Create(kUninstallKey), "install: registry uninstall key");
    (void)k->SetString("DisplayName", kDisplayName);
    (void)k->SetString("Publisher", kPublisher);
    (void)k->SetString("DisplayVersion", std::string(base::AgentVersion));
    (void)k->SetString("InstallLocation", l.InstallDir);
    (void)k->SetString("DisplayIcon", exe);
    (void)k->SetString("UninstallString", quoted(exe) + " uninstall");
    (void)k->SetString("URLInfoAbout", kURLInfoAbout);
    (void)k->SetDword("NoModify", 1);
    (void)k->SetDword("NoRepair", 1);
  }
  for (const char* mode : {"Minimal", "Network"}) {
    if (auto k = sys.Reg().Create(fmt::format(fmt::runtime(kSafeBootKeyFmt), mode))) (void)(*k)->SetString("", "Service");
  }
  if (fileExists(tray)) {
    if (auto k = sys.Reg().Open(kRunKey)) (void)(*k)->SetString(kRunValue, quoted(tray));
  }
  // The service writes its log lines to the Application log under this source; the executable
  // carries the message that shows them.
  if (auto k = sys.Reg().Create(kEventSourceKey)) {
    (void)(*k)->SetString("EventMessageFile", exe);
    (void)(*k)->SetDword("TypesSupported", kEventTypesSupported);
  }
  return {};
}

void deleteRegistry(System& sys) {
  (void)sys.Reg().DeleteKey(kUninstallKey);
  for (const char* mode : {"Minimal", "Network"}) (void)sys.Reg().DeleteKey(fmt::format(fmt::runtime(kSafeBootKeyFmt), mode));
  if (auto k = sys.Reg().Open(kRunKey)) (void)(*k)->DeleteValue(kRunValue);
  (void)sys.Reg().DeleteKey(kEventSourceKey);
}

Result<void> uninstall(System& sys, const Layout& l, bool keepState) {
  if (!isElevated(sys)) return Fail("uninstall: run from an elevated (Administrator) prompt");
  (void)stopService(sys);
  killTrays(sys);
  if (auto m = sys.ConnectServiceManager()) {
    if (auto s = (*m)->Open(kServiceName)) (void)(*s)->Delete();
  }
  deleteRegistry(sys);
  if (!keepState) removeTree(l.DataDir);
  // This process runs from the folder: cmd.exe removes it once we have gone.
  auto cmd = sys.SystemProgram("cmd.exe");
  auto ping = sys.SystemProgram("ping.exe");
  if (cmd && ping) (void)sys.StartDetachedCommandLine(*cmd, removeFolderCommand(*ping, l.InstallDir));
  return {};
}

Result<void> requestSelfUninstall(System& sys, const Layout& l, const std::string& reason) {
  return sys.StartDetached(l.ExePath(), {"uninstall", "-approved", "-reason", reason});
}

// ---- Self-update.

Result<void> prepareUpdate(const Layout& l, const std::string& newAgent, const std::string& newTray) {
  if (auto r = copyPlain(newAgent, l.ExePath() + ".new"); !r) {
    return Fail(base::Wrap("update: install new agent: ", r.error()));
  }
  // A tray that cannot be copied leaves no ".new" file: the installed one stays.
  if (!newTray.empty()) (void)copyPlain(newTray, l.TrayPath() + ".new");
  return {};
}

namespace {

// Moves live aside to spare and fresh into its place, back to back: live is missing only for as
// long as one rename takes, and the second rename makes both durable. Without a live file,
// fresh simply moves in. A failed second rename puts live back.
Result<void> swapIn(const std::string& fresh, const std::string& live, const std::string& spare) {
  removeFile(spare);
  bool moved = fileExists(live) && base::RenameFile(live, spare);
  if (auto r = base::ReplaceFile(fresh, live); !r) {
    if (moved) (void)base::ReplaceFile(spare, live);
    return r;
  }
  return {};
}

}  // namespace

Result<void> stageUpdate(System& sys, const Layout& l, const std::string&, const std::string& newTray) {
  const std::string target = l.ExePath(), spare = target + ".prev";
  removeFile(spare);
  // A running executable can be moved aside, not overwritten.
  RETURN_IF_ERROR(base::RenameFile(target, spare), "update: keep previous agent");
  if (auto r = base::ReplaceFile(target + ".new", target); !r) {
    (void)base::ReplaceFile(spare, target);
    return Fail(base::Wrap("update: install new agent: ", r.error()));
  }
  const std::string tray = l.TrayPath();
  if (!newTray.empty() && fileExists(tray + ".new")) {
    killTrays(sys);
    (void)swapIn(tray + ".new", tray, tray + ".prev");
  }
  return {};
}

Result<void> rollbackUpdate(System& sys, const Layout& l) {
  const std::string exe = l.ExePath(), prev = exe + ".prev", bad = exe + ".bad";
  if (!fileExists(prev)) return Fail("update: no previous agent to roll back to");
  removeFile(bad);
  RETURN_IF_ERROR(base::RenameFile(exe, bad));
  if (auto r = base::ReplaceFile(prev, exe); !r) {
    (void)base::ReplaceFile(bad, exe);
    return r;
  }
  // The tray spare goes back whenever there is one, also one left by an earlier update.
  const std::string tray = l.TrayPath();
  if (fileExists(tray + ".prev")) {
    killTrays(sys);
    (void)swapIn(tray + ".prev", tray, tray + ".bad");
  }
  return {};
}

void scheduleServiceStart(System& sys) {
  // Eight echo requests a second apart: the start comes after this process has ended.
  auto cmd = sys.SystemProgram("cmd.exe");
  auto ping = sys.SystemProgram("ping.exe");
  auto sc = sys.SystemProgram("sc.exe");
  if (cmd && ping && sc) (void)sys.StartDetachedCommandLine(*cmd, serviceStartCommand(*ping, *sc));
}

void refreshRegistryVersion(System& sys, const std::string& version) {
  if (auto k = sys.Reg().Open(kUninstallKey)) (void)(*k)->SetString("DisplayVersion", version);
}

// ---- The public face, on the real system and the real folders.

bool IsInstalled() { return isInstalled(RealSystem()); }

Result<void> Install(const std::string& backendURL, const std::string& token, const std::string& agentSrc,
                     const std::string& traySrc, const NoteFunc& note) {
  return install(RealSystem(), CurrentLayout(), backendURL, token, agentSrc, traySrc, note);
}

bool ServiceRunning() { return serviceRunning(RealSystem()); }

Result<std::string> NewPayloadFolder() {
  // Unique among this machine's runs; a name taken already fails rather than being reused.
  const auto n = std::chrono::steady_clock::now().time_since_epoch().count();
  return newPayloadFolder(RealSystem(), CurrentLayout(), fmt::format("setup-{:x}", n));
}

Result<void> Uninstall(bool keepState) { return uninstall(RealSystem(), CurrentLayout(), keepState); }

Result<void> RequestSelfUninstall(const std::string& reason) {
  return requestSelfUninstall(RealSystem(), CurrentLayout(), reason);
}

bool UpdateSupported() { return fileExists(CurrentLayout().ExePath()); }

std::string UpdateDir() { return CurrentLayout().UpdateDir(); }

Result<void> PrepareUpdate(const std::string& newAgent, const std::string& newTray) {
  return prepareUpdate(CurrentLayout(), newAgent, newTray);
}

Result<void> StageUpdate(const std::string& newAgent, const std::string& newTray) {
  return stageUpdate(RealSystem(), CurrentLayout(), newAgent, newTray);
}

Result<void> RollbackUpdate() { return rollbackUpdate(RealSystem(), CurrentLayout()); }

void ScheduleServiceStart() { scheduleServiceStart(RealSystem()); }

void RefreshRegistryVersion() { refreshRegistryVersion(RealSystem(), std::string(base::AgentVersion)); }

}  // namespace ostrel::install
