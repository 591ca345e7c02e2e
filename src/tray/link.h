// The tray's connection to the service: dials the pipe, says hello, hands every message on, pings,
// reports the foreground window, and dials again with a growing wait while the service is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "foreground/foreground.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"
#include "product/product.h"

namespace ostrel::tray {

struct LinkOptions {
  std::string Pipe = std::string(product::kPipeName);
  ipc::Message Hello;  // said first on every connection
  std::chrono::nanoseconds PingEvery = std::chrono::seconds(30);
  std::chrono::nanoseconds SampleEvery = std::chrono::seconds(5);
  std::chrono::nanoseconds FirstRetry = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxRetry = std::chrono::seconds(30);
  foreground::Sampler* Sampler = nullptr;  // none: no foreground reports
  std::uint32_t OwnPid = 0;                // the tray's own windows are not reported
  // When set, only a server whose channel shows it in this session is spoken to (the service runs
  // in session 0, a child's program that took the pipe name in the child's own); a channel that
  // shows no session is not spoken to either.
  std::optional<std::uint32_t> ServerSession;
};

// What the link learns, told from the link's own threads.
class LinkEvents {
 public:
  virtual ~LinkEvents() = default;
  virtual void Reachable(bool reachable) = 0;
  virtual void Received(ipc::Message m) = 0;
};

class Link {
 public:
  // Starts at once; runs until ctx ends or the link is destroyed. events must outlive the link.
  Link(const base::Context& ctx, LinkOptions opts, LinkEvents& events);
  // Ends the connection and waits for the link's threads.
  ~Link();
  // Ends the connection and the link's threads without waiting for them. A thread that owns
  // windows keeps serving its messages until Ended: the foreground sample may be asking one of
  // them for its title.
  void Stop() { cancel_(); }
  bool Ended() const { return running_.load() == 0; }
  // Sends m on the open connection; false when there is none or the send failed (the connection is
  // then dialled again).
  bool Send(const ipc::Message& m);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

 private:
  Link(std::pair<base::Context, base::CancelFunc> scope, LinkOptions opts, LinkEvents& events);
  void dialLoop();
  void tickLoop();

  const LinkOptions opts_;
  LinkEvents& events_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;                     // guards conn_
  std::shared_ptr<ipc::Conn> conn_;   // the open connection, if any
  std::atomic<int> running_{2};      // the dialler and the ticker until they return
  std::jthread dialer_;
  std::jthread ticker_;
};

}  // namespace ostrel::tray
