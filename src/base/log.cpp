/*
 * Turns each message into a dated line, writes it through the writer, then hands the bare message
 * to every sink. One mutex covers the write and the sink calls, so lines and sink calls from
 * different threads do not interleave.
 */
#include "base/log.h"

#include <cstdlib>

#include "base/clock.h"
#include "base/console.h"

namespace ostrel::base {

Logger::Logger() : w_(WriteStderr) {}

Logger::Logger(Writer w) : w_(std::move(w)) {}

void Logger::Log(Severity sev, std::string_view msg) {
  LocalTime t = LocalNow();
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ostrel {}", t.year, t.month, t.day, t.hour,
                                 t.minute, t.second, msg);
  // A line feed is added only when the message lacks one, so "x\n" is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lk(mu_);
  w_(line);
  if (!sinks_.empty()) {
    std::string_view bare = msg;
    // Sinks get the message without its one trailing line feed.
    if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
    for (const auto& s : sinks_) s(sev, bare);
  }
}

void Logger::AddSink(Sink s) {
  std::lock_guard lk(mu_);
  sinks_.push_back(std::move(s));
}

void Logger::Fatal(std::string_view msg) {
  Log(Severity::Error, msg);
  std::exit(1);
}

}  // namespace ostrel::base
