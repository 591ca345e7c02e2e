/*
 * Tests the framing with fakes held in memory. RecordingWriter keeps each Write as one piece, to
 * show that Encode makes exactly one write per message. ChunkReader hands out input in chosen
 * piece sizes and records the buffer size of each read, to check line splitting across reads and
 * the bounds of the decoder's buffer. FakeStream writes one byte at a time while letting other
 * threads run, or blocks until its deadline or Close, to test Conn's write lock, its deadline and
 * the closing of the stream.
 */
#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

namespace ostrel::ipc {
namespace {

using base::Result;

std::string bodyOf(std::size_t n) { return std::string(n, 'x'); }

// Records every write as one piece.
struct RecordingWriter final : Writer {
  std::vector<std::string> writes;
  Result<void> Write(std::string_view data, Deadline) override {
    writes.emplace_back(data);
    return {};
  }
};

TEST(Encode, OneLineInOneWriteZeroMembersLeftOut) {
  struct {
    Message m;
    std::string want;
  } cases[] = {
      {{.Type = "lock"}, R"({"type":"lock"})"},
      {{.Type = "lock", .Locked = true, .Reason = "bedtime"}, R"({"type":"lock","locked":true,"reason":"bedtime"})"},
      {{.Type = "status", .Device = "PC-1"}, R"({"type":"status","device":"PC-1"})"},
      {{.Type = "status", .Device = "PC-1", .Minutes = 42, .PolicyVersion = 7},
       R"({"type":"status","device":"PC-1","minutes":42,"policy_version":7})"},
      {{.Type = "hello", .User = "anna", .Session = 4294967295u, .Version = "0.3.1"},
       R"({"type":"hello","user":"anna","session":4294967295,"version":"0.3.1"})"},
      {{.Type = "foreground", .Process = "game.exe", .Title = "<Game> & co", .Sec = -1},
       R"({"type":"foreground","process":"game.exe","title":"\u003cGame\u003e \u0026 co","sec":-1})"},
      {{.Type = "toast", .Title = "Screen time", .Body = "5 minutes left\n", .Level = "warning"},
       R"({"type":"toast","title":"Screen time","body":"5 minutes left\n","level":"warning"})"},
      {{.Type = "pong"}, R"({"type":"pong"})"},
      {{.Type = "lock", .Locked = true, .Reason = "Outside allowed hours", .When = "Available again at 07:00"},
       R"({"type":"lock","locked":true,"reason":"Outside allowed hours","when":"Available again at 07:00"})"},
      {{.Type = "ask", .Minutes = 30}, R"({"type":"ask","minutes":30})"},
      {{.Type = "asked", .Minutes = 30, .Wait = 4}, R"({"type":"asked","minutes":30,"wait":4})"},
      {{.Type = "countdown", .Minutes = 5}, R"({"type":"countdown","minutes":5})"},
      {{}, R"({"type":""})"},
      // Every member, in the protocol's order.
      {{"t", "u", 1, "v", "p", "ti", 2, "b", "l", true, "r", "d", 3, 4, "w", 5},
       R"({"type":"t","user":"u","session":1,"version":"v","process":"p","title":"ti","sec":2,"body":"b",)"
       R"("level":"l","locked":true,"reason":"r","device":"d","minutes":3,"policy_version":4,"when":"w","wait":5})"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    ASSERT_TRUE(Encode(w, c.m)) << c.want;
    ASSERT_EQ(w.writes.size(), 1u) << c.want;
    EXPECT_EQ(w.writes[0], c.want + "\n");
  }
}

// The longest body accepted is 16384 - 27 = 16357 bytes, which gives a line of exactly kMaxLine
// bytes; one more byte gives 16385, which is refused.
TEST(Encode, RefusesWhatTheReaderWouldTakeForABrokenConnection) {
  // {"type":"toast","body":""} and the line feed are 27 bytes.
  RecordingWriter w;
  ASSERT_TRUE(Encode(w, Message{.Type = "toast", .Body = bodyOf(kMaxLine - 27)}));
  EXPECT_EQ(w.writes.at(0).size(), kMaxLine);
  auto r = Encode(w, Message{.Type = "toast", .Body = bodyOf(kMaxLine - 26)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLong()));
  // The refused message never reached the writer.
  EXPECT_EQ(w.writes.size(), 1u);
}

// Hands out data in pieces of at most chunk bytes (and never more than asked), then end or an error.
struct ChunkReader final : Reader {
  std::string data;
  std::size_t chunk;
  std::optional<base::Error> fail;
  std::size_t pos = 0;
  std::vector<std::size_t> asked;
  Result<std::size_t> Read(std::span<char> buf) override {
    // Recorded before the end check, so reads after the data is used up are counted too.
    asked.push_back(buf.size());
    if (pos == data.size()) {
      if (fail) return base::Fail(*fail);
      return 0;
    }
    // Limited by the piece size, the caller's buffer and the bytes left, whichever is smallest.
    std::size_t n = std::min({chunk, buf.size(), data.size() - pos});
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  }
};

// A valid message line of exactly n bytes before its line feed (padded inside the JSON).
std::string pingOfSize(std::size_t n) {
  std::string s = R"({"type":"ping"})";
  // n must be at least the 15 bytes of the JSON; the leading spaces are what parse trims away.
  return std::string(n - s.size(), ' ') + s;
}

Message ping{.Type = "ping"};
Message pong{.Type = "pong"};

TEST(Decoder, Cases) {
  const base::Error& eof = ErrEndOfStream();
  const base::Error& tooLong = ErrLineTooLong();
  struct {
    const char* name;
    std::string in;
    std::vector<Message> want;
    const base::Error* end;
  } cases[] = {
      {"empty stream", "", {}, &eof},
      {"one line", "{\"type\":\"ping\"}\n", {ping}, &eof},
      {"last line without line feed", "{\"type\":\"ping\"}\n{\"type\":\"pong\"}", {ping, pong}, &eof},
      {"carriage return before line feed", "{\"type\":\"ping\"}\r\n{\"type\":\"pong\"}\r", {ping, pong}, &eof},
      {"blank lines and white space", "\n\r\n \t \n  {\"type\":\"ping\"}  \n\n", {ping}, &eof},
      {"invalid lines between valid ones",
       "not json\n{\"type\":\"ping\"}\n{\"type\":\n[1]\n\"ping\"\n{}\n{\"type\":\"\"}\n{\"type\":null}\n"
       "{\"type\":5}\n{\"type\":\"ping\"} x\n{\"type\":\"ping\"}{\"type\":\"ping\"}\n{\"type\":\"pong\"}\n",
       {ping, pong},
       &eof},
      {"a member of the wrong type drops the line",
       "{\"type\":\"hello\",\"session\":-1}\n{\"type\":\"hello\",\"session\":4294967296}\n"
       "{\"type\":\"lock\",\"locked\":\"yes\"}\n{\"type\":\"ping\"}\n",
       {ping},
       &eof},
      {"unknown members and types are kept for the caller",
       "{\"type\":\"hello\",\"user\":\"anna\",\"x\":{\"y\":[1]},\"session\":2}\n{\"TYPE\":\"shutdown\"}\n",
       {Message{.Type = "hello", .User = "anna", .Session = 2}, Message{.Type = "shutdown"}},
       &eof},
      {"a line beyond the first buffer", pingOfSize(5000) + "\n{\"type\":\"pong\"}\n", {ping, pong}, &eof},
      {"the longest line", pingOfSize(kMaxLine - 1) + "\n" + pingOfSize(kMaxLine - 1) + "\n", {ping, ping}, &eof},
      {"the longest line with a carriage return", pingOfSize(kMaxLine - 2) + "\r\n", {ping}, &eof},
      {"a line too long ends the stream", "{\"type\":\"pong\"}\n" + pingOfSize(kMaxLine) + "\n{\"type\":\"ping\"}\n",
       {pong},
       &tooLong},
      {"a line too long at the end", pingOfSize(kMaxLine), {}, &tooLong},
      {"a long run of blanks is one line", std::string(kMaxLine, ' ') + "\n", {}, &tooLong},
  };
  for (const auto& c : cases) {
    // Pieces of 1 and 7 bytes split lines across many reads, and 1 MiB gives each read whatever
    // the buffer has room for, so line finding must not depend on where reads end.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      ChunkReader r;
      r.data = c.in;
      r.chunk = chunk;
      Decoder d(r);
      std::vector<Message> got;
      Result<Message> m;
      while ((m = d.Next())) got.push_back(*m);
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(base::Is(m.error(), *c.end)) << m.error().text();
      // It keeps failing the same way, and it reads no further.
      std::size_t reads = r.asked.size();
      auto again = d.Next();
      ASSERT_FALSE(again);
      EXPECT_TRUE(base::Is(again.error(), *c.end));
      EXPECT_EQ(r.asked.size(), reads);
      // The buffer starts at 4096 bytes and never grows past 16384.
      EXPECT_LE(r.asked.front(), kFirstBuffer);
      // With pingOfSize(kMaxLine) and no line feed, the buffer fills to 16384 before any read
      // returns 0, so the result is ErrLineTooLong, not a parse of the last line.
      EXPECT_LE(*std::max_element(r.asked.begin(), r.asked.end()), kMaxLine);
    }
  }
}

TEST(Decoder, PassesAReadErrorOnAsItIs) {
  base::Error broken("ipc: ReadFile: The pipe has been ended.");
  ChunkReader r;
  r.data = "{\"type\":\"ping\"}\n{\"type\":\"po";
  r.chunk = 5;
  r.fail = broken;
  Decoder d(r);
  // The complete first line is still delivered; the partial second line is then dropped, and the
  // read's own error is returned instead of ErrEndOfStream.
  auto m = d.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, ping);
  m = d.Next();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), broken));
}

