// The tray's windows. Everything here runs on the UI thread; the link's threads put what they learn
// in the inbox and post a doorbell, so that the UI thread takes it. Nothing travels inside the
// posted message: any program on the desktop can post to a window.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "base/context.h"
#include "base/win.h"
#include "tray/tray.h"
#include "tray/ui.h"

#include <shellapi.h>

namespace ostrel::tray {

namespace {

using base::win::Narrow;
using base::win::Widen;

constexpr UINT kMsgInbox = WM_APP + 1;  // the inbox has news
constexpr UINT kMsgIcon = kIconCallback;    // the notification icon's callback
static_assert(kIconCallback == WM_APP + 3);
constexpr UINT kMsgRefocus = WM_APP + 4;    // the lock screen takes the front again

constexpr UINT kIconId = 1;
constexpr UINT_PTR kTimerFocus = 1;  // on the lock screen: the front is checked twice a second
constexpr UINT_PTR kTimerIcon = 2;   // on the main window: adding the icon again until the shell takes it
constexpr UINT_PTR kTimerAsk = 3;    // on the lock screen: the answer to a request is late
constexpr UINT kFocusEveryMs = 500;
constexpr UINT kIconRetryMs = 2000;

COLORREF lockColour() { return RGB(kLockRGB[0], kLockRGB[1], kLockRGB[2]); }

// Copies utf8 into a fixed system field, cut to fit.
template <std::size_t N>
void copyTo(wchar_t (&dst)[N], std::string_view utf8) {
  std::wstring w = Widen(FitUtf16(utf8, N - 1));
  std::size_t n = std::min(w.size(), N - 1);
  w.copy(dst, n);
  dst[n] = L'\0';
}

struct GdiTraits {
  using Handle = HGDIOBJ;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::DeleteObject(h); }
};
using GdiObject = base::win::Scoped<GdiTraits>;

struct IconTraits {
  using Handle = HICON;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::DestroyIcon(h); }
};
using Icon = base::win::Scoped<IconTraits>;

