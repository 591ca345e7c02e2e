#include "dnsproxy/dnsproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
#include <asio/ip/udp.hpp>

#include "dnsproxy/dnsproxy_internal.h"
#include "testing/dns_upstream.h"

namespace ostrel::dnsproxy {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing::DnsUpstream;
using ::testing::ElementsAre;
using ::testing::Pair;

Bytes query(std::uint16_t id, std::initializer_list<std::string_view> labels) { return ostrel::testing::DnsQuery(id, labels); }

// An EDNS OPT record (RFC 6891) as the additional section, the way resolvers send queries today.
Bytes withEdns(Bytes q) {
  q[11] = 1;
  q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  return q;
}

std::uint16_t idOf(const Bytes& m) { return static_cast<std::uint16_t>(m.at(0) << 8 | m.at(1)); }

udp::endpoint endpointOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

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
  std::this_thread::sleep_for(50ms);  // long enough for a proxy that took the duplicate to have sent it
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
  std::this_thread::sleep_for(50ms);
  answer(q4, from4);
  EXPECT_EQ(c.recv(), DnsUpstream::Answer(q4));
  EXPECT_FALSE(c.recv(100ms)) << "one reply per query";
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
