/*
 * The Windows form of createPartFile and removeFile, built on CreateFileW, WriteFile, CloseHandle
 * and DeleteFileW, with paths passed through Widen. pathError turns a missing file or folder into
 * an error that wraps ErrNotExist, so a caller can tell it apart from other failures. Any other
 * code becomes a Win32Error. Each message starts with the operation and the path, followed by ":
 * ".
 */
#include <algorithm>

#include "base/fs.h"
#include "base/win.h"
#include "update/update_internal.h"

namespace ostrel::update {

namespace {

base::Error pathError(std::string_view op, const std::string& path, DWORD code) {
  // ERROR_PATH_NOT_FOUND covers a missing folder on the way to the file, ERROR_FILE_NOT_FOUND the
  // file itself; both count as not existing.
  base::Error cause = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
                          ? base::WrapText(base::win::ErrorText(code), base::ErrNotExist())
                          : base::win::Win32Error(code);
  return base::Wrap(std::string(op) + " " + path + ": ", cause);
}

class windowsPart final : public PartFile {
 public:
  windowsPart(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}

  base::Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      // WriteFile takes a DWORD length, so each call asks for at most 1 GiB (1 << 30 bytes); a 3
      // GiB view needs at least three calls.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h_.get(), data.data(), chunk, &n, nullptr)) {
        return base::Fail(pathError("write", path_, ::GetLastError()));
      }
      // WriteFile may report fewer bytes than chunk; only those n bytes are dropped, and the loop
      // writes the rest.
      data.remove_prefix(n);
    }
    return {};
  }

  base::Result<void> close() override {
    if (!h_) return {};
    if (!::CloseHandle(h_.release())) return base::Fail(pathError("close", path_, ::GetLastError()));
    return {};
  }

 private:
  std::string path_;
  base::win::FileHandle h_;
};

}  // namespace

base::Result<std::unique_ptr<PartFile>> createPartFile(const std::string& path) {
  // CREATE_ALWAYS truncates an existing file or makes a new one. The share flags let other handles
  // read and write the file while this one is open.
  HANDLE h = ::CreateFileW(base::win::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(pathError("open", path, ::GetLastError()));
  return std::unique_ptr<PartFile>(std::make_unique<windowsPart>(path, h));
}

base::Result<void> removeFile(const std::string& path) {
  if (!::DeleteFileW(base::win::Widen(path).c_str())) return base::Fail(pathError("remove", path, ::GetLastError()));
  return {};
}

}  // namespace ostrel::update
