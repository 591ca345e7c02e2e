// The service's side of the tray pipe: one connection per tray, the lock state and the status
// pushed to every tray, pings answered, foreground reports passed to the activity sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "activity/sink.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

namespace ostrel::ipc {

using Sink = activity::Sink;

// Receives each finished log line of the server and what it reports.
using LogFunc = std::function<void(base::Severity, std::string_view)>;

// What the server knows of one connection.
struct ClientInfo {
  std::string User;
  std::uint32_t Session = 0;
  std::string Version;
  base::Time Connected;  // when the connection came, or its latest "hello"
};

// What the service answers a tray that asks for more time: the minutes the parent was asked for,
// and, when this request did not go because another went a short while ago, the minutes until
// one may go again.
struct AskAnswer {
  std::int64_t Minutes = 0;
  std::int64_t Wait = 0;
};
// Takes a request for more time from a tray that said hello with a user; minutes is one of
// kAskMinutes. Called on the connection's thread, with no lock of the server held.
using AskFunc = std::function<AskAnswer(const ClientInfo& who, std::int64_t minutes)>;

// Sent by Broadcast and Toast when no tray is connected: "ipc: no helper connected".
const base::Error& ErrNoHelper();

// A lock reason, and the lock's "when", are cut to these many bytes, so that the lock line always
// fits (each escaped byte may take six).
inline constexpr std::size_t kMaxReason = 2048;
inline constexpr std::size_t kMaxWhen = 256;

// Waiting between two failed accepts.
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

// At most this many connections are served at once (one thread each), and this many from one
// session. A connection that has not said hello yet gives way to a newer one; when none can, the
// newer one is closed at once.
inline constexpr std::size_t kMaxTrays = 64;
inline constexpr std::size_t kMaxTraysPerSession = 4;
// Refused connections are logged at most once in this long.
inline constexpr std::chrono::seconds kRefusedLogEvery{60};

class Server {
 public:
  // Use Serve.
  Server(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
         std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout, AskFunc ask);
  // Closes the listener and every open connection and waits for the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True when a connected tray (a client that runs the tray image) said "hello" with this session
  // and a user.
  bool HasSession(std::uint32_t session) const;
  // True when a tray of any session said "hello" with a user.
  bool HasAnyTray() const;
  // Sends m to every connected tray; ErrNoHelper when there is none, ErrMessageTooLong when m does
  // not fit in a line. A tray that fails the send or misses the send timeout is dropped.
  base::Result<void> Broadcast(const Message& m);
  // Stores the lock state, which every tray is told of when it connects, and broadcasts it. The
  // reason and when (until when it lasts, as the lock screen says it) are cut to kMaxReason and
  // kMaxWhen bytes (at a character's start).
  void SetLocked(bool locked, std::string_view reason, std::string_view when = {});
  // A new "when" for the lock in force, broadcast when it changed; nothing while unlocked.
  void SetLockWhen(std::string_view when);
  bool Locked() const;
  // Stores the minutes left before the rules lock (0: none that near), which a tray connecting
  // meanwhile is told, and broadcasts them when they changed.
  void SetCountdown(std::int64_t minutes);
  // Stores the status, which every tray is told of when it connects, and broadcasts it.
  void SetStatus(std::string_view device, std::int64_t minutes, std::int64_t policyVersion);
  // Broadcasts a toast; level is "info" or "warning".
  base::Result<void> Toast(std::string_view title, std::string_view body, std::string_view level);

 private:
  struct Client {
    ClientInfo info;
    std::optional<std::uint32_t> peer;  // the session the channel tells, when it tells one
    std::uint64_t order = 0;            // counts the connections in the order they came
    bool greeted = false;               // said a hello that was taken
    bool tray = false;                  // runs the installed tray: only then is it told anything
  };

  Server(std::pair<base::Context, base::CancelFunc> scope, std::unique_ptr<Listener> listener,
         std::string trayImage, std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout,
         AskFunc ask);
  void acceptLoop();
  // Makes room for conn within the limits (closing a connection that gives way) and records it;
  // false when it is refused.
  bool admit(const std::shared_ptr<Conn>& conn);
  // Logs a refused connection, at most once per kRefusedLogEvery.
  void refused(std::string_view why);
  void handle(const std::shared_ptr<Conn>& conn);
  // Whether the connection's client runs the installed tray: anyone may open the pipe, and what a
  // client says of itself proves nothing.
  bool authentic(const Conn& conn) const;
  // Reads and drops what a client that is not the tray sends, until it goes.
  void ignore(const std::shared_ptr<Conn>& conn);
  void hello(const std::shared_ptr<Conn>& conn, const Message& m);
  // Hands a tray's request for more time on and answers it; ignored without a handler, before a
  // hello with a user, or for minutes a tray cannot ask for.
  void ask(const std::shared_ptr<Conn>& conn, const Message& m);
  // The lock line of the state held (mu_ held).
  Message lockLine() const;
  void forget(const std::shared_ptr<Conn>& conn);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (log_) log_(base::Severity::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warnf(fmt::format_string<Args...> f, Args&&... args) {
    if (log_) log_(base::Severity::Warning, fmt::format(f, std::forward<Args>(args)...));
  }

  const std::unique_ptr<Listener> listener_;
  const std::string trayImage_;
  const std::shared_ptr<Sink> sink_;
  const LogFunc log_;
  const std::chrono::nanoseconds sendTimeout_;
  const AskFunc ask_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards the members below; never held while sending or calling the sink
  std::map<std::shared_ptr<Conn>, Client> clients_;
  std::uint64_t accepted_ = 0;
  std::uint64_t refusedUnlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> refusedLogged_;
  bool locked_ = false;
  std::string reason_;
  std::string when_;
  Message status_;      // Type empty until the first SetStatus
  std::int64_t countdown_ = 0;
  std::uint64_t stateSeq_ = 0;  // counts changes of the lock state and the status

  std::jthread watcher_;
  std::jthread acceptor_;
  // The connections' threads; last, so that they end before the members they use.
  base::Tasks tasks_{"ipc-tray", kMaxTrays};
};

// Starts serving the trays on listener until ctx ends (then the listener is closed; connections
// already open are served until they end or the server is destroyed). A client is a tray only
// when it runs trayImage (SameImage); any other client is sent nothing and its lines are dropped.
// sink, log and ask may be null (without ask, requests for more time are ignored, as by a service
// that does not know them). Every send gives up after sendTimeout.
std::unique_ptr<Server> Serve(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
                              std::shared_ptr<Sink> sink, LogFunc log = {},
                              std::chrono::nanoseconds sendTimeout = kSendTimeout, AskFunc ask = {});

}  // namespace ostrel::ipc
