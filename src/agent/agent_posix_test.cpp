// The agent with the host's own enforcer, as `ostrel run` builds it, seen from a tray connected to
// the socket in the data folder.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>

#include "agent/agent_internal.h"
#include "enforce/enforcer.h"
#include "enroll/enroll.h"
#include "ipc/pipe.h"
#include "product/product.h"
#include "testing/fake_backend.h"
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
  auto store = std::shared_ptr<config::Store>(config::Store::Open((dir / "agent-state.json").string()).value());
  ASSERT_TRUE(store->Update([&](config::State& st) {
    st.BackendURL = backend->url();
    st.DeviceID = "dev-1";
    st.AuthToken = "tok-1";
    st.PubKeyB64 = testing::TestKey::Generate().PublicKeyBase64();
  }));

  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("OSTREL_DNS_LISTEN", "127.0.0.1:0", 1);
  auto enf = enforce::NewEnforcer().value();
  auto connected = testing::TrayClient::Connect(product::kPipeName);
  ::unsetenv("OSTREL_DATA_DIR");
  ::unsetenv("OSTREL_DNS_LISTEN");
  ASSERT_TRUE(connected) << connected.error().text();
  auto& tray = **connected;

  // At once on connecting: unlocked. Each ping gets one pong.
  EXPECT_EQ(text(tray.Next()), R"({"type":"lock"})");
  ASSERT_TRUE(tray.Hello("kid", testing::OwnSession()));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tray.Send(ipc::Message{.Type = "ping"}));
  EXPECT_EQ(text(tray.Next()), R"({"type":"pong"})");
  EXPECT_EQ(text(tray.Next()), R"({"type":"pong"})");

  base::Logger log([](std::string_view) {});
  agentImpl a(store, enf, log);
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
  EXPECT_EQ(text(tray.Next()), R"({"type":"lock","locked":true,"reason":"remote command"})");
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

}  // namespace
}  // namespace ostrel::agent
