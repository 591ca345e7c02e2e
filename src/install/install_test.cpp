// The installer's steps against a recording stand-in for the service manager, the registry, the
// token and the programs it starts; the files are real, in a folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/version.h"
#include "config/config.h"
#include "install/install_internal.h"
#include "testing/temp_dir.h"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the fake Windows holds and every question it was asked, in order.
struct World {
  // Every fake appends a short text here before acting, so tests can compare the exact order of
  // operations with an expected list; Sleep, SelfPath, SystemProgram, TrayDigest, StartDetached
  // and key value writes leave no entry.
  std::vector<std::string> calls;

  // Token.
  std::optional<bool> admin = true;  // nullopt: the question fails
  // Answer to the LocalSystem membership question; as with admin, nullopt makes TokenHas fail
  // instead of answering.
  std::optional<bool> localSystem = false;

  // Service manager.
  std::optional<std::string> scmError;
  // Decides whether FakeManager::Open succeeds; Create sets it, so a second connection after a
  // fresh install finds the service.
  bool serviceExists = false;
  ServiceState state = ServiceState::Stopped;
  // When set, Stop reports success but leaves the state as it was, so a stop that waits for
  // Stopped runs until it gives up.
  bool ignoresStop = false;
  // Each one, when set, makes the matching service call fail with exactly that text, which the
  // installer then prefixes with its step name.
  std::optional<std::string> createError, updateError, startError, stopError;
  // Holds the last config given to Create or UpdateConfig; tests reset it to prove that a run
  // wrote a new one.
  std::optional<ServiceConfig> config;
  std::vector<RestartAction> actions;
  std::uint32_t resetSeconds = 0;
  // Stays nullopt until SetRecoveryOnNonCrashFailures is called, so a test can tell "never set"
  // from "set to false".
  std::optional<bool> nonCrash;
  bool deleted = false;

  // Registry: key path -> value name -> "sz:text" or "dword:n".
  std::map<std::string, std::map<std::string, std::string>> keys;
  // Key paths for which FakeRegistry::Create fails with an access-denied text; any other path is
  // created on demand.
  std::set<std::string> uncreatable;

  // Programs.
  std::map<std::string, base::RunResult> results;  // by program; absent: success
  // Entries look like "program [arg] [arg]" for StartDetached and "program <line>" for
  // StartDetachedCommandLine, so the two kinds can be told apart.
  std::vector<std::string> detached;               // what StartDetached / ...CommandLine were given

  // What SelfPath returns: the running installer's own path, which InstallTest points at the agent
  // in the download folder.
  std::string self;
  // The tray built with this agent: the download folder's own.
  std::string trayDigest = base::HexEncode(base::Sha256("tray v2"));
  // Filled through the note callback that doInstall passes to install.
  std::vector<std::string> notes;  // what the installer told the administrator
  // The data folder as Windows would describe it (this machine keeps no owners): a present path
  // is owned by an administrator unless listed here.
  std::set<std::string> foreignOwner, reparsePoints;
  // Fake clock: only Sleep moves it, so waiting loops finish at once while slept keeps the total
  // time they asked to wait.
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds slept{0};

  void call(std::string c) { calls.push_back(std::move(c)); }
};

// Shorthand so the fakes can fail with a plain text error.
base::Error err(const std::string& text) { return base::Error(text); }

// The system folder the fake machine answers with.
const std::string kSys = "C:\\Windows\\system32\\";

// Every method logs itself first, then fails if the World holds the matching error, otherwise
// changes the World; the destructor logs "close service", so the expected call lists also show
// when each handle is released.
class FakeService final : public Service {
 public:
  explicit FakeService(World& w) : w_(w) {}
  ~FakeService() override { w_.call("close service"); }
  base::Result<void> UpdateConfig(const ServiceConfig& c) override {
    w_.call("update config");
    if (w_.updateError) return base::Fail(err(*w_.updateError));
    w_.config = c;
    return {};
  }
  base::Result<void> SetRecoveryActions(const std::vector<RestartAction>& a, std::uint32_t reset) override {
    w_.call("recovery actions");
    w_.actions = a;
    w_.resetSeconds = reset;
    return {};
  }
  base::Result<void> SetRecoveryOnNonCrashFailures(bool on) override {
    w_.call("recovery on non-crash failures");
    w_.nonCrash = on;
    return {};
  }
  base::Result<ServiceState> Query() override {
    w_.call("query");
    return w_.state;
  }
  base::Result<void> Start() override {
    w_.call("start");
    if (w_.startError) return base::Fail(err(*w_.startError));
    w_.state = ServiceState::Running;
    return {};
  }
  base::Result<void> Stop() override {
    w_.call("stop");
    if (w_.stopError) return base::Fail(err(*w_.stopError));
    if (!w_.ignoresStop) w_.state = ServiceState::Stopped;
    return {};
  }
  base::Result<void> Delete() override {
    w_.call("delete");
    w_.deleted = true;
    return {};
  }

 private:
  World& w_;
};

// Open fails unless World::serviceExists is set; Create marks the service as existing and stores
// its config, unless createError is set.
class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(World& w) : w_(w) {}
  ~FakeManager() override { w_.call("close scm"); }
  base::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    w_.call("open " + name);
    // The installer treats this failure as "not installed yet" and goes on to Create, as the
    // fresh-install call list shows.
    if (!w_.serviceExists) return base::Fail(err("OpenServiceW: The specified service does not exist as an installed service."));
    return std::make_unique<FakeService>(w_);
  }
  base::Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& c) override {
    w_.call("create " + name);
    if (w_.createError) return base::Fail(err(*w_.createError));
    w_.serviceExists = true;
    w_.config = c;
    return std::make_unique<FakeService>(w_);
  }

 private:
  World& w_;
};

class FakeKey final : public RegKey {
 public:
  // Writes store typed text in World::keys under path_, "sz:" for strings and "dword:" plus the
  // decimal for numbers; only deletions are logged.
  FakeKey(World& w, std::string path) : w_(w), path_(std::move(path)) {}
  base::Result<void> SetString(const std::string& name, const std::string& value) override {
    w_.keys[path_][name] = "sz:" + value;
    return {};
  }
  base::Result<void> SetDword(const std::string& name, std::uint32_t value) override {
    w_.keys[path_][name] = "dword:" + std::to_string(value);
    return {};
  }
  base::Result<void> DeleteValue(const std::string& name) override {
    w_.call("delete value " + path_ + " " + name);
    // erase returns the number removed, so a value that was never set fails as on Windows.
    if (w_.keys[path_].erase(name) == 0) return base::Fail(err("RegDeleteValueW: not found"));
    return {};
  }

 private:
  World& w_;
  std::string path_;
};

