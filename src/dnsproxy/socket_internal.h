// The platform's options for the proxy's listening sockets, set before they are bound.
#pragma once

#include <asio/detail/socket_types.hpp>

namespace ostrel::dnsproxy {

// Windows: the port is the proxy's alone (SO_EXCLUSIVEADDRUSE), so that no other program can bind
// it beside or over the proxy. Elsewhere: a TCP port is taken again at once after a restart
// (SO_REUSEADDR), as ports below 1024 need privileges there anyway.
void prepareListener(asio::detail::socket_type s, bool tcp);

}  // namespace ostrel::dnsproxy
