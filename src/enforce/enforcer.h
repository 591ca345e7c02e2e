// The platform's enforcer: each policy compiled into rules that a DNS filtering proxy and a
// process watcher enforce continuously, the policy's network plan handed to the firewall applier,
// and the observations of all of them queued for the agent. In the user sessions it serves the
// tray programs over the tray pipe, keeps one running in every active session, locks sessions and
// shows notices and the parent's messages (through msg.exe when no tray listens). The enforcer is
// portable; the platform gives its pieces (Windows: NtQuerySystemInformation, TerminateProcess,
// PowerShell, WTS sessions, the named pipe; the host: /proc and the kernel's process connector,
// kill(2), a Unix-domain socket, and no firewall or sessions).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "enforce/enforce.h"

namespace ostrel::enforce {

// Told what a background task of the enforcer could not do (the DNS proxy could not listen), or
// did (the tray pipe is listening again), one line each with what it reports; may be empty.
using LogFunc = std::function<void(base::Severity, const std::string& line)>;

// Observations waiting for the agent at most; when the buffer is full the oldest one of the type
// that holds the most goes, so a backend that cannot be reached for a day, or a flood of refused
// names, costs bounded memory and never pushes out evidence of another kind.
inline constexpr std::size_t kMaxObservations = 10000;

// The platform's enforcer, which also offers the agent's optional abilities (the activity
// collector, the count of dropped observations, notices, messages, the trays' status, uninstall).
// It opens the tray pipe \\.\pipe\ostrel-agent (on the host the socket ostrel-agent.sock in the
// data folder) and records "ipc_listen_error" when it cannot. On the host the DNS
// proxy's addresses come from OSTREL_DNS_LISTEN and OSTREL_DNS_UPSTREAM when they are set; the
// Windows build always uses 127.0.0.1:53535 and 1.1.1.1:53, and points the computer's DNS at a
// second proxy on 127.0.0.1:53 and [::1]:53, keeping the adapters' own servers in store's state
// file (no redirect without a store). Never fails.
base::Result<std::shared_ptr<Enforcer>> NewEnforcer(LogFunc log = {}, std::shared_ptr<config::Store> store = nullptr);

}  // namespace ostrel::enforce
