// policy_memory POLICY.json: what holds an agent's memory once it has applied a policy: the
// policy's text (the agent keeps it as the cached policy), the decoded policy record (kept for
// screen time and the next apply) and the enforcer's compiled rules. Heap bytes in use after each
// step, from glibc's allocator counters, and the time of decoding and compiling; bench/agent_rules
// runs it beside the whole agent.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json_reader.h"
#include "base/json_text.h"
#include "enforce/rules.h"
#include "policy/policy.h"

namespace {

std::size_t heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

long peakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double mb(std::size_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: policy_memory POLICY.json\n");
    return 2;
  }
  std::size_t base0 = heapInUse();
  std::string text;
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  text.shrink_to_fit();
  std::size_t afterText = heapInUse();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto v0 = Clock::now();
  if (auto r = base::json::Validate(text, base::json::Names::kUnique); !r) {
    std::fprintf(stderr, "policy_memory: %s\n", r.error().text().c_str());
    return 1;
  }
  auto v1 = Clock::now();
  auto body = policy::canonicalBody(text);
  auto v2 = Clock::now();
  std::printf("time: validating %.0f ms, canonical body %.0f ms (%zu bytes)\n", ms(v1 - v0), ms(v2 - v1),
              body ? body->size() : 0);
  body = {};
  auto t0 = Clock::now();
  policy::Policy p;
  if (auto r = base::json::Unmarshal(text, p); !r) {
    std::fprintf(stderr, "policy_memory: %s\n", r.error().text().c_str());
    return 1;
  }
  std::size_t afterRecord = heapInUse();
  long peakAfterDecode = peakKB();

  auto t1 = Clock::now();
  auto rules = enforce::compile(p);
  auto t2 = Clock::now();
  std::size_t afterRules = heapInUse();

  std::size_t n = p.WebFilter.CustomRules.size() + p.AppControl.Rules.size();
  auto line = [&](const char* what, std::size_t bytes) {
    std::printf("  %-34s %8.1f MB  %6.0f bytes per rule\n", what, mb(bytes),
                n ? static_cast<double>(bytes) / static_cast<double>(n) : 0.0);
  };
  std::printf("%zu rules, %zu distinct domains\n", n, rules->DomainCount());
  line("policy text (the cached policy)", afterText - base0);
  line("decoded policy record", afterRecord - afterText);
  line("compiled rules (heap)", afterRules - afterRecord);
  line("compiled rules (counted)", rules->ByteSize());
  std::printf("  peak resident while decoding: %.1f MB\n", static_cast<double>(peakAfterDecode) / 1024.0);
  std::printf("time: decoding %.0f ms, compiling %.0f ms\n", ms(t1 - t0), ms(t2 - t1));
  return 0;
}
