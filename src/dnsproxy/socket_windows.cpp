#include "dnsproxy/socket_internal.h"

namespace ostrel::dnsproxy {

void prepareListener(asio::detail::socket_type s, bool) {
  int on = 1;  // a BOOL
  (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace ostrel::dnsproxy
