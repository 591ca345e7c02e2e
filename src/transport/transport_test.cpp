#include "transport/transport_test.h"

#include <atomic>
#include <thread>

#include "transport/transport_internal.h"

namespace ostrel::transport {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
const base::Context bg = base::Context::Background();

TEST_P(TransportTest, HeadersFollowTheTokenRules) {
  backend_->On("POST", "/api/agent/heartbeat", Reply{200, "{}"});
  backend_->On("POST", "/api/agent/enroll", Reply{200, "{}"});
  backend_->On("GET", "/api/agent/policy", Reply{304, ""});

  ASSERT_TRUE(client()->SendHeartbeat(bg, Heartbeat{}));
  EXPECT_EQ(last().Header("Content-Type"), "application/json");
  EXPECT_FALSE(last().HasHeader("Authorization"));

  auto c = client("tok-1");
  ASSERT_TRUE(c->SendHeartbeat(bg, Heartbeat{}));
  EXPECT_EQ(last().Header("Authorization"), "Bearer tok-1");
  ASSERT_TRUE(c->FetchPolicy(bg, "d", 0));
  EXPECT_EQ(last().Header("Content-Type"), "application/json");
  EXPECT_EQ(last().Header("Authorization"), "Bearer tok-1");
  ASSERT_TRUE(c->Enroll(bg, "OSL-1", "windows", "pc", "0.3.1", {}, {}));
  EXPECT_FALSE(last().HasHeader("Authorization"));
  c->SetAuth("tok-2");
  ASSERT_TRUE(c->SendHeartbeat(bg, Heartbeat{}));
  EXPECT_EQ(last().Header("Authorization"), "Bearer tok-2");
}

TEST_P(TransportTest, RequestBodiesAreExact) {
  for (const char* p : {"/api/agent/heartbeat", "/api/agent/enroll", "/api/agent/activity", "/api/agent/events",
                        "/api/agent/master-password/verify", "/api/agent/commands/c1/ack"}) {
    backend_->On("POST", p, Reply{200, R"({"ok":true})"});
  }
  auto c = client("t");
  Heartbeat hb{"dev-1", "0.3.1", 7, "ok", base::Time::FromUnix(1700000000, 250000000),
               {{"locked", false}, {"device_minutes_today", 42}}};
  ASSERT_TRUE(c->SendHeartbeat(bg, hb));
  EXPECT_EQ(last().body, R"({"device_id":"dev-1","agent_version":"0.3.1","policy_version":7,"tamper_state":"ok",)"
                         R"("sent_at":"2023-11-14T22:13:20.25Z","metrics":{"device_minutes_today":42,"locked":false}})");

  ASSERT_TRUE(c->Enroll(bg, "OSL-AAAA-BBBB-CCCC", "windows", "kid<pc>", "0.3.1", {{"web_filter", true}, {"app_control", false}}, {}));
  EXPECT_EQ(last().body, R"({"enroll_token":"OSL-AAAA-BBBB-CCCC","platform":"windows","hostname":"kid\u003cpc\u003e",)"
                         R"("agent_version":"0.3.1","capabilities":{"app_control":false,"web_filter":true}})");

  size_t before = backend_->Requests().size();
  ASSERT_TRUE(c->SendActivity(bg, {}, {}));
  EXPECT_EQ(backend_->Requests().size(), before);  // nothing to send, nothing sent
  ASSERT_TRUE(c->SendActivity(bg, {activity::Web{"example.com", "", "allow", "", base::Time::FromUnix(0)}}, {}));
  EXPECT_EQ(last().body, R"({"app":[],"web":[{"domain":"example.com","action":"allow","at":"1970-01-01T00:00:00Z"}]})");

  ASSERT_TRUE(c->SendEvents(bg, {Event{"dev-1", "agent_updated", "info", base::Time::FromUnix(0), {}},
                                 Event{"dev-1", "app_blocked", "warning", base::Time::FromUnix(1),
                                       base::json::Raw{R"({"action":"killed","name":"game.exe"})"}}}));
  EXPECT_EQ(last().body, R"({"events":[{"device_id":"dev-1","type":"agent_updated","severity":"info","at":"1970-01-01T00:00:00Z","meta":null},)"
                         R"({"device_id":"dev-1","type":"app_blocked","severity":"warning","at":"1970-01-01T00:00:01Z","meta":{"action":"killed","name":"game.exe"}}]})");

  ASSERT_TRUE(c->VerifyMasterPassword(bg, "pw\"1", "stop_service"));
  EXPECT_EQ(last().body, R"({"action":"stop_service","password":"pw\"1"})");

  ASSERT_TRUE(c->AckCommand(bg, "c1", "done"));
  EXPECT_EQ(last().body, R"({"status":"done"})");
  ASSERT_TRUE(c->AckCommandErr(bg, "c1", "rejected", "messages not supported on linux"));
  EXPECT_EQ(last().body, R"({"error":"messages not supported on linux","status":"rejected"})");
}

