/*
 * Creates, writes and removes update files through POSIX calls. createPartFile opens the path for
 * reading and writing, creating or truncating it, and hands the descriptor to a posixPart. Its
 * write keeps calling ::write until the whole view is out, and its close gives the descriptor up.
 * Every failure becomes a system error whose text starts with the operation and the path.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd_posix.h"
#include "update/update_internal.h"

namespace ostrel::update {

namespace {

base::Error pathError(std::string_view op, const std::string& path, int code) {
  return base::SysError(std::string(op) + " " + path, code);
}

class posixPart final : public PartFile {
 public:
  posixPart(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  base::Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        // A write interrupted by a signal is retried; any other failure ends the write with errno.
        if (errno == EINTR) continue;
        return base::Fail(pathError("write", path_, errno));
      }
      // A short write drops only the bytes written, so the loop sends the rest: 100 bytes with 60
      // written leaves 40 for the next call.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  base::Result<void> close() override {
    if (!fd_.valid()) return {};
    // release() takes the descriptor out of fd_ before ::close is called on it.
    if (::close(fd_.release()) != 0) return base::Fail(pathError("close", path_, errno));
    return {};
  }

 private:
  std::string path_;
  base::ScopedFd fd_;
};

}  // namespace

base::Result<std::unique_ptr<PartFile>> createPartFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs started with exec; the process umask is taken
  // off the 0666 mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  return std::unique_ptr<PartFile>(std::make_unique<posixPart>(path, fd));
}

base::Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(pathError("remove", path, errno));
  return {};
}

}  // namespace ostrel::update
