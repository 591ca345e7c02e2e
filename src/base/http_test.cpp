#include "base/http.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_internal.h"
#include "base/text.h"
#include "testing/fake_backend.h"

namespace ostrel::base {
namespace {

using ::testing::HasSubstr;
using ostrel::testing::FakeBackend;
using ostrel::testing::RecordedRequest;
using ostrel::testing::Reply;
using namespace std::chrono_literals;

struct UrlCase {
  const char* in;
  const char* scheme;
  const char* host;
  int port;
  const char* target;
  const char* err;  // substring of the error, or nullptr
};

TEST(ParseUrl, Table) {
  const UrlCase cases[] = {
      {"https://b.example/api/agent/enroll", "https", "b.example", 443, "/api/agent/enroll", nullptr},
      {"HTTP://Host.Example:8080", "http", "Host.Example", 8080, "/", nullptr},
      {"http://127.0.0.1:1/p?device_id=a%20b&since=3#frag", "http", "127.0.0.1", 1, "/p?device_id=a%20b&since=3",
       nullptr},
      {"http://h?x=1", "http", "h", 80, "/?x=1", nullptr},
      {"https://user:pw@h/", "https", "h", 443, "/", nullptr},
      {"http://[::1]:9/x", "http", "::1", 9, "/x", nullptr},
      {"ftp://files.example/a", "ftp", "files.example", 0, "/a", nullptr},
      {"http://h:/x", "http", "h", 80, "/x", nullptr},
      {"/api/agent/enroll", "", "", 0, "", "missing protocol scheme"},
      {"", "", "", 0, "", "missing protocol scheme"},
      {"mailto:a@b", "", "", 0, "", "not an absolute URL"},
      {"http://", "", "", 0, "", "missing host"},
      {"http://:80/", "", "", 0, "", "missing host"},
      {"http://h:99999/", "", "", 0, "", "invalid port"},
      {"http://h:8x/", "", "", 0, "", "invalid port"},
      {"http://a b/", "", "", 0, "", "invalid character"},
      {"http://h/a\r\nX-Injected: 1", "", "", 0, "", "invalid character"},
      {"http://h\\@evil/", "", "", 0, "", "invalid character"},
      {"http://[::1/", "", "", 0, "", "missing ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(u.has_value());
      EXPECT_THAT(u.error().text(), HasSubstr(c.err));
      EXPECT_THAT(u.error().text(), HasSubstr("parse \""));
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

struct ProxyCase {
  const char* url;
  const char* noProxy;
  const char* want;  // proxy authority, or "" for direct
};

TEST(ProxyFor, ChoosesByTargetSchemeAndNoProxy) {
  ProxyConfig cfg{"http-proxy.lan:3128", "https://user:pw@secure-proxy.lan", ""};
  const ProxyCase cases[] = {
      {"https://backend.example/x", "", "secure-proxy.lan:443"},
      {"http://backend.example/x", "", "http-proxy.lan:3128"},
      {"http://localhost:8080/", "", ""},
      {"http://127.0.0.5/", "", ""},
      {"http://[::1]/", "", ""},
      {"https://backend.example/", "*", ""},
      {"https://backend.example/", "other.example, backend.example", ""},
      {"https://api.backend.example/", "backend.example", ""},
      {"https://notbackend.example/", "backend.example", "secure-proxy.lan:443"},
      {"https://backend.example/", ".backend.example", "secure-proxy.lan:443"},
      {"https://api.backend.example/", ".backend.example", ""},
      {"https://api.backend.example/", "*.backend.example", ""},
      {"https://BACKEND.example/", "Backend.Example", ""},
      {"https://backend.example/", "backend.example:443", ""},
      {"https://backend.example/", "backend.example:8443", "secure-proxy.lan:443"},
      {"https://10.1.2.3/", "10.0.0.0/8", ""},
      {"https://11.1.2.3/", "10.0.0.0/8", "secure-proxy.lan:443"},
      {"https://10.1.2.3/", "10.1.2.3", ""},
      {"https://10.1.2.3:8443/", "10.1.2.3:443", "secure-proxy.lan:443"},
      {"https://backend.example/", " , ,", "secure-proxy.lan:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " NO_PROXY=" + c.noProxy);
    cfg.noProxy = c.noProxy;
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value());
    auto p = cfg.ProxyFor(*u);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->has_value() ? (*p)->Authority() : "", c.want);
  }

  auto u = ParseUrl("https://backend.example/").value();
  auto secure = cfg.ProxyFor(u).value().value();
  EXPECT_EQ(secure.scheme, "https");
  EXPECT_EQ(secure.userinfo, "user:pw");
  EXPECT_FALSE(ProxyConfig{}.ProxyFor(u).value().has_value());

  ProxyConfig bad{"", "http://proxy:notaport", ""};
  auto err = bad.ProxyFor(u);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "invalid proxy address \"http://proxy:notaport\": invalid port \":notaport\" after host");
  // The password never shows.
  ProxyConfig secret{"", "http://user:hunter2@proxy:x", ""};
  auto hidden = secret.ProxyFor(u);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().text(), "invalid proxy address \"http://***@proxy:x\": invalid port \":x\" after host");
  ProxyConfig ftp{"", "ftp://proxy", ""};
  EXPECT_EQ(ftp.ProxyFor(u).error().text(), "invalid proxy address \"ftp://proxy\": unsupported proxy scheme \"ftp\"");
}

TEST(ProxyFor, NoPasswordInAnyError) {
  // A '/', '?' or '#' in a password ends the authority early, so the password is taken for a
  // host and port; nothing of it may show in the reason either.
  const std::pair<const char*, const char*> cases[] = {
      {"p:secret/@", "invalid proxy address \"***@\": invalid port after host"},
      {"http://user:se/cret@proxy:8080", "invalid proxy address \"http://***@proxy:8080\": invalid port after host"},
      {"user:se?cret@proxy", "invalid proxy address \"***@proxy\": invalid port after host"},
      {"http://user:se#cret@proxy", "invalid proxy address \"http://***@proxy\": invalid port after host"},
      {"http://us!er:secret/@proxy", "invalid proxy address \"http://***@proxy\": invalid character in host name"},
      {"http://[::1]:secret/x@proxy", "invalid proxy address \"http://***@proxy\": invalid port after host"},
      {"http://user:secret@proxy:x/y@z", "invalid proxy address \"http://***@z\": invalid port after host"},
      {"ftp://user:secret@proxy", "invalid proxy address \"ftp://***@proxy\": unsupported proxy scheme \"ftp\""},
      {"a:secret://h@proxy", "invalid proxy address \"***@proxy\": not an absolute URL with a host"},
  };
  auto u = ParseUrl("https://backend.example/").value();
  for (const auto& [proxy, want] : cases) {
    SCOPED_TRACE(proxy);
    auto r = ProxyConfig{"", proxy, ""}.ProxyFor(u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("secret")));
    EXPECT_THAT(r.error().text(), ::testing::Not(HasSubstr("cret")));
  }
  // Nor in the error of a request URL.
  auto p = ParseUrl("https://user:se/cret@backend.example/");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "parse \"https://***@backend.example/\": invalid port after host");
}

