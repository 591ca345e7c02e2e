#include "devbackend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "enforce/enforcer.h"
#include "policy/policy.h"
#include "testing/temp_dir.h"

namespace ostrel::devbackend {
namespace {

using namespace std::chrono_literals;
const base::Context bg = base::Context::Background();

// The printed lines, which tests can wait for.
class Lines {
 public:
  Print print() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l.substr(9));  // without "15:04:05 "
      cv_.notify_all();
    };
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds max = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] {
      for (auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::string Dump() {
    std::lock_guard lk(mu_);
    return fmt::format("{}", fmt::join(lines_, "\n"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

std::string dirOf(const testing::TempDir& t) { return (t / "backend").string(); }

TEST(DevBackend, SpeaksTheAgentsAPI) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  EXPECT_TRUE(b->url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(base::ReadFile(dirOf(tmp) + "/url").value(), b->url() + "\n");
  std::string code = b->NewCode().value();
  EXPECT_EQ(code.size(), 18u);
  EXPECT_TRUE(code.starts_with("OSL-")) << code;

  auto anon = transport::Client::New(b->url(), "");
  auto refused = anon->Enroll(bg, "OSL-NOPE-NOPE-NOPE", "windows", "pc", "0.3.1", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("status 403"), std::string::npos) << refused.error().text();

  auto id = anon->Enroll(bg, code, "windows", "kid-pc", "0.3.1", {{"screen_time", true}}, {}).value();
  EXPECT_TRUE(id.DeviceID.starts_with("dev-"));
  EXPECT_EQ(id.PubKeyB64, b->PublicKeyBase64());
  EXPECT_FALSE(anon->Enroll(bg, code, "windows", "kid-pc", "0.3.1", {}, {}));  // a code is used once

  // Without the device's token nothing is served.
  EXPECT_FALSE(anon->FetchPolicy(bg, id.DeviceID, 0));
  auto cli = transport::Client::New(b->url(), id.AuthToken);
  auto fetched = cli->FetchPolicy(bg, id.DeviceID, 0).value();
  ASSERT_TRUE(fetched.Changed);
  auto p = policy::Verify(fetched.Document, base::Base64Decode(id.PubKeyB64).value());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, 1);
  EXPECT_FALSE(cli->FetchPolicy(bg, id.DeviceID, 1).value().Changed);

  std::string cmd = b->Queue("", "message", R"({"text":"hi"})", "mum").value();
  auto hb = cli->SendHeartbeat(bg, transport::Heartbeat{id.DeviceID, "0.3.1", 1, "ok", base::Time::Now(),
                                                        {{"locked", false}, {"device_minutes_today", 3}}})
                .value();
  ASSERT_EQ(hb.Commands.size(), 1u);
  EXPECT_EQ(hb.Commands[0].ID, cmd);
  EXPECT_EQ(hb.Commands[0].Payload.text, R"({"text":"hi"})");
  EXPECT_EQ(hb.PolicyVersion, 1);
  // Delivered once.
  EXPECT_TRUE(cli->SendHeartbeat(bg, transport::Heartbeat{}).value().Commands.empty());
  ASSERT_TRUE(cli->AckCommandErr(bg, cmd, "rejected", "messages not supported on linux"));
  ASSERT_TRUE(cli->SendEvents(bg, {transport::Event{id.DeviceID, "limit_reached", "info", base::Time::Now(),
                                                    base::json::Raw{R"({"reason":"Daily time limit reached","trigger":"daily_budget"})"}}}));
  ASSERT_TRUE(cli->SendActivity(bg, {activity::Web{"example.com", "", "allow", "", base::Time::Now()}}, {}));
  EXPECT_FALSE(cli->VerifyMasterPassword(bg, "wrong", "uninstall").value());

  for (const std::string& want : std::vector<std::string>{
           "enroll    refused from \"pc\": unknown or used enrollment code",
           "enroll    " + id.DeviceID + " enrolled: host \"kid-pc\", agent 0.3.1, platform windows, capabilities [screen_time]",
           "policy    v1 signed and sent to " + id.DeviceID,
           "policy    " + id.DeviceID + " holds v1: nothing newer",
           "queued    " + cmd + " message {\"text\":\"hi\"} for " + id.DeviceID,
           "heartbeat " + id.DeviceID + ": agent 0.3.1, policy v1, locked=false, 3 min today, tamper ok; sent " + cmd + " message",
           "ack       " + cmd + " message from " + id.DeviceID + ": rejected (messages not supported on linux)",
           "event     " + id.DeviceID + ": limit_reached (info) reason=\"Daily time limit reached\" trigger=daily_budget",
           "activity  " + id.DeviceID + ": 1 web [example.com allow], 0 app []",
           "master    " + id.DeviceID + ": password for uninstall refused",
       }) {
    EXPECT_TRUE(lines.WaitFor(want, 1s)) << want << "\n" << lines.Dump();
  }
}

TEST(DevBackend, KeepsItsKeyAndDevicesAndGuardsItsAdminAPI) {
  testing::TempDir tmp;
  Lines lines;
  std::string key, device;
  {
    auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
    key = b->PublicKeyBase64();
    auto id = transport::Client::New(b->url(), "")->Enroll(bg, b->NewCode().value(), "windows", "pc", "0.3.1", {}, {});
    device = id.value().DeviceID;
  }
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  EXPECT_EQ(b->PublicKeyBase64(), key);
  EXPECT_EQ(b->Queue("", "lock", "", "parent").value(), "cmd-1");  // the device is still known
  EXPECT_FALSE(b->Queue("dev-unknown", "lock", "", "parent"));
  EXPECT_FALSE(b->Queue("", "message", "{not json", "parent"));

  // The admin client finds the backend through its folder.
  auto id = Admin(dirOf(tmp), "POST", "command", R"({"type":"unlock"})");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, R"({"id":"cmd-2"})");
  auto status = Admin(dirOf(tmp), "GET", "status", "").value();
  EXPECT_NE(status.find("\"device_id\":\"" + device + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"type\":\"unlock\""), std::string::npos) << status;

  auto http = base::NewHttpClient();
  base::HttpRequest req{"POST", b->url() + "/admin/code", {{"Authorization", "Bearer wrong"}}, "{}", nullptr};
  EXPECT_EQ(http->Do(bg, req).value().status, 401);
}

// The agent as `ostrel run` builds it, against the development backend, with the host's
// shortened intervals: enrollment, the policy, heartbeats and a command round trip.
TEST(DevBackend, TheAgentRunsAgainstIt) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  auto store = std::shared_ptr<config::Store>(config::Store::Open((tmp / "agent-state.json").string()).value());
  ASSERT_TRUE(store->Update([&](config::State& st) {
    st.BackendURL = b->url();
    st.EnrollToken = b->NewCode().value();
  }));
  setenv("OSTREL_HEARTBEAT_SEC", "1", 1);
  setenv("OSTREL_DNS_LISTEN", "127.0.0.1:0", 1);  // the enforcer's DNS proxy, on a free port
  setenv("OSTREL_DATA_DIR", tmp.path().c_str(), 1);  // its tray socket
  base::Logger log([](std::string_view) {});
  auto a = agent::New(store, enforce::NewEnforcer().value(), log);
  unsetenv("OSTREL_HEARTBEAT_SEC");
  unsetenv("OSTREL_DNS_LISTEN");
  unsetenv("OSTREL_DATA_DIR");
  auto [ctx, cancel] = base::WithCancel(bg);
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(a->Run(ctx)); });

  ASSERT_TRUE(lines.WaitFor("policy    v1 signed and sent to dev-")) << lines.Dump();
  ASSERT_TRUE(lines.WaitFor("policy v1, locked=false")) << lines.Dump();
  ASSERT_TRUE(b->Queue("", "lock", "", "parent"));
  ASSERT_TRUE(lines.WaitFor("lock from dev-")) << lines.Dump();
  EXPECT_TRUE(lines.WaitFor("locked=true")) << lines.Dump();
  cancel();
  run.join();
  EXPECT_TRUE(lines.WaitFor("ack       cmd-1 lock from dev-")) << lines.Dump();
  EXPECT_TRUE(lines.WaitFor(": done")) << lines.Dump();
}

}  // namespace
}  // namespace ostrel::devbackend
