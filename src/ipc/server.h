// The service's side of the tray pipe: one connection per tray, the lock state and the status
// pushed to every tray, pings answered, foreground reports passed to the activity sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "activity/sink.h"
#include "base/error.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

namespace ostrel::ipc {

using Sink = activity::Sink;

// Receives each finished log line of the server.
using LogFunc = std::function<void(std::string_view)>;

// What the server knows of one connection.
struct ClientInfo {
  std::string User;
  std::uint32_t Session = 0;
  std::string Version;
  base::Time Connected;  // when the connection came, or its latest "hello"
};

// Sent by Broadcast and Toast when no tray is connected: "ipc: no helper connected".
const base::Error& ErrNoHelper();

// A lock reason is cut to this many bytes, so that the lock line always fits.
inline constexpr std::size_t kMaxReason = 2048;

// Waiting between two failed accepts.
inline constexpr std::chrono::milliseconds kAcceptRetry{200};

class Server {
 public:
  // Use Serve.
  Server(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
         std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout);
  // Closes the listener and every open connection and waits for the server's threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True when a connected tray (a client that runs the tray image) said "hello" with this session
  // and a user.
  bool HasSession(std::uint32_t session) const;
  // Sends m to every connected tray; ErrNoHelper when there is none, ErrMessageTooLong when m does
  // not fit in a line. A tray that fails the send or misses the send timeout is dropped.
  base::Result<void> Broadcast(const Message& m);
  // Stores the lock state, which every tray is told of when it connects, and broadcasts it. The
  // reason is cut to kMaxReason bytes (at a character's start).
  void SetLocked(bool locked, std::string_view reason);
  bool Locked() const;
  // Stores the status, which every tray is told of when it connects, and broadcasts it.
  void SetStatus(std::string_view device, std::int64_t minutes, std::int64_t policyVersion);
  // Broadcasts a toast; level is "info" or "warning".
  base::Result<void> Toast(std::string_view title, std::string_view body, std::string_view level);

 private:
  struct task {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Server(std::pair<base::Context, base::CancelFunc> scope, std::unique_ptr<Listener> listener,
         std::string trayImage, std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout);
  void acceptLoop();
  void handle(const std::shared_ptr<Conn>& conn);
  // Whether the connection's client runs the installed tray: anyone may open the pipe, and what a
  // client says of itself proves nothing.
  bool authentic(const Conn& conn) const;
  // Reads and drops what a client that is not the tray sends, until it goes.
  void ignore(const std::shared_ptr<Conn>& conn);
  void hello(const std::shared_ptr<Conn>& conn, const Message& m);
  void forget(const std::shared_ptr<Conn>& conn);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (log_) log_(fmt::format(f, std::forward<Args>(args)...));
  }

  const std::unique_ptr<Listener> listener_;
  const std::string trayImage_;
  const std::shared_ptr<Sink> sink_;
  const LogFunc log_;
  const std::chrono::nanoseconds sendTimeout_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  mutable std::mutex mu_;  // guards the members below; never held while sending or calling the sink
  std::map<std::shared_ptr<Conn>, ClientInfo> clients_;
  bool locked_ = false;
  std::string reason_;
  Message status_;      // Type empty until the first SetStatus
  std::uint64_t stateSeq_ = 0;  // counts changes of the lock state and the status

  std::vector<task> tasks_;  // the connections' threads; the accept loop's alone while it runs
  std::jthread watcher_;
  std::jthread acceptor_;
};

// Starts serving the trays on listener until ctx ends (then the listener is closed; connections
// already open are served until they end or the server is destroyed). A client is a tray only
// when it runs trayImage (SameImage); any other client is sent nothing and its lines are dropped.
// sink and log may be null. Every send gives up after sendTimeout.
std::unique_ptr<Server> Serve(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
                              std::shared_ptr<Sink> sink, LogFunc log = {},
                              std::chrono::nanoseconds sendTimeout = kSendTimeout);

}  // namespace ostrel::ipc
