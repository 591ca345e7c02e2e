// Producer throughput of the activity collector: DNS look-ups and foreground seconds arriving
// from 1, 2 and 4 threads at once into one collector.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "activity/activity.h"

namespace {

using ostrel::activity::Collector;
using ostrel::activity::NewCollector;

std::shared_ptr<Collector> g_collector;

std::vector<std::string> names(const char* prefix, int n, const char* suffix) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

const std::vector<std::string>& domains() {
  static const auto d = names("host", 1024, ".example.com");
  return d;
}

// Thread 0 sets up before the loop; every thread starts the loop together.
void setUp(benchmark::State& state) {
  if (state.thread_index() == 0) g_collector = NewCollector();
}
void tearDown(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_collector.reset();
}

// Every record is kept: past 5000 each add also evicts the oldest.
void BM_AddWebBlock(benchmark::State& state) {
  setUp(state);
  const auto& d = domains();
  size_t i = static_cast<size_t>(state.thread_index()) * 257;
  for (auto _ : state) g_collector->AddWeb(d[i++ % d.size()], "", "block", "");
  tearDown(state);
}
BENCHMARK(BM_AddWebBlock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Allowed look-ups of 1024 domains: after the first of each, all fall in the 60 s quiet period.
void BM_AddWebAllowRepeat(benchmark::State& state) {
  setUp(state);
  const auto& d = domains();
  size_t i = static_cast<size_t>(state.thread_index()) * 257;
  for (auto _ : state) g_collector->AddWeb(d[i++ % d.size()], "", "allow", "");
  tearDown(state);
}
BENCHMARK(BM_AddWebAllowRepeat)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Seconds for 64 windows that keep accumulating.
void BM_AddAppSeconds(benchmark::State& state) {
  setUp(state);
  static const auto procs = names("program", 8, ".exe");
  static const auto titles = names("Window title number ", 8, "");
  size_t i = static_cast<size_t>(state.thread_index()) * 13;
  for (auto _ : state) {
    g_collector->AddAppSeconds(procs[i % 8], titles[(i / 8) % 8], 5);
    ++i;
  }
  tearDown(state);
}
BENCHMARK(BM_AddAppSeconds)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
