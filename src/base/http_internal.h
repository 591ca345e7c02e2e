// The platform half of the HTTP client: one exchange, no redirects, no timeout of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace ostrel::base::httpinternal {

using Deadline = std::optional<Context::Clock::time_point>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req to u (through proxy when given) and returns the answer. When ctx ends the exchange
  // is abandoned at once and ctx's error is returned; when the deadline passes first, the error is
  // ErrDeadlineExceeded() itself. The body sink applies to 2xx answers only.
  virtual Result<HttpResponse> RoundTrip(const Context& ctx, Deadline deadline, const HttpRequest& req, const Url& u,
                                         const std::optional<Url>& proxy) = 0;
};

std::unique_ptr<Transport> NewPlatformTransport(const HttpOptions& opts);

// u written back as a URL without userinfo and fragment: what goes on the wire.
std::string RequestUrl(const Url& u);

// %XX sequences decoded (userinfo of a proxy URL); malformed sequences are kept as they are.
std::string PercentDecode(std::string_view s);

// Appends the header lines of one response head ("Name: value" lines after the status line).
void ParseHeaderLine(std::string_view line, HttpHeaders& out);

}  // namespace ostrel::base::httpinternal
