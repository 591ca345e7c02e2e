// The process logger: "2006/01/02 15:04:05 ostrel message" lines on standard error.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ostrel::base {

// What a line reports, said by the caller: the Windows event log shows it as the entry's type.
enum class Severity { Info, Warning, Error };

class Logger {
 public:
  using Writer = std::function<void(std::string_view)>;
  // Writes to standard error.
  Logger();
  // Writes each finished line to w (tests capture the log this way).
  explicit Logger(Writer w);

  // Receives each message as it is logged (without the date, the prefix and a trailing line
  // feed), after the writer: the service's copy for the Windows event log.
  using Sink = std::function<void(Severity, std::string_view msg)>;
  void AddSink(Sink s);

  void Log(Severity sev, std::string_view msg);
  // A line of information.
  void Print(std::string_view msg) { Log(Severity::Info, msg); }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  // A failure the process lives on after; the same line on standard error.
  void Warn(std::string_view msg) { Log(Severity::Warning, msg); }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Warn(fmt::format(f, std::forward<Args>(args)...));
  }
  // Logs the message as an error, then ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view msg);
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  Writer w_;
  std::vector<Sink> sinks_;  // guarded by mu_
};

}  // namespace ostrel::base
