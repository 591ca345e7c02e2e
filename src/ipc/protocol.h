// The tray protocol: one JSON object per line over a byte stream between the service and the
// tray program of each user session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ostrel::ipc {

// One protocol message. Every member but Type is left out of the JSON while it holds its zero value.
struct Message {
  std::string Type;
  std::string User;            // hello
  std::uint32_t Session = 0;   // hello
  std::string Version;         // hello
  std::string Process;         // foreground
  std::string Title;           // foreground, toast
  std::int64_t Sec = 0;        // foreground
  std::string Body;            // toast
  std::string Level;           // toast: "info" or "warning"
  bool Locked = false;         // lock
  std::string Reason;          // lock
  std::string Device;          // status
  std::int64_t Minutes = 0;    // status; ask, asked, countdown
  std::int64_t PolicyVersion = 0;  // status
  std::string When;            // lock: when use is allowed again, as the lock screen shows it
  std::int64_t Wait = 0;       // asked: minutes until another request can go to the parent

  bool operator==(const Message&) const = default;
};

constexpr auto JsonFields(const Message*) {
  namespace json = base::json;
  return std::tuple{json::F("type", &Message::Type),         json::Omit("user", &Message::User),
                    json::Omit("session", &Message::Session), json::Omit("version", &Message::Version),
                    json::Omit("process", &Message::Process), json::Omit("title", &Message::Title),
                    json::Omit("sec", &Message::Sec),         json::Omit("body", &Message::Body),
                    json::Omit("level", &Message::Level),     json::Omit("locked", &Message::Locked),
                    json::Omit("reason", &Message::Reason),   json::Omit("device", &Message::Device),
                    json::Omit("minutes", &Message::Minutes),
                    json::Omit("policy_version", &Message::PolicyVersion), json::Omit("when", &Message::When),
                    json::Omit("wait", &Message::Wait)};
}

// Message types.
inline constexpr std::string_view kHello = "hello";            // tray to service
inline constexpr std::string_view kForeground = "foreground";  // tray to service
inline constexpr std::string_view kPing = "ping";              // tray to service
inline constexpr std::string_view kPong = "pong";              // service to tray
inline constexpr std::string_view kLock = "lock";              // service to tray
inline constexpr std::string_view kStatus = "status";          // service to tray
inline constexpr std::string_view kToast = "toast";            // service to tray
// The child asks the parent for more time (tray to service, with minutes), the service's answer
// (with the minutes the parent was asked for, and wait when that request went earlier), and the
// minutes left before the rules lock the session (0: no lock that near). A service or a tray that
// does not know them ignores them.
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kAsked = "asked";
inline constexpr std::string_view kCountdown = "countdown";
// The minutes a tray may ask for.
inline constexpr std::int64_t kAskMinutes[] = {15, 30, 60};

// A line, its line feed included, fits in this many bytes; the reader's buffer starts at
// kFirstBuffer and grows up to it.
inline constexpr std::size_t kMaxLine = 16384;
inline constexpr std::size_t kFirstBuffer = 4096;
// How long one send may take, waiting for the connection's write lock included.
inline constexpr std::chrono::seconds kSendTimeout{2};

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

const base::Error& ErrEndOfStream();     // "ipc: end of stream": the peer closed the stream cleanly
const base::Error& ErrLineTooLong();     // "ipc: line too long": kMaxLine bytes without a line feed
const base::Error& ErrMessageTooLong();  // "ipc: message too long": would not fit in one line
const base::Error& ErrSendTimeout();     // "ipc: send timed out"
const base::Error& ErrClosed();          // "ipc: closed": the stream or listener was closed here

// The read side of a connection.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 at the clean end of the stream.
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// The write side of a connection.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails with ErrSendTimeout once deadline has passed.
  virtual base::Result<void> Write(std::string_view data, Deadline deadline) = 0;
};

// One connection between the service and a tray: a Unix-domain socket on the host, a named-pipe
// instance on Windows.
class Stream : public Reader, public Writer {
 public:
  // Ends a blocked Read or Write at once and every later one; any thread, any number of times.
  // The system handle itself is released with the object.
  virtual void Close() = 0;
  // The Terminal Services session of the process at the other end, when the platform tells it.
  virtual std::optional<std::uint32_t> PeerSession() const = 0;
  // The executable file of the process at the other end, as the listener learnt it when the
  // connection came; empty when it could not.
  virtual std::string PeerImage() const = 0;
};

// The JSON text of m and its line feed; ErrMessageTooLong when that exceeds kMaxLine bytes, which
// the other side would take for a broken connection.
base::Result<std::string> Line(const Message& m);

// Writes m as one line with a single write.
base::Result<void> Encode(Writer& w, const Message& m, Deadline deadline = kNoDeadline);

// Splits a stream into messages. Carriage returns before line feeds, blank lines, lines that are
// not a JSON Message and messages without a type are passed over.
class Decoder {
 public:
  explicit Decoder(Reader& r);
  // The next message; ErrEndOfStream at the clean end, ErrLineTooLong or the read's own error
  // otherwise. Once it fails it keeps failing the same way.
  base::Result<Message> Next();

 private:
  // A message from one line, or nothing when the line is to be skipped.
  static std::optional<Message> parse(std::string_view line);

  Reader& r_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // buf_[start_, scanned_) holds no line feed
  bool eof_ = false;
  std::optional<base::Error> err_;
};

// One connection with its decoder and its write lock, which keeps each message's single write
// whole with respect to other senders.
class Conn {
 public:
  explicit Conn(std::unique_ptr<Stream> stream, std::chrono::nanoseconds sendTimeout = kSendTimeout);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends m within the send timeout, waiting for the write lock included. A send that fails or
  // misses the deadline closes the connection: a line cut short would garble the next one.
  base::Result<void> Send(const Message& m);
  // The next message (one reading thread at a time).
  base::Result<Message> Recv();
  void Close();
  std::optional<std::uint32_t> PeerSession() const { return stream_->PeerSession(); }
  std::string PeerImage() const { return stream_->PeerImage(); }

 private:
  // The write lock, taken with a deadline (ThreadSanitizer cannot follow std::timed_mutex).
  bool lockWrite(Deadline deadline);
  void unlockWrite();

  std::unique_ptr<Stream> stream_;
  Decoder dec_;
  const std::chrono::nanoseconds sendTimeout_;
  std::mutex mu_;  // guards writing_; never held during the write itself
  std::condition_variable cv_;
  bool writing_ = false;
};

}  // namespace ostrel::ipc