HFONT font(int height, int weight) {
  return ::CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

// The notification icon: a disc in the lock screen's colour with a light ring, drawn here so that
// the program needs no resource file.
Icon makeIcon() {
  const int size = ::GetSystemMetrics(SM_CXSMICON) > 0 ? ::GetSystemMetrics(SM_CXSMICON) : 16;
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return Icon();
  HDC dc = ::CreateCompatibleDC(screen);
  GdiObject colour(::CreateCompatibleBitmap(screen, size, size));
  GdiObject mask(::CreateBitmap(size, size, 1, 1, nullptr));
  ::ReleaseDC(nullptr, screen);
  if (dc == nullptr || !colour || !mask) {
    if (dc != nullptr) ::DeleteDC(dc);
    return Icon();
  }
  GdiObject fill(::CreateSolidBrush(lockColour()));
  GdiObject ring(::CreatePen(PS_SOLID, std::max(1, size / 8), RGB(0xE8, 0xF0, 0xFF)));
  // Colour: the disc on black; mask: opaque (black) inside the disc, transparent (white) outside.
  HGDIOBJ old = ::SelectObject(dc, colour.get());
  ::PatBlt(dc, 0, 0, size, size, BLACKNESS);
  HGDIOBJ oldBrush = ::SelectObject(dc, fill.get());
  HGDIOBJ oldPen = ::SelectObject(dc, ring.get());
  ::Ellipse(dc, 0, 0, size, size);
  ::SelectObject(dc, mask.get());
  ::PatBlt(dc, 0, 0, size, size, WHITENESS);
  ::SelectObject(dc, ::GetStockObject(BLACK_BRUSH));
  ::SelectObject(dc, ::GetStockObject(BLACK_PEN));
  ::Ellipse(dc, 0, 0, size, size);
  ::SelectObject(dc, oldPen);
  ::SelectObject(dc, oldBrush);
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = static_cast<HBITMAP>(mask.get());
  info.hbmColor = static_cast<HBITMAP>(colour.get());
  return Icon(::CreateIconIndirect(&info));  // copies both bitmaps
}

class Ui final : public LinkEvents {
 public:
  explicit Ui(LinkOptions opts) : opts_(std::move(opts)) {}
  ~Ui() override { shutdown(); }

  int run() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    if (!registerClasses(inst)) return 1;
    taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window rather than a message-only one: the shell's "TaskbarCreated" and
    // the session's end reach top-level windows only.
    main_ = ::CreateWindowExW(0, kMainClass, L"Ostrel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (main_ == nullptr) return 1;
    // Started by the service under its own account, the tray is above the shell in integrity, so
    // Windows drops the shell's messages to it: let through only the icon's clicks and the shell's
    // restart notice. Nothing else from the user's programs reaches its windows.
    ::ChangeWindowMessageFilterEx(main_, kMsgIcon, MSGFLT_ALLOW, nullptr);
    ::ChangeWindowMessageFilterEx(main_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
    icon_ = makeIcon();
    addIcon();
    link_ = std::make_unique<Link>(base::Context::Background(), opts_, *this);

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    shutdown();
    return 0;
  }

  // LinkEvents, on the link's threads.
  void Reachable(bool reachable) override { deliver(reachable); }
  void Received(ipc::Message m) override { deliver(std::move(m)); }

 private:
  bool registerClasses(HINSTANCE inst) {
    WNDCLASSEXW wc{sizeof wc};
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpfnWndProc = &Ui::proc;
    wc.lpszClassName = kMainClass;
    if (!::RegisterClassExW(&wc)) return false;
    lockBrush_ = GdiObject(::CreateSolidBrush(lockColour()));
    wc.hbrBackground = static_cast<HBRUSH>(lockBrush_.get());
    wc.lpszClassName = kLockClass;
    lockAtom_ = ::RegisterClassExW(&wc);
    wc.hbrBackground = ::GetSysColorBrush(COLOR_WINDOW);
    wc.lpszClassName = kStatusClass;
    statusAtom_ = ::RegisterClassExW(&wc);
    return lockAtom_ != 0 && statusAtom_ != 0;
  }

  // One procedure for the three windows; each carries the ui in its user data.
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Ui*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Ui*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(w, msg, wp, lp);
    // By class, which holds from the window's first message on.
    ATOM cls = static_cast<ATOM>(::GetClassWord(w, GCW_ATOM));
    if (cls == self->lockAtom_) return self->lockProc(w, msg, wp, lp);
    if (cls == self->statusAtom_) return self->statusProc(w, msg, wp, lp);
    return self->mainProc(w, msg, wp, lp);
  }

  LRESULT mainProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kMsgInbox:
        for (auto& news : takeInbox()) {
          if (auto* m = std::get_if<ipc::Message>(&news)) {
            show(Apply(state_, *m));
          } else {
            show(SetReachable(state_, std::get<bool>(news)));
          }
        }
        return 0;
      case kMsgIcon:
        // Any click on the icon or its balloon opens the status window.
        switch (LOWORD(lp)) {
          case WM_LBUTTONUP:
          case WM_RBUTTONUP:
          case WM_LBUTTONDBLCLK:
          case NIN_BALLOONUSERCLICK:
            showStatus();
        }
        return 0;
      case WM_TIMER:
        if (wp == kTimerIcon) addIcon();
        return 0;
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process may be ended as soon as this returns: let go of everything now.
        if (wp) {
          shutdown();
          ::PostQuitMessage(0);
        }
        return 0;
      case WM_CLOSE:
        ::PostQuitMessage(0);
        return 0;
    }
    if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
      // The shell restarted and forgot the icon.
      iconAdded_ = false;
      addIcon();
      return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  LRESULT lockProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_PAINT:
        paintLock(w);
        return 0;
      case WM_ACTIVATE:
        // Fighting back inside the switch itself would be undone by it: after it, at once.
        if (LOWORD(wp) == WA_INACTIVE) ::PostMessageW(w, kMsgRefocus, 0, 0);
        break;
      case WM_TIMER:
        if (wp == kTimerAsk) {
          ::KillTimer(w, kTimerAsk);
          show(AskUnanswered(state_));
          return 0;
        }
        [[fallthrough]];
      case kMsgRefocus:
        if (::GetForegroundWindow() != w) takeFront(w);
        return 0;
      case WM_COMMAND:
        if (HIWORD(wp) == BN_CLICKED) asked(LOWORD(wp));
        return 0;
      case WM_CTLCOLORSTATIC: {
        // The lines sit on the lock screen's own colour.
        HDC dc = reinterpret_cast<HDC>(wp);
        ::SetTextColor(dc, RGB(0xD0, 0xDC, 0xEE));
        ::SetBkColor(dc, lockColour());
        return reinterpret_cast<LRESULT>(lockBrush_.get());
      }
      case WM_DISPLAYCHANGE:
        coverScreen(w);
        layoutLock(w);
        return 0;
      case WM_SYSCOMMAND:
        // No moving, sizing, minimising or Alt+F4: the lock screen has nothing to act on.
        switch (wp & 0xFFF0) {
          case SC_CLOSE:
          case SC_MINIMIZE:
          case SC_MAXIMIZE:
          case SC_MOVE:
          case SC_SIZE:
          case SC_KEYMENU:
          case SC_TASKLIST:
            return 0;
        }
        break;
      case WM_CLOSE:
        // Told to close from outside (taskkill): the program ends, and the service, which keeps
        // the lock, sees its tray gone.
        ::PostQuitMessage(0);
        return 0;
      case WM_DESTROY:
        lock_ = nullptr;
        return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  LRESULT statusProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_PAINT:
        paintStatus(w);
        return 0;
      case WM_KEYDOWN:
        if (wp == VK_ESCAPE) ::DestroyWindow(w);
        return 0;
      case WM_CLOSE:
        ::DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        status_ = nullptr;
        return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  using News = std::variant<bool, ipc::Message>;  // reachable or not; a message

  void deliver(News n) {
    {
      std::lock_guard lk(inboxMu_);
      inbox_.push_back(std::move(n));
    }
    ::PostMessageW(main_, kMsgInbox, 0, 0);
  }

  std::deque<News> takeInbox() {
    std::lock_guard lk(inboxMu_);
    return std::exchange(inbox_, {});
  }

  // A button of the lock screen was pressed.
  void asked(int id) {
    if (id == kAskButtonId) {
      show(ChooseAsk(state_));
      return;
    }
    const int choice = id - kAskChoiceId;
    if (choice < 0 || choice >= static_cast<int>(std::size(ipc::kAskMinutes))) return;
    auto m = AskFor(state_, ipc::kAskMinutes[choice]);
    if (!m) return;
    // An older service never answers, a gone one cannot: the lock screen says so after a while.
    if (link_ && link_->Send(*m)) {
      ::SetTimer(lock_, kTimerAsk, static_cast<UINT>(std::chrono::milliseconds(kAskAnswerWait).count()), nullptr);
      show(Change{.Lock = true});
    } else {
      show(AskUnanswered(state_));
    }
  }

  void show(const Change& c) {
    if (c.Lock) {
      if (state_.Locked) {
        showLock();
      } else if (lock_ != nullptr) {
        ::DestroyWindow(lock_);
      }
    }
    if (c.Status) {
      updateIcon();
      if (status_ != nullptr) ::InvalidateRect(status_, nullptr, TRUE);
    }
    if (c.ShowToast) balloon(*c.ShowToast);
  }

  // The icon and the balloons.
  NOTIFYICONDATAW iconData(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = main_;
    nid.uID = kIconId;
    nid.uFlags = flags;
    return nid;
  }

  void addIcon() {
    if (iconAdded_ || main_ == nullptr) return;
    NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    nid.uCallbackMessage = kMsgIcon;
    nid.hIcon = icon_ ? icon_.get() : ::LoadIconW(nullptr, IDI_APPLICATION);
    copyTo(nid.szTip, Tooltip(state_));
    iconAdded_ = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    // At sign-in the shell may not be there yet: try again until it takes the icon.
    if (iconAdded_) {
      ::KillTimer(main_, kTimerIcon);
    } else {
      ::SetTimer(main_, kTimerIcon, kIconRetryMs, nullptr);
    }
  }

  void updateIcon() {
    if (!iconAdded_) return;
    NOTIFYICONDATAW nid = iconData(NIF_TIP);
    copyTo(nid.szTip, Tooltip(state_));
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void balloon(const Toast& t) {
    if (!iconAdded_) addIcon();
    NOTIFYICONDATAW nid = iconData(NIF_INFO);
    copyTo(nid.szInfoTitle, t.Title);
    copyTo(nid.szInfo, t.Body);
    nid.dwInfoFlags = t.Warning ? NIIF_WARNING : NIIF_INFO;
    nid.uTimeout = 10000;  // what systems before Vista read; later ones follow the user's settings
    ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  // The lock screen.
  void showLock() {
    if (lock_ != nullptr) {
      refreshLock();  // a new reason, "when" or answer
      ::InvalidateRect(lock_, nullptr, TRUE);
      takeFront(lock_);
      return;
    }
    if (!lockTitle_) {
      lockTitle_ = GdiObject(font(48, FW_SEMIBOLD));
      lockBody_ = GdiObject(font(28, FW_NORMAL));
      lockSmall_ = GdiObject(font(22, FW_NORMAL));
    }
    // A tool window: no taskbar button to switch to; topmost: above every ordinary window.
    lock_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kLockClass, L"Ostrel", WS_POPUP | WS_CLIPCHILDREN, 0,
                              0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (lock_ == nullptr) return;
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    auto control = [&](const wchar_t* cls, DWORD style, int id, std::string_view text) {
      HWND c = ::CreateWindowExW(0, cls, Widen(text).c_str(), WS_CHILD | style, 0, 0, 0, 0, lock_,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), inst, nullptr);
      if (c != nullptr) ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(lockSmall_.get()), FALSE);
    };
    control(L"STATIC", SS_CENTER | SS_NOPREFIX, kWhenId, "");
    control(L"BUTTON", BS_PUSHBUTTON, kAskButtonId, kAskButton);
    for (std::size_t i = 0; i < std::size(ipc::kAskMinutes); ++i) {
      control(L"BUTTON", BS_PUSHBUTTON, kAskChoiceId + static_cast<int>(i), AskChoice(ipc::kAskMinutes[i]));
    }
    control(L"STATIC", SS_CENTER | SS_NOPREFIX, kAskTextId, "");
    coverScreen(lock_);
    layoutLock(lock_);
    refreshLock();
    ::ShowWindow(lock_, SW_SHOW);
    ::UpdateWindow(lock_);
    takeFront(lock_);
    ::SetTimer(lock_, kTimerFocus, kFocusEveryMs, nullptr);
  }

  // The primary monitor within the lock screen's client area, where its text and controls sit.
  static RECT primaryIn(HWND w) {
    RECT rc;
    ::GetClientRect(w, &rc);
    RECT primary{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::OffsetRect(&primary, -::GetSystemMetrics(SM_XVIRTUALSCREEN), -::GetSystemMetrics(SM_YVIRTUALSCREEN));
    return ::IsRectEmpty(&primary) ? rc : primary;
  }

  // Under the reason: the "when" line, the button (or the choices) and the answer's line.
  static void layoutLock(HWND w) {
    const RECT p = primaryIn(w);
    const int mid = (p.top + p.bottom) / 2, centre = (p.left + p.right) / 2;
    const int margin = (p.right - p.left) / 10;
    auto place = [&](int id, int x, int y, int cx, int cy) {
      if (HWND c = ::GetDlgItem(w, id)) ::MoveWindow(c, x, y, cx, cy, FALSE);
    };
    place(kWhenId, p.left + margin, mid + 90, p.right - p.left - 2 * margin, 34);
    place(kAskButtonId, centre - 130, mid + 150, 260, 44);
    const int n = static_cast<int>(std::size(ipc::kAskMinutes)), choice = 160, gap = 20;
    const int left = centre - (n * choice + (n - 1) * gap) / 2;
    for (int i = 0; i < n; ++i) place(kAskChoiceId + i, left + i * (choice + gap), mid + 150, choice, 44);
    place(kAskTextId, p.left + margin, mid + 214, p.right - p.left - 2 * margin, 34);
  }

  // The lock screen's controls as the state says: the "when", the button or the choices, the answer.
  void refreshLock() {
    if (lock_ == nullptr) return;
    auto setText = [&](int id, const std::string& text) {
      if (HWND c = ::GetDlgItem(lock_, id)) ::SetWindowTextW(c, Widen(text).c_str());
    };
    auto showIf = [&](int id, bool on) {
      if (HWND c = ::GetDlgItem(lock_, id)) ::ShowWindow(c, on ? SW_SHOWNA : SW_HIDE);
    };
    setText(kWhenId, state_.When);
    setText(kAskTextId, AskText(state_));
    const bool choosing = state_.Ask == Ask::Choosing;
    showIf(kWhenId, !state_.When.empty());
    showIf(kAskButtonId, !choosing && state_.Ask != Ask::Waiting);
    for (std::size_t i = 0; i < std::size(ipc::kAskMinutes); ++i) showIf(kAskChoiceId + static_cast<int>(i), choosing);
    showIf(kAskTextId, !AskText(state_).empty());
    if (state_.Ask != Ask::Waiting) ::KillTimer(lock_, kTimerAsk);
  }

  // Every monitor: the virtual screen.
  static void coverScreen(HWND w) {
    int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
    int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
    int cx = ::GetSystemMetrics(SM_CXVIRTUALSCREEN);
    int cy = ::GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (cx <= 0 || cy <= 0) {
      x = y = 0;
      cx = ::GetSystemMetrics(SM_CXSCREEN);
      cy = ::GetSystemMetrics(SM_CYSCREEN);
    }
    ::SetWindowPos(w, HWND_TOPMOST, x, y, cx, cy, SWP_NOACTIVATE);
  }

  // Brings w to the front. Windows hands the foreground only to the program that has it, so the
  // lock screen joins the input of the window in front for the moment of the switch.
  static void takeFront(HWND w) {
    ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    HWND front = ::GetForegroundWindow();
    if (front == w) return;
    DWORD self = ::GetCurrentThreadId();
    DWORD other = front != nullptr ? ::GetWindowThreadProcessId(front, nullptr) : 0;
    bool joined = other != 0 && other != self && ::AttachThreadInput(self, other, TRUE);
    ::SetForegroundWindow(w);
    ::BringWindowToTop(w);
    ::SetFocus(w);
    if (joined) ::AttachThreadInput(self, other, FALSE);
  }

  void paintLock(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(w, &ps);
    // The text sits in the middle of the primary monitor, which the virtual screen contains.
    const RECT primary = primaryIn(w);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    const int mid = (primary.top + primary.bottom) / 2;
    const int margin = (primary.right - primary.left) / 10;

    std::wstring heading = Widen(kLockHeading);
    RECT head{primary.left + margin, mid - 90, primary.right - margin, mid - 20};
    HGDIOBJ old = ::SelectObject(dc, lockTitle_.get());
    ::DrawTextW(dc, heading.c_str(), static_cast<int>(heading.size()), &head,
                DT_CENTER | DT_BOTTOM | DT_SINGLELINE | DT_NOPREFIX);
    std::wstring reason = Widen(LockText(state_));
    // Two lines at most, above the "when" line.
    RECT body{primary.left + margin, mid + 10, primary.right - margin, mid + 84};
    ::SelectObject(dc, lockBody_.get());
    ::SetTextColor(dc, RGB(0xD0, 0xDC, 0xEE));
    ::DrawTextW(dc, reason.c_str(), static_cast<int>(reason.size()), &body,
                DT_CENTER | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::EndPaint(w, &ps);
  }

  // The status window, near the notification area.
  void showStatus() {
    if (status_ == nullptr) {
      if (!statusFont_) statusFont_ = GdiObject(font(16, FW_NORMAL));
      // Room for five lines (paintStatus).
      RECT frame{0, 0, 360, 16 + 5 * 26 + 12};
      ::AdjustWindowRectEx(&frame, WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_TOOLWINDOW);
      const int cx = frame.right - frame.left, cy = frame.bottom - frame.top;
      RECT work{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
      ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
      status_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kStatusClass, L"Ostrel status", WS_CAPTION | WS_SYSMENU,
                                  work.right - cx - 16, work.bottom - cy - 16, cx, cy, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
      if (status_ == nullptr) return;
    }
    ::ShowWindow(status_, SW_SHOWNORMAL);
    ::SetForegroundWindow(status_);
    ::InvalidateRect(status_, nullptr, TRUE);
  }

  void paintStatus(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(w, &ps);
    HGDIOBJ old = ::SelectObject(dc, statusFont_.get());
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    TEXTMETRICW tm{};
    ::GetTextMetricsW(dc, &tm);
    const int line = tm.tmHeight + tm.tmExternalLeading + 6;
    int y = 16;
    for (const auto& [label, value] : StatusLines(state_)) {
      std::wstring l = Widen(label + ":");
      std::wstring v = Widen(value);
      RECT lr{16, y, 150, y + line};
      RECT vr{150, y, 344, y + line};
      ::DrawTextW(dc, l.c_str(), static_cast<int>(l.size()), &lr, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
      ::DrawTextW(dc, v.c_str(), static_cast<int>(v.size()), &vr,
                  DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
      y += line;
    }
    ::SelectObject(dc, old);
    ::EndPaint(w, &ps);
  }

  // Ends the link first, then lets go of the windows and the icon.
  // Runs once, from the session's end or after the message loop.
  void shutdown() {
    if (done_) return;
    done_ = true;
    if (link_) {
      // The link's sampler may be waiting for this thread to tell a window's title: serve sent
      // messages until the link has ended, then let it go.
      link_->Stop();
      while (!link_->Ended()) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_SENDMESSAGE);
        MSG sent;
        ::PeekMessageW(&sent, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      }
      link_.reset();
    }
    if (iconAdded_) {
      NOTIFYICONDATAW nid = iconData(0);
      ::Shell_NotifyIconW(NIM_DELETE, &nid);
      iconAdded_ = false;
    }
    if (lock_ != nullptr) ::DestroyWindow(lock_);
    if (status_ != nullptr) ::DestroyWindow(status_);
    if (main_ != nullptr) {
      ::KillTimer(main_, kTimerIcon);
      HWND w = std::exchange(main_, nullptr);
      ::DestroyWindow(w);
    }
  }

  const LinkOptions opts_;
  State state_;
  HWND main_ = nullptr;
  HWND lock_ = nullptr;
  HWND status_ = nullptr;
  UINT taskbarCreated_ = 0;
  ATOM lockAtom_ = 0, statusAtom_ = 0;
  bool iconAdded_ = false;
  bool done_ = false;
  Icon icon_;
  GdiObject lockBrush_, lockTitle_, lockBody_, lockSmall_, statusFont_;
  std::mutex inboxMu_;  // guards inbox_
  std::deque<News> inbox_;
  std::unique_ptr<Link> link_;
};

}  // namespace

int RunUI(LinkOptions opts) {
  Ui u(std::move(opts));
  return u.run();
}

}  // namespace ostrel::tray
