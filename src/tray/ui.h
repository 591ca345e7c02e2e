// The tray's windows: the notification icon with its tooltip and balloons, the status window and
// the lock screen, fed by the pipe link.
#pragma once

#include "tray/link.h"

namespace ostrel::tray {

// The window classes, which the screenshot test looks for.
inline constexpr const wchar_t* kMainClass = L"OstrelTray";
inline constexpr const wchar_t* kLockClass = L"OstrelTrayLock";
inline constexpr const wchar_t* kStatusClass = L"OstrelTrayStatus";

// The notification icon's callback message to the main window; lParam is the mouse message.
inline constexpr unsigned kIconCallback = 0x8000 + 3;  // WM_APP + 3

// The lock screen's controls by identifier (the screenshot test finds them so): the line that says
// until when the lock lasts, the "Ask for more time" button, the choices (one per kAskMinutes, in
// order, from kAskChoiceId on) and the line that says what became of the request.
inline constexpr int kWhenId = 101;
inline constexpr int kAskButtonId = 102;
inline constexpr int kAskChoiceId = 110;
inline constexpr int kAskTextId = 103;

// The lock screen's colour, as red, green, blue.
inline constexpr unsigned char kLockRGB[3] = {0x1F, 0x3A, 0x5F};

// Runs the tray on this thread until it is closed or the session ends; returns the exit code.
int RunUI(LinkOptions opts);

}  // namespace ostrel::tray