TEST(HttpInternal, HeaderBlocks) {
  const std::pair<const char*, HttpHeaders> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A:  spaced  \r\n\r\n",
       {{"Content-Type", "text/plain"}, {"X-A", "spaced"}}},
      // Only the last head counts (after "100 Continue").
      {"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 201 Created\r\nLocation: /x\r\n\r\n", {{"Location", "/x"}}},
      {"HTTP/1.1 200 OK\nA: 1\nB: 2:3\n", {{"A", "1"}, {"B", "2:3"}}},
      {"HTTP/1.1 200 OK\r\nno colon\r\n: no name\r\nEmpty:\r\nA: 1", {{"Empty", ""}, {"A", "1"}}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(httpinternal::ParseHeaderBlock(text), want);
  }
}

TEST(HttpInternal, RedactUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@proxy:3128", "http://***@proxy:3128"},
      {"user:pw@proxy", "***@proxy"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://a@b@c", "http://***@c"},
      {"p:secret/@", "***@"},
      {"x:y://u:p@h", "***@h"},  // not a scheme before "://"
      {"https://@h", "https://***@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(httpinternal::RedactUserinfo(in), want) << in;
}

TEST(HttpInternal, ProxyCredentialsAndBodyRule) {
  auto p = ParseUrl("http://us%65r:p%40ss%3Aword@proxy:8080").value();
  EXPECT_EQ(httpinternal::ProxyCredentials(p), std::make_pair(std::string("user"), std::string("p@ss:word")));
  EXPECT_EQ(httpinternal::ProxyUrl(p), "http://us%65r:p%40ss%3Aword@proxy:8080");
  EXPECT_EQ(httpinternal::ProxyCredentials(ParseUrl("http://token@proxy").value()),
            std::make_pair(std::string("token"), std::string()));

  for (const char* m : {"POST", "PUT", "PATCH"}) EXPECT_TRUE(httpinternal::SendsBody(HttpRequest{m, "", {}, "", nullptr}));
  EXPECT_FALSE(httpinternal::SendsBody(HttpRequest{"GET", "", {}, "", nullptr}));
  EXPECT_TRUE(httpinternal::SendsBody(HttpRequest{"DELETE", "", {}, "x", nullptr}));

  EXPECT_FALSE(httpinternal::MillisLeft(Context::Background(), 1000).has_value());
  auto [soon, c1] = WithTimeout(Context::Background(), 1500ms);
  ScopedCancel e1(c1);
  EXPECT_EQ(httpinternal::MillisLeft(soon, 1000), 1000);
  auto [past, c2] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  ScopedCancel e2(c2);
  EXPECT_EQ(httpinternal::MillisLeft(past, 1000), 0);
}

HttpOptions directOptions() {
  HttpOptions o;
  o.proxy = ProxyConfig{};
  return o;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = FakeBackend::Start();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    backend_ = std::move(*b);
    client_ = NewHttpClient(directOptions());
  }

  Result<HttpResponse> call(const std::string& method, const std::string& path, std::string body = "",
                            HttpHeaders headers = {}, const Context& ctx = Context::Background()) {
    HttpRequest req;
    req.method = method;
    req.url = backend_->url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    return client_->Do(ctx, req);
  }

  // Declared first so the client (and its open connections) goes before the server.
  std::unique_ptr<FakeBackend> backend_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpTest, HandsBackEveryStatusWithItsBody) {
  const std::pair<int, const char*> cases[] = {{200, "{\"ok\":true}"}, {201, "made"}, {204, ""},       {304, ""},
                                               {401, "who are you"}, {403, "no"},     {404, "missing"}, {429, "slow down"},
                                               {500, "boom"}};
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(status);
    std::string path = "/s" + std::to_string(status);
    backend_->On("GET", path, Reply{status, body, {{"X-Answer", "yes"}}});
    auto r = call("GET", path);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, body);
    EXPECT_EQ(HeaderValue(r->headers, "x-answer"), "yes");
  }
}

