/*
 * Frames messages as one JSON line each. Line marshals a Message and appends a line feed, refusing
 * anything over kMaxLine bytes. Encode and Conn::Send write that line in a single Write. Decoder
 * fills a growing buffer from a Reader, splits it at line feeds, skips lines that do not parse,
 * and keeps the first error for good. Conn joins a Stream to its Decoder and makes senders take
 * turns through a flag guarded by a mutex and condition variable, so the send deadline also bounds
 * the wait for the turn.
 */
#include "ipc/protocol.h"

#include <algorithm>
#include <cstring>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace ostrel::ipc {

using base::Error;
using base::Fail;
using base::Result;

const Error& ErrEndOfStream() {
  // Each error is one static object returned by reference, so callers can test for it with
  // base::Is.
  static const Error e("ipc: end of stream");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e("ipc: line too long");
  return e;
}

const Error& ErrMessageTooLong() {
  static const Error e("ipc: message too long");
  return e;
}

const Error& ErrSendTimeout() {
  static const Error e("ipc: send timed out");
  return e;
}

const Error& ErrClosed() {
  static const Error e("ipc: closed");
  return e;
}

Result<std::string> Line(const Message& m) {
  ASSIGN_OR_RETURN(std::string line, base::json::Marshal(m), "ipc: encode");
  line += '\n';
  // The limit counts the line feed: a 16383-byte JSON text fits, and a 16384-byte one is refused.
  if (line.size() > kMaxLine) return Fail(ErrMessageTooLong());
  return line;
}

Result<void> Encode(Writer& w, const Message& m, Deadline deadline) {
  ASSIGN_OR_RETURN(std::string line, Line(m));
  return w.Write(line, deadline);
}

Decoder::Decoder(Reader& r) : r_(r), buf_(kFirstBuffer) {}

std::optional<Message> Decoder::parse(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  Message m;
  // Parsing succeeds only for a JSON Message with a non-empty type; anything else is skipped by
  // returning nothing.
  if (!base::json::Unmarshal(line, m) || m.Type.empty()) return std::nullopt;
  return m;
}

Result<Message> Decoder::Next() {
  for (;;) {
    if (err_) return Fail(*err_);
    std::string_view pending(buf_.data() + start_, end_ - start_);
    // Bytes already searched are not searched again, however slowly a line arrives.
    if (auto lf = pending.find('\n', scanned_ - start_); lf != std::string_view::npos) {
      std::string_view line = pending.substr(0, lf);
      start_ += lf + 1;
      // The next line begins right after this line feed, and none of it has been searched yet.
      scanned_ = start_;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto m = parse(line)) return *m;
      continue;
    }
    if (eof_) {
      // The last line may lack its line feed.
      start_ = scanned_ = end_;
      if (pending.ends_with('\r')) pending.remove_suffix(1);
      if (auto m = parse(pending)) return *m;
      err_ = ErrEndOfStream();
      continue;
    }
    scanned_ = end_;
    // Moves the unread bytes to the front, so free space at the tail is used before the buffer
    // grows.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    // Growth happens only when one unfinished line fills the whole buffer. Sizes go 4096, 8192,
    // 16384; a full 16384-byte buffer without a line feed gives ErrLineTooLong. So a line may have
    // at most 16383 bytes before its line feed.
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxLine) {
        err_ = ErrLineTooLong();
        continue;
      }
      buf_.resize(std::min(buf_.size() * 2, kMaxLine));
    }
    auto n = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    // A read error is stored unchanged; a zero-byte read marks the end, and any bytes still
    // pending are then parsed as the last line.
    if (!n) {
      err_ = n.error();
    } else if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Conn::Conn(std::unique_ptr<Stream> stream, std::chrono::nanoseconds sendTimeout)
    : stream_(std::move(stream)), dec_(*stream_), sendTimeout_(sendTimeout) {}

Result<void> Conn::Send(const Message& m) {
  const Deadline now = std::chrono::steady_clock::now();
  // Uses no deadline when now plus the timeout would overflow the time point.
  const Deadline deadline = sendTimeout_ < kNoDeadline - now ? now + sendTimeout_ : kNoDeadline;
  // Encoding comes first, so a message that is too long returns without the lock and leaves the
  // stream open.
  ASSIGN_OR_RETURN(std::string line, Line(m));
  // Without the write lock in time, another sender is stuck on this connection.
  Result<void> r = Fail(ErrSendTimeout());
  if (lockWrite(deadline)) {
    r = stream_->Write(line, deadline);
    unlockWrite();
  }
  if (!r) stream_->Close();
  return r;
}

bool Conn::lockWrite(Deadline deadline) {
  std::unique_lock lk(mu_);
  auto free = [&] { return !writing_; };
  if (deadline == kNoDeadline) {
    // With no deadline the wait has no limit; otherwise a wait that ends with the flag still set
    // reports failure.
    cv_.wait(lk, free);
  } else if (!cv_.wait_until(lk, deadline, free)) {
    return false;
  }
  writing_ = true;
  return true;
}

void Conn::unlockWrite() {
  {
    std::lock_guard lk(mu_);
    writing_ = false;
  }
  // Notifying after the mutex is released wakes one waiter, and one is enough because only one
  // sender can hold the flag.
  cv_.notify_one();
}

Result<Message> Conn::Recv() { return dec_.Next(); }

void Conn::Close() { stream_->Close(); }

}  // namespace ostrel::ipc