class FakeRegistry final : public Registry {
 public:
  explicit FakeRegistry(World& w) : w_(w) {}
  base::Result<std::unique_ptr<RegKey>> Create(const std::string& path) override {
    w_.call("create key " + path);
    if (w_.uncreatable.contains(path)) return base::Fail(err("RegCreateKeyExW: Access is denied."));
    // operator[] leaves an empty entry for the path, so a later Open of it succeeds and the test
    // can see the key exists even without values.
    w_.keys[path];
    return std::make_unique<FakeKey>(w_, path);
  }
  base::Result<std::unique_ptr<RegKey>> Open(const std::string& path) override {
    w_.call("open key " + path);
    // Only keys created earlier, or seeded by the test like the Run key, can be opened.
    if (!w_.keys.contains(path)) return base::Fail(err("RegOpenKeyExW: not found"));
    return std::make_unique<FakeKey>(w_, path);
  }
  base::Result<void> DeleteKey(const std::string& path) override {
    w_.call("delete key " + path);
    // Deleting a missing key fails; the uninstall tests show that the installer goes on
    // regardless.
    if (w_.keys.erase(path) == 0) return base::Fail(err("RegDeleteKeyW: not found"));
    return {};
  }

 private:
  World& w_;
};

// Brackets each argument so empty ones and spaces stay visible, e.g. ("sc", {"start", "Ostrel"})
// gives "sc [start] [Ostrel]".
std::string joinArgs(const std::string& program, const std::vector<std::string>& args) {
  std::string s = program;
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

// Not final, so a test can derive from it and replace one step, as the racing-folder test does.
class FakeSystem : public System {
 public:
  explicit FakeSystem(World& w) : w_(w), reg_(w) {}
  base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() override {
    w_.call("connect scm");
    if (w_.scmError) return base::Fail(err(*w_.scmError));
    return std::make_unique<FakeManager>(w_);
  }
  Registry& Reg() override { return reg_; }
  base::Result<bool> TokenHas(WellKnownGroup g) override {
    // Administrators reads World::admin; any other group reads World::localSystem.
    auto& answer = g == WellKnownGroup::Administrators ? w_.admin : w_.localSystem;
    w_.call(g == WellKnownGroup::Administrators ? "token admins" : "token system");
    if (!answer) return base::Fail(err("CheckTokenMembership: failed"));
    return *answer;
  }
  base::Result<std::string> SelfPath() override { return w_.self; }
  base::Result<std::string> SystemProgram(const std::string& relative) override { return kSys + relative; }
  std::string TrayDigest() override { return w_.trayDigest; }
  // Existence and kind come from the real file system; link and ownership facts come from the
  // World, and any existing path counts as owned by an administrator unless listed in
  // foreignOwner.
  base::Result<FolderFacts> InspectFolder(const std::string& path) override {
    w_.call("inspect " + path);
    FolderFacts f;
    std::error_code ec;
    // symlink_status does not follow a link, so a link at the path is described itself.
    auto st = fs::symlink_status(path, ec);
    f.Exists = !ec && fs::exists(st);
    // A failed status lookup yields a status whose type is not a directory, so a missing path
    // reports Folder as false.
    f.Folder = fs::is_directory(st);
    f.ReparsePoint = w_.reparsePoints.contains(path);
    f.TrustedOwner = f.Exists && !w_.foreignOwner.contains(path);
    return f;
  }
  base::Result<void> CreateProtectedFolder(const std::string& path) override {
    w_.call("create protected " + path);
    std::error_code ec;
    // create_directory returns false when anything already sits at the path, so the fake refuses
    // every existing folder, whoever made it.
    if (!fs::create_directory(path, ec)) return base::Fail(err("CreateDirectoryW: Cannot create a file when that file already exists."));
    return {};
  }
  base::RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    w_.call("run " + joinArgs(program, args));
    // Scripted by the tool's own name ("icacls" for C:\Windows\system32\icacls.exe).
    std::string name = program.substr(program.rfind('\\') + 1);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    // A scripted result for this program wins; otherwise the program counts as a success with exit
    // code 0.
    if (auto it = w_.results.find(name); it != w_.results.end()) return it->second;
    base::RunResult r;
    r.exitCode = 0;
    r.status = {};
    return r;
  }
  base::Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) override {
    w_.detached.push_back(joinArgs(program, args));
    return {};
  }
  base::Result<void> StartDetachedCommandLine(const std::string& program, const std::string& line) override {
    w_.detached.push_back(program + " <" + line + ">");
    return {};
  }
  std::chrono::steady_clock::time_point Now() override { return w_.now; }
  // Advances the fake clock by the same amount it records, so code that measures elapsed time with
  // Now sees the wait.
  void Sleep(std::chrono::milliseconds d) override {
    w_.slept += d;
    w_.now += d;
  }

 private:
  World& w_;
  FakeRegistry reg_;
};

// Makes the parent folders first, so tests can place files anywhere under the temporary folder.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a result like a program that exited with code after printing output; run turns it into
// "name: exit status N: output".
base::RunResult failed(long code, std::string output) {
  base::RunResult r;
  r.exitCode = code;
  r.output = std::move(output);
  r.status = base::Fail(base::Errorf("exit status {}", code));
  return r;
}

// A machine with an agent build and its tray in a download folder, nothing installed yet.
class InstallTest : public ::testing::Test {
 public:
  // Nothing is installed yet: the agent and a matching tray sit in the download folder, and
  // SelfPath names that agent, as when the installer is run from a download.
  InstallTest() : sys(w) {
    layout = Layout{(tmp / "Program Files" / "Ostrel").string(), (tmp / "ProgramData" / "Ostrel").string()};
    src = (tmp / "download" / "ostrel.exe").string();
    writeFile(src, "agent v2");
    writeFile(tmp / "download" / "ostrel-tray.exe", "tray v2");
    w.self = src;
    w.keys[kRunKey];  // Windows always has the Run key
  }

  // Empty agent and tray sources leave install to find them itself, from SelfPath and the folder
  // beside it, as the tray tests show; notes go to World::notes.
  base::Result<void> doInstall(const std::string& url = "https://b.example", const std::string& token = "OSL-AAAA-BBBB-CCCC",
                               const std::string& agentSrc = "", const std::string& traySrc = "") {
    return install(sys, layout, url, token, agentSrc, traySrc, [this](const std::string& l) { w.notes.push_back(l); });
  }

  // Opens the state file the installer wrote; a failed open marks the test failed.
  config::State state() {
    auto s = config::Store::Open(layout.StatePath());
    EXPECT_TRUE(s.has_value());
    return (*s)->Get();
  }

