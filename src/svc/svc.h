// The service host: runs the agent's run function under the Windows service control
// manager, or in the foreground of a console when the process was not started as a service.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace ostrel::svc {

// Returned (possibly wrapped) by a run function to have the process end and be started again.
const base::Error& ErrRestartRequested();  // "svc: restart requested"

// Runs until it is done or its context ends.
using RunFunc = std::function<base::Result<void>(const base::Context&)>;
// Told why the service manager asked the service to stop; may be empty.
using StopHook = std::function<void(std::string_view reason)>;

// Runs fn as the service `name` when the service manager started this process, otherwise in
// the foreground. Returns when fn has ended: in the foreground with fn's own result, as a
// service with the dispatcher's error only (fn's result shows in the reported exit code).
base::Result<void> Run(std::string_view name, RunFunc fn, StopHook stop);

// When the service manager started this process, every later line of log also goes to the
// Windows Application log under the event source `name`, since a service's standard error goes
// nowhere. In a console (or where the event log cannot be had) nothing changes.
void LogToEventLogAsService(std::string_view name, base::Logger& log);

// How a line of the given severity shows in the Application log.
enum class EventType { Information, Warning, Error };
EventType EventTypeOf(base::Severity sev);

}  // namespace ostrel::svc
