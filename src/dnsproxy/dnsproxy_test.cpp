#include "dnsproxy/dnsproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "dnsproxy/dnsproxy_internal.h"
#include "testing/dns_upstream.h"

namespace ostrel::dnsproxy {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::DnsUpstream;
using ::testing::ElementsAre;
using ::testing::Pair;

Bytes query(std::uint16_t id, std::initializer_list<std::string_view> labels, std::uint16_t type = 1) {
  return ostrel::testing::DnsQuery(id, labels, type);
}

// An EDNS OPT record (RFC 6891) as the additional section, the way resolvers send queries today.
Bytes withEdns(Bytes q) {
  q[11] = 1;
  q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  return q;
}

std::uint16_t idOf(const Bytes& m) { return static_cast<std::uint16_t>(m.at(0) << 8 | m.at(1)); }

udp::endpoint endpointOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  auto host = addr.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

tcp::endpoint tcpOf(const udp::endpoint& e) { return {e.address(), e.port()}; }

// A DNS client over one TCP connection: each message behind its two-byte length.
class TCPClient {
 public:
  explicit TCPClient(const tcp::endpoint& to) : sock_(io_) {
    std::error_code ec;
    sock_.connect(to, ec);
    connected = !ec;
  }

  void sendRaw(const Bytes& b) {
    std::error_code ec;
    asio::write(sock_, asio::buffer(b), ec);
  }
  void send(const Bytes& msg) {
    Bytes framed = {static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
    framed.insert(framed.end(), msg.begin(), msg.end());
    sendRaw(framed);
  }

  // The next message; none when the connection ends or nothing comes within wait (closed then
  // tells which).
  std::optional<Bytes> recv(std::chrono::milliseconds wait = 10s) {
    std::optional<Bytes> got;
    io_.restart();
    asio::async_read(sock_, asio::buffer(len_), [&](const std::error_code& ec, std::size_t) {
      if (ec) {
        closed = true;
        return;
      }
      auto body = std::make_shared<Bytes>(static_cast<std::size_t>(len_[0] << 8 | len_[1]));
      asio::async_read(sock_, asio::buffer(*body), [&, body](const std::error_code& ec, std::size_t) {
        if (ec) {
          closed = true;
          return;
        }
        got = *body;
      });
    });
    io_.run_for(wait);
    if (!io_.stopped()) {
      sock_.cancel();
      io_.run();
    }
    return got;
  }

  bool connected = false;
  bool closed = false;  // the proxy ended the connection

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::array<std::uint8_t, 2> len_;
};

// A DNS client on its own socket.
class Client {
 public:
  Client() : sock_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  void send(const Bytes& b, const udp::endpoint& to) { sock_.send_to(asio::buffer(b), to); }

  // The next datagram, or none within wait.
  std::optional<Bytes> recv(std::chrono::milliseconds wait = 10s) {
    Bytes buf(2048);
    std::optional<Bytes> got;
    udp::endpoint from;
    io_.restart();
    sock_.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      buf.resize(n);
      got = std::move(buf);
    });
    io_.run_for(wait);
    if (!io_.stopped()) {
      sock_.cancel();
      io_.run();
    }
    return got;
  }

  std::optional<Bytes> ask(const Bytes& q, const udp::endpoint& to) {
    send(q, to);
    return recv();
  }

 private:
  asio::io_context io_;
  udp::socket sock_;
};

class Recorder : public Resolver {
 public:
  explicit Recorder(std::set<std::string> blocked) : blocked_(std::move(blocked)) {}
  bool Blocked(const std::string& name) override {
    std::lock_guard lk(mu_);
    asked_.push_back(name);
    return blocked_.contains(name);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  const std::set<std::string> blocked_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// What the callbacks saw, in order.
class Calls {
 public:
  OnBlock onBlock() {
    return [this](const std::string& n) {
      std::lock_guard lk(mu_);
      blocks_.push_back(n);
    };
  }
  dnsproxy::OnQuery onQuery() {
    return [this](const std::string& n, bool blocked) {
      std::lock_guard lk(mu_);
      queries_.emplace_back(n, blocked);
    };
  }
  std::vector<std::string> blocks() const {
    std::lock_guard lk(mu_);
    return blocks_;
  }
  std::vector<std::pair<std::string, bool>> queries() const {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> blocks_;
  std::vector<std::pair<std::string, bool>> queries_;
};

// Runs a proxy's Run on a thread of its own until stop (or the end of the scope).
class Serving {
 public:
  explicit Serving(Proxy& p) : p_(p) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx = ctx] {
      result_ = p_.Run(ctx);
      returned_ = true;
    });
    for (int i = 0; i < 5000 && p_.Addr().empty() && !returned_; ++i) std::this_thread::sleep_for(1ms);
    if (!p_.Addr().empty()) addr = endpointOf(p_.Addr());
  }
  ~Serving() { stop(); }

  base::Result<void> stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  udp::endpoint addr;

 private:
  Proxy& p_;
  base::CancelFunc cancel_;
  std::atomic<bool> returned_{false};
  base::Result<void> result_;
  std::jthread thread_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto up = DnsUpstream::Start();
    ASSERT_TRUE(up) << up.error().text();
    upstream_ = std::move(*up);
  }

  // A proxy on a free loopback port towards the stand-in, blocking the given names.
  std::unique_ptr<Proxy> make(std::set<std::string> blocked) {
    res_ = std::make_shared<Recorder>(std::move(blocked));
    auto p = Proxy::New("127.0.0.1:0", upstream_->Addr(), res_, calls_.onBlock());
    p->OnQuery = calls_.onQuery();
    return p;
  }

  // Sends q, then a probe for a blocked name; true when the first reply is the probe's, which
  // shows that q got none (one receive path answers in order).
  bool noReplyTo(const Bytes& q, Client& c, const udp::endpoint& to) {
    c.send(q, to);
    auto probe = query(0xFFFF, {"probe", "test"});
    c.send(probe, to);
    auto r = c.recv();
    return r && *r == buildNXDOMAIN(probe);
  }

  std::unique_ptr<DnsUpstream> upstream_;
  std::shared_ptr<Recorder> res_;
  Calls calls_;
};

