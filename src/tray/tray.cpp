#include "tray/tray.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace ostrel::tray {

Change Apply(State& s, const ipc::Message& m) {
  Change c;
  if (m.Type == ipc::kLock) {
    std::string reason = m.Locked ? m.Reason : std::string();
    std::string when = m.Locked ? m.When : std::string();
    c.Lock = s.Locked != m.Locked || s.Reason != reason || s.When != when;
    c.Status = s.Locked != m.Locked;
    // A new lock starts with the button again.
    if (!m.Locked) {
      s.Ask = Ask::Idle;
      s.AskWait = 0;
    }
    s.Locked = m.Locked;
    s.Reason = std::move(reason);
    s.When = std::move(when);
  } else if (m.Type == ipc::kAsked) {
    s.Ask = m.Wait > 0 ? Ask::TooSoon : Ask::Sent;
    s.AskWait = m.Wait;
    c.Lock = s.Locked;
  } else if (m.Type == ipc::kCountdown) {
    c.Status = s.Countdown != m.Minutes;
    s.Countdown = std::max<std::int64_t>(m.Minutes, 0);
  } else if (m.Type == ipc::kStatus) {
    s.HasStatus = true;
    s.Device = m.Device;
    s.Minutes = m.Minutes;
    s.PolicyVersion = m.PolicyVersion;
    c.Status = true;
  } else if (m.Type == ipc::kToast) {
    c.ShowToast = ToastOf(m);
  }
  return c;
}

Change SetReachable(State& s, bool reachable) {
  Change c;
  c.Status = s.Reachable != reachable;
  s.Reachable = reachable;
  if (!reachable) {
    // The service tells the countdown again when it is back.
    if (s.Countdown != 0) {
      s.Countdown = 0;
      c.Status = true;
    }
    if (s.Ask == Ask::Waiting) {
      s.Ask = Ask::NoAnswer;
      c.Lock = true;
    }
  }
  return c;
}

std::string AskChoice(std::int64_t minutes) { return fmt::format("{} minutes", minutes); }

Change ChooseAsk(State& s) {
  if (!s.Locked || s.Ask == Ask::Waiting || s.Ask == Ask::Choosing) return {};
  s.Ask = Ask::Choosing;
  return Change{.Lock = true};
}

std::optional<ipc::Message> AskFor(State& s, std::int64_t minutes) {
  if (!s.Locked || s.Ask != Ask::Choosing ||
      std::find(std::begin(ipc::kAskMinutes), std::end(ipc::kAskMinutes), minutes) == std::end(ipc::kAskMinutes)) {
    return std::nullopt;
  }
  s.Ask = Ask::Waiting;
  return ipc::Message{.Type = std::string(ipc::kAsk), .Minutes = minutes};
}

Change AskUnanswered(State& s) {
  if (s.Ask != Ask::Waiting) return {};
  s.Ask = Ask::NoAnswer;
  return Change{.Lock = true};
}

std::string AskText(const State& s) {
  switch (s.Ask) {
    case Ask::Waiting:
      return "Sending the request…";
    case Ask::Sent:
      return std::string(kAskSent);
    case Ask::TooSoon:
      return fmt::format("Your parent was asked already; you can ask again in {} min", s.AskWait);
    case Ask::NoAnswer:
      return "The request could not be sent";
    case Ask::Idle:
    case Ask::Choosing:
      break;
  }
  return {};
}

Toast ToastOf(const ipc::Message& m) {
  return Toast{FitUtf16(m.Title, kMaxBalloonTitle), FitUtf16(m.Body, kMaxBalloonBody), m.Level == "warning"};
}

std::string Tooltip(const State& s) {
  std::string t = "Ostrel: ";
  if (!s.Reachable) {
    t += "service not reachable";
  } else if (s.Locked) {
    t += "screen locked";
  } else {
    t += "protected";
    if (s.Countdown > 0) t += fmt::format("\nTime left: {} min", s.Countdown);
  }
  if (s.HasStatus) {
    if (!s.Device.empty()) t += "\n" + s.Device;
    t += fmt::format("\nToday: {} min", s.Minutes);
    if (s.PolicyVersion != 0) t += fmt::format("\nPolicy v{}", s.PolicyVersion);
  }
  return FitUtf16(t, kMaxTooltip);
}

