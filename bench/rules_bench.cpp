// Verdicts against rule sets of 10 to 1,000,000 rules (the time must not grow with the rules),
// compile time per million rules, and the resident memory one domain rule costs.
//
// A rule set of n rules: 98% blocked domains, 1% allowed domains, 1% keywords. Names look like a
// blocklist's: one or two random labels and a common top-level domain, about 22 bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enforce/rules.h"
#include "policy/policy.h"

namespace {

using ostrel::enforce::compile;
using ostrel::enforce::compiledRules;
using ostrel::enforce::CurrentRules;
using ostrel::enforce::Decision;
using ostrel::policy::Policy;
namespace policy = ostrel::policy;

std::string randomLabel(std::mt19937& rng, std::size_t lo, std::size_t hi) {
  static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t n = lo + rng() % (hi - lo + 1); n > 0; --n) s += chars[rng() % 36];
  return s;
}

std::string randomDomain(std::mt19937& rng) {
  static const char* tlds[] = {"com", "net", "org", "io", "de", "info", "co.uk", "ru"};
  static const char* prefixes[] = {"ads.", "cdn.", "track.", "stats.", "m."};
  std::string s;
  if (rng() % 3 == 0) s += prefixes[rng() % 5];
  s += randomLabel(rng, 5, 14);
  if (rng() % 2 == 0) s += "-" + randomLabel(rng, 3, 8);
  s += ".";
  s += tlds[rng() % 8];
  return s;
}

struct RuleSet {
  std::vector<std::string> blocked;  // the blocked domains, for queries that hit
  std::shared_ptr<const compiledRules> rules;
};

// n rules: domains (one in a hundred allowed), and one keyword or URL rule per hundred up to 100
// of each; a policy of a million rules is a domain blocklist. keywords=false: domains only.
Policy makePolicy(std::size_t n, std::vector<std::string>* blocked, bool keywords = true) {
  std::mt19937 rng(static_cast<unsigned>(n));
  Policy p;
  p.WebFilter.CustomRules.reserve(n);
  std::size_t words = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (keywords && i % 100 == 50 && words < 200) {
      std::string w = randomLabel(rng, 7, 10);
      p.WebFilter.CustomRules.push_back(words++ % 2 ? policy::WebRule{"keyword", w, "block", ""}
                                                    : policy::WebRule{"url", "http://" + w + "/", "block", ""});
    } else {
      std::string d = randomDomain(rng);
      bool allow = i % 100 == 99;
      if (!allow && blocked) blocked->push_back(d);
      p.WebFilter.CustomRules.push_back({"domain", std::move(d), allow ? "allow" : "block", ""});
    }
  }
  return p;
}

// Compiled once per size and kept. keywords=false: domain rules only.
const RuleSet& ruleSet(std::size_t n, bool keywords = true) {
  static std::map<std::pair<std::size_t, bool>, RuleSet> sets;
  auto it = sets.find({n, keywords});
  if (it != sets.end()) return it->second;
  RuleSet s;
  s.rules = compile(makePolicy(n, &s.blocked, keywords));
  malloc_trim(0);
  return sets.emplace(std::pair{n, keywords}, std::move(s)).first->second;
}

// A third exact blocked names, a third names under blocked domains, a third unknown names.
std::vector<std::string> queryHosts(const RuleSet& s, std::size_t count) {
  std::mt19937 rng(1);
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& b = s.blocked[rng() % s.blocked.size()];
    switch (i % 3) {
      case 0: hosts.push_back(b); break;
      case 1: hosts.push_back("www." + b); break;
      default: hosts.push_back("www." + randomDomain(rng)); break;
    }
  }
  return hosts;
}

// The enforcer's question for a DNS name: a snapshot of the current rules, then evalURL on the
// name and "http://" + name. `pool` distinct names are asked in turn: with 4096 the lines they
// touch mostly stay in the larger caches, with 1M they do not.
void runURL(benchmark::State& state, std::size_t pool, bool keywords = true) {
  const RuleSet& s = ruleSet(static_cast<std::size_t>(state.range(0)), keywords);
  CurrentRules cur;
  cur.Set(s.rules);
  auto hosts = queryHosts(s, pool);
  std::vector<std::string> urls;
  for (const auto& h : hosts) urls.push_back("http://" + h);
  std::size_t i = 0, blocked = 0;
  for (auto _ : state) {
    std::size_t k = i++ % hosts.size();
    Decision d = cur.EvaluateURL(hosts[k], urls[k]);
    blocked += d == Decision::Block;
    benchmark::DoNotOptimize(d);
  }
  state.counters["blocked_share"] = static_cast<double>(blocked) / static_cast<double>(i);
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateURL(benchmark::State& state) { runURL(state, 4096); }
BENCHMARK(BM_EvaluateURL)->Arg(10)->Arg(1000)->Arg(100000)->Arg(1000000);

// 64 names: every line a verdict reads stays in the caches, leaving the work itself.
void BM_EvaluateURLCachedNames(benchmark::State& state) { runURL(state, 64); }
BENCHMARK(BM_EvaluateURLCachedNames)->Arg(10)->Arg(1000000);

void BM_EvaluateURLColdCaches(benchmark::State& state) { runURL(state, 1000000); }

// How the time grows with the number of distinct names asked in turn (the second argument).
void BM_EvaluateURLNames(benchmark::State& state) { runURL(state, static_cast<std::size_t>(state.range(1))); }
BENCHMARK(BM_EvaluateURLNames)->Args({1000000, 256})->Args({1000000, 1024})->Args({1000000, 16384});
BENCHMARK(BM_EvaluateURLColdCaches)->Arg(1000000);

void BM_EvaluateURLDomainsOnly(benchmark::State& state) { runURL(state, 4096, false); }
BENCHMARK(BM_EvaluateURLDomainsOnly)->Arg(10)->Arg(1000000);

// The same on the compiled set itself: the match alone, without the snapshot's lock and count.
void BM_evalURLNoSnapshot(benchmark::State& state) {
  const RuleSet& s = ruleSet(static_cast<std::size_t>(state.range(0)));
  auto hosts = queryHosts(s, 4096);
  std::vector<std::string> urls;
  for (const auto& h : hosts) urls.push_back("http://" + h);
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % hosts.size();
    benchmark::DoNotOptimize(s.rules->evalURL(hosts[k], urls[k]));
  }
}
BENCHMARK(BM_evalURLNoSnapshot)->Arg(10)->Arg(1000000);

