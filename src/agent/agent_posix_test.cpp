// The agent with the host's own enforcer, as `ostrel run` builds it, seen from a tray connected to
// the socket in the data folder.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/agent_internal.h"
#include "base/process.h"
#include "enforce/enforcer.h"
#include "enroll/enroll.h"
#include "ipc/pipe.h"
#include "product/product.h"
#include "testing/fake_backend.h"
#include "testing/scoped_env.h"
#include "testing/signing.h"
#include "testing/temp_dir.h"
#include "testing/test_key.h"
#include "testing/tray_client.h"

namespace ostrel::agent {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;

std::string text(const base::Result<ipc::Message>& m) {
  if (!m) return "error: " + m.error().text();
  auto line = ipc::Line(*m);
  return line ? line->substr(0, line->size() - 1) : "error: " + line.error().text();
}

// A state file in dir for a device enrolled with the backend at url, whose policies key signs.
std::shared_ptr<config::Store> enrolledStore(const testing::TempDir& dir, const std::string& url,
                                             const testing::TestKey& key) {
  auto store = std::shared_ptr<config::Store>(config::Store::Open((dir / "agent-state.json").string()).value());
  EXPECT_TRUE(store->Update([&](config::State& st) {
    st.BackendURL = url;
    st.DeviceID = "dev-1";
    st.AuthToken = "tok-1";
    st.PubKeyB64 = key.PublicKeyBase64();
  }));
  return store;
}

// The host's enforcer with its data and installation folders in dir, and a tray client of this
// test program (installed as the tray, so that it counts) connected to its socket.
std::pair<std::shared_ptr<enforce::Enforcer>, base::Result<std::unique_ptr<testing::TrayClient>>> enforcerWithTray(
    const testing::TempDir& dir) {
  std::filesystem::create_symlink(testing::OwnImage(), dir / "ostrel-tray.exe");
  testing::ScopedEnv data("OSTREL_DATA_DIR", dir.path().string()), listen("OSTREL_DNS_LISTEN", "127.0.0.1:0"),
      install("OSTREL_INSTALL_DIR", dir.path().string());
  std::shared_ptr<enforce::Enforcer> enf = enforce::NewEnforcer().value();
  return {enf, testing::TrayClient::Connect(product::kPipeName)};
}

TEST(AgentWithTray, ATrayIsToldTheLockAndTheStatusAndAnswered) {
  testing::TempDir dir;
  auto backend = testing::FakeBackend::Start().value();
  std::atomic<int> heartbeats{0};
  // The second heartbeat brings the parent's lock.
  backend->On("POST", "/api/agent/heartbeat", [&](const RecordedRequest&) {
    return ++heartbeats == 2 ? Reply{200, R"({"commands":[{"id":"cmd-1","type":"lock"}]})"} : Reply{200, "{}"};
  });
  for (const char* p : {"/api/agent/events", "/api/agent/activity", "/api/agent/commands/cmd-1/ack"}) {
    backend->On("POST", p, Reply{200, "{}"});
  }
  backend->On("GET", "/api/agent/policy", Reply{304, ""});
  auto store = enrolledStore(dir, backend->url(), testing::TestKey::Generate());
  auto [enf, connected] = enforcerWithTray(dir);
  ASSERT_TRUE(connected) << connected.error().text();
  auto& tray = **connected;

  // At once on connecting: unlocked. Each ping gets one pong.
  EXPECT_EQ(text(tray.Next()), R"({"type":"lock"})");
  ASSERT_TRUE(tray.Hello("kid", testing::OwnSession()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tray.Send(ipc::Message{.Type = "ping"}));
  EXPECT_EQ(text(tray.Next()), R"({"type":"pong"})");
  EXPECT_EQ(text(tray.Next()), R"({"type":"pong"})");

  base::Logger log([](std::string_view) {});
  AgentImpl a(store, enf, log);
  a.heartbeatEvery = 100ms;
  a.policyEvery = a.screenEvery = a.activityEvery = 1h;
  a.newSampler = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&a, ctx = ctx] { EXPECT_TRUE(a.Run(ctx)); });

