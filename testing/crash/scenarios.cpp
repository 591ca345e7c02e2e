/*
 * Builds the crash scenarios and the check of the next start. Each arrange writes Standin
 * executables, the state store and the World file under dir. Each act runs the real update,
 * rollback, confirmation or install code; AgentRun connects the agent's update platform to the
 * install functions on dir's layout and its World. FakeNet answers every request with 200 and
 * serves the new builds at the two download paths. NextStart replays up to 8 starts, loading
 * whatever is installed and running its boot code, then checks the version, the registry and the
 * tray. InWindow finds the back-to-back renames of a live executable in a trace.
 */
#include <filesystem>

#include "agent/agent_internal.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/version.h"
#include "config/config.h"
#include "svc/svc.h"
#include "testing/crash/harness.h"
#include "testing/fake_enforcer.h"
#include "testing/signing.h"
#include "testing/test_key.h"
#include "transport/transport.h"

namespace ostrel::crash {

namespace fs = std::filesystem;
using base::Result;

namespace {

// kNew is the build's own AgentVersion, so every offer moves from kOld to the version under test.
const std::string kOld = "0.2.9";
const std::string kNew = std::string(base::AgentVersion);
constexpr const char* kURL = "https://backend.test";
constexpr const char* kSafeMin = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel";
constexpr const char* kSafeNet = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Ostrel";

// Program files and program data sit in pf and pd under dir, so the harness's reset clears both
// along with everything else.
install::Layout layoutIn(const std::string& dir) { return {dir + "/pf", dir + "/pd"}; }
std::string worldIn(const std::string& dir) { return dir + "/world"; }

// Generated once per process on first use. A child forked later inherits the same key, so offer
// signatures match the public key that enrolledState stored.
const testing::TestKey& key() {
  static const testing::TestKey k = testing::TestKey::Generate();
  return k;
}

// The backend and the download server: every call answers 200; the downloads are the new
// stand-ins, handed over in pieces as a network would.
class FakeNet final : public base::HttpClient {
 public:
  // Requests other than the two download paths get the 200 response with body "{}".
  Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest& req) override {
    base::HttpResponse resp{200, {}, "{}"};
    std::string body;
    if (req.url.ends_with("/dl/ostrel.exe")) body = Standin("agent", kNew);
    if (req.url.ends_with("/dl/ostrel-tray.exe")) body = Standin("tray", kNew);
    if (body.empty()) return resp;
    resp.body.clear();
    // Passes the body to bodySink in 64 KiB pieces: a 256 KiB Standin arrives as 4 calls. A sink
    // that returns false ends the request with ErrBodySinkStopped.
    for (size_t at = 0; at < body.size(); at += 65536) {
      if (req.bodySink && !req.bodySink(std::string_view(body).substr(at, 65536))) {
        return base::Fail(base::ErrBodySinkStopped());
      }
    }
    // Without a sink, the whole body is returned in the response instead.
    if (!req.bodySink) resp.body = body;
    return resp;
  }
};

std::shared_ptr<FakeNet> net() {
  static auto n = std::make_shared<FakeNet>();
  return n;
}

// The hashes are taken over exactly the bytes FakeNet serves, and the signature covers the version
// and both hashes. With tray false, TraySHA256 stays unset.
update::Offer offer(bool tray) {
  update::Offer o{.Version = kNew, .URL = std::string(kURL) + "/dl/ostrel.exe",
                  .SHA256 = base::HexEncode(base::Sha256(Standin("agent", kNew)))};
  if (tray) {
    o.TrayURL = std::string(kURL) + "/dl/ostrel-tray.exe";
    o.TraySHA256 = base::HexEncode(base::Sha256(Standin("tray", kNew)));
  }
  o.Signature = testing::SignOffer(key(), o.Version, o.SHA256, o.TraySHA256);
  return o;
}

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  // Aborting stops the harness, because a scenario whose files could not be written would check
  // nothing.
  if (!base::WriteFileSync(path, data, 0644)) std::abort();
}

void enrolledState(const std::string& dir, update::State u) {
  auto store = config::Store::Open(layoutIn(dir).StatePath()).value();
  auto r = store->Update([&](config::State& st) {
    st.BackendURL = kURL;
    st.DeviceID = "dev-1";
    st.AuthToken = "tok-1";
    st.PubKeyB64 = key().PublicKeyBase64();
    st.Update = u;
  });
  if (!r) std::abort();
}

