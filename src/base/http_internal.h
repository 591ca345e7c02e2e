// The HTTP client's internals: the platform half (one exchange, no redirects, no timeout of its
// own) and the portable rules both halves share, declared for the platform files and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/http.h"

namespace ostrel::base::httpinternal {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req to u (through proxy when given) and returns the answer. When ctx ends, or its
  // deadline passes, the exchange is abandoned at once and ctx's error (ErrDeadlineExceeded()
  // for a deadline) is returned. The body sink applies to 2xx answers only (see BodyReceiver).
  virtual Result<HttpResponse> RoundTrip(const Context& ctx, const HttpRequest& req, const Url& u,
                                         const std::optional<Url>& proxy) = 0;
};

std::unique_ptr<Transport> NewPlatformTransport(const HttpOptions& opts);

// ---- rules both platform halves follow ----

// Whether req carries a body: when it has one, and always for POST, PUT and PATCH (an empty body
// with "Content-Length: 0").
bool SendsBody(const HttpRequest& req);

// Milliseconds until ctx's deadline, rounded up, between 0 and max; none without a deadline.
std::optional<long long> MillisLeft(const Context& ctx, long long max);

// u written back as a URL without userinfo and fragment: what goes on the wire.
std::string RequestUrl(const Url& u);

// A proxy as a URL with its userinfo ("http://user:pw@proxy:3128"), for libraries that take one.
std::string ProxyUrl(const Url& proxy);

// The user name and password of a proxy, %XX sequences decoded.
std::pair<std::string, std::string> ProxyCredentials(const Url& proxy);

// %XX sequences decoded; malformed sequences are kept as they are.
std::string PercentDecode(std::string_view s);

// The header lines of the last response head in text ("HTTP/1.1 100 Continue" and its lines
// are dropped when a later status line follows), in order. Lines end with CRLF or LF; a line
// without a colon, or with nothing before it, is skipped.
HttpHeaders ParseHeaderBlock(std::string_view text);

// url with everything from after "scheme://" (or from its start, without a valid scheme) up to
// its last '@' replaced by "***", so that no password shows; unchanged without an '@'.
std::string RedactUserinfo(std::string_view url);

// Where the body of one answer goes: the request's body sink for a 2xx answer, resp.body for
// any other. resp.status must be set before the first piece.
class BodyReceiver {
 public:
  BodyReceiver(const HttpRequest& req, HttpResponse& resp) : req_(req), resp_(resp) {}
  // Takes one piece; false when the transfer must stop, because the sink asked to
  // (ErrBodySinkStopped()) or threw ("http: body sink: <what>").
  bool Take(std::string_view piece);
  // The length the answer announced (negative when unknown), before its first piece: a body
  // collected whole is then received into a string of that size, without the copies of one
  // that grows. Lengths beyond kMaxExpected are not taken on trust.
  void Expect(std::int64_t length);
  static constexpr std::int64_t kMaxExpected = std::int64_t{256} << 20;
  // Why Take returned false; empty while it has not.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  const HttpRequest& req_;
  HttpResponse& resp_;
  std::optional<Error> failure_;
};

}  // namespace ostrel::base::httpinternal
