// The service host's inner parts: the handler the dispatcher drives, the records it trades with
// the service manager, and what each platform half provides. Used by svc's own files and tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "svc/svc.h"

namespace ostrel::svc {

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

// Bits of Status::Accepts.
inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

// One status report to the service manager.
struct Status {
  svc::State State = svc::State::Stopped;
  std::uint32_t Accepts = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;

  bool operator==(const Status&) const = default;
};

// A control request from the service manager, with the status last reported before it arrived.
struct ChangeRequest {
  std::uint32_t Code = 0;
  Status Current;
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
  bool ServiceSpecific = false;
  std::uint32_t Win32 = 0;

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

// One line of a process snapshot.
struct ProcessEntry {
  std::uint32_t PID = 0;
  std::uint32_t ParentPID = 0;
  std::string Image;  // executable file name, as the snapshot gives it
};

// The service manager (services.exe) starts every service as its own child, on Windows and
// under Wine alike; this tells a service start from a console start without asking the
// dispatcher, which never returns under Wine when the process was not started as a service.
bool startedByServiceManager(std::span<const ProcessEntry> snapshot, std::uint32_t self);

// Provided by each platform half.

// True when the service manager started this process as a service.
base::Result<bool> isService();

// Hands h to the platform's service dispatcher under name; returns when the service has stopped.
base::Result<void> dispatch(std::string_view name, handler h);

// The event ID of every log line; the agent's executable carries its message ("%1": the line).
inline constexpr std::uint32_t kEventLogLine = 1;

// A log sink that writes each message to the Application log under the event source `source`
// (registered by the installer), as EventTypeOf says.
base::Result<base::Logger::Sink> eventLogSink(std::string_view source);

}  // namespace ostrel::svc
