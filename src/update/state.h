// The self-update bookkeeping kept in the state file under "update".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/json.h"

namespace ostrel::update {

struct State {
  std::string Pending;        // version staged and not yet confirmed
  std::string Previous;       // version running when Pending was staged; never cleared
  std::int64_t Boots = 0;     // starts of the pending build so far
  base::Time StartedAt;       // when Pending was staged; never cleared
  std::string FailedVersion;  // version of the last failed attempt
  base::Time FailedAt;
  std::string LastError;

  bool operator==(const State&) const = default;
};

constexpr auto JsonFields(const State*) {
  using base::json::F;
  using base::json::Omit;
  return std::tuple{Omit("pending", &State::Pending),          Omit("previous", &State::Previous),
                    Omit("boots", &State::Boots),              F("started_at", &State::StartedAt),
                    Omit("failed_version", &State::FailedVersion), F("failed_at", &State::FailedAt),
                    Omit("last_error", &State::LastError)};
}

}  // namespace ostrel::update