// An installed agent and tray of version, with the machine's entries.
void installed(const std::string& dir, const std::string& agent, const std::string& tray, const std::string& shown) {
  auto l = layoutIn(dir);
  put(l.ExePath(), Standin("agent", agent));
  if (!tray.empty()) put(l.TrayPath(), Standin("tray", tray));
  World w(worldIn(dir));
  w.setService(true);
  // Both Safe Mode keys are required by NextStart.
  for (const char* k : {kSafeMin, kSafeNet}) w.setValue(k, "", "Service");
  // The shown version can differ from the installed one: the rollback and confirmation arranges
  // show kOld while kNew is installed.
  w.setValue(install::kUninstallKey, "DisplayVersion", shown);
}

// One start of the agent as version, on the files in dir, with the installer's operations on
// them and the faked machine.
struct AgentRun {
  // If the store fails to open, err is set and a stays null; NextStart reports that as "state:
  // ...".
  AgentRun(const std::string& dir, const std::string& version) : world(worldIn(dir)), l(layoutIn(dir)) {
    auto opened = config::Store::Open(l.StatePath());
    if (!opened) {
      err = opened.error().text();
      return;
    }
    store = std::move(*opened);
    agent::UpdatePlatform p;
    // The update is supported only while an executable exists at ExePath.
    p.Supported = [this] { return install::fileExists(l.ExePath()); };
    p.Dir = [this] { return l.UpdateDir(); };
    p.Prepare = [this](const std::string& a, const std::string& t) { return install::prepareUpdate(l, a, t); };
    p.Stage = [this](const std::string& a, const std::string& t) { return install::stageUpdate(world, l, a, t); };
    p.Rollback = [this] { return install::rollbackUpdate(world, l); };
    p.ScheduleServiceStart = [this] { install::scheduleServiceStart(world); };
    // version is captured by value, so the registry gets the version this run was started as.
    p.RefreshRegistryVersion = [this, version] { install::refreshRegistryVersion(world, version); };
    a = std::make_unique<agent::AgentImpl>(store, std::make_shared<testing::FakeEnforcer>(), log, p);
    a->version = version;
    a->http = net();
    a->newSampler = nullptr;
    a->setupUpdater();
    // Set after setupUpdater so that the updater's downloads also come from FakeNet.
    a->upd->Client = net();
  }

  World world;
  install::Layout l;
  std::string err;
  std::shared_ptr<config::Store> store;
  base::Logger log{[](std::string_view) {}};
  std::unique_ptr<agent::AgentImpl> a;
};

void update(const std::string& dir, bool tray) {
  AgentRun run(dir, kOld);
  run.a->considerUpdate(base::Context::Background(), offer(tray));
  // A closed restart signal means considerUpdate asked for a restart, so the service start is
  // scheduled on the World.
  if (run.a->restart.Closed()) install::scheduleServiceStart(run.world);
}

void reinstall(const std::string& dir, const std::string& token) {
  World w(worldIn(dir));
  (void)install::install(w, layoutIn(dir), kURL, token, dir + "/src/ostrel.exe", dir + "/src/ostrel-tray.exe");
}

// The sources that reinstall and fresh install copy from.
void newBuildSources(const std::string& dir) {
  put(dir + "/src/ostrel.exe", Standin("agent", kNew));
  put(dir + "/src/ostrel-tray.exe", Standin("tray", kNew));
}

}  // namespace

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> out;
  out.push_back({.name = "update with tray",
                 .arrange =
                     [](const std::string& dir) {
                       installed(dir, kOld, kOld, kOld);
                       enrolledState(dir, {});
                     },
                 .act = [](const std::string& dir) { update(dir, true); },
                 .allowed = {kOld, kNew},
                 .tray = true});
  out.push_back({.name = "update, agent only",
                 .arrange =
                     [](const std::string& dir) {
                       installed(dir, kOld, kOld, kOld);
                       enrolledState(dir, {});
                     },
                 .act = [](const std::string& dir) { update(dir, false); },
                 .allowed = {kOld, kNew},
                 .tray = true});
  // Boots 3 makes this act the fourth start. Only kOld is allowed, and kNew is marked broken, so
  // NextStart keeps restarting past kNew until the old build runs.
  out.push_back({.name = "rollback (4th start)",
                 .arrange =
                     [](const std::string& dir) {
                       installed(dir, kNew, kNew, kOld);
                       auto l = layoutIn(dir);
                       put(l.ExePath() + ".prev", Standin("agent", kOld));
                       put(l.TrayPath() + ".prev", Standin("tray", kOld));
                       enrolledState(dir, {.Pending = kNew, .Previous = kOld, .Boots = 3});
                     },
                 .act = [](const std::string& dir) { (void)AgentRun(dir, kNew).a->bootUpdate(); },
                 .allowed = {kOld},
                 .broken = kNew,
                 .tray = true});
  // Only kNew is allowed: once a start has been confirmed, the next start must keep the new build.
  out.push_back({.name = "confirmation",
                 .arrange =
                     [](const std::string& dir) {
                       installed(dir, kNew, kNew, kOld);
                       put(layoutIn(dir).ExePath() + ".prev", Standin("agent", kOld));
                       enrolledState(dir, {.Pending = kNew, .Previous = kOld, .Boots = 1});
                     },
                 .act =
                     [](const std::string& dir) {
                       AgentRun run(dir, kNew);
                       run.a->cli = transport::Client::New(kURL, "tok-1", net());
                       run.a->confirmUpdate();
                     },
                 .allowed = {kNew},
                 .tray = true});
  out.push_back({.name = "reinstall",
                 .arrange =
                     [](const std::string& dir) {
                       installed(dir, kOld, kOld, kOld);
                       enrolledState(dir, {});
                       newBuildSources(dir);
                     },
                 .act = [](const std::string& dir) { reinstall(dir, ""); },
                 .allowed = {kOld, kNew},
                 .tray = true});
  // A stop before the service exists leaves nothing installed, which this scenario accepts as "not
  // installed".
  out.push_back({.name = "fresh install",
                 .arrange = [](const std::string& dir) { newBuildSources(dir); },
                 .act = [](const std::string& dir) { reinstall(dir, "OSL-AAAA-BBBB-CCCC"); },
                 .allowed = {kNew},
                 .mayBeUninstalled = true,
                 .tray = true});
  return out;
}

