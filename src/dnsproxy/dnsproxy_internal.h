// The proxy's message handling, without its sockets: used by the proxy, its tests and its fuzzer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dnsproxy/dnsproxy.h"

namespace ostrel::dnsproxy {

// "dnsproxy: malformed query", the one error of parseQName.
const base::Error& ErrMalformedQuery();

// The first question's name: its labels as they are, each followed by "."; the root name is empty.
// Malformed: shorter than the 12-byte header, a compression pointer or extended label type, a
// label past the end, or no terminating zero.
base::Result<std::string> parseQName(std::span<const std::uint8_t> msg);

// Lower case (ASCII in place, without a copy; other text through the platform's Unicode
// lower-casing), then one trailing "." removed.
void normalizeName(std::string& name);

// The query with its header turned into a reply carrying code: flags 0x81, 0x80 + code; answer,
// authority and additional counts zero; identifier, question count and everything after the header
// kept. A query shorter than the header comes back unchanged.
std::vector<std::uint8_t> buildResponse(std::span<const std::uint8_t> query, std::uint8_t code);
inline std::vector<std::uint8_t> buildNXDOMAIN(std::span<const std::uint8_t> query) { return buildResponse(query, 3); }
inline std::vector<std::uint8_t> buildServFail(std::span<const std::uint8_t> query) { return buildResponse(query, 2); }

// What handle does with one query before any I/O.
enum class Verdict {
  Drop,     // malformed: no reply at all
  Refuse,   // blocked: NXDOMAIN
  Forward,  // relayed to the upstream
};

// handle's decision: parses and normalises the name, asks res (when set), and calls onBlock and
// onQuery (each when set) as a refusal or a forward requires.
Verdict decide(std::span<const std::uint8_t> query, Resolver* res, const OnBlock& onBlock, const OnQuery& onQuery);

}  // namespace ostrel::dnsproxy
