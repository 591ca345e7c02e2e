#include "transport/transport_test.h"

namespace ostrel::transport {

// The Windows build runs the plain HTTP cases only.
std::unique_ptr<testing::FakeBackend> StartTrustedTls(const testing::TempDir&) { return nullptr; }
void ForgetTrustedTls() {}

}  // namespace ostrel::transport
