// A certificate authority made at run time, for HTTPS on loopback (host build only: OpenSSL).
// Point SSL_CERT_FILE at caFile() before making an HTTP client to trust it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ostrel::testing {

struct ServerCert {
  std::filesystem::path CertFile;  // PEM: the server certificate
  std::filesystem::path KeyFile;   // PEM: its private key
};

class TestCA {
 public:
  // A new authority; its certificate is written to dir/<name>-ca.pem.
  static base::Result<TestCA> New(const std::filesystem::path& dir, const std::string& name = "ostrel-test");
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;
  ~TestCA();

  const std::filesystem::path& caFile() const;
  // A server certificate for names (IP addresses or DNS names; the first is the subject's common
  // name), signed by this authority and written next to the CA file.
  base::Result<ServerCert> Issue(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  explicit TestCA(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
