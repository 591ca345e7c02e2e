#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

class ProcLister final : public Lister, public Identifier {
 public:
  explicit ProcLister(std::string root) : root_(std::move(root)) {}

  base::Result<std::vector<Proc>> List() override {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (!dir) return base::Fail(base::SysError("procwatch: open " + root_, errno));
    std::vector<Proc> out;
    std::string link;
    while (dirent* e = ::readdir(dir.get())) {
      std::uint32_t pid = parsePID(e->d_name);
      if (pid == 0) continue;
      std::string base = root_ + "/" + e->d_name + "/";
      std::string name;
      if (readLink(base + "exe", link)) {
        name = base::ImageName(withoutDeleted(link));
      } else if (std::string comm; readSmallFile(base + "comm", comm)) {
        name = base::ToLower(base::TrimSpace(comm));
      } else {
        continue;  // gone since the folder was read
      }
      Proc p;
      p.PID = pid;
      p.Path = name;
      p.Name = std::move(name);
      out.push_back(std::move(p));
    }
    return out;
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
        if (!digest || key.size > kMaxHashed) return Image{};
        Image i;
        i.SHA256 = sha256Stream([fd](char* buf, std::size_t n) -> std::ptrdiff_t {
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

std::shared_ptr<Lister> newProcLister(std::string root) { return std::make_shared<ProcLister>(std::move(root)); }

std::shared_ptr<Lister> NewLister() { return newProcLister("/proc"); }

std::shared_ptr<Killer> NewKiller() { return std::make_shared<PosixKiller>(); }

std::string OwnImagePath() {
  std::string link;
  return readLink("/proc/self/exe", link) ? std::string(withoutDeleted(link)) : std::string();
}

}  // namespace ostrel::procwatch
