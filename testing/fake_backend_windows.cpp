// The fake backend's server on Windows: plain HTTP/1.1 over Winsock, one thread per connection.
// Enough of HTTP for the agent's client: Content-Length bodies, keep-alive, no chunked requests.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/win.h"
#include "testing/fake_backend_internal.h"
// Winsock after the Windows types.
#include <winsock2.h>
#include <ws2tcpip.h>

namespace ostrel::testing {
namespace {

// Reason phrase for the status line; any code not listed gets the word "Status", and the numeric
// code still carries the meaning.
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// An accept thread hands each connection to its own worker thread. mu_ guards stopped_, open_ and
// workers_, while stopping_ is atomic so the send and read loops can poll it without taking the
// lock.
class WinsockEngine final : public Engine {
 public:
  WinsockEngine(FakeBackend& owner, SOCKET listener) : owner_(owner), listener_(listener) {
    // The acceptor starts in the constructor, so the listener must already be bound and listening,
    // as startEngine arranges.
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }
  ~WinsockEngine() override { Stop(); }

  // Flags, listener close and socket shutdowns happen under mu_ so acceptLoop cannot add a
  // connection unseen; the workers are joined outside the lock because serve takes mu_ at its end
  // and would deadlock.
  void Stop() override {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      stopping_ = true;
      // Closing the listener ends accept; shutting connections down ends their reads.
      ::closesocket(listener_);
      for (SOCKET s : open_) ::shutdown(s, SD_BOTH);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> workers;
    {
      std::lock_guard lk(mu_);
      // The acceptor has been joined by now, so no worker can be added after this swap.
      workers.swap(workers_);
    }
    workers.clear();  // joins
  }

 private:
  void acceptLoop() {
    for (;;) {
      // accept fails with INVALID_SOCKET once Stop closes the listener, which ends the loop.
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      std::lock_guard lk(mu_);
      // A connection accepted just as Stop runs is closed here, since Stop only shuts down the
      // sockets already in open_.
      if (stopped_) {
        ::closesocket(s);
        return;
      }
      open_.push_back(s);
      // Push and thread creation both happen under mu_, so Stop sees every worker it must join.
      workers_.emplace_back([this, s] { serve(s); });
    }
  }

