#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/fd_posix.h"
#include "base/fs.h"
#include "base/text.h"
#include "procwatch/procwatch_internal.h"

namespace ostrel::procwatch {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A decimal process identifier, or 0 for any other entry.
std::uint32_t parsePID(const char* s) {
  std::uint64_t v = 0;
  if (*s == '\0' || *s == '0') return 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return 0;
    v = v * 10 + static_cast<unsigned>(*s - '0');
    if (v > INT_MAX) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

bool readLink(const std::string& path, std::string& out) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);  // the target may have been cut: read again with room to spare
  }
}

bool readSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];  // a stat line fits
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return false;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

// The kernel's process connector: a netlink socket that the kernel tells of every fork and exec.
// It serves only a subscriber with CAP_NET_ADMIN in the first PID, user and network namespaces;
// anywhere else the subscription fails or is never acknowledged.
class ConnectorFeed final : public StartFeed {
 public:
  ConnectorFeed(base::ScopedFd sock, base::ScopedFd wake) : sock_(std::move(sock)), wake_(std::move(wake)) {}
  ~ConnectorFeed() override { (void)control(sock_.get(), PROC_CN_MCAST_IGNORE, 0); }

  bool Wait(std::chrono::steady_clock::time_point until, std::vector<Start>& starts) override {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
      if (fds[1].revents != 0) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        return true;
      }
      return drain(starts);
    }
  }

  void Wake() override {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Sends the subscription's change; true when sent.
  static bool control(int sock, proc_cn_mcast_op op, std::uint32_t ack) {
    nlmsghdr nl{};
    cn_msg cn{};
    alignas(nlmsghdr) char msg[sizeof nl + sizeof cn + sizeof op];
    nl.nlmsg_len = sizeof msg;
    nl.nlmsg_type = NLMSG_DONE;
    cn.id = {CN_IDX_PROC, CN_VAL_PROC};
    cn.ack = ack;
    cn.len = sizeof op;
    std::memcpy(msg, &nl, sizeof nl);
    std::memcpy(msg + sizeof nl, &cn, sizeof cn);
    std::memcpy(msg + sizeof nl + sizeof cn, &op, sizeof op);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(sock, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
           static_cast<ssize_t>(sizeof msg);
  }

  // One notice from the kernel and its header, read from a datagram; false for anything else
  // (another process may send to this socket). Copied out: the notice is not aligned in it.
  static bool event(const char* buf, ssize_t n, const sockaddr_nl& from, cn_msg& cn, proc_event& ev) {
    if (from.nl_pid != 0 || n < static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof cn + sizeof ev)) return false;
    std::memcpy(&cn, buf + sizeof(nlmsghdr), sizeof cn);
    if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC || cn.len < sizeof ev) return false;
    std::memcpy(&ev, buf + sizeof(nlmsghdr) + sizeof cn, sizeof ev);
    return true;
  }

 private:
  // Reads every datagram waiting; false when the kernel dropped some.
  bool drain(std::vector<Start>& starts) {
    alignas(nlmsghdr) char buf[4096];
    for (;;) {
      sockaddr_nl from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(sock_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) return errno != ENOBUFS;  // EAGAIN: all read
      cn_msg cn;
      proc_event ev;
      if (!event(buf, n, from, cn, ev)) continue;
      if (ev.what == proc_event::PROC_EVENT_EXEC) {
        starts.push_back(Start{static_cast<std::uint32_t>(ev.event_data.exec.process_tgid), 0});
      } else if (ev.what == proc_event::PROC_EVENT_FORK &&
                 ev.event_data.fork.child_pid == ev.event_data.fork.child_tgid) {
        starts.push_back(Start{static_cast<std::uint32_t>(ev.event_data.fork.child_tgid),
                               static_cast<std::uint32_t>(ev.event_data.fork.parent_tgid)});
      }
    }
  }

  base::ScopedFd sock_;
  base::ScopedFd wake_;
};

// Lets through the kernel's acknowledgements, execs and forks of a process (not of a thread), so
// that the many exits and thread starts of a busy system wake no one. Classic BPF loads words in
// network byte order.
constexpr std::uint32_t kData = sizeof(nlmsghdr) + offsetof(cn_msg, data);
sock_filter kStartsOnly[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kData + offsetof(proc_event, what)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 6, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 5, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 0, 5),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kData + offsetof(proc_event, event_data.fork.child_tgid)),
    BPF_STMT(BPF_MISC | BPF_TAX, 0),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kData + offsetof(proc_event, event_data.fork.child_pid)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// A subscription acknowledged by the kernel within half a second, or null.
std::unique_ptr<StartFeed> subscribeConnector() {
  base::ScopedFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  base::ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!sock.valid() || !wake.valid()) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = CN_IDX_PROC;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  socklen_t localLen = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) return nullptr;
  // Room for a burst of starts; a queue that overflows anyway costs a full pass.
  int room = 4 << 20;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  sock_fprog prog{static_cast<unsigned short>(std::size(kStartsOnly)), kStartsOnly};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) return nullptr;
  // The acknowledgement goes to every subscriber: ours answers our own number, plus one (the
  // kernel numbers the rest itself).
  std::uint32_t ack = local.nl_pid;
  if (!ConnectorFeed::control(sock.get(), PROC_CN_MCAST_LISTEN, ack)) return nullptr;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  alignas(nlmsghdr) char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd fd{sock.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    cn_msg cn;
    proc_event ev;
    if (n <= 0 || !ConnectorFeed::event(buf, n, from, cn, ev) || ev.what != proc_event::PROC_EVENT_NONE) continue;
    if (cn.ack != ack + 1) continue;
    if (ev.event_data.ack.err != 0) break;
    return std::make_unique<ConnectorFeed>(std::move(sock), std::move(wake));
  }
  (void)ConnectorFeed::control(sock.get(), PROC_CN_MCAST_IGNORE, 0);
  return nullptr;
}

