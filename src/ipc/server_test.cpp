// The server over the real channel: a Unix-domain socket on the host, the named pipe under Wine.
#include "ipc/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/tray_client.h"

namespace ostrel::ipc {
namespace {

using namespace std::chrono_literals;
using base::Result;
using testing::OwnSession;
using testing::TrayClient;

struct RecordingSink final : Sink {
  struct Call {
    std::string process, title;
    std::int64_t sec;
    bool operator==(const Call&) const = default;
  };
  std::mutex mu;
  std::vector<Call> calls;
  void AddAppSeconds(std::string_view process, std::string_view title, std::int64_t sec) override {
    std::lock_guard lk(mu);
    calls.push_back({std::string(process), std::string(title), sec});
  }
};

// Tells the server a session of the test's choosing for the n-th connection, as Windows tells the
// client's real one; the host's channel has none to tell.
struct SessionStream final : Stream {
  std::unique_ptr<Stream> s;
  std::optional<std::uint32_t> session;
  Result<std::size_t> Read(std::span<char> b) override { return s->Read(b); }
  Result<void> Write(std::string_view d, Deadline dl) override { return s->Write(d, dl); }
  void Close() override { s->Close(); }
  std::optional<std::uint32_t> PeerSession() const override { return session; }
  std::string PeerImage() const override { return s->PeerImage(); }
};

struct SessionListener final : Listener {
  std::unique_ptr<Listener> l;
  std::vector<std::uint32_t> sessions;
  std::size_t n = 0;
  Result<std::unique_ptr<Stream>> Accept() override {
    ASSIGN_OR_RETURN(auto s, l->Accept());
    auto out = std::make_unique<SessionStream>();
    out->s = std::move(s);
    if (n < sessions.size()) out->session = sessions[n++];
    return out;
  }
  void Close() override { l->Close(); }
};

// Waits (a sync point, not a timing check) until cond holds; false after a long while.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

Message lockMsg(bool locked = false, std::string reason = "") {
  return Message{.Type = "lock", .Locked = locked, .Reason = std::move(reason)};
}
const Message kPongMsg{.Type = "pong"};

class ServerTest : public ::testing::Test {
 protected:
  // Starts the server; peerSessions, when given, are the sessions the channel reports for the
  // connections in the order they come.
  void start(std::shared_ptr<Sink> sink = nullptr, std::chrono::nanoseconds sendTimeout = kSendTimeout,
             std::vector<std::uint32_t> peerSessions = {}) {
    auto l = Listen(name_);
    ASSERT_TRUE(l) << l.error().text();
    std::unique_ptr<Listener> listener = std::move(*l);
    if (!peerSessions.empty()) {
      auto wrapped = std::make_unique<SessionListener>();
      wrapped->l = std::move(listener);
      wrapped->sessions = std::move(peerSessions);
      listener = std::move(wrapped);
    }
    server_ = Serve(ctx_, std::move(listener), testing::OwnImage(), std::move(sink),
                    [this](base::Severity, std::string_view line) {
                      std::lock_guard lk(logMu_);
                      log_.emplace_back(line);
                    },
                    sendTimeout, ask_);
  }

  // A connected tray past its first line (the lock state) and a ping, so the server knows it and
  // reads from it; a tray that does not read is only connected.
  std::unique_ptr<TrayClient> tray(bool read = true) {
    auto c = TrayClient::Connect(name_, read);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    if (read) {
      auto first = (*c)->Next();
      EXPECT_TRUE(first && first->Type == "lock");
      roundTrip(**c);
    }
    return std::move(*c);
  }

  // Pings and waits for the pong: everything sent before has been handled.
  static void roundTrip(TrayClient& t) {
    ASSERT_TRUE(t.Send(Message{.Type = "ping"}));
    auto m = t.Next();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, kPongMsg);
  }

  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu_);
    return log_;
  }

  void TearDown() override {
    cancel_();
    server_.reset();
  }

  // Stops the server and starts a new one on the same name.
  void restart() {
    TearDown();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    start();
  }

  testing::TempDir dir_;
  std::string name_ = testing::TestPipeName(dir_);
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ = [] {};
  std::unique_ptr<Server> server_;
  AskFunc ask_;  // what start gives the server for requests for more time
  std::mutex logMu_;
  std::vector<std::string> log_;

 public:
  ServerTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background()); }
};

