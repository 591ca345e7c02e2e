#include "enforce/enforcer_internal.h"
#include "base/crypto.h"
#include "product/product.h"

namespace ostrel::enforce {

Pieces platformPieces(std::shared_ptr<config::Store>) {
  Pieces p;
  p.Platform = "linux";
  // What the host really does: the DNS proxy refuses blocked names and the watcher kills blocked
  // programs; there is no firewall, session lock, install broker, tamper guard or screenshot here,
  // and nothing points the computer's DNS at the proxy (no Redirect).
  p.Caps.WebFilter = true;
  p.Caps.AppControl = true;
  p.NotEnforced = {"web_filter.dns_redirect", "app_control.applocker"};
  p.DNSListen = dnsAddress("OSTREL_DNS_LISTEN", "127.0.0.1:53535");
  p.DNSUpstream = dnsAddress("OSTREL_DNS_UPSTREAM", "1.1.1.1:53");
  p.Lister = procwatch::NewLister(base::Sha256Stream);
  p.Killer = procwatch::NewKiller();
  p.Applier = network::NewApplier();
  // The trays' socket is ostrel-agent.sock in the data folder; a client counts as a tray when it
  // runs ostrel-tray.exe of the installation folder. There are no Terminal Services sessions to
  // launch a tray into here, and msg.exe is not there to run.
  p.PipeName = std::string(product::kPipeName);
  p.Sessions = systemSessions();
  p.OneSession = true;
  p.TrayImage = product::TrayPath();
  return p;
}

}  // namespace ostrel::enforce
