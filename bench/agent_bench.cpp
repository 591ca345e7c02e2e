// How soon the agent enforces after a start: milliseconds from starting `ostrel run` to its
// "policy vN applied" line with a cached policy of a few hundred rules and a backend that accepts
// connections but never answers; and the in-process cost of verifying and applying that policy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agent/agent_internal.h"
#include "testing/fake_enforcer.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"

extern char** environ;

namespace {

using namespace ostrel;

// 200 domain rules, 60 keyword rules and 100 program rules.
std::string bigPolicy(std::int64_t version) {
  std::string web, apps;
  for (int i = 0; i < 200; ++i)
    web += fmt::format(R"({}{{"type":"domain","value":"blocked{}.example","mode":"block","note":""}})", i ? "," : "", i);
  for (int i = 0; i < 60; ++i) web += fmt::format(R"(,{{"type":"keyword","value":"word{}","mode":"block","note":""}})", i);
  for (int i = 0; i < 100; ++i)
    apps += fmt::format(R"({}{{"match":"name","value":"game{}.exe","mode":"block"}})", i ? "," : "", i);
  return fmt::format(
      R"({{"policy_id":"bench","version":{},"web_filter":{{"mode":"block","categories":{{"adult":"block"}},"custom_rules":[{}]}},)"
      R"("app_control":{{"mode":"block","rules":[{}]}},)"
      R"("screen_time":{{"timezone":"Europe/Paris","daily_limits_min":{{"mon":120,"tue":120}},"grace_warning_min":5}},)"
      R"("reporting":{{"activity_web":true,"activity_app":true,"upload_interval_sec":60}}}})",
      version, web, apps);
}

// A state file for an enrolled device whose backend is url, holding the signed big policy.
void writeState(const std::string& path, const std::string& url, const testing::TestKey& key) {
  auto store = config::Store::Open(path).value();
  std::string doc = testing::SignPolicy(key, bigPolicy(7)).value();
  (void)store->Update([&](config::State& st) {
    st.BackendURL = url;
    st.DeviceID = "dev-bench";
    st.AuthToken = "tok-bench";
    st.PubKeyB64 = key.PublicKeyBase64();
    st.HeldPolicyVer = 7;
    st.CachedPolicy = base::SharedText::Of(doc);
  });
}

// Listens on 127.0.0.1 and never accepts: requests are sent and never answered.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), n);
    listen(fd, 1024);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~Silent() { close(fd); }
};

void BM_StartToPolicyApplied(benchmark::State& state) {
  testing::TempDir dir;
  testing::TestKey key = testing::TestKey::Generate();
  Silent backend;
  std::string statePath = (dir / "agent-state.json").string();
  writeState(statePath, fmt::format("http://127.0.0.1:{}", backend.port), key);

  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    const char* argv[] = {OSTREL_EXE, "run", "-state", statePath.c_str(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, OSTREL_EXE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("spawn");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string seen;
    char buf[4096];
    bool applied = false;
    while (!applied) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
      applied = seen.find("policy v7 applied") != std::string::npos;
    }
    auto t1 = std::chrono::steady_clock::now();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    if (!applied) {
      state.SkipWithError(("no \"policy v7 applied\" line: " + seen).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_StartToPolicyApplied)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// The part of the start that is the agent's own: read, verify and apply the cached policy.
void BM_ApplyCachedPolicy(benchmark::State& state) {
  testing::TempDir dir;
  testing::TestKey key = testing::TestKey::Generate();
  std::string statePath = (dir / "agent-state.json").string();
  writeState(statePath, "http://127.0.0.1:9", key);
  std::shared_ptr<config::Store> store = config::Store::Open(statePath).value();
  base::Logger log([](std::string_view) {});
  agent::AgentImpl a(store, std::make_shared<testing::FakeEnforcer>(), log);
  for (auto _ : state) a.applyCachedPolicy(base::Context::Background());
}
BENCHMARK(BM_ApplyCachedPolicy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