Outcome NextStart(const Scenario& s, const std::string& dir) {
  // World is read from its file, so the check sees what the stopped child left behind.
  if (!World(worldIn(dir)).serviceExists()) {
    if (s.mayBeUninstalled) return {true, "not installed"};
    return {false, "no service"};
  }
  const auto l = layoutIn(dir);
  // A restart request or a broken build continues the loop and reloads whatever is now at ExePath.
  // After 8 starts without settling, the result is "never settles".
  for (int start = 0; start < 8; ++start) {
    std::string why;
    auto exe = LoadFile(l.ExePath(), &why);
    if (!exe) return {false, "ostrel.exe " + why};
    AgentRun run(dir, exe->version);
    if (!run.a) return {false, "state: " + run.err};
    if (auto r = run.a->bootUpdate(); !r) {
      if (base::Is(r.error(), svc::ErrRestartRequested())) continue;
      return {false, "boot: " + r.error().text()};
    }
    // A broken build neither confirms nor is checked; the next iteration starts it again.
    if (exe->version == s.broken) continue;  // dies before its first heartbeat; restarted
    run.a->cli = transport::Client::New(kURL, "tok-1", net());
    run.a->confirmUpdate();

    if (!s.allowed.contains(exe->version)) return {false, "runs " + exe->version};
    World w(worldIn(dir));
    const auto& keys = w.keys();
    // A missing key or value is shown as "none", which fails the comparison below.
    auto shown = keys.contains(install::kUninstallKey) && keys.at(install::kUninstallKey).contains("DisplayVersion")
                     ? keys.at(install::kUninstallKey).at("DisplayVersion")
                     : std::string("none");
    if (shown != exe->version) return {false, "runs " + exe->version + ", shows " + shown};
    if (!keys.contains(kSafeMin) || !keys.contains(kSafeNet)) return {false, "no Safe Mode keys"};
    if (s.tray) {
      auto tray = LoadFile(l.TrayPath(), &why);
      if (!tray) return {false, "tray " + why};
    }
    return {true, exe->version};
  }
  return {false, "never settles"};
}

bool InWindow(const std::vector<std::string>& trace, size_t i) {
  // Index 0 has no predecessor, and an index at or past the end is the stop after the last
  // operation, so neither can be a second rename.
  if (i == 0 || i >= trace.size()) return false;
  auto words = [](const std::string& line) {
    std::vector<std::string> w;
    size_t at = 0;
    // Splits on single spaces; at <= size keeps a trailing empty word. "rename a b" gives three
    // words, matching the "op path to" lines written by Disk::Before.
    while (at <= line.size()) {
      auto sp = line.find(' ', at);
      if (sp == std::string::npos) sp = line.size();
      w.push_back(line.substr(at, sp - at));
      at = sp + 1;
    }
    return w;
  };
  auto second = words(trace[i]), first = words(trace[i - 1]);
  if (second.size() != 3 || first.size() != 3 || second[0] != "rename" || first[0] != "rename") return false;
  const std::string& live = second[2];
  bool executable = live.ends_with("/ostrel.exe") || live.ends_with("/ostrel-tray.exe");
  // The first rename must move the live path away, as in "rename d/ostrel.exe d/ostrel.exe.prev",
  // and the second must fill it again, as in "rename d/ostrel.exe.new d/ostrel.exe". Between the
  // two, no executable is at that path.
  return executable && first[1] == live;
}

}  // namespace ostrel::crash