  // Sends everything; false when the connection fails or the backend stops. The socket does not
  // block and the wait for room is sliced: Wine wakes neither a blocked send nor a blocked recv
  // when another thread shuts the socket down, and a client that stops reading a large answer
  // would otherwise hold Stop forever.
  bool sendAll(SOCKET s, std::string_view data) {
    while (!data.empty()) {
      if (stopping_) return false;
      // At most 64 KiB per call; n is what the socket took, so a partial send trims data and
      // loops.
      int n = ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)), 0);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        // Waits at most 50 ms for room; on timeout select returns 0 and the loop rechecks
        // stopping_.
        timeval tv{0, 50 * 1000};
        if (::select(0, nullptr, &set, nullptr, &tv) < 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Sends a streamed body in pieces; false as sendAll.
  bool sendStream(SOCKET s, const StreamedBody& body) {
    std::vector<char> buf(1 << 16);
    // off advances by each piece: a 150000-byte body goes out as 65536, 65536 and 18928 bytes.
    for (std::uint64_t off = 0; off < body.size;) {
      std::span<char> piece(buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), body.size - off)));
      body.fill(off, piece);
      if (!sendAll(s, std::string_view(piece.data(), piece.size()))) return false;
      off += piece.size();
    }
    return true;
  }

  // Reads what has arrived; false at the end of the connection or when stopping. Waits in short
  // slices, for the same reason as sendAll.
  bool readMore(SOCKET s, std::string& buf) {
    while (!stopping_) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv{0, 50 * 1000};
      int ready = ::select(0, &set, nullptr, nullptr, &tv);
      if (ready < 0) return false;
      // Nothing arrived within 50 ms; looping rechecks stopping_.
      if (ready == 0) continue;
      char tmp[16384];
      int n = ::recv(s, tmp, sizeof tmp, 0);
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
      // n == 0 is the peer's orderly close; any other error also ends the connection.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void serve(SOCKET s) {
    // Non-blocking, so send and recv never stall; sendAll and readMore wait in select instead.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    sockaddr_in peer{};
    int plen = sizeof peer;
    // The peer's port goes into every request from this connection; it is 0 when getpeername
    // fails.
    int port = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 ? ntohs(peer.sin_port) : 0;
    std::string buf;
    for (;;) {
      size_t headEnd;
      // buf may already hold bytes of the next request left over from the previous round.
      while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(s, buf)) goto done;
      }
      RecordedRequest r;
      r.remotePort = port;
      std::string_view head(buf.data(), headEnd);
      size_t lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      // The request line needs two distinct spaces: "GET / HTTP/1.1" gives method "GET" and target
      // "/". Anything else drops the connection.
      if (sp1 == std::string_view::npos || sp2 == sp1) goto done;
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      r.path = r.target.substr(0, r.target.find('?'));
      // Each header line starts at lineEnd + 2; the last has next == npos and takes the rest of
      // head. Lines without a colon are skipped.
      while (lineEnd != std::string_view::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        std::string_view h = head.substr(lineEnd + 2, next == std::string_view::npos ? std::string_view::npos : next - lineEnd - 2);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::TrimSpace(h.substr(colon + 1))));
        }
        lineEnd = next;
      }
      size_t length = 0;
      std::string cl = r.Header("Content-Length");
      // A missing or non-numeric Content-Length leaves length at 0, so the request is treated as
      // having no body.
      std::from_chars(cl.data(), cl.data() + cl.size(), length);
      // Drops the head and the four bytes of the blank line, so buf starts at the body.
      buf.erase(0, headEnd + 4);
      while (buf.size() < length) {
        if (!readMore(s, buf)) goto done;
      }
      r.body = buf.substr(0, length);
      // Whatever follows the body stays in buf as the start of the next request.
      buf.erase(0, length);
      bool close = base::AsciiLower(r.Header("Connection")) == "close";
      bool headOnly = r.method == "HEAD";

      Reply reply = owner_.Serve(std::move(r));
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      // 1xx, 204 and 304 answers carry neither a Content-Length nor a body.
      bool noBody = reply.status == 204 || reply.status == 304 || reply.status < 200;
      std::uint64_t size = reply.stream ? reply.stream->size : reply.body.size();
      if (!noBody) out += "Content-Length: " + std::to_string(size) + "\r\n";
      out += "\r\n";
      // A HEAD answer keeps the Content-Length of the body it would have had, but not the body.
      if (!noBody && !headOnly && !reply.stream) out += reply.body;
      if (!sendAll(s, out)) break;
      if (!noBody && !headOnly && reply.stream && !sendStream(s, *reply.stream)) break;
      if (close) break;
    }
  // Every exit removes the socket from open_ before closing it, so Stop never shuts down a closed
  // handle.
  done:
    std::lock_guard lk(mu_);
    std::erase(open_, s);
    ::closesocket(s);
  }

  FakeBackend& owner_;
  SOCKET listener_;
  std::mutex mu_;
  bool stopped_ = false;             // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::vector<SOCKET> open_;         // guarded by mu_
  std::vector<std::jthread> workers_;  // guarded by mu_
  std::jthread acceptor_;
};

}  // namespace

base::Result<std::unique_ptr<Engine>> startEngine(FakeBackend& owner, const ServerCert* tls, int& port) {
  if (tls != nullptr) return base::Fail(base::Error("fake backend: TLS is not supported on this platform"));
  // WSAStartup runs once per process and its result is kept, so if it failed, every later call
  // fails the same way.
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return base::Fail(base::win::ErrorFrom("WSAStartup", static_cast<DWORD>(started)));

  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return base::Fail(base::win::ErrorFrom("socket", static_cast<DWORD>(::WSAGetLastError())));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks for an ephemeral port, which getsockname then reads back.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is taken before closesocket, which could change the last error.
    auto err = base::win::ErrorFrom("listen on 127.0.0.1", static_cast<DWORD>(::WSAGetLastError()));
    ::closesocket(s);
    return base::Fail(err);
  }
  port = ntohs(addr.sin_port);
  // The engine takes the listener, and Stop closes it.
  return std::unique_ptr<Engine>(std::make_unique<WinsockEngine>(owner, s));
}

}  // namespace ostrel::testing
