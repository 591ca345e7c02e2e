// The installer's parts: the system services it asks (service manager, registry, the process
// token, programs it starts) behind small interfaces, and the steps that drive them. Used by the
// package's own files and its tests, which hand in fakes recording what Windows would be asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "install/install.h"
#include "product/product.h"

namespace ostrel::install {

inline constexpr const char* kDisplayName = "Ostrel Agent";
inline constexpr const char* kDescription =
    "Ostrel parental controls \u2014 web filter, screen time and install approvals. Protected by the family "
    "master password.";
inline constexpr const char* kPublisher = "Corvanta LLC";
inline constexpr const char* kURLInfoAbout = "https://ostrel.example/";
using product::kAgentExe;
using product::kServiceName;
using product::kTrayExe;

inline constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ostrel";
inline constexpr const char* kSafeBootKeyFmt = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\{}\\Ostrel";
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValue = "OstrelHelper";
// The agent's event source in the Application log (its messages are the log lines).
inline constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ostrel";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE.
inline constexpr std::uint32_t kEventTypesSupported = 7;

// ---- The service manager.

// Service settings as the service manager numbers them.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

enum class ServiceState : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

struct ServiceConfig {
  std::string DisplayName;
  std::string Description;
  std::string BinaryPath;  // only used when creating; an update leaves the path as it is
  std::uint32_t ServiceType = 0;
  std::uint32_t StartType = 0;
  std::uint32_t ErrorControl = 0;
  // The account stays empty: LocalSystem.

  bool operator==(const ServiceConfig&) const = default;
};

struct RestartAction {
  std::chrono::milliseconds Delay{0};
  bool operator==(const RestartAction&) const = default;
};

// One opened service; closed when dropped.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<void> UpdateConfig(const ServiceConfig& c) = 0;
  // Restart actions after failures, and the seconds after which the failure count starts again.
  virtual base::Result<void> SetRecoveryActions(const std::vector<RestartAction>& actions, std::uint32_t resetSeconds) = 0;
  // Whether the actions also apply when the service stops with an error exit code.
  virtual base::Result<void> SetRecoveryOnNonCrashFailures(bool on) = 0;
  virtual base::Result<ServiceState> Query() = 0;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;  // sends the stop control
  virtual base::Result<void> Delete() = 0;  // marks it for deletion
};

// A connection to the service manager with full access; closed when dropped.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& c) = 0;
};

// ---- The registry, under HKEY_LOCAL_MACHINE.

// One key opened with the right to set values; closed when dropped.
class RegKey {
 public:
  virtual ~RegKey() = default;
  virtual base::Result<void> SetString(const std::string& name, const std::string& value) = 0;  // "" names the default
  virtual base::Result<void> SetDword(const std::string& name, std::uint32_t value) = 0;
  virtual base::Result<void> DeleteValue(const std::string& name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Result<std::unique_ptr<RegKey>> Create(const std::string& path) = 0;  // creates or opens
  virtual base::Result<std::unique_ptr<RegKey>> Open(const std::string& path) = 0;    // never creates
  virtual base::Result<void> DeleteKey(const std::string& path) = 0;
};

// ---- Everything else the installer asks of the system.

enum class WellKnownGroup { Administrators, LocalSystem };

// What the installer needs to know of a path before it makes it the data folder.
struct FolderFacts {
  bool Exists = false;
  bool Folder = false;        // a folder, not a file
  bool ReparsePoint = false;  // a junction or a link: its target is someone else's choice
  // Owned by LocalSystem, the Administrators group or the administrator who installs: nobody
  // without administrator rights can have made it.
  bool TrustedOwner = false;
};

// The data folder's security descriptor: owner LocalSystem; full control, inherited by every file
// and folder below, for LocalSystem and Administrators only; nothing inherited from above.
inline constexpr const char* kDataFolderSDDL = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class System {
 public:
  virtual ~System() = default;
  virtual base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() = 0;
  virtual Registry& Reg() = 0;
  // Whether the process token holds the group, enabled (an unelevated administrator does not).
  virtual base::Result<bool> TokenHas(WellKnownGroup g) = 0;
  // The running executable's path.
  virtual base::Result<std::string> SelfPath() = 0;
  // The path as it is, not followed if it is a link.
  virtual base::Result<FolderFacts> InspectFolder(const std::string& path) = 0;
  // Creates the folder path (its parent exists) with kDataFolderSDDL; where this process may not
  // name LocalSystem as the owner, the Administrators group owns it. Fails when path exists.
  virtual base::Result<void> CreateProtectedFolder(const std::string& path) = 0;
  // The SHA-256 (lower-case hex) of the tray built with this agent (kBuiltTrayDigest); empty
  // when the build made none.
  virtual std::string TrayDigest() = 0;
  // relative in the system folder (base::SystemProgram): where every tool the installer starts
  // comes from.
  virtual base::Result<std::string> SystemProgram(const std::string& relative) = 0;
  // Runs a program hidden and detached (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP), waits for
  // it and collects its output.
  virtual base::RunResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts a program the same way without waiting.
  virtual base::Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) = 0;
  // The same with a command line handed over exactly as composed (cmd.exe /C "...").
  virtual base::Result<void> StartDetachedCommandLine(const std::string& program, const std::string& line) = 0;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The real system: Win32 on Windows; on the host the service manager, the registry and the token
// answer "not supported on this platform".
System& RealSystem();

// ---- Where the agent lives.

struct Layout {
  std::string InstallDir;
  std::string DataDir;