TEST_F(ProxyTest, NameReachesResolverAndCallbacksLowerCasedWithoutDot) {
  auto p = make({"example.test"});
  Serving s(*p);
  ASSERT_NE(s.addr.port(), 0);
  Client c;

  auto blocked = query(1, {"Example", "Test"});
  auto r = c.ask(blocked, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildNXDOMAIN(blocked));

  auto allowed = query(2, {"WWW", "Other", "TEST"});
  r = c.ask(allowed, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DnsUpstream::Answer(allowed));

  EXPECT_THAT(res_->asked(), ElementsAre("example.test", "www.other.test"));
  EXPECT_THAT(calls_.blocks(), ElementsAre("example.test"));
  EXPECT_THAT(calls_.queries(), ElementsAre(Pair("example.test", true), Pair("www.other.test", false)));
  EXPECT_EQ(upstream_->Queries(), 1u);
}

TEST_F(ProxyTest, RefusalKeepsIdQuestionAndLength) {
  auto p = make({"ads.example"});
  Serving s(*p);
  Client c;
  auto q = withEdns(query(0xBEEF, {"ads", "example"}));
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), q.size());
  EXPECT_EQ(idOf(*r), 0xBEEF);
  EXPECT_EQ((*r)[2], 0x81);
  EXPECT_EQ((*r)[3], 0x83);
  EXPECT_EQ((*r)[4], 0);
  EXPECT_EQ((*r)[5], 1);
  EXPECT_EQ(Bytes(r->begin() + 6, r->begin() + 12), Bytes(6, 0));
  EXPECT_EQ(Bytes(r->begin() + 12, r->end()), Bytes(q.begin() + 12, q.end()));
  EXPECT_EQ(upstream_->Queries(), 0u);
}

TEST_F(ProxyTest, ForwardsQueryAndReplyUnchanged) {
  auto p = make({});
  Serving s(*p);
  Client c;
  auto q = withEdns(query(0x1234, {"www", "example", "test"}));
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(upstream_->LastQuery(), q);
  EXPECT_EQ(*r, DnsUpstream::Answer(q));
}

struct Malformed {
  const char* name;
  Bytes msg;
};

std::vector<Malformed> malformedShapes() {
  auto q = query(7, {"shop", "example"});
  Bytes pointer = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  Bytes label64(12 + 1 + 64 + 5, 'a');  // built in place: GCC 12 misreads a growing insert here
  const std::uint8_t head[] = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 64}, tail[] = {0, 0, 1, 0, 1};
  std::copy(std::begin(head), std::end(head), label64.begin());
  std::copy(std::begin(tail), std::end(tail), label64.end() - 5);
  Bytes extended = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 'a', 0};
  Bytes laterPointer = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 0xC0, 0x0C};
  Bytes pastEnd = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 's', 'h', 'o', 'p', 7, 'e', 'x', 'a'};
  // Every label whole, but the name never ends.
  Bytes noZero = {0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 's', 'h', 'o', 'p', 3, 'c', 'o', 'm'};
  return {
      {"eleven bytes", Bytes(q.begin(), q.begin() + 11)},
      {"header only", Bytes(q.begin(), q.begin() + 12)},
      {"compression pointer first", pointer},
      {"compression pointer after a label", laterPointer},
      {"label of 64", label64},
      {"extended label type", extended},
      {"label past the end", pastEnd},
      {"no terminating zero", noZero},
  };
}

TEST_F(ProxyTest, MalformedQueriesGetNoReply) {
  auto p = make({"probe.test"});
  Serving s(*p);
  Client c;
  for (const auto& m : malformedShapes()) {
    EXPECT_TRUE(noReplyTo(m.msg, c, s.addr)) << m.name;
  }
  // Only the probes reached the resolver.
  EXPECT_EQ(res_->asked(), std::vector<std::string>(malformedShapes().size(), "probe.test"));
  EXPECT_EQ(upstream_->Queries(), 0u);
}

// A whole query with bytes after it, past what a DNS query over UDP may be: no reply, nothing
// asked (on Windows a datagram longer than the buffer is reported whole, on the host it is cut).
TEST_F(ProxyTest, OverLongQueriesGetNoReply) {
  auto p = make({"probe.test"});
  Serving s(*p);
  Client c;
  for (std::size_t size : {std::size_t{513}, std::size_t{1501}, std::size_t{1600}}) {
    auto q = query(7, {"shop", "example"});
    q.resize(size, 0);
    EXPECT_TRUE(noReplyTo(q, c, s.addr)) << size;
  }
  EXPECT_EQ(res_->asked(), std::vector<std::string>(3, "probe.test"));
  EXPECT_EQ(upstream_->Queries(), 0u);
}

TEST(ParseQNameTest, Malformed) {
  for (const auto& m : malformedShapes()) {
    auto n = parseQName(m.msg);
    ASSERT_FALSE(n) << m.name;
    EXPECT_TRUE(n.error().same(ErrMalformedQuery())) << m.name;
    EXPECT_EQ(n.error().text(), "dnsproxy: malformed query");
  }
}

TEST(ParseQNameTest, Names) {
  std::string l63(63, 'x');
  Bytes nul = query(1, {std::string_view("a\0b", 3), "Dot.In"});
  Bytes trailing = query(1, {"a"});
  trailing.insert(trailing.end(), {0xC0, 0x0C, 0xFF});
  Bytes noQuestions = query(1, {"zero"});
  noQuestions[5] = 0;
  struct Case {
    const char* name;
    Bytes msg;
    std::string want;
  } cases[] = {
      {"labels", query(1, {"shop", "example", "test"}), "shop.example.test."},
      {"root", query(1, {}), ""},
      {"label of 63", query(1, {l63, "test"}), l63 + ".test."},
      {"bytes as they are", nul, std::string("a\0b", 3) + ".Dot.In."},
      {"what follows the name is not read", trailing, "a."},
      {"question count not consulted", noQuestions, "zero."},
      {"ends right after the zero", Bytes{0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'x', 0}, "x."},
  };
  for (const auto& c : cases) {
    auto n = parseQName(c.msg);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(*n, c.want) << c.name;
  }
}

