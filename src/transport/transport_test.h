// The backend client's tests run against a real server on loopback, over HTTP and (on the host)
// over HTTPS with a certificate authority made for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "testing/fake_backend.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "transport/transport.h"

namespace ostrel::transport {

class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto ca = testing::TestCA::New(dir_.path());
      ASSERT_TRUE(ca) << ca.error().text();
      auto cert = ca->Issue({"127.0.0.1"});
      ASSERT_TRUE(cert) << cert.error().text();
      ca_file_ = ca->ca_file().string();
      auto b = testing::FakeBackend::StartTls(*cert);
      ASSERT_TRUE(b) << b.error().text();
      backend_ = std::move(*b);
      setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    } else {
      auto b = testing::FakeBackend::Start();
      ASSERT_TRUE(b) << b.error().text();
      backend_ = std::move(*b);
    }
  }
  void TearDown() override {
    if (GetParam()) unsetenv("SSL_CERT_FILE");
  }

  std::shared_ptr<Client> client(const std::string& token = "") { return Client::New(backend_->url(), token); }
  testing::RecordedRequest last() const { return backend_->Requests().back(); }

  testing::TempDir dir_;
  std::string ca_file_;
  std::unique_ptr<testing::FakeBackend> backend_;
};

}  // namespace ostrel::transport
