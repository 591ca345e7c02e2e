#include <string>
#include <vector>

#include "base/fs.h"
#include "base/win_proc.h"
#include "foreground/foreground_internal.h"

namespace ostrel::foreground {

namespace {

// The four user32 procedures, bound by name once, at first use.
struct User32 {
  HWND(WINAPI* GetForegroundWindow)() = nullptr;
  DWORD(WINAPI* GetWindowThreadProcessId)(HWND, LPDWORD) = nullptr;
  int(WINAPI* GetWindowTextLengthW)(HWND) = nullptr;
  int(WINAPI* GetWindowTextW)(HWND, LPWSTR, int) = nullptr;

  bool ok() const { return GetForegroundWindow && GetWindowThreadProcessId && GetWindowTextLengthW && GetWindowTextW; }
};

const User32& user32() {
  // A function-local static: loaded exactly once even when several threads sample at once.
  // The library stays loaded for the life of the process.
  static const User32 procs = [] {
    User32 p;
    HMODULE lib = ::LoadLibraryW(L"user32.dll");
    base::win::BindProc(lib, "GetForegroundWindow", p.GetForegroundWindow);
    base::win::BindProc(lib, "GetWindowThreadProcessId", p.GetWindowThreadProcessId);
    base::win::BindProc(lib, "GetWindowTextLengthW", p.GetWindowTextLengthW);
    base::win::BindProc(lib, "GetWindowTextW", p.GetWindowTextW);
    return p;
  }();
  return procs;
}

std::string windowTitle(const User32& u, HWND w) {
  int n = u.GetWindowTextLengthW(w);
  if (n <= 0) return {};
  std::vector<wchar_t> buf(static_cast<size_t>(n) + 1, L'\0');
  u.GetWindowTextW(w, buf.data(), n + 1);
  // The title may have shrunk since its length was asked: stop at the first NUL.
  return cutTitle(base::win::Narrow(std::wstring_view(buf.data(), ::wcsnlen(buf.data(), buf.size()))));
}

std::string processName(DWORD pid) {
  base::win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return {};
  // The longest path the system returns, so one call always suffices.
  constexpr DWORD kMax = 32768;
  std::vector<wchar_t> buf(kMax);
  DWORD size = kMax;
  if (!::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) return {};
  return base::ImageName(base::win::Narrow(std::wstring_view(buf.data(), size)));
}

class winSampler final : public Sampler {
 public:
  std::optional<Sample> Current() override {
    const User32& u = user32();
    if (!u.ok()) return std::nullopt;
    HWND w = u.GetForegroundWindow();
    if (w == nullptr) return std::nullopt;
    DWORD pid = 0;
    u.GetWindowThreadProcessId(w, &pid);
    if (pid == 0) return std::nullopt;
    // A window whose program cannot be queried is not reported, even when its title is known.
    std::string process = processName(pid);
    if (process.empty()) return std::nullopt;
    return Sample{std::move(process), windowTitle(u, w), static_cast<std::uint32_t>(pid)};
  }
};

}  // namespace

std::unique_ptr<Sampler> NewSampler() { return std::make_unique<winSampler>(); }

}  // namespace ostrel::foreground