std::vector<std::pair<std::string, std::string>> StatusLines(const State& s) {
  const std::string unknown = "not known yet";
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("Device", s.HasStatus && !s.Device.empty() ? s.Device : unknown);
  lines.emplace_back("Used today", s.HasStatus ? fmt::format("{} min", s.Minutes) : unknown);
  lines.emplace_back("Policy version", s.HasStatus && s.PolicyVersion != 0 ? fmt::format("{}", s.PolicyVersion)
                                                                             : (s.HasStatus ? "none" : unknown));
  lines.emplace_back("Service", s.Reachable ? "reachable" : "not reachable");
  if (s.Locked) lines.emplace_back("Screen", "locked");
  if (!s.Locked && s.Countdown > 0) lines.emplace_back("Time left", fmt::format("{} min", s.Countdown));
  return lines;
}

std::string LockText(const State& s) { return s.Reason.empty() ? std::string("Locked") : s.Reason; }

std::string FitUtf16(std::string_view utf8, std::size_t maxUnits) {
  // Each character's end and the units up to it; invalid bytes become one replacement unit each.
  std::size_t units = 0;
  std::size_t i = 0;
  std::size_t fitEnd = 0;  // the end of the characters that still leave room for the ellipsis
  while (i < utf8.size()) {
    std::size_t len = 1;
    int r = base::DecodeRune(utf8, i, len);
    std::size_t u = r >= 0x10000 ? 2 : 1;
    if (units + u > maxUnits) {
      std::string out(utf8.substr(0, fitEnd));
      if (maxUnits > 0) out += "…";
      return out;
    }
    units += u;
    i += len;
    if (units + 1 <= maxUnits) fitEnd = i;
  }
  return std::string(utf8);
}

ipc::Message Hello(std::string_view user, std::uint32_t session, std::string_view version) {
  return ipc::Message{.Type = std::string(ipc::kHello), .User = std::string(user), .Session = session,
                      .Version = std::string(version)};
}

Backoff::Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max) : first_(first), max_(max), next_(first) {}

std::chrono::nanoseconds Backoff::Next() {
  auto wait = std::min(next_, max_);
  next_ = wait >= max_ / 2 ? max_ : wait * 2;
  return wait;
}

ForegroundReporter::ForegroundReporter(std::uint32_t ownPid, std::chrono::nanoseconds maxGap)
    : ownPid_(ownPid), maxGap_(maxGap) {}

std::vector<ipc::Message> ForegroundReporter::Observe(const std::optional<foreground::Sample>& front,
                                                      Clock::time_point now) {
  using std::chrono::seconds;
  std::vector<ipc::Message> out;
  auto report = [&](std::int64_t sec) {
    out.push_back(ipc::Message{.Type = std::string(ipc::kForeground), .Process = current_->first,
                               .Title = current_->second, .Sec = sec});
  };
  if (current_ && last_) {
    auto gap = now - *last_;
    if (gap > std::chrono::nanoseconds::zero()) gathered_ += std::min<std::chrono::nanoseconds>(gap, maxGap_);
    while (gathered_ >= seconds(kMaxReportSec)) {
      report(kMaxReportSec);
      gathered_ -= seconds(kMaxReportSec);
    }
  }
  last_ = now;

  std::optional<std::pair<std::string, std::string>> seen;
  if (front && !front->Process.empty() && front->PID != ownPid_) seen.emplace(front->Process, front->WindowTitle);
  if (seen != current_) {
    auto sec = std::chrono::duration_cast<seconds>(gathered_).count();
    if (current_ && sec >= 1) report(sec);
    current_ = std::move(seen);
    gathered_ = std::chrono::nanoseconds::zero();
  }
  return out;
}

}  // namespace ostrel::tray
