// A tray as the service meets it, for tests and the demo: a real connection to the agent's pipe
// (a Unix-domain socket on the host) that speaks the line protocol.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "ipc/protocol.h"
#include "testing/temp_dir.h"

namespace ostrel::testing {

class TrayClient {
 public:
  // Connects to the listener of name (see ipc::Dial). A client made with read false never reads,
  // as a tray that hangs: what the service sends piles up in the connection.
  static base::Result<std::unique_ptr<TrayClient>> Connect(std::string_view name, bool read = true);
  explicit TrayClient(std::unique_ptr<ipc::Stream> stream, bool read);
  ~TrayClient();
  TrayClient(const TrayClient&) = delete;
  TrayClient& operator=(const TrayClient&) = delete;

  base::Result<void> Send(const ipc::Message& m);
  base::Result<void> Hello(std::string_view user, std::uint32_t session, std::string_view version = "test");
  // Writes bytes as they are, for framing cases.
  base::Result<void> WriteRaw(std::string_view bytes);

  // The next message from the service, waiting up to timeout (then ErrNoMessage). Once the service
  // has closed the connection: ipc::ErrEndOfStream (or the read's error) after the messages that
  // came before.
  base::Result<ipc::Message> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when a message or the end of the stream is waiting to be taken by Next.
  bool Pending();
  // Closes the connection; later calls fail.
  void Close();

 private:
  void readLoop();

  std::unique_ptr<ipc::Stream> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ipc::Message> queue_;  // guarded by mu_
  std::optional<base::Error> end_;  // guarded by mu_
  std::jthread reader_;
};

// "tray client: no message in time".
const base::Error& ErrNoMessage();

// The Terminal Services session of this process (0 on the host, which has only one).
std::uint32_t OwnSession();

// The executable of this process as a listener reports it (ipc::Stream::PeerImage): a server
// that trusts it counts the test's own tray clients as trays.
std::string OwnImage();

// A listener name of one test's own: a pipe with a name nobody else uses on Windows, a socket in
// dir on the host.
std::string TestPipeName(const TempDir& dir);

}  // namespace ostrel::testing