  testing::TempDir tmp;
  World w;
  // Holds a reference to w, which is declared before it and so is constructed first.
  FakeSystem sys;
  Layout layout;
  std::string src;
};

// The platform's own separator: the layout's names are joined its way.
std::string native(std::string p) {
  // Turns each forward slash into the platform's separator, so the same expected texts hold on
  // Windows and on POSIX.
  for (char& c : p) {
    if (c == '/') c = static_cast<char>(fs::path::preferred_separator);
  }
  return p;
}

// The Layout paths and the command texts are pure string functions, checked without any fake.
TEST(LayoutTest, NamesAndCommandTexts) {
  Layout l{native("/pf/Ostrel"), native("/pd/Ostrel")};
  EXPECT_EQ(l.ExePath(), native("/pf/Ostrel/ostrel.exe"));
  EXPECT_EQ(l.TrayPath(), native("/pf/Ostrel/ostrel-tray.exe"));
  EXPECT_EQ(l.StatePath(), native("/pd/Ostrel/agent-state.json"));
  EXPECT_EQ(l.UpdateDir(), native("/pd/Ostrel/updates"));
  // A path with a space is quoted so the service manager does not split it at the space; a path
  // without one is left bare.
  EXPECT_EQ(serviceBinaryPath("C:\\Program Files\\Ostrel\\ostrel.exe"), "\"C:\\Program Files\\Ostrel\\ostrel.exe\" run");
  EXPECT_EQ(serviceBinaryPath("C:\\Ostrel\\ostrel.exe"), "C:\\Ostrel\\ostrel.exe run");
  // The ping to the loopback address only makes cmd.exe wait before rmdir, so the uninstalling
  // process has ended when its folder goes.
  EXPECT_EQ(removeFolderCommand("C:\\Windows\\system32\\ping.exe", "C:\\Program Files\\Ostrel"),
            "cmd.exe /C C:\\Windows\\system32\\ping.exe 127.0.0.1 -n 4 >nul & rmdir /S /Q \"C:\\Program Files\\Ostrel\"");
  EXPECT_EQ(serviceStartCommand("C:\\Windows\\system32\\ping.exe", "C:\\Windows\\system32\\sc.exe"),
            "cmd.exe /C C:\\Windows\\system32\\ping.exe 127.0.0.1 -n 8 >nul & C:\\Windows\\system32\\sc.exe start Ostrel");
  // A system folder with a space: cmd.exe takes away the outer pair of quotes and keeps the rest.
  EXPECT_EQ(serviceStartCommand("C:\\Win dows\\ping.exe", "C:\\Win dows\\sc.exe"),
            "cmd.exe /C \"\"C:\\Win dows\\ping.exe\" 127.0.0.1 -n 8 >nul & \"C:\\Win dows\\sc.exe\" start Ostrel\"");
  // "." is dropped, the doubled separator collapsed and "x/.." cancelled, leaving
  // /pf/Ostrel/ostrel.exe.
  EXPECT_EQ(cleanPath("/pf/./Ostrel//x/../ostrel.exe"), native("/pf/Ostrel/ostrel.exe"));
}

// Administrators is asked first and LocalSystem only when that answer is false; a failed
// administrators check ends the question as not elevated without asking the second.
TEST(ElevationTest, AdministratorsEnabledOrLocalSystem) {
  struct Case {
    std::optional<bool> admin, system;
    bool want;
    std::vector<std::string> asked;
  } cases[] = {
      {true, false, true, {"token admins"}},
      {false, true, true, {"token admins", "token system"}},
      {false, false, false, {"token admins", "token system"}},
      {std::nullopt, true, false, {"token admins"}},  // the SID or the check failed
      {false, std::nullopt, false, {"token admins", "token system"}},
  };
  // A fresh World per case, so the call lists do not run into each other.
  for (const auto& c : cases) {
    World w;
    FakeSystem sys(w);
    w.admin = c.admin;
    w.localSystem = c.system;
    EXPECT_EQ(isElevated(sys), c.want);
    EXPECT_EQ(w.calls, c.asked);
  }
}

// Both token questions are asked and the install stops there: no folder, file, key or service call
// follows.
TEST_F(InstallTest, NotElevatedTouchesNothing) {
  w.admin = false;
  auto r = doInstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "install: run from an elevated (Administrator) prompt");
  EXPECT_FALSE(fs::exists(layout.InstallDir));
  EXPECT_FALSE(fs::exists(layout.DataDir));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"token admins", "token system"}));
}

// The order checked here is elevation, data folder and its ACL, registry keys, then one service
// manager connection to create and configure and a second to query and start.
TEST_F(InstallTest, FreshInstallDoesEveryStepInOrder) {
  // The second doInstall in the message only runs when the first has failed.
  ASSERT_TRUE(doInstall()) << doInstall().error().text();
  EXPECT_EQ(readFile(layout.ExePath()), "agent v2");
  EXPECT_EQ(readFile(layout.TrayPath()), "tray v2");  // found beside the agent
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".new"));
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".old"));
  auto st = state();
  EXPECT_EQ(st.BackendURL, "https://b.example");
  EXPECT_EQ(st.EnrollToken, "OSL-AAAA-BBBB-CCCC");

  const std::string exe = layout.ExePath(), tray = layout.TrayPath();
  const std::string safeMin = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel";
  const std::string safeNet = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Ostrel";
  // icacls removes inherited entries and grants full control, inherited by files and subfolders,
  // to the two listed SIDs only.
  std::vector<std::string> want = {
      "token admins", "inspect " + layout.DataDir, "create protected " + layout.DataDir,
      "run " + kSys + "icacls.exe [" + layout.DataDir + "] [/inheritance:r] [/grant:r] [*S-1-5-18:(OI)(CI)F] [/grant:r] [*S-1-5-32-544:(OI)(CI)F]",
      "create key " + std::string(kUninstallKey), "create key " + safeMin, "create key " + safeNet,
      "open key " + std::string(kRunKey), "create key " + std::string(kEventSourceKey),
      "connect scm", "open Ostrel", "create Ostrel", "recovery actions", "recovery on non-crash failures",
      "close service", "close scm",
      "connect scm", "open Ostrel", "query", "start", "close service", "close scm"};
  EXPECT_EQ(w.calls, want);

  // Compared as a whole, so a change to any field of the service config shows here.
  ServiceConfig wantConfig{"Ostrel Agent",
                           "Ostrel parental controls \u2014 web filter, screen time and install approvals. Protected "
                           "by the family master password.",
                           serviceBinaryPath(exe), 0x10, 2, 1};
  EXPECT_EQ(w.config, wantConfig);
  // Three restarts after 5, 10 and 30 seconds; the failure count resets after 86400 seconds, one
  // day.
  EXPECT_EQ(w.actions, (std::vector<RestartAction>{{5000ms}, {10000ms}, {30000ms}}));
  EXPECT_EQ(w.resetSeconds, 86400u);
  EXPECT_EQ(w.nonCrash, true);

  std::map<std::string, std::string> uninstallValues = {
      {"DisplayName", "sz:Ostrel Agent"},
      {"Publisher", "sz:Corvanta LLC"},
      {"DisplayVersion", "sz:" + std::string(base::AgentVersion)},
      {"InstallLocation", "sz:" + layout.InstallDir},
      {"DisplayIcon", "sz:" + exe},
      {"UninstallString", "sz:\"" + exe + "\" uninstall"},
      {"URLInfoAbout", std::string("sz:") + kURLInfoAbout},
      {"NoModify", "dword:1"},
      {"NoRepair", "dword:1"},
  };
  EXPECT_EQ(w.keys[kUninstallKey], uninstallValues);
  // The empty value name is the key's default value.
  EXPECT_EQ(w.keys[safeMin], (std::map<std::string, std::string>{{"", "sz:Service"}}));
  EXPECT_EQ(w.keys[safeNet], (std::map<std::string, std::string>{{"", "sz:Service"}}));
  // The tray path is quoted because the install folder may contain spaces.
  EXPECT_EQ(w.keys[kRunKey], (std::map<std::string, std::string>{{"OstrelHelper", "sz:\"" + tray + "\""}}));
  EXPECT_EQ(w.keys[kEventSourceKey],
            (std::map<std::string, std::string>{{"EventMessageFile", "sz:" + exe}, {"TypesSupported", "dword:7"}}));
  EXPECT_EQ(w.state, ServiceState::Running);
}