// The DNS proxy's form of the same question, without building the URL.
void BM_EvaluateDNSName(benchmark::State& state) {
  const RuleSet& s = ruleSet(static_cast<std::size_t>(state.range(0)));
  auto hosts = queryHosts(s, 4096);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.rules->evalDNSName(hosts[i++ % hosts.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateDNSName)->Arg(10)->Arg(1000000);

// Upper-case names take the copy-to-stack path.
void BM_EvaluateURLUpperCase(benchmark::State& state) {
  const RuleSet& s = ruleSet(static_cast<std::size_t>(state.range(0)));
  auto hosts = queryHosts(s, 4096);
  std::vector<std::string> urls;
  for (auto& h : hosts) {
    for (char& c : h) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    urls.push_back("http://" + h);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % hosts.size();
    benchmark::DoNotOptimize(s.rules->evalURL(hosts[k], urls[k]));
  }
}
BENCHMARK(BM_EvaluateURLUpperCase)->Arg(1000000);

// Keyword rules alone, 10 to 100,000 of them: the automaton's time stays linear in the URL, but
// its shallow states outgrow the fastest caches.
void BM_EvaluateURLKeywords(benchmark::State& state) {
  std::mt19937 rng(3);
  Policy p;
  for (int i = 0; i < state.range(0); ++i) p.WebFilter.CustomRules.push_back({"keyword", randomLabel(rng, 7, 10), "block", ""});
  auto r = compile(p);
  std::vector<std::string> urls;
  for (int i = 0; i < 4096; ++i) urls.push_back("http://www." + randomDomain(rng) + "/");
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& u = urls[i++ % urls.size()];
    benchmark::DoNotOptimize(r->evalURL(std::string_view(u).substr(7, u.size() - 8), u));
  }
}
BENCHMARK(BM_EvaluateURLKeywords)->Arg(10)->Arg(1000)->Arg(100000);

void BM_EvaluateApp(benchmark::State& state) {
  Policy p;
  for (int i = 0; i < state.range(0); ++i) {
    p.AppControl.Rules.push_back({"name", "game" + std::to_string(i) + ".exe", "block"});
    if (i % 10 == 0) p.AppControl.Rules.push_back({"path", "\\games" + std::to_string(i) + "\\", "block"});
  }
  auto r = compile(p);
  const std::string names[] = {"game7.exe", "notepad.exe", "explorer.exe", "svchost.exe"};
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& n = names[i++ % 4];
    benchmark::DoNotOptimize(r->evalApp(n, n, "", ""));
  }
}
BENCHMARK(BM_EvaluateApp)->Arg(10)->Arg(100000);

// Compile time of a million rules (the policy record is built outside the timing).
void BM_CompileMillion(benchmark::State& state) {
  Policy p = makePolicy(1000000, nullptr);
  for (auto _ : state) {
    auto r = compile(p);
    benchmark::DoNotOptimize(r.get());
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompileMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

std::size_t residentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * 4096;
}

// Resident bytes per distinct domain rule (a policy of domain rules only): the growth of the
// process's resident set across one compile (the policy record itself is built before), and the
// bytes the structures count.
void BM_MemoryPerDomainRule(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Policy p = makePolicy(n, nullptr, false);
  double nameBytes = 0, names = 0;
  for (const auto& r : p.WebFilter.CustomRules)
    if (r.Type == "domain") nameBytes += static_cast<double>(r.Value.size()), ++names;
  std::shared_ptr<const compiledRules> r;
  double rss = 0;
  for (auto _ : state) {
    r.reset();
    malloc_trim(0);
    std::size_t before = residentBytes();
    r = compile(p);
    malloc_trim(0);
    rss = static_cast<double>(residentBytes()) - static_cast<double>(before);
  }
  const double domains = static_cast<double>(r->DomainCount());
  state.counters["domains"] = domains;
  state.counters["avg_name_bytes"] = nameBytes / names;
  state.counters["rss_bytes_per_rule"] = rss / domains;
  state.counters["counted_bytes_per_rule"] = static_cast<double>(r->ByteSize()) / domains;
}
BENCHMARK(BM_MemoryPerDomainRule)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