  std::string ExePath() const;
  std::string TrayPath() const;
  std::string StatePath() const;
  std::string UpdateDir() const;
};

Layout CurrentLayout();

// dir and name joined with the platform's separator.
std::string join(const std::string& dir, const std::string& name);
// The path lexically cleaned (".", ".." and doubled separators resolved).
std::string cleanPath(const std::string& p);

// ---- The steps.

bool isElevated(System& sys);
base::Result<void> install(System& sys, const Layout& l, const std::string& backendURL, const std::string& token,
                           const std::string& agentSrc, const std::string& traySrc, const NoteFunc& note = {});
base::Result<void> uninstall(System& sys, const Layout& l, bool keepState);
// Makes the data folder the agent's own: one that exists is kept only when it is a folder, not a
// link, owned by LocalSystem or Administrators; anything else there is renamed aside (nothing is
// deleted), said through note, and the folder is created anew with kDataFolderSDDL.
base::Result<void> prepareDataDir(System& sys, const Layout& l, const NoteFunc& note);
// The name a foreign data folder is moved to: the folder's name, ".moved-" and the UTC time.
std::string movedAsideName(const std::string& dir, std::chrono::system_clock::time_point t);
bool isInstalled(System& sys);
bool serviceRunning(System& sys);
// name: the folder's name in the installation folder.
base::Result<std::string> newPayloadFolder(System& sys, const Layout& l, const std::string& name);
base::Result<void> registerService(System& sys, const Layout& l);
base::Result<void> startService(System& sys);
base::Result<void> stopService(System& sys);
base::Result<void> writeRegistry(System& sys, const Layout& l);
void deleteRegistry(System& sys);
base::Result<void> requestSelfUninstall(System& sys, const Layout& l, const std::string& reason);
base::Result<void> prepareUpdate(const Layout& l, const std::string& newAgent, const std::string& newTray);
base::Result<void> stageUpdate(System& sys, const Layout& l, const std::string& newAgent, const std::string& newTray);
base::Result<void> rollbackUpdate(System& sys, const Layout& l);
void scheduleServiceStart(System& sys);
void refreshRegistryVersion(System& sys, const std::string& version);

// cmd.exe's command line for text: "cmd.exe /C " and text, which is wrapped in one more pair of
// double quotes when it starts with one (cmd.exe takes the first and the last away).
std::string cmdLine(const std::string& text);
// The delayed removal of the installation folder, the ping program given by its full path.
std::string removeFolderCommand(const std::string& ping, const std::string& installDir);
// The delayed start of the service, ping and sc.exe given by their full paths.
std::string serviceStartCommand(const std::string& ping, const std::string& sc);
// The service's binary path: the executable quoted by the Windows argument rules, then " run".
std::string serviceBinaryPath(const std::string& exePath);

// Runs the system tool program (program".exe" in the system folder, never a program of that name
// found elsewhere) with args through sys; a failure reads "%s: %v: %s" with the program's name,
// the error and the output.
base::Result<void> run(System& sys, const std::string& program, const std::vector<std::string>& args);

// File operations on the real file system.

// Replaces target with a copy of source through target".new", moving a present target aside to
// target".old" first (a running executable can be renamed, not overwritten); the two renames
// follow each other directly, and the new file is on the disk before it is renamed.
// With wantSha256 (lower-case hex) the copy is checked before it is renamed into place, where
// nobody but an administrator can change it any more: one with other bytes is removed and the
// call fails with ErrNotThisBuild().
base::Result<void> copyFile(const std::string& source, const std::string& target, std::string_view wantSha256 = {});
// "install: not the file built with this agent".
const base::Error& ErrNotThisBuild();
// The SHA-256 of ostrel-tray.exe as built with this agent, lower-case hex; empty in a build
// without a tray. Generated by the build (tray_digest.cmake).
extern const std::string_view kBuiltTrayDigest;
// What the installer says when the tray beside it is not that one.
inline constexpr const char* kForeignTrayNote = "install: tray beside the installer is not this build's; not installed";
// Copies source to destination (created or truncated, permission bits 0666) and flushes it to the
// disk; a failed copy removes destination.
base::Result<void> copyPlain(const std::string& source, const std::string& destination);
// True when path can be examined and is not a folder.
bool fileExists(const std::string& path);
// Opens a UTF-8 path with an fopen mode; null with errno set when it cannot.
std::FILE* openFile(const std::string& path, const char* mode);
// Copies what is left of in to out; inName is for the error text.
base::Result<void> copyStream(std::FILE* in, const std::string& inName, base::FileWriter& out);
// Deletes a file; failures are the caller's to ignore.
void removeFile(const std::string& path);
// Removes a folder with everything in it; failures are ignored.
void removeTree(const std::string& path);

}  // namespace ostrel::install