// The agent is given by a path that differs in text but names the installed file; copying it onto
// itself must not happen, so both installed files keep their content.
TEST_F(InstallTest, FromTheInstallFolderCopiesNothing) {
  writeFile(layout.ExePath(), "installed agent");
  writeFile(layout.TrayPath(), "installed tray");
  // A path that names the installed executable in another spelling is still the same file.
  std::string sameExe = (fs::path(layout.InstallDir) / "." / "ostrel.exe").string();
  ASSERT_TRUE(doInstall("https://b.example", "", sameExe));
  EXPECT_EQ(readFile(layout.ExePath()), "installed agent");
  EXPECT_EQ(readFile(layout.TrayPath()), "installed tray");
  for (const char* s : {".new", ".old"}) {
    EXPECT_FALSE(fs::exists(layout.ExePath() + s));
    EXPECT_FALSE(fs::exists(layout.TrayPath() + s));
  }
}

// The second pass runs over what the first installed; an existing service always gets its config
// updated, never created, and is started only if not already running.
TEST_F(InstallTest, ExistingServiceIsUpdatedAndStartedOnlyWhenNotRunning) {
  for (ServiceState before : {ServiceState::Stopped, ServiceState::Running}) {
    w.calls.clear();
    w.serviceExists = true;
    w.state = before;
    w.config.reset();
    ASSERT_TRUE(doInstall());
    EXPECT_NE(std::find(w.calls.begin(), w.calls.end(), "update config"), w.calls.end());
    EXPECT_EQ(std::find(w.calls.begin(), w.calls.end(), "create Ostrel"), w.calls.end());
    EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "start"), before == ServiceState::Running ? 0 : 1);
    ASSERT_TRUE(w.config);
    EXPECT_EQ(w.config->StartType, kServiceAutoStart);
    EXPECT_EQ(w.actions.size(), 3u);
  }
}

// The second install copies the newer agent over the first, through ".new", and removes ".old"
// once the swap succeeds.
TEST_F(InstallTest, ReinstallReplacesTheRunningAgentAndKeepsTheOld) {
  ASSERT_TRUE(doInstall());
  writeFile(src, "agent v3");
  ASSERT_TRUE(doInstall());
  EXPECT_EQ(readFile(layout.ExePath()), "agent v3");
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".new"));
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".old"));  // nothing runs it here, so it went
}

// An empty token keeps the stored one while a new URL is written; an empty URL leaves the state
// file byte for byte, and does not create one if it is missing.
TEST_F(InstallTest, EmptyTokenKeepsTheStoredOneAndEmptyURLLeavesTheStateAlone) {
  ASSERT_TRUE(doInstall("https://b.example", "OSL-1111-2222-3333"));
  ASSERT_TRUE(doInstall("https://c.example", ""));
  EXPECT_EQ(state().BackendURL, "https://c.example");
  EXPECT_EQ(state().EnrollToken, "OSL-1111-2222-3333");

  std::string before = readFile(layout.StatePath());
  ASSERT_TRUE(doInstall("", "OSL-9999-9999-9999"));
  EXPECT_EQ(readFile(layout.StatePath()), before);

  fs::remove(layout.StatePath());
  ASSERT_TRUE(doInstall("", "OSL-9999-9999-9999"));
  EXPECT_FALSE(fs::exists(layout.StatePath()));
}

// With no tray beside the installer, the Run key is not even opened.
TEST_F(InstallTest, NoTrayAnywhereMeansNoTrayAndNoRunValue) {
  fs::remove(tmp / "download" / "ostrel-tray.exe");
  ASSERT_TRUE(doInstall());
  EXPECT_FALSE(fs::exists(layout.TrayPath()));
  EXPECT_TRUE(w.keys[kRunKey].empty());
  EXPECT_EQ(std::find(w.calls.begin(), w.calls.end(), "open key " + std::string(kRunKey)), w.calls.end());
}

