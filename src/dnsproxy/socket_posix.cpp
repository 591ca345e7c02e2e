#include <sys/socket.h>

#include "dnsproxy/socket_internal.h"

namespace ostrel::dnsproxy {

void prepareListener(asio::detail::socket_type s, bool tcp) {
  if (!tcp) return;
  int on = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

}  // namespace ostrel::dnsproxy