TEST(NormalizeNameTest, LowerCaseOneDotLess) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.TEST.", "example.test"},
      {"", ""},
      {"a..", "a."},
      {"no-dot", "no-dot"},
      {"\xC3\x89" "COLE.Fr.", "\xC3\xA9" "cole.fr"},  // ÉCOLE.Fr. -> école.fr
      {"MIXED.\xC3\xA9T\xC3\x89.", "mixed.\xC3\xA9t\xC3\xA9"},
  };
  for (auto c : cases) {
    normalizeName(c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(NormalizeNameTest, AsciiKeepsItsBuffer) {
  std::string name = "WWW.A-Rather-Long-Name-Beyond-Small-Strings.EXAMPLE.";
  const char* before = name.data();
  normalizeName(name);
  EXPECT_EQ(name, "www.a-rather-long-name-beyond-small-strings.example");
  EXPECT_EQ(name.data(), before);
}

TEST(BuildResponseTest, Header) {
  auto q = withEdns(query(0xABCD, {"x", "test"}));
  q[2] = 0x79;  // flags the reply does not carry over
  q[3] = 0x7F;
  q[7] = 2;
  q[9] = 3;
  auto r = buildServFail(q);
  ASSERT_EQ(r.size(), q.size());
  EXPECT_EQ(idOf(r), 0xABCD);
  EXPECT_EQ(r[2], 0x81);
  EXPECT_EQ(r[3], 0x82);
  EXPECT_EQ(Bytes(r.begin() + 4, r.begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(r.begin() + 12, r.end()), Bytes(q.begin() + 12, q.end()));
  EXPECT_EQ(buildNXDOMAIN(q)[3], 0x83);

  Bytes shortQ = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(buildNXDOMAIN(shortQ), shortQ);
}

TEST_F(ProxyTest, SilentUpstreamGetsServFail) {
  auto p = make({});
  p->Timeout = 200ms;
  Serving s(*p);
  upstream_->SetSilent(true);
  Client c;
  auto q = query(0x0102, {"slow", "test"});
  auto r = c.ask(q, s.addr);
  // OnQuery was told before the exchange began.
  EXPECT_THAT(calls_.queries(), ElementsAre(Pair("slow.test", false)));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildServFail(q));
  EXPECT_EQ((*r)[2], 0x81);
  EXPECT_EQ((*r)[3], 0x82);
  EXPECT_EQ(upstream_->Queries(), 1u);
}

// A reply up to 1,500 bytes goes back whole; a longer one reaches the proxy cut, and the client
// gets SERVFAIL rather than half an answer.
TEST_F(ProxyTest, AnUpstreamReplyTooLongForADatagramGetsServFail) {
  auto p = make({});
  Serving s(*p);
  Client c;
  auto q = query(0x0a0b, {"big", "test"});
  const std::size_t answer = DnsUpstream::Answer(q).size();
  for (std::size_t total : {std::size_t{1500}, std::size_t{1501}, std::size_t{1600}}) {
    upstream_->SetPadding(total - answer);
    auto r = c.ask(q, s.addr);
    ASSERT_TRUE(r) << total;
    if (total <= 1500) {
      Bytes want = DnsUpstream::Answer(q);
      want.resize(total, 0);
      EXPECT_EQ(*r, want) << total;
    } else {
      EXPECT_EQ(*r, buildServFail(q)) << total;
    }
  }
}

TEST_F(ProxyTest, UnreachableUpstreamGetsServFail) {
  std::string deadAddr;
  {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    deadAddr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto p = Proxy::New("127.0.0.1:0", deadAddr, nullptr, nullptr);
  p->Timeout = 200ms;
  Serving s(*p);
  Client c;
  auto q = query(9, {"gone", "test"});
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildServFail(q));

  // An upstream that does not resolve fails each forward the same way, not the proxy.
  auto p2 = Proxy::New("127.0.0.1:0", "no-port", nullptr, nullptr);
  Serving s2(*p2);
  ASSERT_NE(s2.addr.port(), 0);
  r = c.ask(q, s2.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildServFail(q));
}

TEST_F(ProxyTest, SilentExchangeDoesNotHoldUpTheNext) {
  auto p = make({});
  p->Timeout = 30s;
  Serving s(*p);
  Client c;
  upstream_->SetSilent(true);
  c.send(query(1, {"stuck", "test"}), s.addr);
  // Once the stand-in has dropped the first query, it answers again.
  for (int i = 0; i < 5000 && upstream_->Queries() < 1; ++i) std::this_thread::sleep_for(1ms);
  upstream_->SetSilent(false);
  auto q = query(2, {"quick", "test"});
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DnsUpstream::Answer(q));
  // Stopping abandons the exchange still waiting.
  EXPECT_TRUE(s.stop());
}

// Waits until the proxy has dropped n upstream replies: the point where one it wrongly took would
// already be on its way to a client.
bool droppedReplies(const Proxy& p, std::uint64_t n) {
  for (int i = 0; i < 5000 && p.DroppedReplies() < n; ++i) std::this_thread::sleep_for(1ms);
  return p.DroppedReplies() >= n;
}

// An upstream that misbehaves as a real one can: it answers the first query twice, and the second
// only after the proxy has given up on it. The proxy keeps upstream sockets for later exchanges; no
// client may get a reply meant for another query.
TEST_F(ProxyTest, StraySecondAndLateRepliesReachNoOtherQuery) {
  asio::io_context io;
  udp::socket up(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  up.non_blocking(false);
  auto p = Proxy::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(up.local_endpoint().port()), nullptr, nullptr);
  p->Timeout = 300ms;
  Serving s(*p);
  Client c;
  auto upstreamRecv = [&](udp::endpoint& from) {
    Bytes buf(1500);
    buf.resize(up.receive_from(asio::buffer(buf), from));
    return buf;
  };
  auto answer = [&](const Bytes& q, const udp::endpoint& to) { up.send_to(asio::buffer(DnsUpstream::Answer(q)), to); };

  // A reply, then the same reply again.
  auto q1 = query(1, {"one", "test"});
  c.send(q1, s.addr);
  udp::endpoint from1;
  ASSERT_EQ(upstreamRecv(from1), q1);
  answer(q1, from1);
  answer(q1, from1);
  ASSERT_EQ(c.recv(), DnsUpstream::Answer(q1));

  // The next exchange, likely on the same socket: its own reply, not the duplicate.
  auto q2 = query(2, {"two", "test"});
  c.send(q2, s.addr);
  udp::endpoint from2;
  ASSERT_EQ(upstreamRecv(from2), q2);
  ASSERT_TRUE(droppedReplies(*p, 1)) << "the duplicate reply";
  answer(q2, from2);
  EXPECT_EQ(c.recv(), DnsUpstream::Answer(q2));

  // No reply in time: SERVFAIL; the reply that comes after it goes nowhere.
  auto q3 = query(3, {"three", "test"});
  c.send(q3, s.addr);
  udp::endpoint from3;
  ASSERT_EQ(upstreamRecv(from3), q3);
  ASSERT_EQ(c.recv(), buildServFail(q3));
  answer(q3, from3);
  auto q4 = query(4, {"four", "test"});
  c.send(q4, s.addr);
  udp::endpoint from4;
  ASSERT_EQ(upstreamRecv(from4), q4);
  ASSERT_TRUE(droppedReplies(*p, 2)) << "the late reply";
  answer(q4, from4);
  EXPECT_EQ(c.recv(), DnsUpstream::Answer(q4));
  EXPECT_FALSE(c.recv(100ms)) << "one reply per query";
}

// Exchanges share upstream sockets, so a reply reaches a client only when it carries that
// client's identifier and question; anything else on the socket is dropped.
TEST(AnswersQuestionTest, IdentifierAndQuestion) {
  auto q = withEdns(query(0x1234, {"www", "example", "test"}));
  auto a = DnsUpstream::Answer(q);
  auto other = DnsUpstream::Answer(query(0x1234, {"www", "example", "tesu"}));
  auto aaaa = DnsUpstream::Answer(query(0x1234, {"www", "example", "test"}, 28));
  auto mixedCase = DnsUpstream::Answer(query(0x1234, {"WWW", "Example", "TEST"}));
  auto otherId = DnsUpstream::Answer(query(0x1235, {"www", "example", "test"}));
  Bytes shortReply(a.begin(), a.begin() + 20);
  Bytes noQuestionType = query(0x1234, {"www", "example", "test"});
  noQuestionType.resize(noQuestionType.size() - 4);
  struct Case {
    const char* name;
    Bytes reply;
    bool want;
  } cases[] = {
      {"the upstream's answer", a, true},
      {"the same name in other letter case", mixedCase, true},
      {"another identifier", otherId, false},
      {"another name", other, false},
      {"another type", aaaa, false},
      {"cut inside the question", shortReply, false},
      {"a header only", Bytes(a.begin(), a.begin() + 12), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answersQuestion(q, questionEnd(q), c.reply), c.want) << c.name;
  }
  // A query that stops after its name: the name is all a reply must repeat.
  EXPECT_TRUE(answersQuestion(noQuestionType, questionEnd(noQuestionType), a));
  EXPECT_EQ(questionEnd(Bytes(q.begin(), q.begin() + 13)), 0u);
}

// Two clients asking with the same identifier at once, and a forged reply before the real ones:
// each client gets the reply to its own question, the forgery none.
TEST_F(ProxyTest, SharedUpstreamSocketsMatchRepliesToTheirQuestions) {
  asio::io_context io;
  udp::socket up(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto p = Proxy::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(up.local_endpoint().port()), nullptr, nullptr);
  p->Timeout = 2s;
  Serving s(*p);
  Client c1, c2;
  auto q1 = query(7, {"one", "test"});
  auto q2 = query(7, {"two", "test"});
  c1.send(q1, s.addr);
  c2.send(q2, s.addr);
  // Where each query left from, by the query's bytes.
  udp::endpoint from1, from2;
  for (int i = 0; i < 2; ++i) {
    Bytes buf(1500);
    udp::endpoint e;
    buf.resize(up.receive_from(asio::buffer(buf), e));
    (buf == q1 ? from1 : from2) = e;
    if (buf != q1) {
      EXPECT_EQ(buf, q2);
    }
  }
  // Same identifier, two sockets: one socket cannot tell their replies apart by identifier.
  EXPECT_NE(from1, from2);
  // A reply to a question nobody asked, and one with a wrong identifier, on q1's socket.
  up.send_to(asio::buffer(DnsUpstream::Answer(query(7, {"three", "test"}))), from1);
  up.send_to(asio::buffer(DnsUpstream::Answer(query(8, {"one", "test"}))), from1);
  ASSERT_TRUE(droppedReplies(*p, 2)) << "the two forgeries";
  up.send_to(asio::buffer(DnsUpstream::Answer(q2)), from2);
  up.send_to(asio::buffer(DnsUpstream::Answer(q1)), from1);
  EXPECT_EQ(c1.recv(), DnsUpstream::Answer(q1));
  EXPECT_EQ(c2.recv(), DnsUpstream::Answer(q2));
  EXPECT_FALSE(c1.recv(100ms)) << "one reply per query";
}

TEST_F(ProxyTest, RootNameIsEvaluatedEmpty) {
  auto p = make({});
  Serving s(*p);
  Client c;
  auto q = query(3, {});
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DnsUpstream::Answer(q));
  EXPECT_THAT(res_->asked(), ElementsAre(""));
  EXPECT_THAT(calls_.queries(), ElementsAre(Pair("", false)));
}

