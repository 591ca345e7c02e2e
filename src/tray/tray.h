// The tray program's portable half: what it shows, kept from the service's messages, and the rules
// for what it tells the service. The Windows half (tray_windows.cpp) only draws and calls the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foreground/foreground.h"
#include "ipc/protocol.h"

namespace ostrel::tray {

// Where the child's request for more time stands, on the lock screen.
enum class Ask {
  Idle,      // the "Ask for more time" button
  Choosing,  // the choice of minutes
  Waiting,   // sent; the service's answer has not come
  Sent,      // the parent has the request
  TooSoon,   // the parent has an earlier request; another can go in AskWait minutes
  NoAnswer,  // no service took it (gone, or one that does not know requests)
};

// Everything the tray shows.
struct State {
  bool Reachable = false;  // a connection to the service is open
  bool Locked = false;
  std::string Reason;
  bool HasStatus = false;  // a "status" has come
  std::string Device;
  std::int64_t Minutes = 0;
  std::int64_t PolicyVersion = 0;
  std::string When;            // until when the lock lasts, when the service says
  std::int64_t Countdown = 0;  // minutes left before a lock, in the last minutes; 0: none
  tray::Ask Ask = Ask::Idle;
  std::int64_t AskWait = 0;    // with TooSoon
};

// A notification to show as a balloon.
struct Toast {
  std::string Title;
  std::string Body;
  bool Warning = false;

  bool operator==(const Toast&) const = default;
};

// What a message or a change of the connection asks of the screen.
struct Change {
  bool Lock = false;    // the lock screen is to be shown, hidden or given its new reason
  bool Status = false;  // the tooltip and the status window are to be redrawn
  std::optional<Toast> ShowToast;

  bool operator==(const Change&) const = default;
};

// The lock screen's button and choices.
inline constexpr std::string_view kAskButton = "Ask for more time";
// The label of the choice of n minutes: "15 minutes".
std::string AskChoice(std::int64_t minutes);
inline constexpr std::string_view kAskSent = "Request sent to your parent";
// How long the tray waits for the service to answer a request.
inline constexpr std::chrono::seconds kAskAnswerWait{10};

// The button was pressed: the choice of minutes shows (not while a request waits for its answer).
Change ChooseAsk(State& s);
// A choice was made: the request to send, when minutes is one a tray may ask for and the lock
// screen shows the choice.
std::optional<ipc::Message> AskFor(State& s, std::int64_t minutes);
// The request could not be sent, or no answer came within kAskAnswerWait.
Change AskUnanswered(State& s);
// The line under the buttons: what became of the request; empty when there is nothing to say.
std::string AskText(const State& s);

// Takes one message from the service into s. The lock screen stays up while the service is out of
// reach: the first line of the next connection tells the lock state again.
Change Apply(State& s, const ipc::Message& m);
Change SetReachable(State& s, bool reachable);

// The balloon of a toast; "warning" shows the warning icon, anything else the information icon.
Toast ToastOf(const ipc::Message& m);

// The notification icon's tooltip: the protection's state, the time left in the last minutes before
// a lock, the device, today's minutes and the policy version, one a line, within kMaxTooltip UTF-16
// units.
inline constexpr std::size_t kMaxTooltip = 127;
std::string Tooltip(const State& s);

// The status window's lines as (label, value).
std::vector<std::pair<std::string, std::string>> StatusLines(const State& s);

// The lock screen's heading and its text: the reason, or a plain word when the service gave none.
inline constexpr std::string_view kLockHeading = "This computer is locked";
std::string LockText(const State& s);

// utf8 cut to at most maxUnits UTF-16 code units, whole characters only, ending in "…" when cut
// (the system's fixed-size text fields: a balloon's title holds 63, its body 255).
std::string FitUtf16(std::string_view utf8, std::size_t maxUnits);
inline constexpr std::size_t kMaxBalloonTitle = 63;
inline constexpr std::size_t kMaxBalloonBody = 255;

// The tray's introduction.
ipc::Message Hello(std::string_view user, std::uint32_t session, std::string_view version);

// Waits between attempts to reach the service: first, doubled after every failure, up to max.
class Backoff {
 public:
  explicit Backoff(std::chrono::nanoseconds first = std::chrono::seconds(1),
                   std::chrono::nanoseconds max = std::chrono::seconds(30));
  // The wait before the next attempt.
  std::chrono::nanoseconds Next();
  // The service answered: the next wait is the first again.
  void Reset() { next_ = first_; }

 private:
  std::chrono::nanoseconds first_, max_, next_;
};

// Turns samples of the foreground window into "foreground" reports. The time between two samples
// counts for the window seen at the first of them; a report goes when another window comes to the
// front (the whole seconds gathered, when there is at least one) and every 60 s for a window that
// stays. The tray's own windows (the lock screen, the status window), windows whose program is
// unknown and the time with no window count for nothing.
class ForegroundReporter {
 public:
  using Clock = std::chrono::steady_clock;
  // A pause longer than maxGap between two samples (the computer slept) counts as maxGap.
  ForegroundReporter(std::uint32_t ownPid, std::chrono::nanoseconds maxGap);
  std::vector<ipc::Message> Observe(const std::optional<foreground::Sample>& front, Clock::time_point now);

 private:
  std::uint32_t ownPid_;
  std::chrono::nanoseconds maxGap_;
  std::optional<Clock::time_point> last_;
  std::optional<std::pair<std::string, std::string>> current_;  // process, title
  std::chrono::nanoseconds gathered_{0};
};

// The most one report carries.
inline constexpr std::int64_t kMaxReportSec = 60;

}  // namespace ostrel::tray
