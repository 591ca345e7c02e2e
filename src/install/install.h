// Putting the agent on the PC as a protected, self-restarting service and taking it off again,
// and the file swaps of a self-update. Installing and uninstalling need an elevated
// administrator or LocalSystem.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace ostrel::install {

// True when the service manager can be opened with full access and the service "Ostrel" exists
// (so false without administrator rights).
bool IsInstalled();

// A line for the administrator about what the installer did differently from what was asked.
using NoteFunc = std::function<void(const std::string& line)>;

// Copies the agent (agentSrc, or the running executable when empty) and the tray (traySrc, or
// "ostrel-tray.exe" beside the agent source when empty and present, and only when it is the tray
// built with this agent) into the installation folder, stages backendURL and token in the state file (an empty token keeps the stored one;
// an empty URL leaves the file alone), limits the data folder to LocalSystem and Administrators,
// registers the service with its recovery actions, writes the registry entries and starts the
// service. Repeatable over an existing installation; a failed step is not undone.
// What it leaves out or moves aside is told through note.
base::Result<void> Install(const std::string& backendURL, const std::string& token, const std::string& agentSrc,
                           const std::string& traySrc, const NoteFunc& note = {});

// Stops and deletes the service, ends the tray programs, removes the registry entries and (unless
// keepState) the data folder, and removes the installation folder a few seconds after this
// process has ended. Fails only without elevation; everything else is removed as far as it goes.
base::Result<void> Uninstall(bool keepState);

// True while the service "Ostrel" is starting or running.
bool ServiceRunning();

// Makes a new folder in the installation folder (created when missing), writable by LocalSystem
// and Administrators only, for an installer's payload; never takes one that exists. Returns its
// path.
base::Result<std::string> NewPayloadFolder();

// Starts the installed agent as "uninstall -approved -reason <reason>", detached and hidden.
base::Result<void> RequestSelfUninstall(const std::string& reason);

// True when the installed agent executable exists.
bool UpdateSupported();
// The folder that receives downloaded builds: "updates" in the data folder.
std::string UpdateDir();
// Copies newAgent (and newTray, when not empty) beside the installed executables as
// "<name>.new", flushed to the disk. A tray that cannot be copied is left out.
base::Result<void> PrepareUpdate(const std::string& newAgent, const std::string& newTray);
// Puts the prepared executables in place of the installed ones (the tray only when newTray is
// not empty and its copy was prepared), keeping each replaced one as "<name>.prev".
base::Result<void> StageUpdate(const std::string& newAgent, const std::string& newTray);
// Puts the ".prev" executables back, keeping the rejected ones as "<name>.bad".
base::Result<void> RollbackUpdate();
// Starts the service again about seven seconds from now, from a detached command interpreter.
void ScheduleServiceStart();
// Writes this build's version as the installed program's displayed version.
void RefreshRegistryVersion();

}  // namespace ostrel::install