TEST_F(ProxyTest, NoResolverForwardsEverything) {
  auto p = Proxy::New("127.0.0.1:0", upstream_->Addr(), nullptr, calls_.onBlock());
  p->OnQuery = calls_.onQuery();
  Serving s(*p);
  Client c;
  for (auto name : {"ads", "example", "anything"}) {
    auto q = query(4, {name, "test"});
    auto r = c.ask(q, s.addr);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, DnsUpstream::Answer(q));
  }
  EXPECT_EQ(upstream_->Queries(), 3u);
  EXPECT_TRUE(calls_.blocks().empty());
  EXPECT_THAT(calls_.queries(),
              ElementsAre(Pair("ads.test", false), Pair("example.test", false), Pair("anything.test", false)));
}

TEST_F(ProxyTest, CapAnswersServFailBeyondIt) {
  auto p = make({});
  p->MaxForwards = 1;
  p->Timeout = 300ms;
  Serving s(*p);
  Client c;
  upstream_->SetSilent(true);
  auto held = query(1, {"held", "test"});
  auto over = query(2, {"over", "test"});
  c.send(held, s.addr);
  c.send(over, s.addr);
  // The query over the cap is answered at once, before the held one times out.
  auto r = c.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildServFail(over));
  r = c.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, buildServFail(held));
  EXPECT_EQ(upstream_->Queries(), 1u);
  // Both were told to OnQuery as forwarded names.
  EXPECT_THAT(calls_.queries(), ElementsAre(Pair("held.test", false), Pair("over.test", false)));

  // The finished exchange gave its place back.
  upstream_->SetSilent(false);
  auto next = query(3, {"next", "test"});
  r = c.ask(next, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DnsUpstream::Answer(next));
  EXPECT_EQ(upstream_->Queries(), 2u);
}

