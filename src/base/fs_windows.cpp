/*
 * Implements the same fs.h layer with Win32 calls, widening each path to UTF-16 with win::Widen.
 * Reads open files with every share mode, so other programs may go on writing, renaming or
 * deleting them meanwhile. ReplaceFile retries a move that another program's open handle blocks,
 * falling back to ReplaceFileW, and then flushes the target's folder. SharedText reads its range
 * into memory instead of mapping it, so its Release does nothing. As on POSIX, the calls that
 * change the disk run inside hooked, and errors come from pathError.
 */
#include <algorithm>

#include "base/fs.h"
#include "base/fs_internal.h"
#include "base/win.h"

// windows.h maps this name to ReplaceFileW.
#undef ReplaceFile

namespace ostrel::base {

namespace {

// Both not-found codes, for a missing file or a missing folder on the way to it, wrap ErrNotExist,
// so callers test for a missing file the same way on both platforms.
Error pathError(std::string_view op, const std::string& path, DWORD code) {
  Error cause = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                    ? WrapText(win::ErrorText(code), ErrNotExist())
                    : win::Win32Error(code);
  return Wrap(std::string(op) + " " + path + ": ", cause);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Sharing read, write and delete lets other processes write, rename or remove the file while it
  // is read.
  win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(pathError("open", path, GetLastError()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    // ReadFile reports 0 bytes at end of file; any failure ends the read with an error and no
    // retry.
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(pathError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<std::string> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t n) {
  win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(pathError("open", path, GetLastError()));
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  // The position is set once; each ReadFile then moves it on by what it read.
  if (!SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN)) return Fail(pathError("read", path, GetLastError()));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // At most 1 MiB per call, so the count always fits a DWORD however large n is.
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 20)), r = 0;
    if (!::ReadFile(h.get(), out.data() + got, want, &r, nullptr)) return Fail(pathError("read", path, GetLastError()));
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

// The mode is ignored; folders get the default security.
Result<void> MkdirAll(const std::string& path, unsigned) {
  std::wstring w = win::Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  // Recursion ends at the path itself, at "." or at a two-character drive such as "C:"; missing
  // folders are then created outermost first, one hooked Mkdir each.
  std::string parent = DirName(path);
  // Stop at a drive root such as "C:".
  if (parent != path && parent != "." && !(parent.size() == 2 && parent[1] == ':')) RETURN_IF_ERROR(MkdirAll(parent, 0));
  return hooked(FileOp::Mkdir, path, {}, [&]() -> Result<void> {
    // ERROR_ALREADY_EXISTS counts as success, for a folder made between the attribute check and
    // the create.
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Fail(pathError("mkdir", path, GetLastError()));
    }
    return {};
  });
}

struct FileWriter::Impl {
  std::string path;
  win::FileHandle h;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

Result<FileWriter> FileWriter::Create(const std::string& path, unsigned) {
  return hooked(FileOp::Create, path, {}, [&]() -> Result<FileWriter> {
    // CREATE_ALWAYS truncates an existing file; sharing only reads keeps other processes from
    // writing or deleting it while the writer is open. The mode is ignored.
    win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Fail(pathError("open", path, GetLastError()));
    return FileWriter(std::make_unique<Impl>(Impl{path, std::move(h)}));
  });
}

Result<void> FileWriter::Write(std::string_view data) {
  return hooked(FileOp::Write, impl_->path, {}, [&]() -> Result<void> {
    while (!data.empty()) {
      DWORD n = 0;
      // At most 1 GiB per call so the length fits a DWORD; a short write leaves the rest for the
      // next turn of the loop.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(impl_->h.get(), data.data(), chunk, &n, nullptr)) {
        return Fail(pathError("write", impl_->path, GetLastError()));
      }
      data.remove_prefix(n);
    }
    return {};
  });
}

Result<void> FileWriter::Sync() {
  return hooked(FileOp::Sync, impl_->path, {}, [&]() -> Result<void> {
    if (!FlushFileBuffers(impl_->h.get())) return Fail(pathError("sync", impl_->path, GetLastError()));
    return {};
  });
}

Result<void> FileWriter::Close() {
  // A moved-from or closed writer succeeds without passing the hook.
  if (!impl_ || !impl_->h) return {};
  return hooked(FileOp::Close, impl_->path, {}, [&]() -> Result<void> {
    // release gives the handle to CloseHandle, so FileHandle does not close it again.
    if (!CloseHandle(impl_->h.release())) return Fail(pathError("close", impl_->path, GetLastError()));
    return {};
  });
}

Result<void> RemoveFile(const std::string& path) {
  return hooked(FileOp::Remove, path, {}, [&]() -> Result<void> {
    if (!DeleteFileW(win::Widen(path).c_str())) return Fail(pathError("remove", path, GetLastError()));
    return {};
  });
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  return hooked(FileOp::Rename, from, to, [&]() -> Result<void> {
    // MOVEFILE_REPLACE_EXISTING lets the move overwrite an existing target.
    if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Fail(pathError("rename", from + " " + to, GetLastError()));
    }
    return {};
  });
}

namespace {

// What a move gets while another program holds the target open without sharing its deletion,
// or while a scanner has it for a moment.
bool heldOpen(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  const std::wstring wfrom = win::Widen(from), wto = win::Widen(to);
  RETURN_IF_ERROR(hooked(FileOp::Rename, from, to, [&]() -> Result<void> {
    // wait doubles from 10 ms up to 250 ms; code keeps the last error for the final message.
    DWORD wait = 10, code = 0;
    for (int attempt = 0;; ++attempt) {
      // MOVEFILE_WRITE_THROUGH makes the call return only once the move is on the disk.
      if (MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
      code = GetLastError();
      // A folder in the way is refused the same way, and is never replaced (Wine's ReplaceFileW would).
      DWORD attr = GetFileAttributesW(wto.c_str());
      // Any other error, or a folder at the target, fails at once without the fallback or a retry.
      if (!heldOpen(code) || (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY))) break;
      // Swaps the content in under the existing name, which a reader's handle may allow where
      // a move is refused.
      if (::ReplaceFileW(wto.c_str(), wfrom.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
        return {};
      }
      // Sleeps 10, 20, 40, 80, 160, 250, 250 and 250 ms before the ninth and last attempt, 1060 ms
      // in all.
      if (attempt == 8) break;  // about a second in all
      Sleep(wait);
      wait = std::min<DWORD>(wait * 2, 250);
    }
    return Fail(pathError("rename", from + " " + to, code));
  }));
  // The folder's entries, so that the new name is on the disk too.
  const std::string dir = DirName(to);
  (void)hooked(FileOp::SyncDir, dir, {}, [&]() -> Result<void> {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and FlushFileBuffers
    // needs the write access. A failed flush is dropped once the move has succeeded; only the
    // hook's After sees it.
    win::FileHandle h(CreateFileW(win::Widen(dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h || !FlushFileBuffers(h.get())) return Fail(pathError("sync", dir, GetLastError()));
    return {};
  });
  return {};
}

// Read into memory: a mapped view would keep the state file from being replaced while it lives.
Result<std::shared_ptr<const SharedText>> SharedText::Map(const std::string& path, std::uint64_t offset,
                                                          std::size_t n) {
  win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(pathError("open", path, GetLastError()));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return Fail(pathError("read", path, GetLastError()));
  auto total = static_cast<std::uint64_t>(size.QuadPart);
  // Clamps n to the bytes past offset, 0 at or beyond the end, before reading.
  n = offset >= total ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(n, total - offset));
  ASSIGN_OR_RETURN(std::string text, ReadFileRange(path, offset, n));
  // Of keeps the text read, so the file handle closes on return and nothing stays open on the
  // file.
  return Of(std::move(text));
}

SharedText::~SharedText() = default;

// Nothing to release: the text is owned memory, not mapped pages.
void SharedText::Release() const {}

}  // namespace ostrel::base