// Reads raw bytes from s until n line feeds have come.
std::string readLines(Stream& s, int n) {
  std::string out;
  char buf[256];
  while (std::count(out.begin(), out.end(), '\n') < n) {
    auto got = s.Read(buf);
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST_F(ServerTest, FirstLinesOnConnect) {
  struct {
    const char* name;
    std::function<void(Server&)> setup;
    std::string want;
  } cases[] = {
      {"unlocked, no status", [](Server&) {}, "{\"type\":\"lock\"}\n"},
      {"locked", [](Server& s) { s.SetLocked(true, "bedtime"); },
       "{\"type\":\"lock\",\"locked\":true,\"reason\":\"bedtime\"}\n"},
      {"locked then unlocked", [](Server& s) { s.SetLocked(true, "bedtime"); s.SetLocked(false, ""); },
       "{\"type\":\"lock\"}\n"},
      {"status", [](Server& s) { s.SetStatus("PC-1", 42, 7); },
       "{\"type\":\"lock\"}\n{\"type\":\"status\",\"device\":\"PC-1\",\"minutes\":42,\"policy_version\":7}\n"},
      {"status with only the device, locked", [](Server& s) { s.SetStatus("PC-1", 0, 0); s.SetLocked(true, "limit"); },
       "{\"type\":\"lock\",\"locked\":true,\"reason\":\"limit\"}\n{\"type\":\"status\",\"device\":\"PC-1\"}\n"},
      {"the latest status", [](Server& s) { s.SetStatus("PC-1", 1, 1); s.SetStatus("PC-2", 2, 2); },
       "{\"type\":\"lock\"}\n{\"type\":\"status\",\"device\":\"PC-2\",\"minutes\":2,\"policy_version\":2}\n"},
      {"locked, and when it ends", [](Server& s) { s.SetLocked(true, "Outside allowed hours", "Available again at 07:00"); },
       "{\"type\":\"lock\",\"locked\":true,\"reason\":\"Outside allowed hours\",\"when\":\"Available again at 07:00\"}\n"},
      {"a new when for the lock in force",
       [](Server& s) { s.SetLocked(true, "limit", "Available again tomorrow"); s.SetLockWhen("Until a parent unlocks"); },
       "{\"type\":\"lock\",\"locked\":true,\"reason\":\"limit\",\"when\":\"Until a parent unlocks\"}\n"},
      {"no when without a lock",
       [](Server& s) { s.SetLocked(true, "limit", "Available again tomorrow"); s.SetLocked(false, "", "x"); s.SetLockWhen("y"); },
       "{\"type\":\"lock\"}\n"},
      {"a countdown after the status", [](Server& s) { s.SetCountdown(4); s.SetStatus("PC-1", 0, 0); },
       "{\"type\":\"lock\"}\n{\"type\":\"status\",\"device\":\"PC-1\"}\n{\"type\":\"countdown\",\"minutes\":4}\n"},
      {"a countdown that ended", [](Server& s) { s.SetCountdown(1); s.SetCountdown(0); }, "{\"type\":\"lock\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // With no tray connected the state is still kept for the next one.
    c.setup(*server_);
    auto s = Dial(name_);
    ASSERT_TRUE(s) << s.error().text();
    int lines = static_cast<int>(std::count(c.want.begin(), c.want.end(), '\n'));
    EXPECT_EQ(readLines(**s, lines), c.want);
    // Nothing else comes before the answer to a ping.
    ASSERT_TRUE(Encode(**s, Message{.Type = "ping"}));
    EXPECT_EQ(readLines(**s, 1), "{\"type\":\"pong\"}\n");
  }
}

// A change of the lock's "when" or of the countdown reaches every tray once; the same value again
// sends nothing.
TEST_F(ServerTest, WhenAndCountdownBroadcastOnChange) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  server_->SetLockWhen("Available again at 07:00");  // not locked: nothing
  server_->SetLocked(true, "Outside allowed hours", "Available again at 07:00");
  server_->SetLockWhen("Available again at 07:00");
  server_->SetLockWhen("Available again tomorrow");
  server_->SetCountdown(0);
  server_->SetCountdown(5);
  server_->SetCountdown(5);
  server_->SetCountdown(-3);  // none
  ASSERT_TRUE(t->Send(Message{.Type = "ping"}));
  std::vector<std::string> got;
  for (;;) {
    auto m = t->Next();
    ASSERT_TRUE(m) << m.error().text();
    if (*m == kPongMsg) break;
    got.push_back(Line(*m).value());
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "{\"type\":\"lock\",\"locked\":true,\"reason\":\"Outside allowed hours\",\"when\":\"Available again at 07:00\"}\n",
                     "{\"type\":\"lock\",\"locked\":true,\"reason\":\"Outside allowed hours\",\"when\":\"Available again tomorrow\"}\n",
                     "{\"type\":\"countdown\",\"minutes\":5}\n",
                     "{\"type\":\"countdown\"}\n",
                 }));
}

