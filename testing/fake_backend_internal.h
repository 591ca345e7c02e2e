// What each platform half of the fake backend provides.
#pragma once

#include <memory>

#include "base/error.h"
#include "testing/fake_backend.h"

namespace ostrel::testing {

// The platform's server: calls FakeBackend::Serve for every request until stopped.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void Stop() = 0;
};

// Listens on 127.0.0.1 (ephemeral port, stored in port); with tls when given.
base::Result<std::unique_ptr<Engine>> startEngine(FakeBackend& owner, const ServerCert* tls, int& port);

}  // namespace ostrel::testing
