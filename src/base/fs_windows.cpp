#include "base/fs.h"
#include "base/win.h"

// windows.h maps this name to ReplaceFileW.
#undef ReplaceFile

namespace ostrel::base {

namespace {

Error pathError(std::string_view op, const std::string& path, DWORD code) {
  Error cause = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                    ? WrapText(win::ErrorText(code), ErrNotExist())
                    : win::Win32Error(code);
  return Wrap(std::string(op) + " " + path + ": ", cause);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(pathError("open", path, GetLastError()));
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return Fail(pathError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> MkdirAll(const std::string& path, unsigned) {
  std::wstring w = win::Widen(path);
  DWORD attr = GetFileAttributesW(w.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(pathError("mkdir", path, ERROR_DIRECTORY));
  }
  std::string parent = DirName(path);
  // Stop at a drive root such as "C:".
  if (parent != path && parent != "." && !(parent.size() == 2 && parent[1] == ':')) RETURN_IF_ERROR(MkdirAll(parent, 0));
  if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(pathError("mkdir", path, GetLastError()));
  }
  return {};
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
  win::FileHandle h(CreateFileW(win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return Fail(pathError("open", path, GetLastError()));
  return FileWriter(std::make_unique<Impl>(Impl{path, std::move(h)}));
}

Result<void> FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(impl_->h.get(), data.data(), chunk, &n, nullptr)) {
      return Fail(pathError("write", impl_->path, GetLastError()));
    }
    data.remove_prefix(n);
  }
  return {};
}

Result<void> FileWriter::Sync() {
  if (!FlushFileBuffers(impl_->h.get())) return Fail(pathError("sync", impl_->path, GetLastError()));
  return {};
}

Result<void> FileWriter::Close() {
  if (!impl_ || !impl_->h) return {};
  if (!CloseHandle(impl_->h.release())) return Fail(pathError("close", impl_->path, GetLastError()));
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(win::Widen(path).c_str())) return Fail(pathError("remove", path, GetLastError()));
  return {};
}

Result<void> ReplaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::Widen(from).c_str(), win::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(pathError("rename", from + " " + to, GetLastError()));
  }
  return {};
}

}  // namespace ostrel::base
