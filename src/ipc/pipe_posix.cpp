// The host's channel: a Unix-domain stream socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <mutex>
#include <utility>

#include "base/fs.h"
#include "ipc/ipc_internal.h"
#include "product/product.h"

namespace ostrel::ipc {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Owns one descriptor and closes it when destroyed. A move leaves -1 behind, so exactly one owner
// closes it, and assignment is deleted so a held descriptor is never overwritten.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// sun_path must hold the path and a terminating zero, which the zeroed struct supplies. So an
// empty path fails, and so does one of sizeof sun_path bytes or more, such as the tests'
// 210-character path.
Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(base::Errorf("ipc: socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The executable of the process that connected on fd: the kernel keeps the connecting process's
// id with the socket, and /proc names its executable. Read at once, before the process can end
// and its id be given to another.
std::string peerImage(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // With no credential, or no process id, the image stays empty, and SameImage then never reports
  // a match.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return {};
  std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink writes no terminator. A result that fills all 4096 bytes may have been cut short, so
  // it counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// A connected socket. Close from any thread sets closed_ and shuts the socket down, which ends a
// blocked recv, and every later Read or Write then fails with ErrClosed.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Fd fd, std::string peer = {}) : fd_(std::move(fd)), peer_(std::move(peer)) {}

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (closed_) return Fail(ErrClosed());
      // A blocking read. A return of 0 with closed_ still false means the peer ended the stream,
      // and that 0 is passed to the caller.
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        // A Close from another thread shuts the socket down, which reads as its end.
        if (n == 0 && closed_) return Fail(ErrClosed());
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      return Fail(base::SysError("ipc: read", errno));
    }
  }

  // Sends without blocking and loops over partial sends. When the socket buffer is full it polls
  // for room until the deadline. MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of
  // SIGPIPE.
  Result<void> Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (closed_) return Fail(ErrClosed());
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::SysError("ipc: write", errno));
      // Reached on EAGAIN or on a send of 0 bytes. waitMillis gives 0 once the deadline has
      // passed, which ends with ErrSendTimeout, and -1 for no deadline, which poll takes as an
      // endless wait.
      long long ms = waitMillis(deadline, std::chrono::steady_clock::now());
      if (ms == 0) return Fail(ErrSendTimeout());
      pollfd p{fd_.get(), POLLOUT, 0};
      // waitMillis keeps ms below 0x7fffffff, so the int cast holds it. A poll timeout or EINTR
      // simply loops, and the next send or deadline check decides the outcome.
      if (::poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR) return Fail(base::SysError("ipc: poll", errno));
    }
    return {};
  }

  void Close() override {
    // exchange lets only the first Close shut the socket down. The descriptor itself stays open
    // until destruction, so a concurrent recv never runs on a reused number.
    if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  std::optional<std::uint32_t> PeerSession() const override { return std::nullopt; }  // one session
  std::string PeerImage() const override { return peer_; }

 private:
  Fd fd_;
  const std::string peer_;
  std::atomic<bool> closed_{false};
};

// Polls the listening socket together with the read end of a self-pipe. Close writes one byte that
// is never read, so it wakes the Accept that is waiting and every later one.
class SocketListener final : public Listener {
 public:
  SocketListener(Fd sock, Fd wakeRead, Fd wakeWrite, std::string path, dev_t dev, ino_t ino)
      : sock_(std::move(sock)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)),
        path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~SocketListener() override { Close(); }

  Result<std::unique_ptr<Stream>> Accept() override {
    for (;;) {
      pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Fail(base::SysError("ipc: poll", errno));
      }
      // The wake pipe is checked before accepting, so once Close has run no pending connection is
      // taken.
      if (p[1].revents != 0) return Fail(ErrClosed());
      int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // The peer's image is read right after accept, while the connecting process is still
        // likely to hold its id.
        std::string peer = peerImage(fd);
        return std::make_unique<SocketStream>(Fd(fd), std::move(peer));
      }
      // The client gave up between poll and accept.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return Fail(base::SysError("ipc: accept", errno));
    }
  }

  // The mutex and closed_ let any thread call Close any number of times, with the wake byte and
  // the unlink happening once.
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
    // Only the socket made here goes: another listener may have taken the name since.
    struct stat st{};
    // dev_ and ino_ were recorded by Listen. If the path now names another file, such as a newer
    // listener's socket, it is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  }

 private:
  // wakeRead_ and wakeWrite_ are the self-pipe's ends. path_, dev_ and ino_ identify the socket
  // file this listener made.
  Fd sock_, wakeRead_, wakeWrite_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::mutex mu_;
  bool closed_ = false;
};

// SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
Result<Fd> unixSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(base::SysError("ipc: socket", errno));
  return fd;
}

// A socket file that nobody listens on is a leftover of a listener that did not end cleanly.
bool staleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  // Only a socket file can be a leftover. A regular file at the path makes Listen report the
  // address in use and leaves the file untouched.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  auto probe = unixSocket();
  if (!probe) return false;
  // Only ECONNREFUSED marks the socket as stale. A successful connect means a listener serves it,
  // and the probe is closed on return, so that listener sees a connection that is already gone.
  return ::connect(probe->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
}

}  // namespace

// The steps run in order: address, data folder (0700), socket, bind (replacing a stale socket
// once), chmod 0660, lstat to record identity, listen, wake pipe. Each failure after bind unlinks
// the socket file again.
Result<std::unique_ptr<Listener>> Listen(std::string_view name) {
  const std::string path = socketPath(name, product::DataDir());
  ASSIGN_OR_RETURN(sockaddr_un addr, address(path));
  RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700), "ipc: listen");
  ASSIGN_OR_RETURN(Fd sock, unixSocket());
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(sock.get(), sa, sizeof addr) != 0) {
    int e = errno;
    if (e == EADDRINUSE && staleSocket(path, addr)) {
      // The stale file is unlinked and the bind retried once. If either step fails, e holds that
      // step's errno, so a second EADDRINUSE still reports the name as taken.
      e = ::unlink(path.c_str()) == 0 && ::bind(sock.get(), sa, sizeof addr) == 0 ? 0 : errno;
    }
    // The text stays the plain system error, for example "ipc: listen PATH: Address already in
    // use", and ErrNameTaken is only attached as the cause.
    if (e == EADDRINUSE) return Fail(base::WrapText(base::SysError("ipc: listen " + path, e).text(), ErrNameTaken()));
    if (e != 0) return Fail(base::SysError("ipc: listen " + path, e));
  }
  struct stat st{};
  // The device and inode are recorded here so that Close can later tell this socket from one made
  // at the same path afterwards.
  if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(base::SysError("ipc: listen " + path, e));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return Fail(base::SysError("ipc: pipe", e));
  }
  return std::make_unique<SocketListener>(std::move(sock), Fd(wake[0]), Fd(wake[1]), path, st.st_dev, st.st_ino);
}

// weakly_canonical resolves the existing part of installed, including symbolic links and "..". For
// example, /opt/ostrel/bin/../ostrel-tray becomes /opt/ostrel/ostrel-tray. The result is then
// compared byte for byte with the /proc exe link.
bool SameImage(std::string_view peer, std::string_view installed) {
  if (peer.empty() || installed.empty()) return false;
  std::error_code ec;
  auto want = std::filesystem::weakly_canonical(std::filesystem::path(installed), ec);
  return !ec && want.string() == peer;
}

// Connects once with no retry and no wait. The stream carries no peer image or session.
Result<std::unique_ptr<Stream>> Dial(std::string_view name) {
  const std::string path = socketPath(name, product::DataDir());
  ASSIGN_OR_RETURN(sockaddr_un addr, address(path));
  ASSIGN_OR_RETURN(Fd fd, unixSocket());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(base::SysError("ipc: dial " + path, errno));
  }
  return std::make_unique<SocketStream>(std::move(fd));
}

}  // namespace ostrel::ipc