  // The status after each heartbeat (no minutes and no policy yet: the device name alone), and
  // the lock with its reason once the command is carried out.
  const std::string status = fmt::format(R"({{"type":"status","device":"{}"}})", enroll::Hostname());
  EXPECT_EQ(text(tray.Next()), status);
  EXPECT_EQ(text(tray.Next()), status);
  EXPECT_EQ(text(tray.Next()),
            R"({"type":"lock","locked":true,"reason":"remote command","when":"Until a parent unlocks"})");
  EXPECT_EQ(text(tray.Next()), status);
  ASSERT_TRUE(tray.Send(ipc::Message{.Type = "ping"}));
  int pongs = 0, statuses = 0;
  while (statuses < 3) {
    auto m = text(tray.Next());
    if (m == R"({"type":"pong"})") {
      ++pongs;
    } else {
      ASSERT_EQ(m, status);
      ++statuses;
    }
  }
  EXPECT_EQ(pongs, 1);

  cancel();
  run.join();
  // The agent's stop closes the enforcer, which lets the trays go.
  EXPECT_TRUE(base::Is(tray.Next().error(), ipc::ErrEndOfStream()));
}

// A tray is what runs the installed tray program: the same program run from the child's own
// folder is told nothing and its reports of the window in front are dropped.
TEST(AgentWithTray, OnlyTheInstalledTrayProgramCountsAndReportsTheForeground) {
  testing::TempDir dir;
  auto backend = testing::FakeBackend::Start().value();
  backend->On("POST", "/api/agent/heartbeat", Reply{200, "{}"});
  for (const char* p : {"/api/agent/events", "/api/agent/activity"}) backend->On("POST", p, Reply{200, "{}"});
  backend->On("GET", "/api/agent/policy", Reply{304, ""});
  auto store = enrolledStore(dir, backend->url(), testing::TestKey::Generate());
  namespace fs = std::filesystem;
  fs::create_directories(dir / "install");
  fs::create_directories(dir / "downloads");
  const fs::path installed = dir / "install" / "ostrel-tray.exe", elsewhere = dir / "downloads" / "ostrel-tray.exe";
  fs::copy_file(OSTREL_TRAY_CLIENT, installed);
  fs::copy_file(OSTREL_TRAY_CLIENT, elsewhere);

  std::mutex logMu;
  std::vector<std::string> logged;
  auto enf = [&] {
    testing::ScopedEnv data("OSTREL_DATA_DIR", dir.path().string()), listen("OSTREL_DNS_LISTEN", "127.0.0.1:0"),
        install("OSTREL_INSTALL_DIR", (dir / "install").string());
    return enforce::NewEnforcer([&](base::Severity, const std::string& line) {
             std::lock_guard lk(logMu);
             logged.push_back(line);
           }).value();
  }();

  base::Logger log([](std::string_view) {});
  AgentImpl a(store, enf, log);
  a.activityEvery = 50ms;
  a.heartbeatEvery = a.policyEvery = a.screenEvery = 1h;
  a.newSampler = nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&a, ctx = ctx] { EXPECT_TRUE(a.Run(ctx)); });

  // Each prints what it is told until the agent's stop closes its connection.
  const std::string sock = (dir / "ostrel-agent.sock").string();
  auto tray = [&](const fs::path& exe, const std::string& process) {
    return std::async(std::launch::async, [=] {
      return base::RunProgram(base::Context::Background(), exe.string(),
                              {"-pipe", sock, "-user", "kid", "-foreground", process, "-title", "Homework - Word", "-ping"});
    });
  };
  auto fake = tray(elsewhere, "fake.exe");
  auto real = tray(installed, "winword.exe");

  auto uploaded = [&](const std::string& process) {
    for (const auto& r : backend->Requests()) {
      if (r.path == "/api/agent/activity" && r.body.find("\"process\":\"" + process + "\"") != std::string::npos) return true;
    }
    return false;
  };
  const std::string ignored = "ipc: lines ignored from " + elsewhere.string() + ": not the installed tray";
  bool heard = false;
  for (int i = 0; i < 2000 && !heard; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lk(logMu);
    heard = uploaded("winword.exe") && std::count(logged.begin(), logged.end(), ignored) == 1;
  }
  EXPECT_TRUE(heard);
  cancel();
  run.join();

  auto realOut = real.get(), fakeOut = fake.get();
  EXPECT_TRUE(realOut.ok()) << realOut.output;
  EXPECT_EQ(realOut.output, "{\"type\":\"lock\"}\n{\"type\":\"pong\"}\n");
  EXPECT_TRUE(fakeOut.ok()) << fakeOut.output;
  EXPECT_EQ(fakeOut.output, "");
  EXPECT_TRUE(uploaded("winword.exe"));
  EXPECT_FALSE(uploaded("fake.exe"));
}

