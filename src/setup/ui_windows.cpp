// The wizard's window: one window whose controls change with the screen (the code, a repair,
// the progress, the outcome). The install runs on a worker thread, which leaves what it learns in
// the inbox and posts a doorbell; nothing travels inside the posted message.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/text.h"
#include "base/win.h"
#include "install/install.h"
#include "product/product.h"
#include "setup/payload_windows.h"
#include "setup/setup.h"
#include "setup/wizard.h"

namespace ostrel::setup {

namespace {

using base::win::Narrow;
using base::win::Widen;

// The doorbell the worker posts; wParam and lParam are always 0 and takeInbox reads what changed
// from inbox_.
constexpr UINT kMsgInbox = WM_APP + 1;

// AdjustWindowRectEx in run grows this to the outer window size with caption and border.
constexpr int kWidth = 520, kHeight = 420;  // the client area
// kBand is the height of the coloured band that paint draws at the top; controls and the progress
// bar are placed at kBand plus fixed offsets.
constexpr int kBand = 64, kMargin = 24;

// Outcome is a finished course, whatever the service did; Failed is an error from Run.
enum class Screen { Code, Repair, Progress, Outcome, Failed };

// Lets Scoped delete fonts and brushes with DeleteObject and treat nullptr as empty.
struct GdiTraits {
  using Handle = HGDIOBJ;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle h) { ::DeleteObject(h); }
};
using GdiObject = base::win::Scoped<GdiTraits>;

COLORREF bandColour() { return RGB(kBandRGB[0], kBandRGB[1], kBandRGB[2]); }

// A negative height asks GDI for that character height rather than cell height; the caller owns
// the font and wraps it in a GdiObject.
HFONT font(int height, int weight, bool underline = false) {
  return ::CreateFontW(-height, 0, 0, 0, weight, FALSE, underline, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

// What the worker hands to the window.
struct Inbox {
  // Only the newest step is held: a step not yet taken is overwritten by the next, so the screen
  // may skip one but shows the latest.
  std::optional<Step> step;
  // Set once by the worker when Run returns.
  std::optional<base::Result<Outcome>> done;
};

class Wizard {
 public:
  // Returns 1 if the class or window cannot be made, else 0 after the window is gone and the
  // worker has been stopped.
  int run() {
    HINSTANCE inst = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{sizeof wc};
    wc.hInstance = inst;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    wc.lpfnWndProc = &Wizard::proc;
    wc.lpszClassName = kWizardClass;
    if (!::RegisterClassExW(&wc)) return 1;

    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    RECT r{0, 0, kWidth, kHeight};
    ::AdjustWindowRectEx(&r, style, FALSE, 0);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // Centres on the primary screen: a 536-pixel-wide window on a 1920-pixel screen gets x = (1920
    // - 536) / 2 = 692.
    const int x = (::GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    // this travels as lpCreateParams so proc can attach the Wizard during WM_NCCREATE.
    main_ = ::CreateWindowExW(0, kWizardClass, L"Ostrel Setup", style, x, y, w, h, nullptr, nullptr, inst, this);
    if (main_ == nullptr) return 1;

    // Run again on an installed, enrolled PC, setup offers a repair; on one whose code was
    // refused it asks for a code again, for the backend already chosen.
    config::State st = RealMachine().State();
    // create has already put the default URL in the field during CreateWindowExW; a backend kept
    // in the state file replaces it.
    if (!st.BackendURL.empty()) set(kURL, st.BackendURL);
    show(OffersRepair(install::IsInstalled(), st) ? Screen::Repair : Screen::Code);
    ::ShowWindow(main_, SW_SHOW);
    ::UpdateWindow(main_);

    MSG msg;
    // GetMessageW returns -1 on error, so the loop ends on an error as well as on WM_QUIT.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (::IsDialogMessageW(main_, &msg)) continue;  // Tab between the fields, Enter for Install
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    // Cancels the watch and joins, so the worker no longer writes mu_ and inbox_ once run returns.
    stopWorker();
    return 0;
  }

 private:
  // WM_NCCREATE is where the Wizard pointer is stored in GWLP_USERDATA; messages that arrive
  // before it find no pointer and go to DefWindowProcW.
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Wizard*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Wizard*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(w, msg, wp, lp);
    return self->handle(w, msg, wp, lp);
  }

  LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case WM_CREATE:
        create(w);
        return 0;
      case WM_COMMAND:
        command(LOWORD(wp), HIWORD(wp));
        return 0;
      case kMsgInbox:
        takeInbox();
        return 0;
      case WM_CTLCOLORSTATIC:
        // The control's ID chooses its text colour in colour.
        return colour(reinterpret_cast<HDC>(wp), ::GetDlgCtrlID(reinterpret_cast<HWND>(lp)));
      case WM_PAINT:
        paint(w);
        return 0;
      case WM_CLOSE:
        // The installer's steps are not cut short half-way.
        if (screen_ == Screen::Progress && step_ != Step::Connecting) return 0;
        ::DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  // The ID travels in the HMENU slot, as child windows require. The control does not own the font,
  // so the GdiObject members must outlive the controls.
  HWND add(HWND parent, const wchar_t* cls, int id, DWORD style, int x, int y, int w, int h, HFONT f,
           DWORD exStyle = 0) {
    HWND c = ::CreateWindowExW(exStyle, cls, L"", WS_CHILD | style, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), nullptr, nullptr);
    ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
    return c;
  }

  void create(HWND w) {
    // set, item and get all read main_, and they are used below before CreateWindowExW returns.
    main_ = w;  // CreateWindowExW has not returned yet
    headingFont_ = GdiObject(font(20, FW_SEMIBOLD));
    textFont_ = GdiObject(font(14, FW_NORMAL));
    linkFont_ = GdiObject(font(14, FW_NORMAL, true));
    smallFont_ = GdiObject(font(12, FW_NORMAL));
    bandFont_ = GdiObject(font(22, FW_BOLD));
    auto* text = static_cast<HFONT>(textFont_.get());
    const int full = kWidth - 2 * kMargin;
    add(w, L"STATIC", kHeading, SS_LEFT | SS_NOPREFIX, kMargin, kBand + 16, full, 28, static_cast<HFONT>(headingFont_.get()));
    add(w, L"STATIC", kBody, SS_LEFT | SS_NOPREFIX, kMargin, kBand + 50, full, 90, text);
    add(w, L"STATIC", kCodeLabel, SS_LEFT, kMargin, kBand + 146, full, 18, text);
    add(w, L"EDIT", kCode, WS_TABSTOP | ES_AUTOHSCROLL, kMargin, kBand + 166, 260, 26, text,
        WS_EX_CLIENTEDGE);
    // A static, not a button: SS_NOTIFY makes it send STN_CLICKED, which command treats as the
    // link.
    add(w, L"STATIC", kAdvanced, SS_LEFT | SS_NOTIFY, kMargin + 280, kBand + 170, 120, 20,
        static_cast<HFONT>(linkFont_.get()));
    add(w, L"STATIC", kURLLabel, SS_LEFT, kMargin, kBand + 202, full, 18, text);
    add(w, L"EDIT", kURL, WS_TABSTOP | ES_AUTOHSCROLL, kMargin, kBand + 222, full, 26, text, WS_EX_CLIENTEDGE);
    add(w, L"STATIC", kMessage, SS_LEFT | SS_NOPREFIX, kMargin, kBand + 256, full, 40, text);
    // Same place as the code label and field: show never makes kDetails visible together with
    // them.
    add(w, L"STATIC", kDetails, SS_LEFT | SS_NOPREFIX, kMargin, kBand + 146, full, 80,
        static_cast<HFONT>(smallFont_.get()));
    // The buttons sit in the bottom-right corner: by = 420 - 24 - 30 = 366, the primary at x = 386
    // and the secondary 10 pixels left of it at x = 266.
    const int bw = 110, bh = 30, by = kHeight - kMargin - bh;
    add(w, L"BUTTON", kPrimary, WS_TABSTOP | BS_DEFPUSHBUTTON, kWidth - kMargin - bw, by, bw, bh, text);
    add(w, L"BUTTON", kSecondary, WS_TABSTOP | BS_PUSHBUTTON, kWidth - kMargin - 2 * bw - 10, by, bw, bh, text);
    set(kCodeLabel, "Enrollment code");
    set(kAdvanced, "Advanced");
    set(kURLLabel, "Family server address");
    set(kURL, std::string(product::DefaultBackendURL()));
    ::SendMessageW(item(kCode), EM_SETLIMITTEXT, 64, 0);
  }

  HWND item(int id) const { return ::GetDlgItem(main_, id); }
  void set(int id, const std::string& text) { ::SetWindowTextW(item(id), Widen(text).c_str()); }
  std::string get(int id) const {
    HWND c = item(id);
    // One more character for the terminator, then cut to the count GetWindowTextW copied.
    std::wstring w(static_cast<size_t>(::GetWindowTextLengthW(c)) + 1, L'\0');
    w.resize(static_cast<size_t>(::GetWindowTextW(c, w.data(), static_cast<int>(w.size()))));
    return Narrow(w);
  }
  void visible(std::initializer_list<int> ids, bool on) {
    for (int id : ids) ::ShowWindow(item(id), on ? SW_SHOW : SW_HIDE);
  }

  // Outcome and Failed keep the heading and body finish has set; Code resets the primary's
  // caption, which finish may have changed to "Back".
  void show(Screen s) {
    screen_ = s;
    const bool code = s == Screen::Code;
    visible({kHeading, kBody}, true);
    visible({kCodeLabel, kCode, kAdvanced}, code);
    // advanced_ persists, so the URL field reappears when the parent returns to the code screen.
    visible({kURLLabel, kURL}, code && advanced_);
    visible({kMessage}, code);
    visible({kDetails}, s == Screen::Failed);
    visible({kPrimary}, s != Screen::Progress);
    // No secondary on Progress or Outcome; closing on an outcome goes through the primary.
    visible({kSecondary}, s == Screen::Code || s == Screen::Repair || s == Screen::Failed);
    ::EnableWindow(item(kPrimary), TRUE);
    switch (s) {
      case Screen::Code:
        set(kHeading, "Protect this PC with Ostrel");
        set(kBody,
            "Type the enrollment code from your parent dashboard. Setup installs Ostrel and connects this PC "
            "to your family account.");
        set(kMessage, "");
        set(kPrimary, "Install");
        set(kSecondary, "Cancel");
        ::SetFocus(item(kCode));
        break;
      case Screen::Repair:
        set(kHeading, "Ostrel is already installed");
        set(kBody,
            "Repair puts Ostrel's files and protection service back in order and keeps this PC connected to "
            "your family account.\n\nRemoving Ostrel (in Apps & features) needs the family master password.");
        set(kPrimary, "Repair");
        set(kSecondary, "Close");
        break;
      case Screen::Progress:
        set(kHeading, request_.Repair ? "Repairing Ostrel" : "Installing Ostrel");
        set(kBody, std::string(StepText(step_)));
        break;
      case Screen::Outcome:
      case Screen::Failed:
        break;  // set by finish
    }
    ::InvalidateRect(main_, nullptr, TRUE);
  }

  void command(int id, int code) {
    // STN_CLICKED and BN_CLICKED share the value 0, so the link has to be caught before the button
    // checks below.
    if (id == kAdvanced && code == STN_CLICKED) {
      advanced_ = !advanced_;
      visible({kURLLabel, kURL}, advanced_);
      if (advanced_) ::SetFocus(item(kURL));
      return;
    }
    // Other notifications, such as an edit's changes, are ignored.
    if (code != BN_CLICKED) return;
    if (id == kSecondary) {
      ::SendMessageW(main_, WM_CLOSE, 0, 0);
      return;
    }
    // Enter through IsDialogMessageW may arrive as IDOK instead of the default button's ID; both
    // take the primary action.
    if (id != kPrimary && id != IDOK) return;
    switch (screen_) {
      case Screen::Code:
        start(Request{false, std::string(base::TrimSpace(get(kURL))), CleanCode(get(kCode))});
        break;
      case Screen::Repair:
        start(Request{true, "", ""});
        break;
      case Screen::Failed:
        // Back to where the parent can change what was given.
        show(request_.Repair ? Screen::Repair : Screen::Code);
        break;
      case Screen::Outcome:
        // A refused code returns to the code screen with the old code selected, ready to be typed
        // over; any other outcome closes setup.
        if (outcome_ == Outcome::Refused) {
          show(Screen::Code);
          ::SendMessageW(item(kCode), EM_SETSEL, 0, -1);
        } else {
          ::DestroyWindow(main_);
        }
        break;
      case Screen::Progress:
        break;
    }
  }

  void start(Request r) {
    // The check's words go beside the field and nothing is started.
    if (auto ok = CheckRequest(r); !ok) {
      set(kMessage, ok.error().text());
      if (r.Code.empty()) ::SetFocus(item(kCode));
      return;
    }
    request_ = std::move(r);
    // Set before show so the progress screen opens on Unpacking and WM_CLOSE is refused straight
    // away.
    step_ = Step::Unpacking;
    show(Screen::Progress);
    // Joins any earlier worker before worker_ and cancel_ are replaced.
    stopWorker();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The worker takes its own copies of the request and context, so later changes to request_ on
    // the window thread do not reach it.
    worker_ = std::jthread([this, ctx = ctx, r = request_] {
      // Default timing: a poll every 500 ms, 10 s of start grace, 90 s in all.
      auto result = Run(ctx, RealMachine(), r, Timing{}, [this](Step s) {
        {
          std::lock_guard lk(mu_);
          inbox_.step = s;
        }
        ::PostMessageW(main_, kMsgInbox, 0, 0);
      });
      {
        std::lock_guard lk(mu_);
        // Written under the lock and announced afterwards, so the window never reads a
        // half-written inbox.
        inbox_.done = std::move(result);
      }
      ::PostMessageW(main_, kMsgInbox, 0, 0);
    });
  }

  void stopWorker() {
    // Cancelling first lets a worker waiting on the service return, so the join below does not sit
    // out the whole wait.
    if (cancel_) cancel_();
    if (worker_.joinable()) worker_.join();
    cancel_ = nullptr;
  }

  void takeInbox() {
    Inbox in;
    {
      std::lock_guard lk(mu_);
      in = std::exchange(inbox_, Inbox{});
    }
    // A late step is dropped once the window has left the progress screen.
    if (in.step && screen_ == Screen::Progress) {
      step_ = *in.step;
      set(kBody, std::string(StepText(step_)));
      ::InvalidateRect(main_, nullptr, TRUE);
    }
    if (in.done) finish(*in.done);
  }

  void finish(const base::Result<Outcome>& r) {
    if (!r) {
      // Heading and body are set before show, which leaves them as they are on Failed.
      Words w = Explain(r.error());
      set(kHeading, w.Heading);
      set(kBody, w.Body);
      set(kDetails, "What the installer said: " + r.error().text());
      set(kPrimary, "Back");
      set(kSecondary, "Close");
      show(Screen::Failed);
      return;
    }
    // Remembered so the primary button knows whether to go back or close.
    outcome_ = *r;
    Words w = OutcomeWords(*r, request_.Repair);
    set(kHeading, w.Heading);
    set(kBody, w.Body);
    set(kPrimary, *r == Outcome::Refused ? "Back" : "Close");
    show(Screen::Outcome);
  }

  LRESULT colour(HDC dc, int id) {
    ::SetBkColor(dc, RGB(0xFF, 0xFF, 0xFF));
    COLORREF c = RGB(0x20, 0x20, 0x20);
    if (id == kAdvanced) c = RGB(0x00, 0x5A, 0xB4);
    if (id == kMessage) c = RGB(0xB0, 0x1E, 0x1E);
    if (id == kDetails) c = RGB(0x60, 0x60, 0x60);
    ::SetTextColor(dc, c);
    // Statics get the white stock brush to match the class background; a stock object is never
    // deleted.
    return reinterpret_cast<LRESULT>(::GetStockObject(WHITE_BRUSH));
  }

  void paint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(w, &ps);
    RECT band{0, 0, kWidth, kBand};
    // One brush for both the band and the filled part of the progress bar.
    GdiObject brush(::CreateSolidBrush(bandColour()));
    ::FillRect(dc, &band, static_cast<HBRUSH>(brush.get()));
    HGDIOBJ old = ::SelectObject(dc, bandFont_.get());
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, RGB(0xFF, 0xFF, 0xFF));
    RECT title{kMargin, 0, kWidth - kMargin, kBand};
    ::DrawTextW(dc, L"Ostrel", -1, &title, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    ::SelectObject(dc, old);
    if (screen_ == Screen::Progress) {
      // One part of the bar per step, the current one half done.
      const int steps = 3, at = static_cast<int>(step_);
      RECT bar{kMargin, kBand + 150, kWidth - kMargin, kBand + 164};
      GdiObject track(::CreateSolidBrush(RGB(0xE4, 0xE8, 0xEE)));
      ::FillRect(dc, &bar, static_cast<HBRUSH>(track.get()));
      RECT done = bar;
      // The bar is 520 - 48 = 472 wide: Unpacking fills 472 * 1 / 6 = 78, Installing 236,
      // Connecting 393.
      done.right = bar.left + (bar.right - bar.left) * (2 * at + 1) / (2 * steps);
      ::FillRect(dc, &done, static_cast<HBRUSH>(brush.get()));
    }
    ::EndPaint(w, &ps);
  }

  HWND main_ = nullptr;
  Screen screen_ = Screen::Code;
  Step step_ = Step::Unpacking;
  // Meaningful only once finish has stored a result.
  Outcome outcome_ = Outcome::Protected;
  Request request_;
  bool advanced_ = false;
  GdiObject headingFont_, textFont_, linkFont_, smallFont_, bandFont_;

  std::mutex mu_;
  Inbox inbox_;  // under mu_
  // Cancels the running worker's context; empty when no worker was started.
  base::CancelFunc cancel_;
  // Declared last so it is destroyed first: the jthread joins while mu_ and inbox_ still exist.
  std::jthread worker_;
};

}  // namespace

// The Wizard lives on this stack frame for the whole run; the result is run's exit code.
int RunWizard() {
  Wizard w;
  return w.run();
}

}  // namespace ostrel::setup
