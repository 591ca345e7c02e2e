// ostrel-tray-client: connects to the agent's pipe as a tray would, says hello and prints every
// message the agent sends, one JSON line each, as it arrives. For the demo and for trying the
// agent by hand. With -ask it is a child at the lock screen: it asks the parent for that many more
// minutes and ends with the service's answer.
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
  std::string* ask = fs.String("ask", "", "after hello, ask for this many more minutes (15, 30 or 60) and end with the answer");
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
  if (!ask->empty()) {
    (void)c.Send(ipc::Message{.Type = std::string(ipc::kAsk), .Minutes = std::strtoll(ask->c_str(), nullptr, 10)});
  }
  for (;;) {
    auto m = c.Next(ask->empty() ? std::chrono::hours(24) : std::chrono::seconds(10));
    if (!m) {
      if (base::Is(m.error(), ipc::ErrEndOfStream())) return 0;
      if (!ask->empty() && base::Is(m.error(), testing::ErrNoMessage())) {
        std::fprintf(stderr, "ostrel-tray-client: no answer to the request within 10 s\n");
        return 1;
      }
      if (base::Is(m.error(), testing::ErrNoMessage())) continue;
      std::fprintf(stderr, "ostrel-tray-client: %s\n", m.error().text().c_str());
      return 1;
    }
    auto line = ipc::Line(*m);
    if (line) {
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::fflush(stdout);
    }
    if (!ask->empty() && m->Type == ipc::kAsked) return 0;
  }
}