// A data folder someone else made is never adopted: it goes aside whole, and a new one is made.
TEST_F(InstallTest, DataFolderIsCreatedNotAdopted) {
  // Each case plants something at DataDir; only a real folder owned by an administrator is kept,
  // and "why" is the reason the note gives for moving the rest aside.
  struct Case {
    std::string name;
    std::function<void(World&, const std::string& dir)> before;
    bool kept;
    std::string why;  // in the note, when moved aside
  } cases[] = {
      {"an administrator's folder", [](World&, const std::string& d) { fs::create_directories(d); }, true, ""},
      {"a child's folder",
       [](World& w, const std::string& d) {
         fs::create_directories(d);
         w.foreignOwner.insert(d);
       },
       false, "another owner"},
      {"a link", [](World& w, const std::string& d) {
         fs::create_directories(d);
         w.reparsePoints.insert(d);
       },
       false, "a link"},
      {"a file", [](World&, const std::string& d) { writeFile(d, "x"); }, false, "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case: ProgramData is wiped and the World replaced, reseeding SelfPath and the Run
    // key as the fixture does.
    fs::remove_all(tmp / "ProgramData");
    w = World{};
    w.self = src;
    w.keys[kRunKey];
    c.before(w, layout.DataDir);
    // The planted file shows whether the old folder's content was adopted or moved away with it.
    if (fs::is_directory(layout.DataDir)) writeFile(fs::path(layout.DataDir) / "planted.json", "the child's");
    ASSERT_TRUE(doInstall());
    // A protected folder is created exactly when the old one was not kept.
    const bool created = std::find(w.calls.begin(), w.calls.end(), "create protected " + layout.DataDir) != w.calls.end();
    EXPECT_EQ(created, !c.kept);
    std::vector<fs::path> aside;
    // Anything in ProgramData besides the data folder is what the installer moved aside.
    for (const auto& e : fs::directory_iterator(tmp / "ProgramData"))
      if (e.path().filename() != "Ostrel") aside.push_back(e.path());
    if (c.kept) {
      EXPECT_TRUE(w.notes.empty());
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(readFile(fs::path(layout.DataDir) / "planted.json"), "the child's");
    } else {
      ASSERT_EQ(aside.size(), 1u);  // nothing deleted: all of it is there, under another name
      EXPECT_TRUE(aside[0].filename().string().starts_with("Ostrel.moved-")) << aside[0];
      EXPECT_EQ(w.notes, (std::vector<std::string>{"install: " + layout.DataDir + " was not made by an administrator (" +
                                                   c.why + "); moved aside to " + aside[0].string() + ", a new one made"}));
      EXPECT_FALSE(fs::exists(fs::path(layout.DataDir) / "planted.json"));
    }
    EXPECT_TRUE(fs::is_directory(layout.DataDir));
    EXPECT_EQ(state().BackendURL, "https://b.example");
  }
  // The name is the folder's path plus ".moved-" and the UTC time in compact form, so hours 17,
  // minutes 5 and seconds 9 end in "T170509Z".
  EXPECT_EQ(movedAsideName("C:\\ProgramData\\Ostrel", std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{17} +
                                                         std::chrono::minutes{5} + std::chrono::seconds{9}),
            "C:\\ProgramData\\Ostrel.moved-20261214T170509Z");
}

// The folder is made again between the move and the creation: the install stops.
TEST_F(InstallTest, DataFolderRemadeAfterTheMoveFailsTheInstall) {
  // A foreign-owned folder makes the installer move it aside and then create a new one
  // exclusively.
  fs::create_directories(layout.DataDir);
  w.foreignOwner.insert(layout.DataDir);
  // Recreates the folder just before the exclusive create, so the create fails as if someone else
  // had made it in between.
  struct Racing final : FakeSystem {
    using FakeSystem::FakeSystem;
    std::string dir;
    base::Result<void> CreateProtectedFolder(const std::string& path) override {
      fs::create_directories(dir);  // the child was quicker
      return FakeSystem::CreateProtectedFolder(path);
    }
  } race(w);
  race.dir = layout.DataDir;
  auto r = install(race, layout, "https://b.example", "OSL-AAAA-BBBB-CCCC", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "install: mkdir data: CreateDirectoryW: Cannot create a file when that file already exists.");
  // The install stops before the state is written, so nothing goes into the recreated folder.
  EXPECT_FALSE(fs::exists(layout.StatePath()));
}

// The tray beside the installer would run at every user's sign-in: only this build's is taken.
TEST_F(InstallTest, TrayBesideTheInstallerOnlyWhenItIsThisBuilds) {
  // The file beside the installer is taken only when its SHA-256 in hex equals TrayDigest; one
  // extra byte changes the digest, and an empty digest matches no file.
  struct Case {
    std::string name;
    std::string beside;  // the file beside the installer
    std::string digest;  // of the tray built with the agent
    bool copied;
  } cases[] = {
      {"this build's", "tray v2", base::HexEncode(base::Sha256("tray v2")), true},
      {"another program", "child's program", base::HexEncode(base::Sha256("tray v2")), false},
      {"one byte more", "tray v2 ", base::HexEncode(base::Sha256("tray v2")), false},
      {"no tray built", "tray v2", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout.InstallDir);
    w.notes.clear();
    // Clearing the Run key each case shows whether this run wrote the value.
    w.keys[kRunKey].clear();
    writeFile(tmp / "download" / "ostrel-tray.exe", c.beside);
    w.trayDigest = c.digest;
    // A refused tray is noted for the administrator but does not fail the install, and the agent
    // is still installed.
    ASSERT_TRUE(doInstall());  // the install goes on either way
    EXPECT_EQ(fs::exists(layout.TrayPath()), c.copied);
    EXPECT_FALSE(fs::exists(layout.TrayPath() + ".new"));
    EXPECT_EQ(w.keys[kRunKey].contains(kRunValue), c.copied);
    EXPECT_EQ(w.notes, c.copied ? std::vector<std::string>{}
                                : std::vector<std::string>{"install: tray beside the installer is not this build's; not installed"});
    EXPECT_EQ(readFile(layout.ExePath()), "agent v2");
  }
  // A tray already installed stays as it was.
  writeFile(layout.TrayPath(), "installed tray");
  ASSERT_TRUE(doInstall());
  EXPECT_EQ(readFile(layout.TrayPath()), "installed tray");
}

TEST_F(InstallTest, TrayCopyFailureFailsOnlyFromAnExplicitSource) {
  // A folder where the new tray file must go makes every tray copy fail.
  fs::create_directories(layout.TrayPath() + ".new");
  // A tray found beside the installer that fails to copy is skipped: the install succeeds with no
  // tray and no Run value.
  ASSERT_TRUE(doInstall());
  EXPECT_FALSE(fs::exists(layout.TrayPath()));
  EXPECT_TRUE(w.keys[kRunKey].empty());

  std::string explicitTray = (tmp / "download" / "ostrel-tray.exe").string();
  // A tray named explicitly that fails to copy fails the whole install.
  auto r = doInstall("https://b.example", "", "", explicitTray);
  ASSERT_FALSE(r);
  // Only the prefix is compared, because the system's text follows it.
  EXPECT_EQ(r.error().text().rfind("install: copy tray: open " + layout.TrayPath() + ".new: ", 0), 0u) << r.error().text();

  auto missing = doInstall("https://b.example", "", "", (tmp / "nowhere.exe").string());
  ASSERT_FALSE(missing);
  // The system's own words for a missing file follow the path.
  EXPECT_EQ(missing.error().text(),
            "install: copy tray: " + base::ReadFile((tmp / "nowhere.exe").string()).error().text());
  EXPECT_EQ(missing.error().text().rfind("install: copy tray: open " + (tmp / "nowhere.exe").string() + ": ", 0), 0u);
}

TEST_F(InstallTest, FailuresInStepOrder) {
  // Each case breaks one step; the error's prefix names that step, and earlier steps must have
  // succeeded to reach it.
  struct Case {
    std::string name;
    std::function<void(World&, InstallTest&)> arrange;
    std::string want;
  } cases[] = {
      {"agent copy", [](World&, InstallTest& t) { fs::remove(t.src); },
       "install: copy agent: open SRC: "},  // then the system's words for a missing file
      {"acl", [](World& w, InstallTest&) { w.results["icacls"] = failed(5, "Access is denied.\r\n"); },
       "install: acl: icacls: exit status 5: Access is denied.\r\n"},
      {"state", [](World&, InstallTest& t) { fs::create_directories(t.layout.StatePath()); },
       "install: state: "},
      {"registry", [](World& w, InstallTest&) { w.uncreatable.insert(kUninstallKey); },
       "install: registry uninstall key: RegCreateKeyExW: Access is denied."},
      {"scm", [](World& w, InstallTest&) { w.scmError = "OpenSCManagerW: Access is denied."; },
       "install: scm: OpenSCManagerW: Access is denied."},
      {"create", [](World& w, InstallTest&) { w.createError = "CreateServiceW: The service is marked for deletion."; },
       "install: create service: CreateServiceW: The service is marked for deletion."},
      {"update",
       [](World& w, InstallTest&) {
         w.serviceExists = true;
         w.updateError = "ChangeServiceConfigW: Access is denied.";
       },
       "install: update service: ChangeServiceConfigW: Access is denied."},
      {"start", [](World& w, InstallTest&) { w.startError = "StartServiceW: The service did not respond."; },
       "install: start service: StartServiceW: The service did not respond."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTest* self = this;
    World fresh;
    fresh.self = src;
    fresh.keys[kRunKey];
    // Assigning into w rather than making a new World keeps sys, which holds a reference to w,
    // looking at the current one.
    w = fresh;
    // Restores the agent that the "agent copy" case removes.
    writeFile(src, "agent v2");
    // Each run starts without a data folder, so every case goes through the create and ACL steps
    // again.
    fs::remove_all(layout.DataDir);
    c.arrange(w, *self);
    auto r = doInstall();
    ASSERT_FALSE(r);
    std::string want = c.want;
    if (auto p = want.find("SRC"); p != std::string::npos) want.replace(p, 3, src);
    // Prefix comparison, since some messages end with system text.
    EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
  }
  // A failing SafeBoot or event source key is skipped.
  w = World{};
  w.self = src;
  w.uncreatable = {"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel", kEventSourceKey};
  ASSERT_TRUE(doInstall());
  EXPECT_FALSE(w.keys.contains("SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel"));
  EXPECT_TRUE(w.keys.contains("SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Ostrel"));
}

// After elevation: stop and wait, kill the tray, delete the service, remove every registry entry,
// then hand the install folder to a detached cmd.exe.
TEST_F(InstallTest, UninstallRemovesEverythingAndSchedulesTheFolder) {
  ASSERT_TRUE(doInstall());
  w.calls.clear();
  ASSERT_TRUE(uninstall(sys, layout, false));
  std::vector<std::string> want = {
      "token admins",
      "connect scm", "open Ostrel", "stop", "query", "close service", "close scm",
      "run " + kSys + "taskkill.exe [/IM] [ostrel-tray.exe] [/F]",
      "connect scm", "open Ostrel", "delete", "close service", "close scm",
      "delete key " + std::string(kUninstallKey),
      "delete key SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel",
      "delete key SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Ostrel",
      "open key " + std::string(kRunKey),
      "delete value " + std::string(kRunKey) + " OstrelHelper",
      "delete key " + std::string(kEventSourceKey)};
  EXPECT_EQ(w.calls, want);
  EXPECT_TRUE(w.deleted);
  // Only the seeded Run key remains, with its value gone.
  EXPECT_EQ(w.keys, (std::map<std::string, std::map<std::string, std::string>>{{kRunKey, {}}}));
  EXPECT_FALSE(fs::exists(layout.DataDir));
  EXPECT_TRUE(fs::exists(layout.ExePath()));  // cmd.exe removes it after this process ends
  // cmd.exe and ping are started by full path from the system folder.
  EXPECT_EQ(w.detached, (std::vector<std::string>{kSys + "cmd.exe <cmd.exe /C " + kSys +
                                                  "ping.exe 127.0.0.1 -n 4 >nul & rmdir /S /Q \"" + layout.InstallDir +
                                                  "\">"}));
}

// With the state kept, the data folder and its update folder stay, so a reinstall finds the same
// enrollment.
TEST_F(InstallTest, UninstallKeepingTheStateLeavesTheDataFolder) {
  ASSERT_TRUE(doInstall());
  fs::create_directories(layout.UpdateDir());
  ASSERT_TRUE(uninstall(sys, layout, true));
  EXPECT_TRUE(fs::exists(layout.StatePath()));
  EXPECT_TRUE(fs::exists(layout.UpdateDir()));
  EXPECT_EQ(state().EnrollToken, "OSL-AAAA-BBBB-CCCC");
}

// Leftover keys are removed even though no service was ever made; a failing service manager does
// not fail the uninstall, and the folder removal is still scheduled.
TEST_F(InstallTest, UninstallOfWhatWasNeverInstalledSucceeds) {
  w.keys[kUninstallKey]["DisplayName"] = "sz:left over";
  ASSERT_TRUE(uninstall(sys, layout, false));
  EXPECT_FALSE(w.keys.contains(kUninstallKey));
  EXPECT_EQ(w.detached.size(), 1u);

  w.scmError = "OpenSCManagerW: Access is denied.";
  EXPECT_TRUE(uninstall(sys, layout, false));
  EXPECT_EQ(w.detached.size(), 2u);
}

TEST_F(InstallTest, UninstallNeedsElevation) {
  w.admin = false;
  auto r = uninstall(sys, layout, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "uninstall: run from an elevated (Administrator) prompt");
  // Refused before anything is started.
  EXPECT_TRUE(w.detached.empty());
}

// The service never reaches Stopped, so stopService polls on the fake clock until about 30 seconds
// have passed; the 300 ms margin allows for the poll interval.
TEST_F(InstallTest, StopServiceGivesUpAfterThirtySecondsWithoutError) {
  w.serviceExists = true;
  w.state = ServiceState::Running;
  w.ignoresStop = true;
  ASSERT_TRUE(stopService(sys));
  EXPECT_GE(w.slept, 30s - 300ms);
  EXPECT_LE(w.slept, 30s + 300ms);

  // A refused stop control is an error unless the service is already stopped.
  w.stopError = "ControlService: The service has not been started.";
  w.state = ServiceState::Stopped;
  EXPECT_TRUE(stopService(sys));
  w.state = ServiceState::Running;
  auto r = stopService(sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ControlService: The service has not been started.");

  // A service that cannot be opened counts as stopped.
  w.serviceExists = false;
  EXPECT_TRUE(stopService(sys));
}

// Installed means the service opens; a failing service manager counts as not installed.
TEST_F(InstallTest, IsInstalledAndSelfUninstall) {
  EXPECT_FALSE(isInstalled(sys));
  w.serviceExists = true;
  EXPECT_TRUE(isInstalled(sys));
  w.scmError = "OpenSCManagerW: Access is denied.";
  EXPECT_FALSE(isInstalled(sys));

  ASSERT_TRUE(requestSelfUninstall(sys, layout, "parent_retire"));
  // The installed agent, not the running one, is started with its uninstall arguments.
  EXPECT_EQ(w.detached, (std::vector<std::string>{layout.ExePath() + " [uninstall] [-approved] [-reason] [parent_retire]"}));
}

// Only StartPending and Running count as running; a missing service or a failing service manager
// answers false.
TEST_F(InstallTest, ServiceRunningWhileStartingOrRunning) {
  EXPECT_FALSE(serviceRunning(sys));  // not installed
  w.serviceExists = true;
  const std::pair<ServiceState, bool> cases[] = {{ServiceState::Stopped, false},
                                                 {ServiceState::StartPending, true},
                                                 {ServiceState::StopPending, false},
                                                 {ServiceState::Running, true}};
  for (auto [state, running] : cases) {
    w.state = state;
    EXPECT_EQ(serviceRunning(sys), running) << static_cast<int>(state);
  }
  w.scmError = "OpenSCManagerW: Access is denied.";
  EXPECT_FALSE(serviceRunning(sys));
}

TEST_F(InstallTest, PayloadFolderIsNewAndProtectedInTheInstallFolder) {
  // The folder is made inside the install folder through CreateProtectedFolder, the only call
  // logged.
  auto made = newPayloadFolder(sys, layout, "setup-1");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, join(layout.InstallDir, "setup-1"));
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"create protected " + *made}));
  // One that is there already, whoever made it, is not taken.
  auto again = newPayloadFolder(sys, layout, "setup-1");
  ASSERT_FALSE(again);
  // The exclusive create fails, and its error is returned as it is, with no prefix.
  EXPECT_EQ(again.error().text(), "CreateDirectoryW: Cannot create a file when that file already exists.");
}

