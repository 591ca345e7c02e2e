// How long a blocked program lives under the process watcher, and what the watcher costs while
// nothing happens. The real lister and killer of the platform, a rule naming one program:
//
//   procwatch_lifetime [-interval-ms 250] [-launches 50] [-idle-seconds 20] [-full-pass-ms N]
//
// First the watcher runs alone for the idle time, and its process's CPU time over it is reported
// as a share of one core, beside the watcher's own share worked out from a full pass and a tick
// between full passes, timed on their own. Then a copy of this program named blockedgame (.exe on
// Windows) is started -launches times, each at a random moment of the scan interval, and its
// lifetime is taken from the start call to the watcher's kill: median and worst, and any launch
// not killed at all. (Run with -sleep, the program only waits a minute: that is the blocked copy.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "bench/cpu_time.h"
#include "procwatch/procwatch.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// A policy of one name rule: no digest is wanted.
class OneName final : public procwatch::Evaluator, public procwatch::DigestProbe {
 public:
  explicit OneName(std::string name) : name_(std::move(name)) {}
  std::string AppBlocked(const procwatch::Proc& p) override { return p.Name == name_ ? "name" : ""; }
  bool WantsDigest() override { return false; }

 private:
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "-sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  long intervalMs = 250, launches = 50, idleSeconds = 20, fullPassMs = 0;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    long v = std::stol(args[i + 1]);
    if (args[i] == "-interval-ms") intervalMs = v;
    else if (args[i] == "-launches") launches = v;
    else if (args[i] == "-idle-seconds") idleSeconds = v;
    else if (args[i] == "-full-pass-ms") fullPassMs = v;  // else the watcher's own
  }

  fs::path self = procwatch::OwnImagePath();
  fs::path dir = fs::temp_directory_path() / ("procwatch-lifetime-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::path victim = dir / ("blockedgame" + self.extension().string());
  fs::copy_file(self, victim);

  // When the watcher last killed the copy: the end of a launch's life (its own end can be seen
  // later, when Wine's helpers hold its output open).
  std::atomic<Clock::rep> killedAt{0};
  auto w = procwatch::NewWatcher(procwatch::NewLister(), procwatch::NewKiller(),
                                 std::make_shared<OneName>(base::ToLower(victim.filename().string())),
                                 [&killedAt](const procwatch::Proc&, const std::string&, const std::string&) {
                                   killedAt = Clock::now().time_since_epoch().count();
                                 });
  w->SetInterval(std::chrono::milliseconds(intervalMs));
  if (fullPassMs > 0) w->SetFullPassEvery(std::chrono::milliseconds(fullPassMs));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task([&w, c = ctx] { (void)w->Run(c); });

  // The first pass reads every running program's image: let it finish before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double cpu0 = benchcpu::ProcessCPUSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double cpu = benchcpu::ProcessCPUSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  // The watcher's own share, apart from the judging of programs this machine starts meanwhile: a
  // full pass with nothing new, and a tick between full passes (a look at the change probe, or a
  // wait on the start notices that finds none).
  // CPU per call, over enough calls for a coarse clock (Wine's counts in 10 ms steps).
  auto perCall = [](const auto& fn) {
    double t0 = benchcpu::ThreadCPUSeconds(), used = 0;
    long calls = 0;
    for (auto until = Clock::now() + std::chrono::seconds(10); used < 0.3 && Clock::now() < until;) {
      for (int i = 0; i < 100; ++i) fn();
      calls += 100;
      used = benchcpu::ThreadCPUSeconds() - t0;
    }
    return used / static_cast<double>(calls);
  };
  procwatch::Watcher probe(procwatch::NewLister(), nullptr, std::make_shared<OneName>("none"), nullptr);
  probe.Scan();
  double perPass = perCall([&probe] { probe.Scan(); });
  std::shared_ptr<procwatch::Lister> lister = procwatch::NewLister();
  std::size_t listed = lister->List().value_or(std::vector<procwatch::Proc>{}).size();
  double interval = intervalMs / 1000.0;
  double full = interval, share = 0;
  char between[160] = "a full pass every tick";
  auto* notices = dynamic_cast<procwatch::StartNotices*>(lister.get());
  auto* changes = dynamic_cast<procwatch::ChangeProbe*>(lister.get());
  if (std::unique_ptr<procwatch::StartFeed> feed = notices ? notices->Subscribe() : nullptr) {
    // Woken only by a notice or for a full pass.
    full = fullPassMs > 0 ? fullPassMs / 1000.0 : std::chrono::duration<double>(procwatch::kFullPassEveryNoticed).count();
    std::vector<procwatch::Start> starts;
    double look = perCall([&] {
      starts.clear();
      feed->Wait(Clock::now(), starts);
    });
    std::snprintf(between, sizeof between, "waits on start notices, no ticks (a look that finds none: %.1f us)",
                  look * 1e6);
  } else if (changes != nullptr) {
    full = fullPassMs > 0 ? fullPassMs / 1000.0 : std::chrono::duration<double>(procwatch::kFullPassEvery).count();
    double tick = perCall([changes] { (void)changes->Changed(); });
    share = tick / interval;
    std::snprintf(between, sizeof between, "the change probe every %.2f s: %.1f us", interval, tick * 1e6);
  }
  share += perPass / full;

  std::mt19937 rng(7);
  std::uniform_int_distribution<long> phase(0, intervalMs);
  std::vector<double> lives;
  for (long i = 0; i < launches; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    auto [runCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto start = Clock::now();
    base::RunResult r = base::RunProgram(runCtx, victim.string(), {"-sleep"});
    stop();
    // The report follows the kill on the watcher's task: the end can be seen here first.
    for (int spin = 0; spin < 100 && Clock::time_point(Clock::duration(killedAt.load())) < start; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Clock::time_point killed{Clock::duration(killedAt.load())};
    if (killed < start) {
      std::fprintf(stderr, "launch %ld was not killed (exit code %lld)\n", i, static_cast<long long>(r.exitCode));
      continue;
    }
    lives.push_back(std::chrono::duration<double, std::milli>(killed - start).count());
  }
  cancel();
  task.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::sort(lives.begin(), lives.end());
  double median = lives.empty() ? 0 : lives.size() % 2 ? lives[lives.size() / 2]
                                                       : (lives[lives.size() / 2 - 1] + lives[lives.size() / 2]) / 2;
  std::printf("interval %ld ms: lifetime of a blocked program over %zu launches: median %.0f ms, worst %.0f ms\n",
              intervalMs, lives.size(), median, lives.empty() ? 0 : lives.back());
  std::printf("  idle: %.4f %% of one core over %.0f s (programs this machine started meanwhile included)\n",
              cpu / wall * 100, wall);
  std::printf("  watcher alone: a full pass over %zu processes %.1f us every %.2f s; between: %s; %.4f %% of one "
              "core\n",
              listed, perPass * 1e6, full, between, share * 100);
  return lives.size() == static_cast<std::size_t>(launches) ? 0 : 1;
}
