// The proxy's message handling, without its sockets: used by the proxy, its tests and its fuzzer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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

// parseQName into name (its capacity kept for the next); false when malformed.
bool parseQNameInto(std::span<const std::uint8_t> msg, std::string& name);

// Where the first question ends: past its name, type and class (or the end of a query that stops
// short of them); 0 when the name is malformed.
std::size_t questionEnd(std::span<const std::uint8_t> query);

// Whether reply answers query: the same identifier and, up to qEnd (questionEnd(query)), the same
// question, names compared without regard to ASCII letter case. An upstream socket carries many
// exchanges at once; this is what tells their replies apart, and what a forged reply must guess.
bool answersQuestion(std::span<const std::uint8_t> query, std::size_t qEnd, std::span<const std::uint8_t> reply);

// buildResponse into out; the bytes written, 0 when out is shorter than the query.
std::size_t writeResponse(std::span<const std::uint8_t> query, std::uint8_t code, std::span<std::uint8_t> out);

// Lower case (ASCII in place, without a copy; other text through the platform's Unicode
// lower-casing), then one trailing "." removed.
void normalizeName(std::string& name);

// The query with its header turned into a reply carrying code: flags 0x81, 0x80 + code; answer,
// authority and additional counts zero; identifier, question count and everything after the header
// kept. A query shorter than the header comes back unchanged.
std::vector<std::uint8_t> buildResponse(std::span<const std::uint8_t> query, std::uint8_t code);
inline std::vector<std::uint8_t> buildNXDOMAIN(std::span<const std::uint8_t> query) { return buildResponse(query, 3); }
inline std::vector<std::uint8_t> buildServFail(std::span<const std::uint8_t> query) { return buildResponse(query, 2); }

// Firefox turns its own DNS-over-HTTPS off on a network whose resolver says this name does not
// exist.
inline constexpr std::string_view kCanary = "use-application-dns.net";

// The search engine's strict endpoint for a name (normalised) of its search pages, or empty:
// Google's search domains -> forcesafesearch.google.com, YouTube's -> restrict.youtube.com, Bing
// -> strict.bing.com, DuckDuckGo -> safe.duckduckgo.com.
std::string_view safeSearchTarget(std::string_view name);

// The query asking the same type and class for target, with the query's identifier and flags;
// empty when the query's question has no type and class.
std::vector<std::uint8_t> buildTargetQuery(std::span<const std::uint8_t> query, std::string_view target);

// The reply to query from reply, the upstream's answer to buildTargetQuery(query, target): the
// question as asked, a CNAME from the asked name to target, then the upstream's answer records
// (names written out whole). An upstream error code comes back as that code without records.
// "dnsproxy: malformed reply" when the reply cannot be read.
base::Result<std::vector<std::uint8_t>> buildSafeSearchReply(std::span<const std::uint8_t> query,
                                                              std::string_view target,
                                                              std::span<const std::uint8_t> reply);

// What handle does with one query before any I/O.
enum class Verdict {
  Drop,        // malformed: no reply at all
  Refuse,      // blocked: NXDOMAIN
  Forward,     // relayed to the upstream
  Canary,      // Firefox's canary, not blocked: NXDOMAIN all the same
  SafeSearch,  // a search engine's name: answered with its strict endpoint
};

// handle's decision: parses and normalises the name, asks res (when set), and calls onBlock and
// onQuery (each when set) as a refusal or a forward requires; the canary and the search engines'
// names count as forwarded. With safeSearch, a search engine's name gives SafeSearch and its
// strict endpoint in target.
Verdict decide(std::span<const std::uint8_t> query, Resolver* res, const OnBlock& onBlock, const OnQuery& onQuery,
               bool safeSearch = false, std::string_view* target = nullptr);

}  // namespace ostrel::dnsproxy
