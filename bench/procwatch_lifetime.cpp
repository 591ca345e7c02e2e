// How long a blocked program lives under the process watcher, and what the watcher costs while
// nothing happens. The real lister and killer of the platform, a rule naming one program:
//
//   procwatch_lifetime [-interval-ms 250] [-launches 50] [-idle-seconds 20]
//
// First the watcher runs alone for the idle time, and its process's CPU time over it is reported
// as a share of one core. Then a copy of this program named blockedgame (.exe on Windows) is
// started -launches times, each at a random moment of the scan interval, and its lifetime is taken
// from the start call to the moment its end is seen: median and worst. (Run with -sleep, the
// program only waits a minute: that is the blocked copy.)
#include <algorithm>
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
#include "bench/cpu_time.h"
#include "procwatch/procwatch.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

class OneName final : public procwatch::Evaluator {
 public:
  explicit OneName(std::string name) : name_(std::move(name)) {}
  std::string AppBlocked(const procwatch::Proc& p) override { return p.Name == name_ ? "name" : ""; }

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
  long intervalMs = 250, launches = 50, idleSeconds = 20;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    long v = std::stol(args[i + 1]);
    if (args[i] == "-interval-ms") intervalMs = v;
    else if (args[i] == "-launches") launches = v;
    else if (args[i] == "-idle-seconds") idleSeconds = v;
  }

  fs::path self = procwatch::OwnImagePath();
  fs::path dir = fs::temp_directory_path() / ("procwatch-lifetime-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  fs::path victim = dir / ("blockedgame" + self.extension().string());
  fs::copy_file(self, victim);

  auto w = procwatch::NewWatcher(procwatch::NewLister(), procwatch::NewKiller(),
                                 std::make_shared<OneName>(victim.filename().string()), nullptr);
  w->SetInterval(std::chrono::milliseconds(intervalMs));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread task([&w, c = ctx] { (void)w->Run(c); });

  // The first pass reads every running program's image: let it finish before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double cpu0 = benchcpu::ProcessCPUSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double cpu = benchcpu::ProcessCPUSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  std::mt19937 rng(7);
  std::uniform_int_distribution<long> phase(0, intervalMs);
  std::vector<double> lives;
  for (long i = 0; i < launches; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
    auto [runCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto start = Clock::now();
    base::RunResult r = base::RunProgram(runCtx, victim.string(), {"-sleep"});
    auto end = Clock::now();
    stop();
    if (r.exitCode == 0) {
      std::fprintf(stderr, "launch %ld was not killed\n", i);
      continue;
    }
    lives.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  cancel();
  task.join();
  std::error_code ec;
  fs::remove_all(dir, ec);

  std::sort(lives.begin(), lives.end());
  double median = lives.empty() ? 0 : lives.size() % 2 ? lives[lives.size() / 2]
                                                       : (lives[lives.size() / 2 - 1] + lives[lives.size() / 2]) / 2;
  std::printf("interval %ld ms: lifetime of a blocked program over %zu launches: median %.0f ms, worst %.0f ms; "
              "idle watcher %.4f %% of one core over %.0f s\n",
              intervalMs, lives.size(), median, lives.empty() ? 0 : lives.back(), cpu / wall * 100, wall);
  return lives.size() == static_cast<std::size_t>(launches) ? 0 : 1;
}