TEST_F(ProxyTest, ThrowingCallbackLosesOnlyItsQuery) {
  auto p = make({"probe.test"});
  p->OnQuery = [](const std::string& name, bool) {
    if (name == "boom.test") throw std::runtime_error("boom");
  };
  Serving s(*p);
  Client c;
  EXPECT_TRUE(noReplyTo(query(1, {"boom", "test"}), c, s.addr));
  auto q = query(2, {"fine", "test"});
  auto r = c.ask(q, s.addr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DnsUpstream::Answer(q));
}

// Bursts keep many exchanges in flight at once, so that forwards spill over to the second I/O
// thread, and replies leave the serving socket from both threads.
TEST_F(ProxyTest, ManyClientsAtOnce) {
  auto p = make({"blocked.test"});
  p->IOThreads = 2;
  Serving s(*p);
  constexpr int kClients = 4, kBursts = 4, kBurst = 25;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        Client c;
        for (int b = 0; b < kBursts; ++b) {
          std::map<std::uint16_t, Bytes> want;
          for (int j = 0; j < kBurst; ++j) {
            auto id = static_cast<std::uint16_t>((i * kBursts + b) * kBurst + j);
            bool block = j % 2 == 0;
            auto q = query(id, {block ? "Blocked" : "allowed", "test"});
            want[id] = block ? buildNXDOMAIN(q) : DnsUpstream::Answer(q);
            c.send(q, s.addr);
          }
          for (int j = 0; j < kBurst; ++j) {
            auto r = c.recv();
            if (r && want.contains(idOf(*r)) && want[idOf(*r)] == *r) ++good;
          }
        }
      });
    }
  }
  constexpr std::size_t kAll = kClients * kBursts * kBurst, kBlocked = kClients * kBursts * ((kBurst + 1) / 2);
  EXPECT_EQ(static_cast<std::size_t>(good.load()), kAll);
  EXPECT_EQ(calls_.blocks().size(), kBlocked);
  EXPECT_EQ(calls_.queries().size(), kAll);
  EXPECT_EQ(upstream_->Queries(), kAll - kBlocked);
}

// A burst towards a silent upstream: every exchange, on whichever thread, ends in SERVFAIL.
TEST_F(ProxyTest, BurstTowardsSilentUpstreamAllFail) {
  auto p = make({});
  p->Timeout = 200ms;
  p->IOThreads = 2;
  Serving s(*p);
  upstream_->SetSilent(true);
  Client c;
  constexpr int kBurst = 40;
  std::set<std::uint16_t> pending;
  for (std::uint16_t id = 1; id <= kBurst; ++id) {
    c.send(query(id, {"held", "test"}), s.addr);
    pending.insert(id);
  }
  for (int j = 0; j < kBurst; ++j) {
    auto r = c.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, buildServFail(query(idOf(*r), {"held", "test"})));
    EXPECT_EQ(pending.erase(idOf(*r)), 1u);
  }
  EXPECT_TRUE(pending.empty());
}

