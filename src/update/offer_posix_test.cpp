#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/crypto.h"
#include "testing/fake_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "update/offer.h"

namespace ostrel::update {
namespace {

// HTTPS with a certificate the client trusts, the scheme written in capitals.
TEST(DownloadTls, HttpsInCapitalsIsFetched) {
  testing::TempDir dir;
  auto ca = testing::TestCA::New(dir.path()).value();
  auto backend = testing::FakeBackend::StartTls(ca.Issue({"127.0.0.1"}).value()).value();
  backend->On("GET", "/ostrel.exe", testing::Reply{200, "agent over tls"});
  // The ScopedEnv sits in an optional so the test can end it with reset() right after the
  // download.
  std::optional<testing::ScopedEnv> trust(std::in_place, "SSL_CERT_FILE", ca.caFile().string());
  auto client = base::NewHttpClient();

  std::string url = "HTTPS://127.0.0.1:" + std::to_string(backend->port()) + "/ostrel.exe";
  auto dest = dir / "u" / "ostrel.exe";
  auto r = Download(base::Context::Background(), *client, url, base::HexEncode(base::Sha256("agent over tls")), dest.string());
  // Ends the SSL_CERT_FILE override before the checks, so it covers only the Download call.
  trust.reset();
  ASSERT_TRUE(r) << r.error().text();
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "agent over tls");
}

}  // namespace
}  // namespace ostrel::update