// A stream whose writes go into one shared text a few bytes at a time, so that two writers
// without a lock would mix their lines; or, when stuck, whose writes wait for the deadline.
struct FakeStream final : Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool stuck = false;
  bool closed = false;

  Result<std::size_t> Read(std::span<char>) override { return 0; }
  Result<void> Write(std::string_view data, Deadline deadline) override {
    std::unique_lock lk(mu);
    if (stuck) {
      // A stuck write returns only when the deadline passes or Close is called, whichever comes
      // first.
      cv.wait_until(lk, deadline, [&] { return closed; });
      return base::Fail(closed ? ErrClosed() : ErrSendTimeout());
    }
    for (char c : data) {
      if (closed) return base::Fail(ErrClosed());
      out += c;
      // Releasing the mutex between bytes lets two concurrent Writes interleave, so only Conn's
      // lock keeps the lines whole.
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
  }
  std::optional<std::uint32_t> PeerSession() const override { return std::nullopt; }
  std::string PeerImage() const override { return {}; }
};

TEST(Conn, SendersDoNotMixTheirLines) {
  auto stream = std::make_unique<FakeStream>();
  FakeStream* s = stream.get();
  // The long timeout keeps slow byte-by-byte interleaving from being reported as a missed
  // deadline.
  Conn conn(std::move(stream), std::chrono::seconds(30));
  constexpr int kThreads = 4, kEach = 25;
  {
    // The jthreads join as the block ends, so out is complete before it is decoded.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(conn.Send(Message{.Type = "toast", .Title = std::to_string(t), .Body = std::string(40, 'a' + t)}));
        }
      });
    }
  }
  ChunkReader r;
  r.data = s->out;
  r.chunk = 1 << 20;
  Decoder d(r);
  int got = 0;
  while (auto m = d.Next()) {
    int t = std::stoi(m->Title);
    EXPECT_EQ(m->Body, std::string(40, 'a' + t));
    ++got;
  }
  EXPECT_EQ(got, kThreads * kEach);
  // Mixed bytes would break the JSON and drop lines, so a full count of messages with matching
  // bodies, and one line feed for each, shows that no lines were mixed.
  EXPECT_EQ(std::count(s->out.begin(), s->out.end(), '\n'), kThreads * kEach);
}

