/*
 * Implements the file layer of fs.h on POSIX system calls: whole and ranged reads, recursive
 * folder creation, a FileWriter that owns one descriptor, removal, renaming, a replace that also
 * flushes the folder, and SharedText, a read-only memory-mapped slice of a file. Every call that
 * changes the disk runs inside hooked, so an installed FileOpHook sees Before and After around it,
 * in the order the calls happen. Errors come from pathError, which names the operation and the
 * path and marks a missing file as ErrNotExist.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd_posix.h"
#include "base/fs.h"
#include "base/fs_internal.h"

namespace ostrel::base {

namespace {

// Builds "op path: cause"; ENOENT is wrapped around ErrNotExist so callers can test with Is(err,
// ErrNotExist()) instead of reading errno text, as the missing-file test does.
Error pathError(std::string_view op, const std::string& path, int code) {
  Error cause = code == ENOENT ? WrapText(std::strerror(code), ErrNotExist()) : ErrnoError(code);
  return Wrap(std::string(op) + " " + path + ": ", cause);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  std::string out;
  char buf[16384];
  // Reads 16 KiB at a time until read returns 0 at end of file; EINTR retries the same read, so a
  // signal never ends the file early.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t n) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  std::string out(n, '\0');
  std::size_t got = 0;
  // pread takes the offset on each call, so the descriptor's own position never matters.
  while (got < n) {
    ssize_t r = ::pread(fd.get(), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Reaching end of file stops the loop and the string shrinks to what was read: asking for 10
  // bytes that start 3 before the end gives 3.
  out.resize(got);
  return out;
}

Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st{};
  // An existing folder is success without touching the hook; an existing non-folder at the path is
  // an ENOTDIR error.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first, and the recursion stops at the path itself, "." or "/". Only folders
  // that did not exist pass the hook, one Mkdir each, outermost first.
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAll(parent, mode));
  return hooked(FileOp::Mkdir, path, {}, [&]() -> Result<void> {
    // EEXIST counts as success, because the folder may appear between the stat and this call.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return Fail(pathError("mkdir", path, errno));
    }
    return {};
  });
}

// Keeps the path beside the descriptor so that each later Write, Sync and Close can name it in
// errors and in the hook.
struct FileWriter::Impl {
  std::string path;
  ScopedFd fd;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

Result<FileWriter> FileWriter::Create(const std::string& path, unsigned mode) {
  // Create passes the hook even when open fails, so After then reports false; O_TRUNC empties an
  // existing file.
  return hooked(FileOp::Create, path, {}, [&]() -> Result<FileWriter> {
    ScopedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.get() < 0) return Fail(pathError("open", path, errno));
    return FileWriter(std::make_unique<Impl>(Impl{path, std::move(fd)}));
  });
}

Result<void> FileWriter::Write(std::string_view data) {
  return hooked(FileOp::Write, impl_->path, {}, [&]() -> Result<void> {
    // write may take less than asked; the loop drops what was written and retries the rest, and
    // EINTR retries without losing bytes.
    while (!data.empty()) {
      ssize_t n = ::write(impl_->fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(pathError("write", impl_->path, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  });
}

Result<void> FileWriter::Sync() {
  return hooked(FileOp::Sync, impl_->path, {}, [&]() -> Result<void> {
    if (::fsync(impl_->fd.get()) != 0) return Fail(pathError("sync", impl_->path, errno));
    return {};
  });
}

Result<void> FileWriter::Close() {
  // A moved-from writer, or one already closed, returns success without passing the hook, so Close
  // may be called twice.
  if (!impl_ || !impl_->fd.valid()) return {};
  return hooked(FileOp::Close, impl_->path, {}, [&]() -> Result<void> {
    // release hands the descriptor to close, so ScopedFd does not close it again, even when close
    // fails.
    if (::close(impl_->fd.release()) != 0) return Fail(pathError("close", impl_->path, errno));
    return {};
  });
}

Result<void> RemoveFile(const std::string& path) {
  return hooked(FileOp::Remove, path, {}, [&]() -> Result<void> {
    if (::unlink(path.c_str()) != 0) return Fail(pathError("remove", path, errno));
    return {};
  });
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  return hooked(FileOp::Rename, from, to, [&]() -> Result<void> {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(pathError("rename", from + " " + to, errno));
    return {};
  });
}

Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  // A failed rename returns here, before any folder flush.
  RETURN_IF_ERROR(RenameFile(from, to));
  // The rename itself lives in the folder: flush it so the new name survives a power loss.
  const std::string dir = DirName(to);
  (void)hooked(FileOp::SyncDir, dir, {}, [&]() -> Result<void> {
    // The folder is opened read-only only to fsync its entries. The flush's result is dropped, so
    // ReplaceFile succeeds once the rename has, though the hook's After still sees false.
    ScopedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Fail(pathError("sync", dir, errno));
    return {};
  });
  return {};
}

Result<std::shared_ptr<const SharedText>> SharedText::Map(const std::string& path, std::uint64_t offset,
                                                          std::size_t n) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(pathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(pathError("read", path, errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Clamps n to what the file holds: with a 12388-byte file, offset 12385 and n 100 give 3. An
  // offset at or past the end gives 0, and an empty SharedText with no mapping is returned.
  n = offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
  std::shared_ptr<SharedText> t(new SharedText());
  if (n == 0) return t;
  // The mapping starts on a page; the text where asked.
  auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset: with 4096-byte pages and offset 5000, start is 4096, len is
  // n + 904, and the view begins 904 bytes into the mapping.
  std::uint64_t start = offset - offset % page;
  std::size_t len = n + static_cast<std::size_t>(offset - start);
  void* m = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), static_cast<off_t>(start));
  if (m == MAP_FAILED) {
    // A file system that maps nothing still reads.
    ASSIGN_OR_RETURN(t->own_, ReadFileRange(path, offset, n));
    t->view_ = t->own_;
    return t;
  }
  t->map_ = m;
  t->mapLen_ = len;
  t->view_ = std::string_view(static_cast<const char*>(m) + (offset - start), n);
  return t;
}

SharedText::~SharedText() {
  // Unmaps the whole page-aligned range, not only the viewed bytes.
  if (map_) ::munmap(map_, mapLen_);
}

void SharedText::Release() const {
  // MADV_DONTNEED drops the resident pages of this shared file mapping; the next access reads them
  // from the file again, so View keeps giving the same bytes, as the Map test checks after each
  // Release.
  if (map_) ::madvise(map_, mapLen_, MADV_DONTNEED);
}

}  // namespace ostrel::base