TEST_F(ProxyTest, CancelReturnsNoErrorAndFreesThePort) {
  auto p = make({});
  p->Timeout = 30s;
  Serving s(*p);
  ASSERT_FALSE(p->Addr().empty());
  auto addr = s.addr;
  // An exchange still waiting on a silent upstream does not hold Run.
  upstream_->SetSilent(true);
  Client c;
  c.send(query(1, {"pending", "test"}), addr);
  for (int i = 0; i < 5000 && upstream_->Queries() < 1; ++i) std::this_thread::sleep_for(1ms);
  auto res = s.stop();
  EXPECT_TRUE(res) << res.error().text();
  EXPECT_TRUE(p->Addr().empty());

  asio::io_context io;
  udp::socket again(io, addr.protocol());
  std::error_code ec;
  again.bind(addr, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(ProxyTest, TCPAnswersEachQueryOfAConnection) {
  auto p = make({"ads.example"});
  Serving s(*p);
  TCPClient c(tcpOf(s.addr));
  ASSERT_TRUE(c.connected);

  // One after the other, and then two sent in one write.
  auto blocked = query(1, {"Ads", "Example"});
  auto allowed = query(2, {"www", "example", "test"});
  c.send(blocked);
  EXPECT_EQ(c.recv(), buildNXDOMAIN(blocked));
  c.send(allowed);
  EXPECT_EQ(c.recv(), DnsUpstream::Answer(allowed));
  EXPECT_EQ(upstream_->LastQuery(), allowed);

  auto again = query(3, {"ads", "example"}), other = query(4, {"other", "test"});
  Bytes both = {0, static_cast<std::uint8_t>(again.size())};
  both.insert(both.end(), again.begin(), again.end());
  both.insert(both.end(), {0, static_cast<std::uint8_t>(other.size())});
  both.insert(both.end(), other.begin(), other.end());
  c.sendRaw(both);
  std::map<std::uint16_t, Bytes> got;
  for (int i = 0; i < 2; ++i) {
    auto r = c.recv();
    ASSERT_TRUE(r);
    got[idOf(*r)] = *r;
  }
  EXPECT_EQ(got[3], buildNXDOMAIN(again));
  EXPECT_EQ(got[4], DnsUpstream::Answer(other));

  // The same verdicts, refusals and callbacks as over UDP.
  EXPECT_THAT(calls_.blocks(), ElementsAre("ads.example", "ads.example"));
  EXPECT_THAT(calls_.queries(), ElementsAre(Pair("ads.example", true), Pair("www.example.test", false),
                                            Pair("ads.example", true), Pair("other.test", false)));
}

TEST_F(ProxyTest, TCPConnectionsThatEndOrBreakTheFraming) {
  auto p = make({});
  p->TCPIdle = 300ms;
  Serving s(*p);
  auto q = query(7, {"fine", "test"});
  struct Case {
    const char* name;
    Bytes sent;
  } cases[] = {
      {"truncated length prefix", {0}},
      {"length beyond what was sent", {0, 40, 0, 7}},
      {"length zero", {0, 0}},
      {"query longer than 512 bytes", {0x02, 0x01}},
      {"nothing at all", {}},
  };
  for (const auto& tc : cases) {
    TCPClient c(tcpOf(s.addr));
    ASSERT_TRUE(c.connected) << tc.name;
    c.sendRaw(tc.sent);
    // No reply; the proxy closes the connection (at once, or once it has been idle).
    EXPECT_FALSE(c.recv(5s)) << tc.name;
    EXPECT_TRUE(c.closed) << tc.name;
  }
  EXPECT_EQ(upstream_->Queries(), 0u);

  // A connection that asked something is closed once it has been idle too.
  TCPClient c(tcpOf(s.addr));
  c.send(q);
  EXPECT_EQ(c.recv(), DnsUpstream::Answer(q));
  EXPECT_FALSE(c.recv(5s));
  EXPECT_TRUE(c.closed);
}

TEST_F(ProxyTest, TCPConnectionsAreBounded) {
  auto p = make({});
  p->MaxTCPConns = 2;
  Serving s(*p);
  auto q = query(1, {"a", "test"});
  TCPClient first(tcpOf(s.addr));
  auto second = std::make_unique<TCPClient>(tcpOf(s.addr));
  first.send(q);
  ASSERT_EQ(first.recv(), DnsUpstream::Answer(q));
  second->send(q);
  ASSERT_EQ(second->recv(), DnsUpstream::Answer(q));
  {
    TCPClient third(tcpOf(s.addr));
    third.send(q);
    EXPECT_FALSE(third.recv(5s));
    EXPECT_TRUE(third.closed);
  }
  // The two keep their places; once one ends, another gets its place.
  first.send(q);
  EXPECT_EQ(first.recv(), DnsUpstream::Answer(q));
  second.reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    TCPClient next(tcpOf(s.addr));
    next.send(q);
    served = next.recv(1s) == DnsUpstream::Answer(q);
  }
  EXPECT_TRUE(served);
}

TEST_F(ProxyTest, ServesEveryListedAddressIPv6Too) {
  {
    asio::io_context io;
    udp::socket probe(io);
    std::error_code ec;
    probe.open(udp::v6(), ec);
    if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  res_ = std::make_shared<Recorder>(std::set<std::string>{"ads.example"});
  auto p = Proxy::New("127.0.0.1:0, [::1]:0", upstream_->Addr(), res_, calls_.onBlock());
  Serving s(*p);
  auto addrs = p->Addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], p->Addr());
  EXPECT_THAT(addrs[1], ::testing::StartsWith("[::1]:"));
  auto blocked = query(1, {"ads", "example"}), allowed = query(2, {"www", "test"});
  for (const auto& a : addrs) {
    auto to = endpointOf(a);
    asio::io_context io;
    udp::socket sock(io, udp::endpoint(to.protocol(), 0));
    for (const auto& q : {blocked, allowed}) {
      sock.send_to(asio::buffer(q), to);
      Bytes buf(1500);
      buf.resize(sock.receive(asio::buffer(buf)));
      EXPECT_EQ(buf, q == blocked ? buildNXDOMAIN(q) : DnsUpstream::Answer(q)) << a;
    }
    TCPClient c(tcpOf(to));
    ASSERT_TRUE(c.connected) << a;
    c.send(blocked);
    EXPECT_EQ(c.recv(), buildNXDOMAIN(blocked)) << a;
  }
  EXPECT_EQ(calls_.blocks().size(), 4u);
}

TEST_F(ProxyTest, FirefoxCanaryIsANameError) {
  auto p = make({});
  Serving s(*p);
  auto q = query(5, {"use-application-dns", "NET"});
  Client c;
  EXPECT_EQ(c.ask(q, s.addr), buildNXDOMAIN(q));
  TCPClient t(tcpOf(s.addr));
  t.send(q);
  EXPECT_EQ(t.recv(), buildNXDOMAIN(q));
  EXPECT_EQ(upstream_->Queries(), 0u);
  // Not a refusal of the parent's rules: no block is reported.
  EXPECT_TRUE(calls_.blocks().empty());
  // A name under it is an ordinary name.
  auto under = query(6, {"x", "use-application-dns", "net"});
  EXPECT_EQ(c.ask(under, s.addr), DnsUpstream::Answer(under));
}

