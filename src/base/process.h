// Child processes: run a program and collect its output, start one detached, and build a Windows
// command line. Programs are started directly with their arguments; no shell is ever in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

// What a finished (or abandoned) run left behind.
struct RunResult {
  // Standard output and standard error together, in the order the program wrote them. Kept on
  // failure too: a program that fails usually says why here.
  std::string output;
  // The program's exit code (Windows codes are unsigned 32-bit values); -1 when it did not exit by
  // itself (not started, killed, ended by a signal).
  std::int64_t exitCode = -1;
  // Success when the program ran and exited with code 0. Otherwise the start error
  // ("start <program>: <system text>"), "exit status <code>", "signal: <name>" (host only), or
  // "killed: " wrapping the context's own error when the context ended first (Is(err,
  // ErrCanceled()) / Is(err, ErrDeadlineExceeded()) hold).
  Result<void> status;

  bool ok() const { return status.has_value(); }
};

// Runs program with args and waits for it, collecting standard output and standard error
// together; standard input is empty. When ctx ends first the program is killed and the call returns
// at once, even if something the program started still holds its output open. A context that has
// already ended starts nothing. A program given with a folder is started from exactly there; a
// name without one is looked up the platform's way (PATH; on Windows the executable's folder and
// the current folder first), so the system's tools are given by SystemProgram. On Windows the command line is JoinCommandLine(program, args), the window is hidden and
// no console window is created.
RunResult RunProgram(const Context& ctx, std::string_view program, const std::vector<std::string>& args);

// Like RunProgram, with the attributes of StartDetached: on Windows the program gets no console of
// its own and a process group of its own (DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, window
// hidden), as the installer starts the system's tools. On the host the same as RunProgram.
RunResult RunProgramDetached(const Context& ctx, std::string_view program, const std::vector<std::string>& args);

// Starts program with args and does not wait for it; it keeps running after this process ends.
// Standard input, output and error go nowhere. Only a failure to start is reported. On Windows the
// window is hidden and the creation flags are DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP; on the
// host the program runs in a session of its own.
Result<void> StartDetached(std::string_view program, const std::vector<std::string>& args);

// Like StartDetached, with a command line composed by the caller and handed to the program
// exactly as it is, for programs that parse their own line (cmd.exe /C "..."). Windows only: on the
// host it fails with "start <program>: a whole command line is not supported on this platform".
Result<void> StartDetachedCommandLine(std::string_view program, std::string_view commandLine);

// relative ("icacls.exe", "WindowsPowerShell\\v1.0\\powershell.exe") in the system folder
// (GetSystemDirectoryW: C:\Windows\system32). The system's own tools are started by this full path
// only: a bare name would be looked up in the executable's folder, the current folder and PATH
// first, any of which someone without administrator rights may be able to write. The host has no
// such folder: "system folder: not supported on this platform".
Result<std::string> SystemProgram(std::string_view relative);

// One argument quoted by the standard Windows rules, which the platform's command-line splitting
// undoes: empty becomes "", text without space, tab, double quote or backslash is kept as is, text
// with a space or tab is enclosed in double quotes, every double quote is preceded by a backslash,
// backslashes right before a double quote or before the closing quote are doubled, other
// backslashes are kept.
std::string QuoteArg(std::string_view arg);

// The program and each argument quoted by QuoteArg, joined by single spaces.
std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace ostrel::base
