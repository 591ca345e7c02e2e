// The backend client's tests run against a real server on loopback, over HTTP and (on the host)
// over HTTPS with a certificate authority made for the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "testing/fake_backend.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "transport/transport.h"

namespace ostrel::transport {

// An HTTPS backend with a certificate authority the process's HTTP clients trust from now on
// (host only: the Windows build's fake backend speaks plain HTTP).
std::unique_ptr<testing::FakeBackend> StartTrustedTls(const testing::TempDir& dir);
void ForgetTrustedTls();

class TransportTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      backend_ = StartTrustedTls(dir_);
      ASSERT_TRUE(backend_);
    } else {
      auto b = testing::FakeBackend::Start();
      ASSERT_TRUE(b) << b.error().text();
      backend_ = std::move(*b);
    }
  }
  void TearDown() override {
    if (GetParam()) ForgetTrustedTls();
  }

  std::shared_ptr<Client> client(const std::string& token = "") { return Client::New(backend_->url(), token); }
  testing::RecordedRequest last() const { return backend_->Requests().back(); }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeBackend> backend_;
};

}  // namespace ostrel::transport
