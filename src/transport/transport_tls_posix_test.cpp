#include "transport/transport_test.h"

namespace ostrel::transport {

std::unique_ptr<testing::FakeBackend> StartTrustedTls(const testing::TempDir& dir) {
  auto ca = testing::TestCA::New(dir.path());
  if (!ca) {
    ADD_FAILURE() << ca.error().text();
    return nullptr;
  }
  auto cert = ca->Issue({"127.0.0.1"});
  if (!cert) {
    ADD_FAILURE() << cert.error().text();
    return nullptr;
  }
  auto b = testing::FakeBackend::StartTls(*cert);
  if (!b) {
    ADD_FAILURE() << b.error().text();
    return nullptr;
  }
  setenv("SSL_CERT_FILE", ca->caFile().c_str(), 1);
  return std::move(*b);
}

void ForgetTrustedTls() { unsetenv("SSL_CERT_FILE"); }

INSTANTIATE_TEST_SUITE_P(Https, TransportTest, ::testing::Values(true));

TEST(TransportTls, UntrustedCertificateIsRefused) {
  testing::TempDir dir;
  auto ca = testing::TestCA::New(dir.path()).value();
  auto backend = testing::FakeBackend::StartTls(ca.Issue({"127.0.0.1"}).value()).value();
  backend->On("POST", "/api/agent/heartbeat", testing::Reply{200, "{}"});
  auto c = Client::New(backend->url(), "tok");  // the system store does not know the test CA
  auto r = c->SendHeartbeat(base::Context::Background(), Heartbeat{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("transport: POST /api/agent/heartbeat: ", 0), 0u) << r.error().text();
  EXPECT_TRUE(backend->Requests().empty());
}

}  // namespace ostrel::transport
