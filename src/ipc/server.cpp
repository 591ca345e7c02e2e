#include "ipc/server.h"

#include <algorithm>
#include <utility>

namespace ostrel::ipc {

using base::Error;
using base::Fail;
using base::Result;

const Error& ErrNoHelper() {
  static const Error e("ipc: no helper connected");
  return e;
}

namespace {

// s cut to at most max bytes, never inside a UTF-8 sequence.
std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::unique_ptr<Server> Serve(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
                              std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout,
                              AskFunc ask) {
  return std::make_unique<Server>(ctx, std::move(listener), std::move(trayImage), std::move(sink), std::move(log),
                                  sendTimeout, std::move(ask));
}

Server::Server(const base::Context& ctx, std::unique_ptr<Listener> listener, std::string trayImage,
               std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout, AskFunc ask)
    : Server(base::WithCancel(ctx), std::move(listener), std::move(trayImage), std::move(sink), std::move(log),
             sendTimeout, std::move(ask)) {}

Server::Server(std::pair<base::Context, base::CancelFunc> scope, std::unique_ptr<Listener> listener,
               std::string trayImage, std::shared_ptr<Sink> sink, LogFunc log, std::chrono::nanoseconds sendTimeout,
               AskFunc ask)
    : listener_(std::move(listener)), trayImage_(std::move(trayImage)), sink_(std::move(sink)), log_(std::move(log)), sendTimeout_(sendTimeout),
      ask_(std::move(ask)), ctx_(std::move(scope.first)), cancel_(std::move(scope.second)) {
  acceptor_ = std::jthread([this] {
    base::SetThreadName("ipc-accept");
    acceptLoop();
  });
  watcher_ = std::jthread([this] {
    base::SetThreadName("ipc-watch");
    ctx_.wait();
    listener_->Close();
  });
}

Server::~Server() {
  cancel_();
  watcher_.join();
  acceptor_.join();
  // Every connection still served is in clients_ (one that left it was closed as it left); the
  // threads end as their reads fail, and tasks_ waits for them.
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : clients_) open.push_back(c.first);
  }
  for (const auto& c : open) c->Close();
}

void Server::acceptLoop() {
  for (;;) {
    auto stream = listener_->Accept();
    if (!stream) {
      if (ctx_.done() || ctx_.wait_for(kAcceptRetry)) return;
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(*stream), sendTimeout_);
    if (!admit(conn)) {
      conn->Close();
      continue;
    }
    // A connection that gave way is closed already; its thread is about to end.
    if (!tasks_.WaitForRoom(ctx_)) {
      forget(conn);
      conn->Close();
      return;
    }
    if (auto started = tasks_.Start([this, conn] { handle(conn); }); !started) {
      forget(conn);
      conn->Close();
      refused(started.error().text());
    }
  }
}

bool Server::admit(const std::shared_ptr<Conn>& conn) {
  const auto peer = conn->PeerSession();
  std::shared_ptr<Conn> gone;
  std::string why;
  {
    std::lock_guard lk(mu_);
    // The oldest connection that has not said hello, among those that match.
    auto oldestSilent = [this](auto matches) {
      std::shared_ptr<Conn> found;
      std::uint64_t order = 0;
      for (const auto& [c, info] : clients_) {
        if (info.greeted || !matches(info) || (found && info.order >= order)) continue;
        found = c;
        order = info.order;
      }
      return found;
    };
    if (peer) {
      auto same = [&](const Client& c) { return c.peer == peer; };
      if (static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) {
            return same(c.second);
          })) >= kMaxTraysPerSession) {
        gone = oldestSilent(same);
        if (!gone) why = fmt::format("session {} has {} trays", *peer, kMaxTraysPerSession);
      }
    }
    if (!gone && why.empty() && clients_.size() >= kMaxTrays) {
      gone = oldestSilent([](const Client&) { return true; });
      if (!gone) why = fmt::format("{} trays connected", kMaxTrays);
    }
    if (why.empty()) {
      if (gone) clients_.erase(gone);
      clients_[conn] = Client{.info = ClientInfo{.Connected = base::Time::Now()}, .peer = peer, .order = ++accepted_};
    }
  }
  if (gone) gone->Close();
  if (!why.empty()) {
    refused(why);
    return false;
  }
  return true;
}

