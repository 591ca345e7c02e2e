// What each platform half of enrollment provides.
#pragma once

#include <string>

#include "enroll/enroll.h"

namespace ostrel::enroll {

// The computer's host name; empty when it cannot be read.
std::string hostname();

}  // namespace ostrel::enroll
