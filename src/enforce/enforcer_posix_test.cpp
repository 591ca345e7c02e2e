#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "enforce/enforcer.h"
#include "enforce/enforcer_internal.h"
#include "enforce/enforcer_testing.h"
#include "ipc/pipe.h"
#include "product/product.h"
#include "testing/dns_upstream.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"

extern char** environ;

namespace ostrel::enforce {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

// A copy of /bin/sleep under another name, started; killed and reaped at the end if still there.
class Sleeper {
 public:
  Sleeper(const fs::path& dir, const std::string& name) : path_(dir / name) {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
  }
  ~Sleeper() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start() {
    std::string arg0 = path_.string(), arg1 = "60";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    return ::posix_spawn(&pid_, path_.c_str(), nullptr, nullptr, argv, environ) == 0;
  }
  // The signal that ended it within max, or 0 when it still runs.
  int EndedBy(std::chrono::milliseconds max) {
    auto end = std::chrono::steady_clock::now() + max;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return 0;
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  fs::path path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The host's own pieces (the /proc lister and the kill(2) killer) against a real child process.
TEST(HostEnforcer, KillsARealProcessNamedLikeABlockedProgram) {
  ostrel::testing::TempDir dir;
  Sleeper blocked(dir.path(), "blockedgame"), other(dir.path(), "othergame");
  ASSERT_TRUE(blocked.Start());
  ASSERT_TRUE(other.Start());

  Pieces pc = platformPieces();
  pc.PipeName.clear();  // no tray socket in the machine's data folder
  pc.DNSListen = "127.0.0.1:0";
  pc.Applier = std::make_shared<testing::RecordingApplier>();
  pc.ScanEvery = 100ms;
  platformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.AppControl.Rules.push_back({"name", "BlockedGame", "block"});
  ASSERT_TRUE(e.Apply(bg, p));

  EXPECT_EQ(blocked.EndedBy(10s), SIGKILL);
  EXPECT_EQ(other.EndedBy(300ms), 0) << "a program that is not blocked keeps running";
  ASSERT_TRUE(e.Close());
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "app_blocked");
  EXPECT_EQ(obs[0].Severity, "warning");
  EXPECT_EQ(obs[0].Meta, (std::map<std::string, std::string>{{"action", "killed"}, {"name", "blockedgame"}}));
}

TEST(HostEnforcer, SaysWhatTheHostEnforces) {
  ostrel::testing::TempDir dir;
  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  auto e = NewEnforcer().value();
  ::unsetenv("OSTREL_DATA_DIR");
  EXPECT_EQ(e->Platform(), "linux");
  EXPECT_EQ(e->Capabilities().Map(),
            (std::map<std::string, bool>{{"app_control", true}, {"broker", false}, {"network", false},
                                         {"screen_time", false}, {"screenshots", false}, {"tamper", false},
                                         {"web_filter", true}}));
  EXPECT_TRUE(e->Close());
}

// OSTREL_DNS_LISTEN and OSTREL_DNS_UPSTREAM place the proxy; the host has no firewall, and the
// network is reported as not enforced.
TEST(HostEnforcer, TakesTheProxyAddressesFromTheEnvironment) {
  auto upstream = ostrel::testing::DnsUpstream::Start().value();
  ::setenv("OSTREL_DNS_LISTEN", "127.0.0.1:0", 1);
  ::setenv("OSTREL_DNS_UPSTREAM", upstream->Addr().c_str(), 1);
  auto pc = platformPieces();
  ::unsetenv("OSTREL_DNS_LISTEN");
  ::unsetenv("OSTREL_DNS_UPSTREAM");
  EXPECT_EQ(pc.DNSListen, "127.0.0.1:0");
  EXPECT_EQ(pc.DNSUpstream, upstream->Addr());
  EXPECT_EQ(platformPieces().DNSListen, "127.0.0.1:53535");
  EXPECT_EQ(platformPieces().DNSUpstream, "1.1.1.1:53");

  pc.PipeName.clear();
  platformEnforcer e(std::move(pc), {});
  policy::Policy p;
  p.Network.VPN.Mode = "block";
  EXPECT_EQ(e.Apply(bg, p).value(),
            (std::vector<std::string>{"network", "web_filter.dns_redirect", "app_control.applocker"}));
  auto obs = e.Events();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Type, "network_apply_error");
  EXPECT_EQ(obs[0].Meta["err"], "network: not supported on this platform");
  ASSERT_TRUE(e.Close());
}

// The trays' socket in the data folder; no sessions, no tray program, no msg.exe.
TEST(HostEnforcer, ServesTraysOnTheDataFoldersSocketAndHasNoMsgExe) {
  ostrel::testing::TempDir dir;
  ::setenv("OSTREL_DATA_DIR", dir.path().c_str(), 1);
  auto e = NewEnforcer().value();
  auto* m = dynamic_cast<enforce::Messenger*>(e.get());
  ASSERT_NE(m, nullptr);
  auto r = m->ShowMessage(bg, "Home by six");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("msg.exe: start msg.exe: ")) << r.error().text();

  EXPECT_TRUE(fs::exists(dir / "ostrel-agent.sock"));
  auto tray = ostrel::testing::TrayClient::Connect(product::kPipeName);
  ::unsetenv("OSTREL_DATA_DIR");
  ASSERT_TRUE(tray) << tray.error().text();
  EXPECT_EQ((*tray)->Next().value().Type, "lock");
  ASSERT_TRUE(e->Lock(bg, "Bedtime"));
  EXPECT_EQ(e->Events().back().Type, "session_locked");
  EXPECT_TRUE(e->Close());
  EXPECT_FALSE(fs::exists(dir / "ostrel-agent.sock"));
}

}  // namespace
}  // namespace ostrel::enforce