void Server::refused(std::string_view why) {
  // A flood of connections must not flood the log: one line a minute, counting the ones between.
  std::uint64_t count;
  {
    std::lock_guard lk(mu_);
    ++refusedUnlogged_;
    const auto now = std::chrono::steady_clock::now();
    if (refusedLogged_ && now - *refusedLogged_ < kRefusedLogEvery) return;
    refusedLogged_ = now;
    count = std::exchange(refusedUnlogged_, 0);
  }
  warnf("ipc: tray connection refused: {} ({} refused since the last report)", why, count);
}

void Server::forget(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lk(mu_);
  clients_.erase(conn);
}

bool Server::authentic(const Conn& conn) const { return SameImage(conn.PeerImage(), trayImage_); }

void Server::ignore(const std::shared_ptr<Conn>& conn) {
  bool told = false;
  while (conn->Recv()) {
    if (told) continue;
    told = true;
    std::string image = conn->PeerImage();
    warnf("ipc: lines ignored from {}: not the installed tray", image.empty() ? "an unknown program" : image);
  }
  forget(conn);
  conn->Close();
}

void Server::handle(const std::shared_ptr<Conn>& conn) {
  // Another program stays among the connections, so that the limits count it, but is never told
  // anything.
  if (!authentic(*conn)) return ignore(conn);
  Message lock, status;
  std::int64_t countdown;
  std::uint64_t seq;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(conn);
    if (it == clients_.end()) return;  // gave way to a newer connection before its thread ran
    it->second.tray = true;
    lock = lockLine();
    status = status_;
    countdown = countdown_;
    seq = stateSeq_;
  }
  // A change that lands between the copy above and the sends below reaches this connection by
  // its broadcast, possibly ahead of the copy: send again until what was sent is the latest.
  for (;;) {
    (void)conn->Send(lock);
    if (!status.Type.empty()) (void)conn->Send(status);
    if (countdown > 0) (void)conn->Send(Message{.Type = std::string(kCountdown), .Minutes = countdown});
    std::lock_guard lk(mu_);
    if (seq == stateSeq_) break;
    lock = lockLine();
    status = status_;
    countdown = countdown_;
    seq = stateSeq_;
  }

  for (;;) {
    auto m = conn->Recv();
    if (!m) break;
    if (m->Type == kHello) {
      hello(conn, *m);
    } else if (m->Type == kForeground) {
      if (sink_ && !m->Process.empty() && m->Sec >= 1 && m->Sec <= 60) {
        sink_->AddAppSeconds(m->Process, m->Title, m->Sec);
      }
    } else if (m->Type == kPing) {
      (void)conn->Send(Message{.Type = std::string(kPong)});
    } else if (m->Type == kAsk) {
      ask(conn, *m);
    }
  }
  forget(conn);
  conn->Close();
}

void Server::hello(const std::shared_ptr<Conn>& conn, const Message& m) {
  // Any user may open the pipe: a tray cannot speak for a session other than its own.
  if (auto peer = conn->PeerSession(); peer && *peer != m.Session) {
    warnf("ipc: hello ignored: session {} claimed from session {}", m.Session, *peer);
    return;
  }
  std::string why;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(conn);
    if (it == clients_.end()) return;  // dropped by a failed send meanwhile
    // Where the channel tells no session, the per-session limit counts the sessions said in hello.
    const auto others = std::count_if(clients_.begin(), clients_.end(), [&](const auto& c) {
      return c.first != conn && c.second.greeted && c.second.info.Session == m.Session;
    });
    if (!it->second.greeted && static_cast<std::size_t>(others) >= kMaxTraysPerSession) {
      clients_.erase(it);
      why = fmt::format("session {} has {} trays", m.Session, kMaxTraysPerSession);
    } else {
      it->second.info = ClientInfo{m.User, m.Session, m.Version, base::Time::Now()};
      it->second.greeted = true;
    }
  }
  if (!why.empty()) {
    conn->Close();
    refused(why);
    return;
  }
  logf("ipc: helper connected user={} session={} v={}", m.User, m.Session, m.Version);
}