TEST_F(InstallTest, ServiceStartAndRegistryVersion) {
  // The start is delayed by an eight-count ping, then sc.exe starts the service, all by full
  // system paths.
  scheduleServiceStart(sys);
  EXPECT_EQ(w.detached, (std::vector<std::string>{kSys + "cmd.exe <cmd.exe /C " + kSys + "ping.exe 127.0.0.1 -n 8 >nul & " +
                                                  kSys + "sc.exe start Ostrel>"}));

  // Without the uninstall key the open fails and nothing is written.
  refreshRegistryVersion(sys, "0.4.0");  // not installed: nothing is created
  EXPECT_FALSE(w.keys.contains(kUninstallKey));
  w.keys[kUninstallKey]["DisplayVersion"] = "sz:0.0.1";
  refreshRegistryVersion(sys, "0.4.0");
  EXPECT_EQ(w.keys[kUninstallKey]["DisplayVersion"], "sz:0.4.0");
}

// ---- Files: the copies and the update swaps, in a real folder.

class FilesTest : public ::testing::Test {
 protected:
  // A real install folder under the temporary folder; the data folder is not created.
  FilesTest() : sys(w) {
    layout = Layout{(tmp / "pf").string(), (tmp / "pd").string()};
    fs::create_directories(tmp / "pf");
  }
  // A path inside the test's install folder.
  std::string p(const std::string& name) { return (tmp / "pf" / name).string(); }