// A tray asks the parent for more time: the handler hears who asked and for how long, and the
// tray gets its answer. Requests before a hello with a user, or for minutes no tray offers, go
// nowhere and get no answer; the connection stays.
TEST_F(ServerTest, AskForMoreTime) {
  std::mutex mu;
  std::vector<std::string> heard;
  ask_ = [&](const ClientInfo& who, std::int64_t minutes) {
    std::lock_guard lk(mu);
    heard.push_back(fmt::format("{} {} {}", who.User, who.Session, minutes));
    return heard.size() == 1 ? AskAnswer{minutes, 0} : AskAnswer{15, 7};
  };
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = 30}));  // before hello
  roundTrip(*t);
  ASSERT_TRUE(t->Hello("", OwnSession()));  // a hello without a user
  ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = 30}));
  roundTrip(*t);
  ASSERT_TRUE(t->Hello("kid", OwnSession()));
  for (std::int64_t m : {0, 10, -15, 45, 600}) ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = m}));
  roundTrip(*t);
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(heard.empty());
  }

  ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = 30}));
  auto a = t->Next();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, (Message{.Type = "asked", .Minutes = 30}));
  ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = 60}));
  a = t->Next();
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(Line(*a).value(), "{\"type\":\"asked\",\"minutes\":15,\"wait\":7}\n");
  std::lock_guard lk(mu);
  EXPECT_EQ(heard, (std::vector<std::string>{fmt::format("kid {} 30", OwnSession()), fmt::format("kid {} 60", OwnSession())}));
}

// A server without a handler (as one that does not know the request) ignores it and keeps the
// connection.
TEST_F(ServerTest, AskIgnoredWithoutAHandler) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Hello("kid", OwnSession()));
  ASSERT_TRUE(t->Send(Message{.Type = "ask", .Minutes = 15}));
  roundTrip(*t);
  EXPECT_FALSE(t->Pending());
}

TEST_F(ServerTest, BroadcastWithoutTraysFailsButTheLockIsKept) {
  start();
  auto r = server_->Broadcast(Message{.Type = "toast", .Title = "t"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ipc: no helper connected");
  r = server_->Toast("Screen time", "5 minutes left", "warning");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoHelper()));
  EXPECT_FALSE(server_->Locked());
  server_->SetLocked(true, "parent");
  EXPECT_TRUE(server_->Locked());
  auto t = TrayClient::Connect(name_);
  ASSERT_TRUE(t);
  auto m = (*t)->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, lockMsg(true, "parent"));
}

TEST_F(ServerTest, ForegroundReportsReachTheSinkWithinOneToSixtySeconds) {
  auto sink = std::make_shared<RecordingSink>();
  start(sink);
  auto t = tray();
  ASSERT_TRUE(t);
  for (std::int64_t sec : {0, 1, 60, 61, -5, 30}) {
    ASSERT_TRUE(t->Send(Message{.Type = "foreground", .Process = "game.exe", .Title = "Level " + std::to_string(sec), .Sec = sec}));
  }
  ASSERT_TRUE(t->Send(Message{.Type = "foreground", .Title = "no process", .Sec = 5}));
  roundTrip(*t);
  std::lock_guard lk(sink->mu);
  EXPECT_EQ(sink->calls, (std::vector<RecordingSink::Call>{
                             {"game.exe", "Level 1", 1}, {"game.exe", "Level 60", 60}, {"game.exe", "Level 30", 30}}));
}

TEST_F(ServerTest, ForegroundWithoutSinkIsIgnored) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Send(Message{.Type = "foreground", .Process = "game.exe", .Sec = 5}));
  roundTrip(*t);
}

