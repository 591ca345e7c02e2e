// A signed offer of a new build, as the heartbeat answer carries it, and what is done with one
// before anything is staged: its signature checked, its files fetched and their digests matched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace ostrel::update {

struct Offer {
  std::string Version;
  std::string URL;
  std::string SHA256;      // 64 hex digits, either case
  std::string TrayURL;     // empty: the tray is not updated
  std::string TraySHA256;
  bool Mandatory = false;  // carried
  std::string Notes;       // carried
  std::string Signature;   // standard Base64 of the Ed25519 signature over Message()

  // The bytes the signature covers: "ostrel-update|v1|" Version "|" SHA256 "|" TraySHA256, the
  // digests lower-cased. The URLs are not covered: a download is bound to the offer by its digest.
  std::string Message() const;
};

constexpr auto JsonFields(const Offer*) {
  using base::json::F;
  using base::json::Omit;
  return std::tuple{F("version", &Offer::Version),        F("url", &Offer::URL),
                    F("sha256", &Offer::SHA256),          Omit("tray_url", &Offer::TrayURL),
                    Omit("tray_sha256", &Offer::TraySHA256), F("mandatory", &Offer::Mandatory),
                    Omit("notes", &Offer::Notes),         Omit("signature", &Offer::Signature)};
}

// The largest file a download accepts.
inline constexpr std::int64_t kMaxDownload = 209715200;  // 200 MiB

// Accepts an offer signed with pub (the policy key, 32 bytes) whose digests and URLs are complete.
// The signature is checked first: "update: offer signature invalid", then "update: bad sha256 in
// offer", then "update: incomplete offer".
base::Result<void> Verify(std::string_view pub, const Offer& offer);

// Fetches url into dest when its SHA-256 is sha256Hex (either case). Only https is fetched, and
// plain http from a host written exactly "127.0.0.1" or "localhost". The body is streamed into
// dest + ".part" and the digest in one pass, and refused past kMaxDownload bytes; only a complete,
// matching file replaces dest, and a failed download leaves no ".part" behind.
base::Result<void> Download(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                            const std::string& sha256Hex, const std::string& dest);

// -1, 0 or 1 as version a is older than, equal to or newer than b. Dotted numbers compare by
// value (1.10 is newer than 1.9, 1.2 equals 1.2.0); after them a release beats any "-" or "+"
// suffix, and two suffixes compare by their bytes.
int compare(std::string_view a, std::string_view b);

// compare(a, b) == 1.
bool Newer(std::string_view a, std::string_view b);

}  // namespace ostrel::update