TEST(SafeSearchTargetTest, Names) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"google.com", "forcesafesearch.google.com"},
      {"www.google.com", "forcesafesearch.google.com"},
      {"google.co.uk", "forcesafesearch.google.com"},
      {"www.google.co.uk", "forcesafesearch.google.com"},
      {"www.google.de", "forcesafesearch.google.com"},
      {"google.com.au", "forcesafesearch.google.com"},
      {"www.youtube.com", "restrict.youtube.com"},
      {"m.youtube.com", "restrict.youtube.com"},
      {"youtubei.googleapis.com", "restrict.youtube.com"},
      {"youtube.googleapis.com", "restrict.youtube.com"},
      {"www.youtube-nocookie.com", "restrict.youtube.com"},
      {"www.bing.com", "strict.bing.com"},
      {"bing.com", "strict.bing.com"},
      {"duckduckgo.com", "safe.duckduckgo.com"},
      {"www.duckduckgo.com", "safe.duckduckgo.com"},
      // Not search pages, or not the engines'.
      {"mail.google.com", ""},
      {"forcesafesearch.google.com", ""},
      {"google.example", ""},
      {"google.co", "forcesafesearch.google.com"},
      {"google.co.u", ""},
      {"notgoogle.com", ""},
      {"www.www.google.com", ""},
      {"youtube.com.evil.test", ""},
      {"music.youtube.com", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safeSearchTarget(c.name), c.want) << c.name;
}

// The reply's records after the question: (owner name in wire form, type, data).
struct Record {
  Bytes owner;
  std::uint16_t type;
  Bytes data;
  bool operator==(const Record&) const = default;
};

