/*
 * Test-side client of the tray pipe: Connect dials it, and sends go straight to the stream with a
 * ten-second write deadline. When read is set, a background thread decodes incoming messages into
 * a queue under mu_; Next waits on cv_ for a message or the stream's end. The destructor closes
 * the stream before joining the reader.
 */
#include "testing/tray_client.h"

#include "ipc/pipe.h"

namespace ostrel::testing {

using base::Fail;
using base::Result;

namespace {
constexpr auto kWriteWait = std::chrono::seconds(10);
}

const base::Error& ErrNoMessage() {
  // One static error object, returned for every timeout.
  static const base::Error e("tray client: no message in time");
  return e;
}

Result<std::unique_ptr<TrayClient>> TrayClient::Connect(std::string_view name, bool read) {
  ASSIGN_OR_RETURN(auto stream, ipc::Dial(name));
  return std::make_unique<TrayClient>(std::move(stream), read);
}

TrayClient::TrayClient(std::unique_ptr<ipc::Stream> stream, bool read) : stream_(std::move(stream)) {
  if (read) reader_ = std::jthread([this] { readLoop(); });
}

TrayClient::~TrayClient() {
  Close();
  if (reader_.joinable()) reader_.join();
}

void TrayClient::readLoop() {
  ipc::Decoder dec(*stream_);
  for (;;) {
    auto m = dec.Next();
    std::lock_guard lk(mu_);
    if (!m) {
      // The decoder's error marks the end; it is stored so Next can report it once the queue is
      // drained.
      end_ = m.error();
      cv_.notify_all();
      return;
    }
    queue_.push_back(std::move(*m));
    cv_.notify_all();
  }
}

Result<void> TrayClient::Send(const ipc::Message& m) {
  return ipc::Encode(*stream_, m, std::chrono::steady_clock::now() + kWriteWait);
}

Result<void> TrayClient::Hello(std::string_view user, std::uint32_t session, std::string_view version) {
  return Send(ipc::Message{.Type = std::string(ipc::kHello), .User = std::string(user), .Session = session,
                           .Version = std::string(version)});
}

Result<void> TrayClient::WriteRaw(std::string_view bytes) {
  return stream_->Write(bytes, std::chrono::steady_clock::now() + kWriteWait);
}

Result<ipc::Message> TrayClient::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Waits until a message is queued or the stream has ended; a timeout with neither gives
  // ErrNoMessage.
  if (!cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || end_; })) {
    return Fail(ErrNoMessage());
  }
  // Messages queued before the end are still handed out first; only then is the stored error
  // returned.
  if (queue_.empty()) return Fail(*end_);
  ipc::Message m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

bool TrayClient::Pending() {
  std::lock_guard lk(mu_);
  // Also true once the stream has ended, since Next would then return at once.
  return !queue_.empty() || end_;
}

void TrayClient::Close() { stream_->Close(); }

}  // namespace ostrel::testing
