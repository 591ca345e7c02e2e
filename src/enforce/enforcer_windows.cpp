#include "base/env.h"
#include "enforce/enforcer_internal.h"

namespace ostrel::enforce {

namespace {

// ostrel-tray.exe in the install folder, %ProgramFiles%\Ostrel.
std::string trayPath() {
  std::string pf = base::Getenv("ProgramFiles");
  return (pf.empty() ? std::string("C:\\Program Files") : pf) + "\\Ostrel\\ostrel-tray.exe";
}

}  // namespace

Pieces platformPieces() {
  Pieces p;
  p.Platform = "windows";
  p.Caps = {true, true, true, true, true, true, true};
  // Nothing points the computer's DNS client at the proxy, and programs are stopped by the
  // watcher alone.
  p.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
  p.DNSListen = "127.0.0.1:53535";
  p.DNSUpstream = "1.1.1.1:53";
  p.Lister = procwatch::NewLister();
  p.Killer = procwatch::NewKiller();
  p.Applier = network::NewApplier();
  p.PipeName = std::string(ipc::kPipeName);
  p.Sessions = systemSessions();
  p.TrayPath = trayPath();
  return p;
}

}  // namespace ostrel::enforce
