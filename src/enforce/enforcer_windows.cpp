#include "enforce/enforcer_internal.h"
#include "base/crypto.h"
#include "install/install.h"
#include "product/product.h"
#include "network/network_internal.h"

namespace ostrel::enforce {

Pieces platformPieces(std::shared_ptr<config::Store> store) {
  Pieces p;
  p.Platform = "windows";
  p.Caps = {true, true, true, true, true, true, true};
  // Programs are stopped by the watcher alone; the redirect leaves the list while it works.
  p.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
  p.DNSListen = "127.0.0.1:53535";
  p.DNSUpstream = "1.1.1.1:53";
  if (store) {
    p.Redirect = std::make_shared<network::Redirector>(network::NewDNSClient(network::newProgramRunner()),
                                                       network::NewPolicyRegistry(), network::StateSaved(store));
  }
  p.RedirectListen = "127.0.0.1:53,[::1]:53";
  p.AgentPath = product::Join(product::InstallDir(), product::kAgentExe);
  p.Lister = procwatch::NewLister(base::Sha256Stream);
  p.Killer = procwatch::NewKiller();
  p.Applier = network::NewApplier();
  p.PipeName = std::string(product::kPipeName);
  p.Sessions = systemSessions();
  p.TrayPath = product::TrayPath();
  p.TrayImage = p.TrayPath;
  // Never a msg.exe found elsewhere first; without a system folder nothing starts.
  p.MsgExe = base::SystemProgram("msg.exe").value_or("");
  p.RequestSelfUninstall = install::RequestSelfUninstall;
  return p;
}

}  // namespace ostrel::enforce
