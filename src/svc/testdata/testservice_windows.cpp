// A service for svc's Windows test: runs svc::Run and writes what happened, one line per step,
// to <dir>\events.txt.
//
// Usage: svc_testservice.exe <mode> <dir> <service name>
//   wait     runs until stopped
//   busy     once stopped, keeps working until <dir>\release exists
//   restart  asks for a restart at once (wrapped ErrRestartRequested)
//   fail     fails at start
// Exit code: 0 ok, 1 error, 2 bad usage, 3 restart requested (the foreground convention).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "svc/svc.h"

namespace {

class EventLog {
 public:
  explicit EventLog(std::filesystem::path path) : path_(std::move(path)) {}
  void add(std::string_view line) {
    std::lock_guard lk(mu_);
    std::ofstream out(path_, std::ios::app);
    out << line << '\n';
  }

 private:
  std::mutex mu_;
  std::filesystem::path path_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  const std::string name = argv[3];
  EventLog log(dir / "events.txt");

  svc::RunFunc fn = [&](const base::Context& ctx) -> base::Result<void> {
    log.add("start");
    if (mode == "fail") return base::Fail("testservice: cannot start");
    if (mode == "restart") return base::Fail(base::Wrap("agent: ", svc::ErrRestartRequested()));
    // Polls rather than waiting on the context's stop token, so this exercises svc alone.
    while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log.add("cancelled");
    if (mode == "busy") {
      // Bounded, so a test that died early does not leave the service pending for ever.
      auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!std::filesystem::exists(dir / "release") && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    log.add("return");
    return {};
  };
  auto r = svc::Run(name, fn, [&](std::string_view reason) { log.add("stop:" + std::string(reason)); });
  log.add(r ? std::string("run:ok") : "run:" + r.error().text());
  if (!r) return base::Is(r.error(), svc::ErrRestartRequested()) ? 3 : 1;
  return 0;
}
