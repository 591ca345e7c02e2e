/*
 * Host versions of the helpers: session 0, this executable's path from /proc/self/exe, and a
 * socket file in the test's folder.
 */
#include <unistd.h>

#include "testing/tray_client.h"

namespace ostrel::testing {

std::uint32_t OwnSession() { return 0; }

std::string OwnImage() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // A failed readlink (n of -1) gives an empty string.
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

std::string TestPipeName(const TempDir& dir) { return (dir / "tray.sock").string(); }

}  // namespace ostrel::testing
