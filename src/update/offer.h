// A signed offer of a new build, as the heartbeat answer carries it.
#pragma once

#include <string>
#include <tuple>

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
  std::string Signature;   // standard Base64 of the Ed25519 signature over the signed message
};

constexpr auto JsonFields(const Offer*) {
  using base::json::F;
  using base::json::Omit;
  return std::tuple{F("version", &Offer::Version),        F("url", &Offer::URL),
                    F("sha256", &Offer::SHA256),          Omit("tray_url", &Offer::TrayURL),
                    Omit("tray_sha256", &Offer::TraySHA256), F("mandatory", &Offer::Mandatory),
                    Omit("notes", &Offer::Notes),         Omit("signature", &Offer::Signature)};
}

}  // namespace ostrel::update
