// Network addresses as text: the one parser of IPv4 literals and "host:port" pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::base {

// A dotted-quad IPv4 address ("192.0.2.1"): four decimal parts of at most 255 without leading
// zeros (which some readers take for octal), as a number with the first part highest.
std::optional<std::uint32_t> ParseIPv4(std::string_view s);

// "host:port", "[v6]:port" or ":port" split into host (brackets removed) and port, which are not
// checked further. Errors read like "address ADDR: missing port in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

}  // namespace ostrel::base
