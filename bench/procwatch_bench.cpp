// One process-watcher scan over 1,000 listed processes (a fake lister, so only the watcher's own
// work is measured): a steady system, where every PID was seen before, and a full turnover, where
// every PID is new and asked about. Target: at most 1 ms of CPU per scan. For scale, the
// platform's real lister over this machine's processes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "procwatch/procwatch.h"

namespace {

using ostrel::procwatch::Evaluator;
using ostrel::procwatch::Lister;
using ostrel::procwatch::Proc;
using ostrel::procwatch::Watcher;

constexpr int kProcs = 1000;

std::vector<Proc> listing(std::uint32_t firstPID) {
  static const char* const names[] = {"svchost.exe", "chrome.exe", "runtimebroker.exe", "searchindexer.exe",
                                      "explorer.exe", "microsoftedgeupdate.exe", "conhost.exe", "game.exe"};
  std::vector<Proc> out;
  for (int i = 0; i < kProcs; ++i) {
    Proc p;
    p.PID = firstPID + static_cast<std::uint32_t>(i) * 4;
    p.Name = names[i % 8];
    p.Path = p.Name;
    out.push_back(std::move(p));
  }
  return out;
}

// Hands out a copy of one of two listings, as a real lister builds a fresh list every time.
class BenchLister final : public Lister {
 public:
  std::vector<Proc> a = listing(1000), b = listing(100000);
  bool turnover = false;
  bool useB = false;
  ostrel::base::Result<std::vector<Proc>> List() override {
    if (turnover) useB = !useB;
    return useB ? b : a;
  }
};

// Blocks nothing, at the cost of one comparison.
class AllowAll final : public Evaluator {
 public:
  std::string AppBlocked(const Proc& p) override { return p.Name.empty() ? "name" : ""; }
};

void BM_ScanSteady(benchmark::State& state) {
  auto lister = std::make_shared<BenchLister>();
  Watcher w(lister, nullptr, std::make_shared<AllowAll>(), nullptr);
  w.Scan();
  for (auto _ : state) w.Scan();
  state.SetItemsProcessed(state.iterations() * kProcs);
}
BENCHMARK(BM_ScanSteady)->Unit(benchmark::kMicrosecond);

void BM_ScanAllNew(benchmark::State& state) {
  auto lister = std::make_shared<BenchLister>();
  lister->turnover = true;
  Watcher w(lister, nullptr, std::make_shared<AllowAll>(), nullptr);
  for (auto _ : state) w.Scan();
  state.SetItemsProcessed(state.iterations() * kProcs);
}
BENCHMARK(BM_ScanAllNew)->Unit(benchmark::kMicrosecond);

// The listing copy alone, to tell the watcher's share from the lister's.
void BM_ListingCopy(benchmark::State& state) {
  BenchLister lister;
  for (auto _ : state) benchmark::DoNotOptimize(lister.List());
}
BENCHMARK(BM_ListingCopy)->Unit(benchmark::kMicrosecond);

// The platform's own lister over this machine's processes (/proc here), per listed process.
void BM_SystemList(benchmark::State& state) {
  auto lister = ostrel::procwatch::NewLister();
  std::int64_t listed = 0;
  for (auto _ : state) {
    auto procs = lister->List();
    if (procs) listed += static_cast<std::int64_t>(procs->size());
  }
  state.SetItemsProcessed(listed);
  state.counters["processes"] = benchmark::Counter(static_cast<double>(listed) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SystemList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
