// The service host: runs the agent's run function under the Windows service control
// manager, or in the foreground of a console when the process was not started as a service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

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

// Calls fn under a cancellable context and returns its result; stop is not used.
base::Result<void> runForeground(const RunFunc& fn, const StopHook& stop);

// Service states as the service manager numbers them.
enum class State : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Control codes the handler acts on; any other code is ignored.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

// Bits of Status::accepts.
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// One status report to the service manager.
struct Status {
  State state = State::Stopped;
  std::uint32_t accepts = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  bool operator==(const Status&) const = default;
};

// A control request from the service manager, with the status last reported before it arrived.
struct ChangeRequest {
  std::uint32_t code = 0;
  Status current;
};

// Where control requests come from (the service manager's control handler, or a test).
class ControlSource {
 public:
  virtual ~ControlSource() = default;
  // Blocks until a request is queued or Wake has been called; nullopt only after Wake,
  // once no request is left.
  virtual std::optional<ChangeRequest> Next() = 0;
  // Ends the present and every later wait in Next; safe from any thread.
  virtual void Wake() = 0;
};

// Where status reports go (SetServiceStatus, or a test).
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Report(const Status& s) = 0;
};

// Control requests waiting for Execute, in arrival order; Push from any thread.
class ControlQueue : public ControlSource {
 public:
  void Push(ChangeRequest r);
  std::optional<ChangeRequest> Next() override;
  void Wake() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;  // guarded by mu_
  bool woken_ = false;               // guarded by mu_
};

// What Execute hands back to the dispatcher.
struct ExitCode {
  bool service_specific = false;
  std::uint32_t win32 = 0;

  bool operator==(const ExitCode&) const = default;
};

// The record handed to the service dispatcher.
struct handler {
  RunFunc fn;
  StopHook stop;  // may be empty

  // Runs fn in a task of its own and serves control requests until it has ended.
  // args are the service's start arguments (not used).
  ExitCode Execute(const std::vector<std::string>& args, ControlSource& controls, StatusSink& status) const;
};

}  // namespace ostrel::svc