TEST_F(ServerTest, LinesBetweenMessages) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  // Blank, invalid, typeless and unknown lines are passed over; the connection stays.
  ASSERT_TRUE(t->WriteRaw("\n \r\nnot json\n{\"type\":\"ping\"}\r\n{\"type\n{}\n{\"type\":\"reboot\"}\n{\"type\":\"ping\"}\n"));
  for (int i = 0; i < 2; ++i) {
    auto m = t->Next();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, kPongMsg);
  }
  // The longest line is still a line.
  std::string longest = R"({"type":"ping"})";
  longest.insert(0, kMaxLine - 1 - longest.size(), ' ');
  ASSERT_TRUE(t->WriteRaw(longest + "\n"));
  auto m = t->Next();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, kPongMsg);
  ASSERT_TRUE(t->Hello("anna", OwnSession()));
  roundTrip(*t);
  EXPECT_TRUE(server_->HasSession(OwnSession()));
}

TEST_F(ServerTest, ALineOf16384BytesEndsTheConnection) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Hello("anna", OwnSession()));
  roundTrip(*t);
  ASSERT_TRUE(server_->HasSession(OwnSession()));
  std::string line = R"({"type":"ping"})";
  line.insert(0, kMaxLine - line.size(), ' ');
  ASSERT_TRUE(t->WriteRaw(line + "\n"));
  auto m = t->Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrEndOfStream())) << m.error().text();
  EXPECT_TRUE(eventually([&] { return !server_->HasSession(OwnSession()); }));
  EXPECT_FALSE(server_->Toast("t", "b", "info"));
}

TEST_F(ServerTest, OnePongPerPing) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WriteRaw("{\"type\":\"ping\"}\n{\"type\":\"ping\"}\n"));
  ASSERT_TRUE(t->Hello("anna", OwnSession()));
  ASSERT_TRUE(eventually([&] { return server_->HasSession(OwnSession()); }));
  // The hello was read after both pings were answered; what comes next is the toast.
  ASSERT_TRUE(server_->Toast("mark", "", "info"));
  std::vector<Message> got;
  for (int i = 0; i < 3; ++i) {
    auto m = t->Next();
    ASSERT_TRUE(m) << m.error().text();
    got.push_back(*m);
  }
  EXPECT_EQ(got, (std::vector<Message>{kPongMsg, kPongMsg, Message{.Type = "toast", .Title = "mark", .Level = "info"}}));
}

TEST_F(ServerTest, HasSession) {
  const std::uint32_t s = OwnSession();
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  roundTrip(*t);
  EXPECT_FALSE(server_->HasSession(s)) << "before hello";
  ASSERT_TRUE(t->Hello("", s));
  roundTrip(*t);
  EXPECT_FALSE(server_->HasSession(s)) << "hello without a user";
  ASSERT_TRUE(t->Hello("anna", s));
  roundTrip(*t);
  EXPECT_TRUE(server_->HasSession(s)) << "after hello";
  EXPECT_FALSE(server_->HasSession(s + 1));
  EXPECT_EQ(logLines(), (std::vector<std::string>{fmt::format("ipc: helper connected user= session={} v=test", s),
                                                  fmt::format("ipc: helper connected user=anna session={} v=test", s)}));
  t->Close();
  EXPECT_TRUE(eventually([&] { return !server_->HasSession(s); })) << "after disconnect";
}

TEST_F(ServerTest, AHelloSpeaksOnlyForTheTraysOwnSession) {
  start(nullptr, kSendTimeout, {5});
  auto t = tray();
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Hello("anna", 6));
  roundTrip(*t);
  EXPECT_FALSE(server_->HasSession(6));
  EXPECT_EQ(logLines(), std::vector<std::string>{"ipc: hello ignored: session 6 claimed from session 5"});
  ASSERT_TRUE(t->Hello("anna", 5));
  roundTrip(*t);
  EXPECT_TRUE(server_->HasSession(5));
  // A later claim of another session leaves the earlier hello in force.
  ASSERT_TRUE(t->Hello("anna", 6));
  roundTrip(*t);
  EXPECT_TRUE(server_->HasSession(5));
  EXPECT_FALSE(server_->HasSession(6));
}

