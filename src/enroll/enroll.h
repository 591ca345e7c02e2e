// Enrollment: trading the one-time code for the device's identity, once, and building the
// backend client the agent uses for the rest of its life.
#pragma once

#include <string>

#include <memory>

#include "base/context.h"
#include "base/http.h"
#include "config/config.h"
#include "enforce/enforce.h"
#include "transport/transport.h"

namespace ostrel::enroll {

// A client carrying the device's bearer token, enrolling first when the device is not enrolled.
// http is passed to the client (a new one with the standard timeout when empty).
base::Result<std::shared_ptr<transport::Client>> Ensure(const base::Context& ctx, config::Store& store,
                                                        const enforce::Enforcer& enf,
                                                        std::shared_ptr<base::HttpClient> http = nullptr);

// The computer's host name, as sent at enrollment; empty when it cannot be read.
std::string Hostname();

}  // namespace ostrel::enroll