TEST(Conn, ASendThatMissesItsDeadlineClosesTheConnection) {
  auto stream = std::make_unique<FakeStream>();
  FakeStream* s = stream.get();
  s->stuck = true;
  Conn conn(std::move(stream), std::chrono::milliseconds(50));
  // A second sender waits for the write lock no longer than its own deadline either.
  Result<void> first, second;
  {
    // One sender takes the lock and times out in the stuck write, which closes the stream. The
    // other either times out waiting for the lock, or takes it after the close and gets ErrClosed,
    // so at least one error is ErrSendTimeout.
    std::jthread a([&] { first = conn.Send(Message{.Type = "lock"}); });
    std::jthread b([&] { second = conn.Send(Message{.Type = "lock"}); });
  }
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(first.error(), ErrSendTimeout()) || base::Is(second.error(), ErrSendTimeout()));
  // closed is written under mu by Close, so it is read under the same mutex.
  std::lock_guard lk(s->mu);
  EXPECT_TRUE(s->closed);
}

TEST(Conn, AMessageTooLongLeavesTheConnectionOpen) {
  auto stream = std::make_unique<FakeStream>();
  FakeStream* s = stream.get();
  Conn conn(std::move(stream));
  // Line refuses the message before the lock is taken, so the stream is not closed and the next
  // send goes through.
  auto r = conn.Send(Message{.Type = "toast", .Body = bodyOf(kMaxLine)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMessageTooLong()));
  ASSERT_TRUE(conn.Send(Message{.Type = "pong"}));
  EXPECT_EQ(s->out, "{\"type\":\"pong\"}\n");
}

}  // namespace
}  // namespace ostrel::ipc
