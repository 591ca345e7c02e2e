/*
 * Turns Capabilities into a name-to-flag map with one fixed key for each bool field.
 */
#include "enforce/enforce.h"

namespace ostrel::enforce {

std::map<std::string, bool> Capabilities::Map() const {
  return {{"web_filter", WebFilter}, {"app_control", AppControl}, {"network", Network},
          {"screen_time", ScreenTime}, {"broker", Broker}, {"tamper", Tamper}, {"screenshots", Screenshots}};
}

}  // namespace ostrel::enforce