class ProcLister final : public Lister, public Identifier, public StartNotices {
 public:
  ProcLister(std::string root, ImageHasher sha256) : root_(std::move(root)), sha256_(std::move(sha256)) {}

  base::Result<std::vector<Proc>> List() override {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (!dir) return base::Fail(base::SysError("procwatch: open " + root_, errno));
    std::vector<Proc> out;
    while (dirent* e = ::readdir(dir.get())) {
      std::uint32_t pid = parsePID(e->d_name);
      if (pid == 0) continue;
      if (std::optional<Proc> p = Look(pid)) out.push_back(std::move(*p));  // else gone since the folder was read
    }
    return out;
  }

  // Named by the "exe" link, or by "comm" when the link cannot be read.
  std::optional<Proc> Look(std::uint32_t pid) override {
    std::string base = root_ + "/" + std::to_string(pid) + "/";
    std::string name;
    if (std::string link; readLink(base + "exe", link)) {
      name = base::ImageName(withoutDeleted(link));
    } else if (std::string comm; readSmallFile(base + "comm", comm)) {
      name = base::ToLower(base::TrimSpace(comm));
    } else {
      return std::nullopt;
    }
    Proc p;
    p.PID = pid;
    p.Path = name;
    p.Name = std::move(name);
    return p;
  }

  // The kernel's process connector, for the real /proc only.
  std::unique_ptr<StartFeed> Subscribe() override {
    if (root_ != "/proc") return nullptr;
    return subscribeConnector();
  }

  void Locate(Proc& p) override {
    std::string link;
    if (readLink(exeOf(p), link)) p.Path = std::string(withoutDeleted(link));
  }

  // Through the process's own link, which opens the file it runs even when another has taken its
  // name since. Publishers and version resources are not supported here.
  void Identify(Proc& p, bool digest) override {
    if (p.Path.find('/') == std::string::npos) return;  // not located: nothing to key the file by
    int fd = ::open(exeOf(p).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      ImageCache::Key key{PathKey(p.Path), static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      auto img = cache_.Get(key, digest, [&](bool digest) -> std::optional<Image> {
        if (!digest || key.size > kMaxHashed || !sha256_) return Image{};
        Image i;
        i.SHA256 = sha256_([fd](char* buf, std::size_t n) -> std::ptrdiff_t {
          ssize_t r;
          do {
            r = ::read(fd, buf, n);
          } while (r < 0 && errno == EINTR);
          return r;
        });
        if (i.SHA256.empty()) return std::nullopt;
        return i;
      });
      if (img) applyImage(*img, p);
    }
    ::close(fd);
  }

  // The 22nd field of the stat file: clock ticks from boot to the start.
  std::uint64_t Started(std::uint32_t pid) override {
    std::string stat;
    if (!readSmallFile(root_ + "/" + std::to_string(pid) + "/stat", stat)) return 0;
    auto close = stat.rfind(')');  // the command name before it may hold blanks and parentheses
    if (close == std::string::npos) return 0;
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
      at = stat.find(' ', at + 1);
      if (at == std::string::npos) return 0;
    }
    return std::strtoull(stat.c_str() + at + 1, nullptr, 10);
  }

 private:
  std::string exeOf(const Proc& p) const { return root_ + "/" + std::to_string(p.PID) + "/exe"; }

  std::string root_;
  ImageHasher sha256_;
  ImageCache cache_;
};

class PosixKiller final : public Killer {
 public:
  base::Result<void> CutNetwork(std::uint32_t) override {
    return base::Fail("procwatch: operation not supported on this platform");
  }

  base::Result<void> Kill(std::uint32_t pid) override {
    // kill(2) reads 0 as this process group and negative numbers as whole groups or everyone.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
      return base::Fail(base::Errorf("procwatch: kill {}: not a process id", pid));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
      return base::Fail(base::SysError(fmt::format("kill {}", pid), errno));
    return {};
  }
};

}  // namespace

std::uint32_t ownPID() { return static_cast<std::uint32_t>(::getpid()); }

bool systemPID(std::uint32_t pid) { return pid == 1; }

std::shared_ptr<Lister> newProcLister(std::string root, ImageHasher sha256) {
  return std::make_shared<ProcLister>(std::move(root), std::move(sha256));
}

std::shared_ptr<Lister> NewLister(ImageHasher sha256) { return newProcLister("/proc", std::move(sha256)); }

std::shared_ptr<Killer> NewKiller() { return std::make_shared<PosixKiller>(); }

std::string OwnImagePath() {
  std::string link;
  return readLink("/proc/self/exe", link) ? std::string(withoutDeleted(link)) : std::string();
}

}  // namespace ostrel::procwatch