// The child asks for more time at the lock screen: the tray's request goes over the real socket to
// the service, reaches the parent as a "time_requested" event, and the parent's "grant_bonus"
// answers it with the next heartbeat; the next screen-time tick unlocks.
TEST(AgentWithTray, ARequestForMoreTimeReachesTheParentAndTheGrantUnlocks) {
  testing::TempDir dir;
  auto backend = testing::FakeBackend::Start().value();
  std::atomic<bool> asked{false};
  backend->On("POST", "/api/agent/events", [&](const RecordedRequest& r) {
    if (r.body.find("\"time_requested\"") != std::string::npos) asked = true;
    return Reply{200, "{}"};
  });
  // The parent answers the request as soon as it arrives, once.
  std::atomic<bool> granted{false};
  backend->On("POST", "/api/agent/heartbeat", [&](const RecordedRequest&) {
    if (asked && !granted.exchange(true)) {
      return Reply{200, R"({"commands":[{"id":"cmd-1","type":"grant_bonus","payload":{"minutes":30}}]})"};
    }
    return Reply{200, "{}"};
  });
  for (const char* p : {"/api/agent/activity", "/api/agent/commands/cmd-1/ack"}) backend->On("POST", p, Reply{200, "{}"});
  backend->On("GET", "/api/agent/policy", Reply{304, ""});
  // No time at all today (a Friday), an hour tomorrow: the first tick locks.
  const auto key = testing::TestKey::Generate();
  const std::string doc = testing::SignPolicy(key, R"({"policy_id":"p","version":1,"screen_time":{"daily_limits_min":)"
                                                   R"({"fri":0,"sat":60}}})")
                              .value();
  auto store = enrolledStore(dir, backend->url(), key);
  ASSERT_TRUE(store->Update([&](config::State& st) {
    st.HeldPolicyVer = 1;
    st.CachedPolicy = base::SharedText::Of(doc);
  }));
  auto [enf, connected] = enforcerWithTray(dir);
  ASSERT_TRUE(connected) << connected.error().text();
  auto& tray = **connected;
  EXPECT_EQ(text(tray.Next()), R"({"type":"lock"})");
  ASSERT_TRUE(tray.Hello("kid", testing::OwnSession()));

  base::Logger log([](std::string_view) {});
  AgentImpl a(store, enf, log);
  a.heartbeatEvery = 100ms;
  a.screenEvery = 50ms;
  a.minute = 1h;  // nothing is counted meanwhile
  a.policyEvery = a.activityEvery = 1h;
  a.newSampler = nullptr;
  a.now = [] { return base::ParseRFC3339("2025-03-07T12:00:00Z").value(); };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread run([&a, ctx = ctx] { EXPECT_TRUE(a.Run(ctx)); });

  // The next message of a type, past the status lines of the heartbeats.
  auto next = [&](std::string_view type) {
    for (;;) {
      auto m = tray.Next();
      if (!m || m->Type == type) return text(m);
    }
  };
  EXPECT_EQ(next("lock"),
            R"({"type":"lock","locked":true,"reason":"Daily time limit reached","when":"Available again tomorrow"})");
  ASSERT_TRUE(tray.Send(ipc::Message{.Type = "ask", .Minutes = 30}));
  EXPECT_EQ(next("asked"), R"({"type":"asked","minutes":30})");
  // Asking again at once goes nowhere: the parent has the first request.
  ASSERT_TRUE(tray.Send(ipc::Message{.Type = "ask", .Minutes = 60}));
  EXPECT_EQ(next("asked"), R"({"type":"asked","minutes":30,"wait":10})");
  EXPECT_EQ(next("lock"), R"({"type":"lock"})");
  // The unlock comes from the screen-time task, which may run before the command's ack has left.
  auto acked = [&] {
    auto rs = backend->Requests();
    return std::any_of(rs.begin(), rs.end(), [](const auto& r) { return r.path == "/api/agent/commands/cmd-1/ack"; });
  };
  for (auto end = std::chrono::steady_clock::now() + 10s; !acked() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);

  cancel();
  run.join();
  std::vector<std::string> requests, acks;
  for (const auto& r : backend->Requests()) {
    if (r.path == "/api/agent/events" && r.body.find("time_requested") != std::string::npos) requests.push_back(r.body);
    if (r.path == "/api/agent/commands/cmd-1/ack") acks.push_back(r.body);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("type":"time_requested","severity":"info",)"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find(R"("meta":{"minutes":"30","user":"kid"})"), std::string::npos) << requests[0];
  EXPECT_EQ(acks, std::vector<std::string>{R"({"status":"done"})"});
}

}  // namespace
}  // namespace ostrel::agent