TEST_F(HttpTest, SendsMethodTargetHeadersAndBodyAsGiven) {
  backend_->On("POST", "/api/agent/heartbeat", Reply{200, "{}"});
  backend_->On("GET", "/api/agent/policy", Reply{304, ""});
  std::string json = R"({"device_id":"d1","note":"<&>"})" + std::string(5000, ' ');

  auto post = call("POST", "/api/agent/heartbeat", json,
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok"}});
  ASSERT_TRUE(post.has_value()) << post.error().text();
  auto get = call("GET", "/api/agent/policy?device_id=a%2Fb&since=7", "", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(get.has_value()) << get.error().text();
  auto empty = call("POST", "/api/agent/heartbeat");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();

  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/agent/heartbeat");
  EXPECT_EQ(reqs[0].body, json);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");
  // Nothing the caller did not ask for that a backend might act on.
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));

  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/api/agent/policy?device_id=a%2Fb&since=7");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));

  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].Header("Content-Length"), "0");
  EXPECT_FALSE(reqs[2].HasHeader("Content-Type"));
}

TEST_F(HttpTest, RefusesRequestsThatWouldInjectHeaders) {
  const std::pair<HttpHeaders, const char*> cases[] = {
      {{{"X-A", "v\r\nX-Injected: 1"}}, "invalid header value"},
      {{{"X-A", "v\nb"}}, "invalid header value"},
      {{{"Bad Name", "v"}}, "invalid header name"},
      {{{"", "v"}}, "invalid header name"},
  };
  for (const auto& [headers, want] : cases) {
    auto r = call("GET", "/x", "", headers);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
  auto r = call("GE T", "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("invalid method"));
  EXPECT_TRUE(backend_->Requests().empty());
}

TEST_F(HttpTest, ReusesTheConnection) {
  backend_->On("GET", "/a", Reply{200, "1"});
  ASSERT_TRUE(call("GET", "/a").has_value());
  ASSERT_TRUE(call("GET", "/a").has_value());
  ASSERT_TRUE(call("GET", "/a").has_value());
  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);
}

TEST_F(HttpTest, CancelAbandonsARequestInFlight) {
  backend_->On("POST", "/slow", Reply{200, "late", {}, 10min});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<HttpResponse>> got;
  std::jthread caller([&, ctx = ctx] { got = call("POST", "/slow", "{}", {}, ctx); });
  ASSERT_TRUE(backend_->WaitForRequests(1));
  cancel();
  caller.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrCanceled())) << got->error().text();
  EXPECT_EQ(got->error().text(), "context canceled");

  // The client still works afterwards.
  backend_->On("GET", "/fast", Reply{200, "ok"});
  auto again = call("GET", "/fast");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "ok");
}