TEST_F(ServerTest, TwoTraysInTwoSessionsBothReceiveEveryBroadcast) {
  start(nullptr, kSendTimeout, {2, 3});
  auto a = tray();
  auto b = tray();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Hello("anna", 2));
  ASSERT_TRUE(b->Hello("ben", 3));
  roundTrip(*a);
  roundTrip(*b);
  EXPECT_TRUE(server_->HasSession(2));
  EXPECT_TRUE(server_->HasSession(3));
  server_->SetLocked(true, "bedtime");
  server_->SetStatus("PC-1", 10, 3);
  ASSERT_TRUE(server_->Toast("Screen time", "5 minutes left", "warning"));
  server_->SetLocked(false, "");
  const std::vector<Message> want = {
      lockMsg(true, "bedtime"), Message{.Type = "status", .Device = "PC-1", .Minutes = 10, .PolicyVersion = 3},
      Message{.Type = "toast", .Title = "Screen time", .Body = "5 minutes left", .Level = "warning"}, lockMsg()};
  for (TrayClient* t : {a.get(), b.get()}) {
    std::vector<Message> got;
    for (std::size_t i = 0; i < want.size(); ++i) {
      auto m = t->Next();
      ASSERT_TRUE(m) << m.error().text();
      got.push_back(*m);
    }
    EXPECT_EQ(got, want);
  }
  a->Close();
  EXPECT_TRUE(eventually([&] { return !server_->HasSession(2); }));
  EXPECT_TRUE(server_->HasSession(3));
}

TEST_F(ServerTest, ALockReasonIsCutToFitTheLine) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  // Characters of two bytes, so that the cut falls inside one.
  std::string reason;
  for (int i = 0; i < 20000; ++i) reason += "\xC3\xA9";
  server_->SetLocked(true, reason);
  auto m = t->Next();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->Locked);
  EXPECT_EQ(m->Reason, reason.substr(0, kMaxReason));
  // Both texts at their longest, every byte escaped to six: the line still fits.
  const std::string escaped(20000, '<');
  server_->SetLocked(true, escaped, escaped);
  m = t->Next();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Reason, escaped.substr(0, kMaxReason));
  EXPECT_EQ(m->When, escaped.substr(0, kMaxWhen));
  server_->SetLockWhen(reason);
  m = t->Next();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->When, reason.substr(0, kMaxWhen));
  // A toast too long for a line is refused, so the caller can tell the user another way.
  auto r = server_->Toast("t", std::string(kMaxLine, 'x'), "info");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLong()));
  roundTrip(*t);
}

TEST_F(ServerTest, ATrayThatNeverReadsIsDroppedAtTheSendDeadline) {
  start(nullptr, 100ms, {7, 8});
  auto stuck = tray(false);
  ASSERT_TRUE(stuck);
  ASSERT_TRUE(stuck->Hello("anna", 7));
  ASSERT_TRUE(eventually([&] { return server_->HasSession(7); }));
  auto healthy = tray();
  ASSERT_TRUE(healthy);
  ASSERT_TRUE(healthy->Hello("ben", 8));
  roundTrip(*healthy);

  // Without a deadline the stuck tray's full buffer would hold SetLocked and SetStatus for ever.
  auto flood = std::async(std::launch::async, [&] {
    const std::string device(8000, 'd');
    int i = 0;
    for (; i < 100000 && server_->HasSession(7); ++i) {
      server_->SetStatus(device, i, 1);
      server_->SetLocked(i % 2 == 0, "bedtime");
    }
    server_->SetLocked(true, "final");
    return i;
  });
  ASSERT_EQ(flood.wait_for(120s), std::future_status::ready) << "a send waited past its deadline";
  int rounds = flood.get();
  EXPECT_LT(rounds, 100000);
  EXPECT_FALSE(server_->HasSession(7));
  EXPECT_TRUE(server_->HasSession(8));
  // The reading tray got everything, up to the last lock.
  Result<Message> m;
  Message last;
  while ((m = healthy->Next()) && !(m->Type == "lock" && m->Reason == "final")) last = *m;
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(last.Type, "lock");
  roundTrip(*healthy);
}