TEST_P(TransportTest, IdentifiersArePercentEncoded) {
  backend_->On("GET", "/api/agent/policy", Reply{304, ""});
  auto c = client("t");
  ASSERT_TRUE(c->FetchPolicy(bg, "a b&c=d/é", 12));
  EXPECT_EQ(last().target, "/api/agent/policy?device_id=a+b%26c%3Dd%2F%C3%A9&since=12");
  (void)c->AckCommand(bg, "a/b c?d#é", "done");  // only what was sent matters here
  EXPECT_EQ(last().target, "/api/agent/commands/a%2Fb%20c%3Fd%23%C3%A9/ack");
}

TEST_P(TransportTest, AnswersAndTheirErrors) {
  auto c = client("t");
  backend_->On("POST", "/api/agent/heartbeat", Reply{204, ""});
  auto hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "unexpected end of JSON input");

  backend_->On("POST", "/api/agent/heartbeat", Reply{503, "backend down\n"});
  hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "transport: POST /api/agent/heartbeat: status 503: backend down\n");

  backend_->On("POST", "/api/agent/heartbeat",
               Reply{200, R"({"commands":[{"id":"c1","type":"message","payload":{"text":"hi \u00e9", "n": 1.0},"issued_at":"2024-01-02T03:04:05Z"},)"
                          R"({"id":"c2","type":"lock","payload":null}],"policy_version":9,"server_time":"2024-01-02T03:04:05.5Z",)"
                          R"("update":{"version":"0.4.0","url":"https://u","sha256":"AB","mandatory":true}} trailing)"});
  hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_EQ(hb->Commands.size(), 2u);
  EXPECT_EQ(hb->Commands[0].Payload.text, R"({"text":"hi \u00e9", "n": 1.0})");
  EXPECT_EQ(hb->Commands[0].IssuedAt.RFC3339(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(hb->PolicyVersion, 9);
  ASSERT_TRUE(hb->Update);
  EXPECT_EQ(hb->Update->Version, "0.4.0");
  EXPECT_TRUE(hb->Update->Mandatory);

  backend_->On("POST", "/api/agent/heartbeat", Reply{200, R"({"update":null,"commands":[]})"});
  hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_TRUE(hb);
  EXPECT_FALSE(hb->Update);

  backend_->On("POST", "/api/agent/activity", Reply{204, ""});
  EXPECT_TRUE(c->SendActivity(bg, {}, {activity::App{"a.exe", "", 5, {}}}));

  struct FetchCase {
    int status;
    std::string body;
    bool ok, changed;
    std::string text;
  } fetches[] = {
      {304, "", true, false, ""},
      {200, "", true, true, ""},
      {200, R"({"version":3})", true, true, ""},
      {404, "not here", false, false, "transport: policy status 404"},
      {500, "", false, false, "transport: policy status 500"},
  };
  for (const auto& f : fetches) {
    backend_->On("GET", "/api/agent/policy", Reply{f.status, f.body});
    auto r = c->FetchPolicy(bg, "d", 1);
    ASSERT_EQ(r.has_value(), f.ok) << f.status;
    if (r) {
      EXPECT_EQ(r->Changed, f.changed);
      EXPECT_EQ(r->Document, f.changed ? f.body : "");
    } else {
      EXPECT_EQ(r.error().text(), f.text);
    }
  }

  struct MasterCase {
    int status;
    std::string body;
    std::optional<bool> ok;
    std::string text;
  } masters[] = {
      {200, R"({"ok":true,"action":"uninstall","valid_until":"2024-01-01T00:00:00Z"})", true, ""},
      {200, R"({"ok":false})", false, ""},
      {403, "forbidden", false, ""},
      {429, "slow down", std::nullopt, "transport: master verify: rate limited"},
      {401, "who are you", std::nullopt, "transport: master verify: status 401: who are you"},
      {200, "", std::nullopt, "unexpected end of JSON input"},
  };
  for (const auto& m : masters) {
    backend_->On("POST", "/api/agent/master-password/verify", Reply{m.status, m.body});
    auto r = c->VerifyMasterPassword(bg, "secret", "uninstall");
    if (m.ok) {
      ASSERT_TRUE(r) << m.status << ": " << r.error().text();
      EXPECT_EQ(*r, *m.ok);
    } else {
      ASSERT_FALSE(r) << m.status;
      EXPECT_EQ(r.error().text(), m.text);
    }
  }
}

TEST_P(TransportTest, CredentialsNeverReachErrorTexts) {
  auto echo = [](const testing::RecordedRequest& r) { return Reply{400, "you sent " + r.body + " with " + r.Header("Authorization")}; };
  backend_->On("POST", "/api/agent/master-password/verify", echo);
  backend_->On("POST", "/api/agent/enroll", echo);
  auto c = client("bearer-secret");
  auto m = c->VerifyMasterPassword(bg, "hunter2", "uninstall");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().find("hunter2"), std::string::npos) << m.error().text();
  EXPECT_EQ(m.error().text().find("bearer-secret"), std::string::npos) << m.error().text();
  auto e = client()->Enroll(bg, "OSL-SECRET-CODE", "windows", "pc", "0.3.1", {}, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text().rfind("transport: POST /api/agent/enroll: status 400: ", 0), 0u);
  EXPECT_EQ(e.error().text().find("OSL-SECRET-CODE"), std::string::npos) << e.error().text();
}

TEST_P(TransportTest, CancelledMidFlightReturnsAtOnce) {
  backend_->On("POST", "/api/agent/heartbeat", Reply{200, "{}", {}, 30s});
  auto [ctx, cancel] = base::WithCancel(bg);
  std::jthread canceller([&, c = cancel] {
    backend_->WaitForRequests(1);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client("t")->SendHeartbeat(ctx, Heartbeat{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("transport: POST /api/agent/heartbeat: ", 0), 0u) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the backend's 30 s
}

TEST(Transport, UnreachableBackend) {
  // A port nobody listens on: start a backend and stop it.
  auto b = testing::FakeBackend::Start().value();
  std::string url = b->url();
  b.reset();
  auto c = Client::New(url, "t");
  auto hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text().rfind("transport: POST /api/agent/heartbeat: ", 0), 0u) << hb.error().text();
  auto f = c->FetchPolicy(bg, "d", 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text().rfind("transport: fetch policy: ", 0), 0u) << f.error().text();
  auto m = c->VerifyMasterPassword(bg, "p", "uninstall");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text().rfind("transport: master verify: ", 0), 0u) << m.error().text();
  auto bad = Client::New("::not a url", "t")->SendEvents(bg, {});
  ASSERT_FALSE(bad);
}

TEST(Transport, BackendURLIsHttpsOrLoopback) {
  const std::string plainHttp =
      " is plain http to another computer: only https:// is accepted (plain http only to 127.0.0.1, ::1 or localhost)";
  struct Case {
    std::string url;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"https://family.ostrel.example", ""},
      {"HTTPS://family.ostrel.example:8443/base", ""},
      {"https://10.0.0.1", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://[::1]:8080/", ""},
      {"http://localhost", ""},
      {"http://backend.example", "transport: backend URL http://backend.example" + plainHttp},
      {"http://user:secret@backend.example:80/x", "transport: backend URL http://backend.example:80" + plainHttp},
      {"http://127.0.0.2", "transport: backend URL http://127.0.0.2" + plainHttp},
      {"http://127.0.0.1.example.com", "transport: backend URL http://127.0.0.1.example.com" + plainHttp},
      {"http://localhost.example.com", "transport: backend URL http://localhost.example.com" + plainHttp},
      {"http://[::2]", "transport: backend URL http://[::2]" + plainHttp},
      {"http://10.0.0.1", "transport: backend URL http://10.0.0.1" + plainHttp},
      {"ftp://127.0.0.1", "transport: backend URL ftp://127.0.0.1 is not https://"},
      {"backend.example", "transport: backend URL: parse \"backend.example\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = CheckBackendURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), c.err);
      EXPECT_EQ(r.error().cause(), nullptr) << "nothing here is a transport failure worth a retry";
    }
  }
}

TEST(Transport, PlainHttpToAnotherComputerIsNeverAsked) {
  // Counts what would have gone out.
  struct CountingHttp final : base::HttpClient {
    std::atomic<int> sent{0};
    base::Result<base::HttpResponse> Do(const base::Context&, const base::HttpRequest&) override {
      ++sent;
      return base::HttpResponse{.status = 200};
    }
  };
  auto http = std::make_shared<CountingHttp>();
  auto c = Client::New("http://backend.example", "tok", http);
  auto hb = c->SendHeartbeat(bg, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_NE(hb.error().text().find("is plain http to another computer"), std::string::npos) << hb.error().text();
  EXPECT_FALSE(c->VerifyMasterPassword(bg, "pw", "uninstall"));
  EXPECT_FALSE(c->FetchPolicy(bg, "d", 0));
  EXPECT_FALSE(c->Enroll(bg, "OSL-AAAA-BBBB-CCCC", "windows", "pc", "0.3.1", {}, {}));
  EXPECT_EQ(http->sent, 0);
}

TEST(Transport, Escaping) {
  EXPECT_EQ(queryEscape("aZ09-_.~ +&=/?%é"), "aZ09-_.~+%2B%26%3D%2F%3F%25%C3%A9");
  EXPECT_EQ(pathEscape("aZ09-_.~ +&=/?%$:@;,é"), "aZ09-_.~%20+&=%2F%3F%25$:@%3B%2C%C3%A9");
}

INSTANTIATE_TEST_SUITE_P(Http, TransportTest, ::testing::Values(false));

}  // namespace
}  // namespace ostrel::transport
