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

// The lock screen's colour, as red, green, blue.
inline constexpr unsigned char kLockRGB[3] = {0x1F, 0x3A, 0x5F};

// Runs the tray on this thread until it is closed or the session ends; returns the exit code.
int RunUI(LinkOptions opts);

}  // namespace ostrel::tray
