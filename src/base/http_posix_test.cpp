// HTTPS against the fake backend with a certificate authority made for the test.
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.h"
#include "testing/fake_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace ostrel::base {
namespace {

using ::testing::HasSubstr;
using ostrel::testing::FakeBackend;
using ostrel::testing::Reply;
using ostrel::testing::ScopedEnv;
using ostrel::testing::ServerCert;
using ostrel::testing::TempDir;
using ostrel::testing::TestCA;
using namespace std::chrono_literals;

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = TestCA::New(dir_.path(), "trusted");
    ASSERT_TRUE(ca.has_value()) << ca.error().text();
    ca_.emplace(std::move(*ca));
    auto rogue = TestCA::New(dir_.path(), "rogue");
    ASSERT_TRUE(rogue.has_value()) << rogue.error().text();
    rogue_.emplace(std::move(*rogue));
  }

  std::unique_ptr<FakeBackend> serve(const TestCA& ca, std::vector<std::string> names) {
    auto cert = ca.Issue(names);
    EXPECT_TRUE(cert.has_value()) << cert.error().text();
    if (!cert) return nullptr;
    auto b = FakeBackend::StartTls(*cert);
    EXPECT_TRUE(b.has_value()) << b.error().text();
    if (!b) return nullptr;
    (*b)->On("GET", "/api/agent/policy", Reply{200, "{\"version\":3}"});
    return std::move(*b);
  }

  // A client made while SSL_CERT_FILE names the trusted authority.
  std::unique_ptr<HttpClient> trustingClient(HttpOptions opts = {}) {
    ScopedEnv env("SSL_CERT_FILE", ca_->caFile().string());
    opts.proxy = ProxyConfig{};
    return NewHttpClient(opts);
  }

  static Result<HttpResponse> get(HttpClient& c, const std::string& url, const Context& ctx = Context::Background()) {
    return c.Do(ctx, HttpRequest{"GET", url, {}, "", nullptr});
  }

  TempDir dir_;
  std::optional<TestCA> ca_;
  std::optional<TestCA> rogue_;
};

TEST_F(HttpsTest, TrustsTheConfiguredAuthority) {
  auto backend = serve(*ca_, {"127.0.0.1", "localhost"});
  ASSERT_TRUE(backend);
  auto client = trustingClient();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = get(*client, "https://" + host + ":" + std::to_string(backend->port()) + "/api/agent/policy");
    ASSERT_TRUE(r.has_value()) << host << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"version\":3}");
  }
  client.reset();
}

TEST_F(HttpsTest, RefusesCertificatesItCannotTrust) {
  struct Case {
    const char* name;
    bool rogue;
    std::vector<std::string> names;
    const char* host;
  };
  const Case cases[] = {
      {"unknown authority", true, {"127.0.0.1", "localhost"}, "127.0.0.1"},
      {"name mismatch", false, {"localhost"}, "127.0.0.1"},
      {"name mismatch by DNS name", false, {"127.0.0.1"}, "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = serve(c.rogue ? *rogue_ : *ca_, c.names);
    ASSERT_TRUE(backend);
    auto client = trustingClient();
    auto r = get(*client, std::string("https://") + c.host + ":" + std::to_string(backend->port()) + "/api/agent/policy");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Is(r.error(), ErrCanceled()));
    EXPECT_THAT(r.error().text(), ::testing::AnyOf(HasSubstr("certificate"), HasSubstr("SSL")));
    client.reset();
    // Nothing reached the handler over a connection that failed validation.
    EXPECT_TRUE(backend->Requests().empty());
  }
}

TEST_F(HttpsTest, WithoutTheTestAuthorityTheSystemStoreDecides) {
  auto backend = serve(*ca_, {"127.0.0.1"});
  ASSERT_TRUE(backend);
  HttpOptions opts;
  opts.proxy = ProxyConfig{};
  std::optional<ScopedEnv> unset;
  if (std::getenv("SSL_CERT_FILE") != nullptr) unset.emplace("SSL_CERT_FILE", "/nonexistent");
  auto client = NewHttpClient(opts);
  auto r = get(*client, backend->url() + "/api/agent/policy");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("certificate"));
  client.reset();
}

TEST_F(HttpsTest, CancelAndRedirectRules) {
  auto backend = serve(*ca_, {"127.0.0.1"});
  ASSERT_TRUE(backend);
  auto plain = FakeBackend::Start();
  ASSERT_TRUE(plain.has_value());
  (*plain)->On("GET", "/x", Reply{200, "plain"});
  backend->On("GET", "/slow", Reply{200, "late", {}, 10min});
  backend->On("GET", "/down", Reply{302, "", {{"Location", (*plain)->url() + "/x"}}});
  auto client = trustingClient();

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::optional<Result<HttpResponse>> got;
  std::jthread caller([&, ctx = ctx] { got = get(*client, backend->url() + "/slow", ctx); });
  ASSERT_TRUE(backend->WaitForRequests(1));
  cancel();
  caller.join();
  ASSERT_TRUE(got.has_value() && !got->has_value());
  EXPECT_TRUE(Is(got->error(), ErrCanceled()));

  // Leaving https for plain http is refused.
  auto r = get(*client, backend->url() + "/down");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "refusing redirect from https to http");
  EXPECT_TRUE((*plain)->Requests().empty());
  client.reset();
}

}  // namespace
}  // namespace ostrel::base