TEST_F(HttpTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = call("GET", "/x", "", {}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_TRUE(backend_->Requests().empty());
}

TEST_F(HttpTest, ContextDeadlineAndClientTimeout) {
  backend_->On("GET", "/slow", Reply{200, "late", {}, 10min});

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  ScopedCancel end(cancel);
  auto r = call("GET", "/slow", "", {}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded())) << r.error().text();
  EXPECT_EQ(r.error().text(), "context deadline exceeded");

  HttpOptions opts = directOptions();
  opts.timeout = 300ms;
  auto quick = NewHttpClient(opts);
  auto t = quick->Do(Context::Background(), HttpRequest{"GET", backend_->url() + "/slow", {}, "", nullptr});
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(Is(t.error(), ErrDeadlineExceeded())) << t.error().text();
  EXPECT_EQ(t.error().text(), "context deadline exceeded (client timeout 300ms)");
}

TEST_F(HttpTest, ConnectionRefused) {
  auto other = FakeBackend::Start();
  ASSERT_TRUE(other.has_value());
  std::string url = (*other)->url() + "/x";
  (*other)->Stop();
  other->reset();
  auto r = client_->Do(Context::Background(), HttpRequest{"GET", url, {}, "", nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrCanceled()));
  EXPECT_FALSE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_THAT(AsciiLower(r.error().text()), HasSubstr("connect")) << r.error().text();
}

TEST_F(HttpTest, UnsupportedSchemesAreRefused) {
  auto r = client_->Do(Context::Background(), HttpRequest{"GET", "ftp://127.0.0.1/x", {}, "", nullptr});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsupported protocol scheme \"ftp\"");
  auto p = client_->Do(Context::Background(), HttpRequest{"GET", "not a url", {}, "", nullptr});
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().text(), HasSubstr("parse \"not a url\""));
}

TEST_F(HttpTest, BodySinkStreamsSuccessfulAnswersOnly) {
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  backend_->On("GET", "/file", Reply{200, big});
  backend_->On("GET", "/gone", Reply{404, "not here"});

  std::string streamed;
  int chunks = 0;
  HttpRequest req{"GET", backend_->url() + "/file", {}, "", [&](std::string_view c) {
                    streamed.append(c);
                    ++chunks;
                    return true;
                  }};
  auto r = client_->Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(streamed, big);
  EXPECT_GT(chunks, 1);

  streamed.clear();
  req.url = backend_->url() + "/gone";
  auto gone = client_->Do(Context::Background(), req);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "not here");
  EXPECT_TRUE(streamed.empty());

  req.url = backend_->url() + "/file";
  size_t seen = 0;
  req.bodySink = [&](std::string_view c) {
    seen += c.size();
    return seen < 100000;
  };
  auto stopped = client_->Do(Context::Background(), req);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(Is(stopped.error(), ErrBodySinkStopped()));
  EXPECT_LT(seen, big.size());

  // A sink that throws ends the transfer with an error, not the program.
  req.bodySink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  auto thrown = client_->Do(Context::Background(), req);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text(), "http: body sink: disk full");
  req.bodySink = [](std::string_view) -> bool { throw 42; };
  auto odd = client_->Do(Context::Background(), req);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "http: body sink: unknown exception");

  auto again = call("GET", "/gone");
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->body, "not here");

  // Collected whole, a body of announced length is received into a string of that size, not one
  // that doubled on the way.
  auto whole = call("GET", "/file");
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_EQ(whole->body, big);
  EXPECT_LT(whole->body.capacity(), big.size() + big.size() / 16);
}

