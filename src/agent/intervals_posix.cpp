#include <cstdlib>
#include <string>

#include "agent/agent_internal.h"

namespace ostrel::agent {

namespace {

// Whole seconds from the environment, when set to a number of 1 or more.
void fromEnv(const char* name, Duration& d) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  long long sec = std::strtoll(v, &end, 10);
  if (*end != '\0' || sec < 1 || sec > 86400) return;
  d = std::chrono::seconds(sec);
}

}  // namespace

Intervals StartIntervals() {
  Intervals iv;
  fromEnv("OSTREL_HEARTBEAT_SEC", iv.Heartbeat);
  fromEnv("OSTREL_POLICY_SEC", iv.Policy);
  fromEnv("OSTREL_SCREEN_SEC", iv.ScreenTime);
  fromEnv("OSTREL_ACTIVITY_SEC", iv.Activity);
  fromEnv("OSTREL_MINUTE_SEC", iv.Minute);
  return iv;
}

}  // namespace ostrel::agent
