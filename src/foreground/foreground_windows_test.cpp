#include <gtest/gtest.h>

#include <string>

#include "base/fs.h"
#include "base/win.h"
#include "foreground/foreground_internal.h"

namespace ostrel::foreground {
namespace {

struct WindowTraits {
  using Handle = HWND;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::DestroyWindow(h); }
};
using Window = base::win::Scoped<WindowTraits>;

void pump() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// A visible top-level window of this process, brought to the front.
Window frontWindow(const wchar_t* title) {
  HINSTANCE inst = ::GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = inst;
  wc.lpszClassName = L"OstrelForegroundTest";
  ::RegisterClassW(&wc);  // already registered by an earlier test is fine
  Window w(::CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 320, 200,
                             nullptr, nullptr, inst, nullptr));
  if (!w) return w;
  ::ShowWindow(w.get(), SW_SHOW);
  ::SetForegroundWindow(w.get());
  // The window manager takes a few messages to hand over the focus.
  for (int i = 0; i < 100 && ::GetForegroundWindow() != w.get(); ++i) {
    pump();
    ::Sleep(20);
    ::SetForegroundWindow(w.get());
  }
  pump();
  return w;
}

bool desktopExpected() { return ::GetEnvironmentVariableW(L"OSTREL_EXPECT_DESKTOP", nullptr, 0) > 0; }

#define REQUIRE_FRONT_WINDOW(w)                                                     \
  do {                                                                              \
    if (!(w) || ::GetForegroundWindow() != (w).get()) {                             \
      if (desktopExpected()) FAIL() << "no foreground window on the test display"; \
      GTEST_SKIP() << "no desktop to show a window on";                            \
    }                                                                               \
  } while (0)

std::string ownImageName() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  return base::ImageName(base::win::Narrow(std::wstring_view(path, n)));
}

TEST(WinSamplerTest, ReportsOwnWindow) {
  Window w = frontWindow(L"Ostrel sampler test");
  REQUIRE_FRONT_WINDOW(w);
  auto sampler = NewSampler();
  auto s = sampler->Current();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Process, "foreground_test.exe");
  EXPECT_EQ(s->Process, ownImageName());
  EXPECT_EQ(s->WindowTitle, "Ostrel sampler test");
  EXPECT_EQ(s->PID, ::GetCurrentProcessId());
}

TEST(WinSamplerTest, Titles) {
  Window w = frontWindow(L"start");
  REQUIRE_FRONT_WINDOW(w);
  std::string euros;  // 300 bytes: the 200-byte cut splits the 67th character
  for (int i = 0; i < 100; ++i) euros += "€";
  struct Case {
    const char* name;
    std::string title;
    std::string want;
  };
  for (const auto& tc : {Case{"empty", "", ""}, Case{"plain", "Homework - Editor", "Homework - Editor"},
                         Case{"non-ASCII", "Übung für Mathe", "Übung für Mathe"},
                         Case{"300 bytes", euros, euros.substr(0, 200)}}) {
    ASSERT_TRUE(::SetWindowTextW(w.get(), base::win::Widen(tc.title).c_str())) << tc.name;
    auto s = NewSampler()->Current();
    ASSERT_TRUE(s.has_value()) << tc.name;
    EXPECT_EQ(s->WindowTitle, tc.want) << tc.name;
  }
}

TEST(WinSamplerTest, NoSampleWithoutForegroundWindow) {
  // With every window of this process gone and no other program on the test display, the
  // desktop has no foreground window.
  if (!desktopExpected()) GTEST_SKIP() << "only on the test display";
  {
    Window w = frontWindow(L"going away");
    REQUIRE_FRONT_WINDOW(w);
  }
  pump();
  if (::GetForegroundWindow() != nullptr) GTEST_SKIP() << "another window took the front";
  EXPECT_FALSE(NewSampler()->Current().has_value());
}

}  // namespace
}  // namespace ostrel::foreground