TEST(HttpInternal, AnnouncedLengthsTakenOnTrustUpToALimit) {
  struct Case {
    int status;
    bool sink;
    std::int64_t length;
    bool reserved;
  } cases[] = {
      {200, false, 5000000, true},
      {404, true, 5000000, true},  // an error's body is collected even with a sink
      {200, true, 5000000, false},
      {200, false, -1, false},
      {200, false, httpinternal::BodyReceiver::kMaxExpected + 1, false},
  };
  for (const auto& c : cases) {
    HttpRequest req{"GET", "", {}, "", nullptr};
    if (c.sink) req.bodySink = [](std::string_view) { return true; };
    HttpResponse resp;
    resp.status = c.status;
    httpinternal::BodyReceiver body(req, resp);
    body.Expect(c.length);
    EXPECT_EQ(resp.body.capacity() >= 5000000, c.reserved) << c.status << " " << c.sink << " " << c.length;
  }
}

TEST_F(HttpTest, ConcurrentRequestsFromManyThreads) {
  backend_->On("POST", "/echo", FakeBackend::Handler([](const RecordedRequest& q) { return Reply{200, q.body}; }));
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string body = fmt::format("thread {} request {}", t, i);
          auto r = call("POST", "/echo", body);
          if (r && r->status == 200 && r->body == body) {
            ++good;
          } else {
            failures[static_cast<size_t>(t)] = r ? r->body : r.error().text();
          }
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(backend_->Requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(HttpTest, FollowsRedirectsLikeABrowser) {
  auto other = FakeBackend::Start();
  ASSERT_TRUE(other.has_value());
  auto& elsewhere = **other;
  elsewhere.On("GET", "/landed", Reply{200, "elsewhere"});
  backend_->On("GET", "/landed", Reply{200, "here"});
  backend_->On("POST", "/landed", FakeBackend::Handler([](const RecordedRequest& q) { return Reply{200, "posted " + q.body}; }));
  backend_->On("POST", "/see-other", Reply{303, "", {{"Location", "/landed"}}});
  backend_->On("POST", "/found", Reply{302, "", {{"Location", "landed"}}});
  backend_->On("POST", "/temporary", Reply{307, "", {{"Location", "/landed"}}});
  backend_->On("GET", "/away", Reply{301, "", {{"Location", elsewhere.url() + "/landed"}}});
  backend_->On("GET", "/loop", Reply{302, "", {{"Location", "/loop"}}});
  backend_->On("GET", "/nowhere", Reply{302, "", {}});

  HttpHeaders auth{{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  auto r = call("POST", "/see-other", "{}", auth);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "here");
  r = call("POST", "/found", "{}", auth);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "here");
  r = call("POST", "/temporary", "{\"a\":1}", auth);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "posted {\"a\":1}");

  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer secret");  // same host: kept
  EXPECT_EQ(reqs[3].target, "/landed");
  EXPECT_EQ(reqs[5].method, "POST");
  EXPECT_EQ(reqs[5].Header("Content-Type"), "application/json");

  // The token never reaches another host.
  r = call("GET", "/away", "", auth);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->body, "elsewhere");
  auto there = elsewhere.Requests();
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(there[0].HasHeader("Authorization"));

  auto loop = call("GET", "/loop");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().text(), "stopped after 10 redirects");

  auto none = call("GET", "/nowhere");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status, 302);

  HttpOptions opts = directOptions();
  opts.maxRedirects = 0;
  auto plain = NewHttpClient(opts);
  auto raw = plain->Do(Context::Background(), HttpRequest{"GET", backend_->url() + "/away", {}, "", nullptr});
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 301);
  EXPECT_EQ(HeaderValue(raw->headers, "Location"), elsewhere.url() + "/landed");
  // Connections close before the second server stops.
  client_.reset();
  plain.reset();
}

TEST_F(HttpTest, SendsThroughTheConfiguredProxy) {
  // The fake backend stands in for the proxy: a proxied plain-HTTP request arrives in absolute form.
  HttpOptions opts;
  opts.proxy = ProxyConfig{backend_->url(), "", ""};
  auto proxied = NewHttpClient(opts);
  auto r = proxied->Do(Context::Background(),
                       HttpRequest{"GET", "http://backend.invalid/api/agent/policy?since=1", {}, "", nullptr});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto reqs = backend_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].target, ::testing::AnyOf("http://backend.invalid/api/agent/policy?since=1",
                                               "http://backend.invalid:80/api/agent/policy?since=1"));
  EXPECT_EQ(reqs[0].Header("Host"), "backend.invalid");
}

}  // namespace
}  // namespace ostrel::base
