#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/tasks.h"
#include "base/text.h"
#include "svc/svc_internal.h"

namespace ostrel::svc {

const base::Error& ErrRestartRequested() {
  static const base::Error e("svc: restart requested");
  return e;
}

base::Result<void> Run(std::string_view name, RunFunc fn, StopHook stop) {
  ASSIGN_OR_RETURN(bool service, isService());
  if (!service) return runForeground(fn, stop);
  return dispatch(name, handler{std::move(fn), std::move(stop)});
}

void LogToEventLogAsService(std::string_view name, base::Logger& log) {
  auto service = isService();
  if (!service || !*service) return;
  // Without the event log the lines still go to standard error, as in the foreground.
  if (auto sink = eventLogSink(name)) log.AddSink(std::move(*sink));
}

EventType EventTypeOf(base::Severity sev) {
  switch (sev) {
    case base::Severity::Warning:
      return EventType::Warning;
    case base::Severity::Error:
      return EventType::Error;
    case base::Severity::Info:
      break;
  }
  return EventType::Information;
}

base::Result<void> runForeground(const RunFunc& fn, const StopHook& /*stop*/) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel done(cancel);
  return fn(ctx);
}

namespace {

// The run function's result, with room for one entry: posting never blocks the run task,
// even once Execute has stopped waiting for control requests.
//
// Waits here and in ControlSource use plain condition variables rather than a context's
// stop callbacks: MinGW's libstdc++ 12 can lose the wake-up of a stop callback that is
// unregistered while another thread runs it, which would leave a stopping service pending.
class ResultQueue {
 public:
  void post(base::Result<void> r) {
    {
      std::lock_guard lk(mu_);
      r_ = std::move(r);
    }
    cv_.notify_all();
  }
  // Waits without limit for the result.
  base::Result<void> take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return r_.has_value(); });
    return *r_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Result<void>> r_;  // guarded by mu_
};

Status status(State s, std::uint32_t accepts = 0, std::uint32_t exitCode = 0) {
  return Status{.State = s, .Accepts = accepts, .Win32ExitCode = exitCode, .CheckPoint = 0, .WaitHint = 0};
}

}  // namespace

ExitCode handler::Execute(const std::vector<std::string>& /*args*/, ControlSource& controls,
                          StatusSink& sink) const {
  sink.Report(status(State::StartPending));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel cancelOnExit(cancel);
  ResultQueue results;
  // Declared last: joined before the queue it posts to goes away. Every way out below has
  // already taken the result, so the join never waits.
  std::jthread task([this, ctx = ctx, &results, &controls] {
    base::SetThreadName("service-run");
    results.post(fn(ctx));
    controls.Wake();
  });

  sink.Report(status(State::Running, kAcceptStop | kAcceptShutdown));

  for (;;) {
    auto req = controls.Next();
    if (!req) {
      auto r = results.take();
      bool restart = !r && base::Is(r.error(), ErrRestartRequested());
      std::uint32_t code = restart ? 1 : 0;
      sink.Report(status(State::Stopped, 0, code));
      return ExitCode{.ServiceSpecific = false, .Win32 = code};
    }
    switch (req->Code) {
      case kControlInterrogate:
        sink.Report(req->Current);
        break;
      case kControlStop:
      case kControlShutdown:
        // The hook runs before the context ends, so it sees the agent still running.
        if (stop) stop("service_control");
        sink.Report(status(State::StopPending));
        cancel();
        // Whatever the function returns after a stop request, the stop was clean.
        (void)results.take();
        sink.Report(status(State::Stopped));
        return ExitCode{.ServiceSpecific = false, .Win32 = 0};
      default:
        break;
    }
  }
}

bool startedByServiceManager(std::span<const ProcessEntry> snapshot, std::uint32_t self) {
  const ProcessEntry* me = nullptr;
  for (const auto& e : snapshot) {
    if (e.PID == self) me = &e;
  }
  if (me == nullptr) return false;
  for (const auto& e : snapshot) {
    if (e.PID != me->ParentPID || e.PID == self) continue;
    std::string_view image = e.Image;
    if (auto slash = image.find_last_of("\\/"); slash != std::string_view::npos) image.remove_prefix(slash + 1);
    return base::AsciiLower(image) == "services.exe";
  }
  return false;
}

void ControlQueue::Push(ChangeRequest r) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(r);
  }
  cv_.notify_all();
}

std::optional<ChangeRequest> ControlQueue::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !queue_.empty() || woken_; });
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

void ControlQueue::Wake() {
  {
    std::lock_guard lk(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

}  // namespace ostrel::svc
