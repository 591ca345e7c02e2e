/*
 * Windows versions of the helpers: the process's session id, its full image path, and a pipe name
 * kept apart by process, call and time.
 */
#include <atomic>

#include <fmt/format.h>

#include "base/win.h"
#include "testing/tray_client.h"

namespace ostrel::testing {

std::uint32_t OwnSession() {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return session;
}

std::string OwnImage() {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  // An empty string when the path cannot be read.
  if (!::QueryFullProcessImageNameW(::GetCurrentProcess(), 0, buf.data(), &n)) return {};
  buf.resize(n);
  return base::win::Narrow(buf);
}

std::string TestPipeName(const TempDir&) {
  static std::atomic<unsigned> counter{0};
  // For example, the third call in process 4200 has counter 2 and a distinct pipe name.
  return fmt::format(R"(\\.\pipe\ostrel-test-{}-{}-{})", ::GetCurrentProcessId(), counter.fetch_add(1), ::GetTickCount64());
}

}  // namespace ostrel::testing