void Server::ask(const std::shared_ptr<Conn>& conn, const Message& m) {
  if (!ask_ || std::find(std::begin(kAskMinutes), std::end(kAskMinutes), m.Minutes) == std::end(kAskMinutes)) return;
  ClientInfo who;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(conn);
    // The parent is told who asks: a tray that has not said who it is cannot ask.
    if (it == clients_.end() || !it->second.greeted || it->second.info.User.empty()) return;
    who = it->second.info;
  }
  AskAnswer a = ask_(who, m.Minutes);
  (void)conn->Send(Message{.Type = std::string(kAsked), .Minutes = a.Minutes, .Wait = a.Wait});
}

bool Server::HasSession(std::uint32_t session) const {
  std::lock_guard lk(mu_);
  return std::any_of(clients_.begin(), clients_.end(),
                     [&](const auto& c) { return c.second.info.Session == session && !c.second.info.User.empty(); });
}

bool Server::HasAnyTray() const {
  std::lock_guard lk(mu_);
  return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return !c.second.info.User.empty(); });
}

Result<void> Server::Broadcast(const Message& m) {
  RETURN_IF_ERROR(Line(m));
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    for (const auto& c : clients_) {
      if (c.second.tray) conns.push_back(c.first);
    }
  }
  if (conns.empty()) return Fail(ErrNoHelper());
  for (const auto& c : conns) {
    // The failed connection is closed already; its reader would forget it too, but a tray that
    // stopped reading must not count as connected meanwhile.
    if (!c->Send(m)) forget(c);
  }
  return {};
}

Message Server::lockLine() const {
  return Message{.Type = std::string(kLock), .Locked = locked_, .Reason = reason_, .When = when_};
}

void Server::SetLocked(bool locked, std::string_view reason, std::string_view when) {
  Message line;
  {
    std::lock_guard lk(mu_);
    locked_ = locked;
    // A reason too long for one line would leave every tray unlocked.
    reason_ = cut(reason, kMaxReason);
    when_ = locked ? cut(when, kMaxWhen) : std::string_view();
    ++stateSeq_;
    line = lockLine();
  }
  (void)Broadcast(line);
}

void Server::SetLockWhen(std::string_view when) {
  when = cut(when, kMaxWhen);
  Message line;
  {
    std::lock_guard lk(mu_);
    if (!locked_ || when_ == when) return;
    when_ = when;
    ++stateSeq_;
    line = lockLine();
  }
  (void)Broadcast(line);
}

void Server::SetCountdown(std::int64_t minutes) {
  minutes = std::max<std::int64_t>(minutes, 0);
  {
    std::lock_guard lk(mu_);
    if (countdown_ == minutes) return;
    countdown_ = minutes;
    ++stateSeq_;
  }
  (void)Broadcast(Message{.Type = std::string(kCountdown), .Minutes = minutes});
}

bool Server::Locked() const {
  std::lock_guard lk(mu_);
  return locked_;
}

void Server::SetStatus(std::string_view device, std::int64_t minutes, std::int64_t policyVersion) {
  Message m{.Type = std::string(kStatus), .Device = std::string(device), .Minutes = minutes, .PolicyVersion = policyVersion};
  {
    std::lock_guard lk(mu_);
    status_ = m;
    ++stateSeq_;
  }
  (void)Broadcast(m);
}

Result<void> Server::Toast(std::string_view title, std::string_view body, std::string_view level) {
  return Broadcast(
      Message{.Type = std::string(kToast), .Title = std::string(title), .Body = std::string(body), .Level = std::string(level)});
}

}  // namespace ostrel::ipc