  testing::TempDir tmp;
  World w;
  FakeSystem sys;
  Layout layout;
};

// After a copy neither ".new" nor ".old" is left, including a stale ".old" from before.
TEST_F(FilesTest, CopyFileReplacesThroughNewAndOld) {
  writeFile(p("src"), std::string(200000, 'x'));  // more than one buffer
  writeFile(p("dst"), "old");
  writeFile(p("dst.old"), "older");
  ASSERT_TRUE(copyFile(p("src"), p("dst")));
  EXPECT_EQ(readFile(p("dst")), std::string(200000, 'x'));
  EXPECT_FALSE(fs::exists(p("dst.new")));
  EXPECT_FALSE(fs::exists(p("dst.old")));

  // A missing source fails before the target is touched: no ".new" and the old content stays.
  auto r = copyFile(p("missing"), p("dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), base::ReadFile(p("missing")).error().text());  // "open PATH: " and the system's words
  EXPECT_EQ(r.error().text().rfind("open " + p("missing") + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(p("dst.new")));
  EXPECT_EQ(readFile(p("dst")), std::string(200000, 'x'));

  // The new file cannot replace a folder: the old file is kept aside under ".old".
  fs::create_directories(p("dir/inside"));
  // A folder at the target cannot be replaced by the file, so the copy fails and the folder stays.
  ASSERT_FALSE(copyFile(p("src"), p("dir")));
  EXPECT_TRUE(fs::is_directory(p("dir")));
}

TEST_F(FilesTest, CopyPlainAndFileExists) {
  writeFile(p("a"), "data");
  // copyPlain writes straight to the target with no side files, truncating a longer old file.
  ASSERT_TRUE(copyPlain(p("a"), p("b")));
  EXPECT_EQ(readFile(p("b")), "data");
  writeFile(p("c"), "longer old content");
  ASSERT_TRUE(copyPlain(p("a"), p("c")));
  EXPECT_EQ(readFile(p("c")), "data");  // truncated

  EXPECT_FALSE(copyPlain(p("missing"), p("d")));
  EXPECT_FALSE(fs::exists(p("d")));
  auto r = copyPlain(p("a"), p("no/such/folder"));
  ASSERT_FALSE(r);
  // The system's own text follows, which differs between the platforms.
  EXPECT_EQ(r.error().text().rfind("open " + p("no/such/folder") + ": ", 0), 0u) << r.error().text();
  // A missing parent folder is reported as ErrNotExist, whatever the system's words.
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist())) << r.error().text();

  EXPECT_TRUE(fileExists(p("a")));
  EXPECT_FALSE(fileExists(p("missing")));
  // A folder is not a file here.
  EXPECT_FALSE(fileExists((tmp / "pf").string()));
}

TEST_F(FilesTest, StageKeepsThePreviousBuilds) {
  writeFile(layout.ExePath(), "agent 1");
  writeFile(layout.ExePath() + ".prev", "agent 0");
  writeFile(layout.TrayPath(), "tray 1");
  writeFile(tmp / "dl" / "ostrel.exe", "agent 2");
  writeFile(tmp / "dl" / "ostrel-tray.exe", "tray 2");
  const std::string agent = (tmp / "dl" / "ostrel.exe").string(), tray = (tmp / "dl" / "ostrel-tray.exe").string();
  // The copies wait beside the installed builds, which nothing has touched yet.
  ASSERT_TRUE(prepareUpdate(layout, agent, tray));
  EXPECT_EQ(readFile(layout.ExePath() + ".new"), "agent 2");
  EXPECT_EQ(readFile(layout.TrayPath() + ".new"), "tray 2");
  EXPECT_EQ(readFile(layout.ExePath()), "agent 1");
  EXPECT_TRUE(w.calls.empty());
  // stageUpdate kills the tray, moves each installed build to ".prev", replacing the older
  // ".prev", and renames ".new" into place.
  ASSERT_TRUE(stageUpdate(sys, layout, agent, tray));
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".new"));
  EXPECT_FALSE(fs::exists(layout.TrayPath() + ".new"));
  EXPECT_EQ(readFile(layout.ExePath()), "agent 2");
  EXPECT_EQ(readFile(layout.ExePath() + ".prev"), "agent 1");
  EXPECT_EQ(readFile(layout.TrayPath()), "tray 2");
  EXPECT_EQ(readFile(layout.TrayPath() + ".prev"), "tray 1");
  EXPECT_EQ(w.calls, (std::vector<std::string>{"run " + kSys + "taskkill.exe [/IM] [ostrel-tray.exe] [/F]"}));
  EXPECT_TRUE(fs::exists(tmp / "dl" / "ostrel.exe"));  // downloads stay

  // Without a tray offer the tray is not touched.
  w.calls.clear();
  // An empty tray source skips the tray in both steps, so no taskkill runs.
  ASSERT_TRUE(prepareUpdate(layout, agent, ""));
  ASSERT_TRUE(stageUpdate(sys, layout, agent, ""));
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(readFile(layout.TrayPath()), "tray 2");
}

