// The client's request-building pieces, shared with the tests.
#pragma once

#include <string>
#include <string_view>

#include "transport/transport.h"

namespace ostrel::transport {

// Percent-encoding of a query value and of one path segment.
std::string queryEscape(std::string_view s);
std::string pathEscape(std::string_view s);

}  // namespace ostrel::transport
