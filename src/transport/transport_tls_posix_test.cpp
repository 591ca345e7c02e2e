#include "transport/transport_test.h"

namespace ostrel::transport {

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
