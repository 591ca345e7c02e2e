// ostrel-tray-client: connects to the agent's pipe as a tray would, says hello and prints every
// message the agent sends, one JSON line each, as it arrives. For the demo and for trying the
// agent by hand.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/version.h"
#include "ipc/pipe.h"
#include "product/product.h"
#include "testing/tray_client.h"

using namespace ostrel;

int main(int argc, char** argv) {
  base::FlagSet fs("ostrel-tray-client");
  std::string* name = fs.String("pipe", std::string(product::kPipeName), "the agent's pipe (on the host: a socket path, or the pipe name for the data folder's socket)");
  std::string* user = fs.String("user", "tray", "the user name said in hello");
  bool* ping = fs.Bool("ping", false, "send one ping after hello");
  std::string* fgProcess = fs.String("foreground", "", "after hello, report this program in front");
  std::string* fgTitle = fs.String("title", "", "the window title of the -foreground report");
  std::string* fgSec = fs.String("sec", "60", "the seconds of the -foreground report");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));

  auto client = testing::TrayClient::Connect(*name);
  if (!client) {
    std::fprintf(stderr, "ostrel-tray-client: %s\n", client.error().text().c_str());
    return 1;
  }
  auto& c = **client;
  if (auto r = c.Hello(*user, testing::OwnSession(), base::AgentVersion); !r) {
    std::fprintf(stderr, "ostrel-tray-client: %s\n", r.error().text().c_str());
    return 1;
  }
  if (!fgProcess->empty()) {
    (void)c.Send(ipc::Message{.Type = std::string(ipc::kForeground), .Process = *fgProcess, .Title = *fgTitle, .Sec = std::strtoll(fgSec->c_str(), nullptr, 10)});
  }
  if (*ping) (void)c.Send(ipc::Message{.Type = std::string(ipc::kPing)});
  for (;;) {
    auto m = c.Next(std::chrono::hours(24));
    if (!m) {
      if (base::Is(m.error(), ipc::ErrEndOfStream())) return 0;
      if (base::Is(m.error(), testing::ErrNoMessage())) continue;
      std::fprintf(stderr, "ostrel-tray-client: %s\n", m.error().text().c_str());
      return 1;
    }
    auto line = ipc::Line(*m);
    if (line) {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fflush(stdout);
    }
  }
}