TEST_F(FilesTest, StageFailuresPutTheOldBuildBack) {
  writeFile(layout.ExePath(), "agent 1");
  // A missing agent source fails preparation with "update: install new agent: " before any ".new"
  // exists.
  auto r = prepareUpdate(layout, (tmp / "missing.exe").string(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "update: install new agent: " + base::ReadFile((tmp / "missing.exe").string()).error().text());
  EXPECT_EQ(r.error().text().rfind("update: install new agent: open " + (tmp / "missing.exe").string() + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".new"));
  // Staging without a prepared copy puts the installed build back.
  auto unprepared = stageUpdate(sys, layout, (tmp / "missing.exe").string(), "");
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().text().rfind("update: install new agent: rename ", 0), 0u) << unprepared.error().text();
  EXPECT_EQ(readFile(layout.ExePath()), "agent 1");
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".prev"));

  // A tray that cannot be copied is not reported; the old one stays.
  writeFile(layout.TrayPath(), "tray 1");
  writeFile(tmp / "dl" / "ostrel.exe", "agent 2");
  const std::string agent = (tmp / "dl" / "ostrel.exe").string(), missingTray = (tmp / "missing-tray.exe").string();
  // A tray source that cannot be read is skipped in both steps; the agent is still swapped.
  ASSERT_TRUE(prepareUpdate(layout, agent, missingTray));
  ASSERT_TRUE(stageUpdate(sys, layout, agent, missingTray));
  EXPECT_EQ(readFile(layout.ExePath()), "agent 2");
  EXPECT_EQ(readFile(layout.TrayPath()), "tray 1");

  // With no installed agent to move to ".prev", staging fails at the "keep previous agent" step.
  fs::remove(layout.ExePath());
  ASSERT_TRUE(prepareUpdate(layout, agent, ""));
  auto gone = stageUpdate(sys, layout, agent, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text().rfind("update: keep previous agent: rename ", 0), 0u) << gone.error().text();
}

TEST_F(FilesTest, RollbackRestoresThePreviousBuilds) {
  writeFile(layout.ExePath(), "agent 2");
  // Without ".prev" the rollback fails before starting anything.
  auto none = rollbackUpdate(sys, layout);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "update: no previous agent to roll back to");
  EXPECT_TRUE(w.calls.empty());

  writeFile(layout.ExePath() + ".prev", "agent 1");
  writeFile(layout.ExePath() + ".bad", "agent 0");
  // The current agent goes to ".bad", replacing any older one, and ".prev" takes its place.
  ASSERT_TRUE(rollbackUpdate(sys, layout));
  EXPECT_EQ(readFile(layout.ExePath()), "agent 1");
  EXPECT_EQ(readFile(layout.ExePath() + ".bad"), "agent 2");
  EXPECT_FALSE(fs::exists(layout.ExePath() + ".prev"));
  EXPECT_TRUE(w.calls.empty());  // no tray spare: trays are left running

  // A tray spare from an earlier update comes back too.
  writeFile(layout.ExePath() + ".prev", "agent 0");
  writeFile(layout.TrayPath(), "tray 2");
  writeFile(layout.TrayPath() + ".prev", "tray 1");
  // A tray ".prev" makes the rollback kill the running trays and swap the tray the same way.
  ASSERT_TRUE(rollbackUpdate(sys, layout));
  EXPECT_EQ(readFile(layout.TrayPath()), "tray 1");
  EXPECT_EQ(readFile(layout.TrayPath() + ".bad"), "tray 2");
  EXPECT_EQ(w.calls, (std::vector<std::string>{"run " + kSys + "taskkill.exe [/IM] [ostrel-tray.exe] [/F]"}));
}

// run looks a tool up only as name plus ".exe" in the system folder; a failure's text is the name,
// the status, and the output.
TEST(RunTest, FailureCarriesTheProgramTheErrorAndTheOutput) {
  World w;
  FakeSystem sys(w);
  w.results["icacls"] = failed(1332, "No mapping between account names and security IDs was done.\r\n");
  auto r = run(sys, "icacls", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "icacls: exit status 1332: No mapping between account names and security IDs was done.\r\n");
  EXPECT_TRUE(run(sys, "taskkill", {}));
  // Only ever from the system folder, by the full path.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"run " + kSys + "icacls.exe [x]", "run " + kSys + "taskkill.exe"}));
}

}  // namespace
}  // namespace ostrel::install