TEST_F(ServerTest, ATrayConnectingDuringALockChangeEndsOnTheLatestState) {
  start();
  // The change races with the server's first lines to the new tray, many times over.
  for (int i = 0; i < 300; ++i) {
    auto t = TrayClient::Connect(name_);
    ASSERT_TRUE(t) << t.error().text();
    const Message latest = lockMsg(i % 2 == 0, i % 2 == 0 ? "r" + std::to_string(i) : "");
    server_->SetLocked(latest.Locked, latest.Reason);
    // Every lock line reaches the tray before the answer to this ping.
    ASSERT_TRUE((*t)->Send(Message{.Type = "ping"}));
    Message lastLock;
    Result<Message> m;
    while ((m = (*t)->Next()) && m->Type != "pong") lastLock = *m;
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(lastLock, latest) << "round " << i;
  }
}

TEST_F(ServerTest, StoppingClosesTheListenerAndKeepsOpenConnections) {
  start();
  auto t = tray();
  ASSERT_TRUE(t);
  cancel_();
  EXPECT_TRUE(eventually([&] { return !TrayClient::Connect(name_); }));
  // The tray already connected is still served.
  roundTrip(*t);
  ASSERT_TRUE(server_->Toast("t", "b", "info"));
  auto m = t->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "toast");
  // Destroying the server ends its connections.
  server_.reset();
  m = t->Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrEndOfStream())) << m.error().text();
}

// Reads until the server has closed s (what it sent first is passed over).
void readToEnd(Stream& s) {
  char buf[256];
  for (;;) {
    auto got = s.Read(buf);
    if (!got || *got == 0) return;
  }
}

std::vector<std::string> refusals(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& l : log) {
    if (l.starts_with("ipc: tray connection refused: ")) out.push_back(l);
  }
  return out;
}

// Connections that never say hello hold no thread for long: past the limit the oldest gives way,
// and a tray that has said hello never does.
TEST_F(ServerTest, SilentConnectionsGiveWayToNewTrays) {
  start();
  auto greeted = tray();
  ASSERT_TRUE(greeted);
  ASSERT_TRUE(greeted->Hello("anna", OwnSession()));
  roundTrip(*greeted);
  std::vector<std::unique_ptr<Stream>> silent;
  for (std::size_t i = 0; i < kMaxTrays + 36; ++i) {
    auto s = Dial(name_);
    ASSERT_TRUE(s) << i << ": " << s.error().text();
    silent.push_back(std::move(*s));
  }
  auto late = tray();
  ASSERT_TRUE(late);
  roundTrip(*late);
  roundTrip(*greeted);
  EXPECT_TRUE(server_->HasSession(OwnSession()));
  readToEnd(*silent.front());  // the oldest gave way
  EXPECT_EQ(refusals(logLines()), std::vector<std::string>{});
}

// A session holds at most kMaxTraysPerSession trays that said hello: the next connection from it
// is closed at once, and only the first refusal of the minute is logged.
TEST_F(ServerTest, ASessionsTraysAreCapped) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> peers;  // empty: the channel tells no session (the host's)
  } cases[] = {{"session told by the channel", std::vector<std::uint32_t>(kMaxTraysPerSession + 3, 7)},
               {"session said in hello", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without sessions from the case, the real channel's rule holds: the named pipe tells the
    // tray's own session, and a hello must match it.
    const std::uint32_t session = c.peers.empty() ? OwnSession() : 7;
    start(nullptr, kSendTimeout, c.peers);
    std::vector<std::unique_ptr<TrayClient>> kept;
    for (std::size_t i = 0; i < kMaxTraysPerSession; ++i) {
      kept.push_back(tray());
      ASSERT_TRUE(kept.back());
      ASSERT_TRUE(kept.back()->Hello("anna", session));
      roundTrip(*kept.back());
    }
    for (int extra = 0; extra < 2; ++extra) {
      auto t = TrayClient::Connect(name_);
      ASSERT_TRUE(t);
      (void)(*t)->Hello("anna", session);  // refused at the door, or at this hello
      base::Result<Message> m = (*t)->Next();
      while (m) m = (*t)->Next();
      EXPECT_FALSE(base::Is(m.error(), testing::ErrNoMessage())) << "still open";
    }
    for (auto& t : kept) roundTrip(*t);
    EXPECT_EQ(refusals(logLines()),
              std::vector<std::string>{fmt::format(
                  "ipc: tray connection refused: session {} has 4 trays (1 refused since the last report)", session)});
    kept.clear();
    TearDown();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    std::lock_guard lk(logMu_);
    log_.clear();
  }
}

}  // namespace
}  // namespace ostrel::ipc
