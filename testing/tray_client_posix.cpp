#include "testing/tray_client.h"

namespace ostrel::testing {

std::uint32_t OwnSession() { return 0; }

std::string TestPipeName(const TempDir& dir) { return (dir / "tray.sock").string(); }

}  // namespace ostrel::testing
