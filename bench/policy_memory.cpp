// policy_memory POLICY.json: what holds an agent's memory while and after it applies a policy, on
// the agent's own path: the policy's text (signed here with a test key, as the backend signs it),
// its verification and decoding (policy::VerifyLean: every member but the rule lists decoded, the
// lists checked and left in the text), and the enforcer's compiled rules (compiled from the text).
// Heap bytes in use after each step, from glibc's allocator counters, and the time of each step;
// bench/agent_rules runs it beside the whole agent.
#include <malloc.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "enforce/rules.h"
#include "policy/policy.h"
#include "testing/signing.h"
#include "testing/test_key.h"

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
  auto key = testing::TestKey::FromSeed(std::string(32, '\x05'));
  std::size_t base0 = heapInUse();
  std::shared_ptr<const base::SharedText> text;
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto signedDoc = testing::SignPolicy(key, ss.str());
    if (!signedDoc) {
      std::fprintf(stderr, "policy_memory: %s\n", signedDoc.error().text().c_str());
      return 1;
    }
    signedDoc->shrink_to_fit();
    text = base::SharedText::Of(std::move(*signedDoc));
  }
  std::size_t afterText = heapInUse();
  long peakBefore = peakKB();

  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  auto cpu = [] { return static_cast<double>(std::clock()) * 1000.0 / CLOCKS_PER_SEC; };
  auto c0 = cpu();
  auto t0 = Clock::now();
  auto p = policy::VerifyLean(text, key.PublicKey());
  if (!p) {
    std::fprintf(stderr, "policy_memory: %s\n", p.error().text().c_str());
    return 1;
  }
  auto t1 = Clock::now();
  auto c1 = cpu();
  std::size_t afterRecord = heapInUse();
  long peakAfterVerify = peakKB();

  auto rules = enforce::compile(*p);
  auto t2 = Clock::now();
  auto c2 = cpu();
  std::size_t afterRules = heapInUse();

  std::size_t n = 0;
  policy::ForEachWebRule(*p, [&](const policy::RuleView&) { ++n; });
  policy::ForEachAppRule(*p, [&](const policy::RuleView&) { ++n; });
  auto line = [&](const char* what, std::size_t bytes) {
    std::printf("  %-34s %8.1f MB  %6.0f bytes per rule\n", what, mb(bytes),
                n ? static_cast<double>(bytes) / static_cast<double>(n) : 0.0);
  };
  std::printf("%zu rules, %zu distinct domains\n", n, rules->DomainCount());
  line("policy text", afterText - base0);
  line("decoded policy record", afterRecord - afterText);
  line("compiled rules (heap)", afterRules - afterRecord);
  line("compiled rules (counted)", rules->ByteSize());
  std::printf("  peak resident while verifying: %.1f MB (%.1f MB before)\n", static_cast<double>(peakAfterVerify) / 1024.0,
              static_cast<double>(peakBefore) / 1024.0);
  std::printf("time: decoding %.0f ms, compiling %.0f ms (decoding: verifying the signature and reading every member)\n",
              ms(t1 - t0), ms(t2 - t1));
  std::printf("processor time: decoding %.0f ms, compiling %.0f ms\n", c1 - c0, c2 - c1);

  // The agent's own way: the rules compiled on this thread while a second one checks the lists
  // and the signature.
  rules.reset();
  std::shared_ptr<const enforce::compiledRules> beside;
  auto t3 = Clock::now();
  auto c3 = cpu();
  auto again = policy::VerifyLean(text, key.PublicKey(), [&](const policy::Policy& read) { beside = enforce::compile(read); });
  auto t4 = Clock::now();
  auto c4 = cpu();
  if (!again || !beside) {
    std::fprintf(stderr, "policy_memory: %s\n", again ? "nothing compiled" : again.error().text().c_str());
    return 1;
  }
  std::printf("time: verifying and compiling together %.0f ms (processor time %.0f ms, both threads)\n", ms(t4 - t3),
              c4 - c3);
  return 0;
}
