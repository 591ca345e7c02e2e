// A scoped file descriptor, for the host's *_posix.cpp files only.
#pragma once

#include <unistd.h>

#include <utility>

namespace ostrel::base {

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { reset(); }
  ScopedFd(ScopedFd&& o) noexcept : fd_(o.release()) {}
  ScopedFd& operator=(ScopedFd&& o) noexcept {
    // Takes o's descriptor and closes the one held before, if any.
    if (this != &o) reset(o.release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The caller now owns the descriptor and must close it; this object holds -1 and closes nothing.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    // A negative value means none is held.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace ostrel::base