Bytes wire(std::initializer_list<std::string_view> labels) {
  Bytes out;
  for (auto l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// The answers of a reply, each owner name as written (a pointer, or labels up to the zero).
std::vector<Record> answersOf(const Bytes& r, std::size_t questionEnd) {
  std::vector<Record> out;
  std::size_t pos = questionEnd;
  for (int i = 0; i < (r.at(6) << 8 | r.at(7)); ++i) {
    Record rec;
    std::size_t start = pos;
    if ((r.at(pos) & 0xC0) == 0xC0) {
      pos += 2;
    } else {
      while (r.at(pos) != 0) pos += 1 + r[pos];
      ++pos;
    }
    rec.owner.assign(r.begin() + static_cast<long>(start), r.begin() + static_cast<long>(pos));
    rec.type = static_cast<std::uint16_t>(r.at(pos) << 8 | r.at(pos + 1));
    std::size_t len = static_cast<std::size_t>(r.at(pos + 8) << 8 | r.at(pos + 9));
    rec.data.assign(r.begin() + static_cast<long>(pos + 10), r.begin() + static_cast<long>(pos + 10 + len));
    pos += 10 + len;
    out.push_back(rec);
  }
  EXPECT_EQ(pos, r.size()) << "nothing after the answers";
  return out;
}

TEST_F(ProxyTest, SafeSearchAnswersWithTheStrictEndpoint) {
  auto p = make({"www.bing.com"});
  p->SetSafeSearch(true);
  Serving s(*p);
  const Bytes a(DnsUpstream::kAddress.begin(), DnsUpstream::kAddress.end());
  const Bytes aaaa(DnsUpstream::kAddress6.begin(), DnsUpstream::kAddress6.end());
  struct Case {
    std::initializer_list<std::string_view> asked;
    std::uint16_t type;
    Bytes target;
    Bytes address;
  } cases[] = {
      {{"www", "Google", "co", "uk"}, 1, wire({"forcesafesearch", "google", "com"}), a},
      {{"google", "com"}, 28, wire({"forcesafesearch", "google", "com"}), aaaa},
      {{"www", "youtube", "com"}, 1, wire({"restrict", "youtube", "com"}), a},
      {{"youtubei", "googleapis", "com"}, 28, wire({"restrict", "youtube", "com"}), aaaa},
      {{"bing", "com"}, 1, wire({"strict", "bing", "com"}), a},
      {{"duckduckgo", "com"}, 28, wire({"safe", "duckduckgo", "com"}), aaaa},
  };
  Client c;
  std::uint16_t id = 100;
  for (const auto& tc : cases) {
    auto q = withEdns(query(++id, tc.asked, tc.type));
    auto r = c.ask(q, s.addr);
    ASSERT_TRUE(r) << id;
    // The upstream was asked for the endpoint, with the same type.
    auto up = upstream_->LastQuery();
    Bytes wantUp = {up.begin() + 12, up.end()};
    Bytes target = tc.target;
    target.insert(target.end(), {0, static_cast<std::uint8_t>(tc.type), 0, 1});
    EXPECT_EQ(wantUp, target) << id;
    // The question as asked, the alias, then the upstream's record for the endpoint.
    std::size_t questionEnd = q.size() - 11;  // without the OPT record
    EXPECT_EQ(idOf(*r), id);
    EXPECT_EQ((*r)[2], 0x81);
    EXPECT_EQ((*r)[3], 0x80);
    EXPECT_EQ(Bytes(r->begin() + 4, r->begin() + 12), (Bytes{0, 1, 0, 2, 0, 0, 0, 0})) << id;
    EXPECT_EQ(Bytes(r->begin() + 12, r->begin() + static_cast<long>(questionEnd)),
              Bytes(q.begin() + 12, q.begin() + static_cast<long>(questionEnd)));
    EXPECT_THAT(answersOf(*r, questionEnd),
                ElementsAre(Record{{0xC0, 0x0C}, 5, tc.target}, Record{tc.target, tc.type, tc.address}))
        << id;
  }

  // A blocked search name stays refused; other names pass unchanged.
  auto blocked = query(1, {"www", "bing", "com"});
  EXPECT_EQ(c.ask(blocked, s.addr), buildNXDOMAIN(blocked));
  auto mail = query(2, {"mail", "google", "com"});
  EXPECT_EQ(c.ask(mail, s.addr), DnsUpstream::Answer(mail));
  EXPECT_EQ(upstream_->LastQuery(), mail);
  // Over TCP the same.
  TCPClient t(tcpOf(s.addr));
  auto q = query(3, {"duckduckgo", "com"});
  t.send(q);
  auto r = t.recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(answersOf(*r, q.size()).size(), 2u);

  // Off again: forwarded unchanged.
  p->SetSafeSearch(false);
  auto plain = query(4, {"www", "google", "com"});
  EXPECT_EQ(c.ask(plain, s.addr), DnsUpstream::Answer(plain));
  EXPECT_EQ(upstream_->LastQuery(), plain);
}

TEST(SafeSearchReplyTest, UpstreamErrorsAndMalformedReplies) {
  auto q = query(9, {"bing", "com"});
  auto target = buildTargetQuery(q, "strict.bing.com");
  auto answer = DnsUpstream::Answer(target);
  // An upstream name error comes back as that code, for the question asked.
  auto nx = buildNXDOMAIN(target);
  EXPECT_EQ(buildSafeSearchReply(q, "strict.bing.com", nx).value(), buildNXDOMAIN(q));
  // Cut anywhere inside the records, or a pointer loop: malformed.
  for (std::size_t cut : {std::size_t{5}, target.size() - 1, answer.size() - 1}) {
    auto r = buildSafeSearchReply(q, "strict.bing.com", Bytes(answer.begin(), answer.begin() + static_cast<long>(cut)));
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().text(), "dnsproxy: malformed reply");
  }
  auto loop = answer;
  loop[target.size()] = 0xC0;
  loop[target.size() + 1] = static_cast<std::uint8_t>(target.size());
  EXPECT_FALSE(buildSafeSearchReply(q, "strict.bing.com", loop));
}

TEST_F(ProxyTest, UpstreamsAreTriedInOrder) {
  std::string deadAddr;
  {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    deadAddr = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto silent = DnsUpstream::Start();
  ASSERT_TRUE(silent);
  (*silent)->SetSilent(true);
  auto p = Proxy::New("127.0.0.1:0", "no-port, " + (*silent)->Addr() + "," + upstream_->Addr(), nullptr, nullptr);
  p->Timeout = 300ms;
  Serving s(*p);
  Client c;
  // The one that does not resolve is left out, the silent one has its deadline, the next answers.
  auto q = query(1, {"one", "test"});
  EXPECT_EQ(c.ask(q, s.addr), DnsUpstream::Answer(q));
  EXPECT_EQ((*silent)->Queries(), 1u);
  EXPECT_EQ(upstream_->Queries(), 1u);

  // One where nothing listens hands over without waiting for its deadline.
  p->Timeout = 30s;
  p->SetUpstreams({deadAddr, upstream_->Addr()});
  auto q2 = query(2, {"two", "test"});
  EXPECT_EQ(c.ask(q2, s.addr), DnsUpstream::Answer(q2));
  EXPECT_EQ(upstream_->Queries(), 2u);

  // All of them failing: SERVFAIL.
  p->SetUpstreams({deadAddr});
  auto q3 = query(3, {"three", "test"});
  EXPECT_EQ(c.ask(q3, s.addr), buildServFail(q3));
  p->SetUpstreams({});
  EXPECT_EQ(c.ask(q3, s.addr), buildServFail(q3));
}

// A page load asks many names at once: a thousand distinct queries sent together all come back.
TEST_F(ProxyTest, BurstOfAThousandIsAnsweredInFull) {
  auto p = make({});
  Serving s(*p);
  constexpr int kBurst = 1000;
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  std::map<std::uint16_t, Bytes> want;
  std::vector<Bytes> queries;
  for (int i = 0; i < kBurst; ++i) {
    auto name = "name" + std::to_string(i);
    queries.push_back(query(static_cast<std::uint16_t>(i), {name, "burst", "test"}));
    want[static_cast<std::uint16_t>(i)] = DnsUpstream::Answer(queries.back());
  }
  for (const auto& q : queries) sock.send_to(asio::buffer(q), s.addr);
  std::set<std::uint16_t> right;
  Bytes buf(1500);
  udp::endpoint from;
  std::function<void()> next = [&] {
    sock.async_receive_from(asio::buffer(buf), from, [&](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      Bytes r(buf.begin(), buf.begin() + static_cast<long>(n));
      if (want.contains(idOf(r)) && want[idOf(r)] == r) right.insert(idOf(r));
      if (right.size() < kBurst) next();
    });
  };
  next();
  io.run_for(20s);
  EXPECT_EQ(right.size(), static_cast<std::size_t>(kBurst));
}

TEST(RunTest, SetUpErrors) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();

  auto noPort = Proxy::New("nohost", "127.0.0.1:53", nullptr, nullptr)->Run(ctx);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().text(), "dnsproxy: resolve listen: address nohost: missing port in address");
  ASSERT_NE(noPort.error().cause(), nullptr);

  asio::io_context io;
  udp::socket taken(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto inUse = Proxy::New(addr, "127.0.0.1:53", nullptr, nullptr)->Run(ctx);
  ASSERT_FALSE(inUse);
  EXPECT_THAT(inUse.error().text(), ::testing::StartsWith("dnsproxy: listen: listen udp " + addr + ": "));
  EXPECT_EQ(base::SysCode(inUse.error()), static_cast<long>(asio::error::address_in_use));

  // A context already done: Run opens the port, returns no error and closes it again.
  auto free = Proxy::New("127.0.0.1:0", "127.0.0.1:53", nullptr, nullptr)->Run(ctx);
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace ostrel::dnsproxy
