// The wizard's window: its class and the identifiers of its controls, which the screenshot test
// drives as a parent would.
#pragma once

namespace ostrel::setup {

inline constexpr const wchar_t* kWizardClass = L"OstrelSetup";

enum Control : int {
  kHeading = 100,
  kBody,
  kCodeLabel,
  kCode,
  kAdvanced,  // the link that shows the backend URL's field
  kURLLabel,
  kURL,
  kMessage,  // why the code or the URL cannot be taken
  kDetails,  // the installer's own message, below the parent's words
  kPrimary,  // Install, Repair, Back or Close
  kSecondary,  // Cancel or Close
};

// The header band's colour (the tray's lock screen's), as red, green, blue.
inline constexpr unsigned char kBandRGB[3] = {0x1F, 0x3A, 0x5F};

// Runs the wizard on this thread until it is closed; returns the exit code.
int RunWizard();

}  // namespace ostrel::setup
