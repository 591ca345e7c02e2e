#include <gtest/gtest.h>

#include "base/win.h"
#include "network/network_internal.h"

namespace ostrel::network {
namespace {

// Passes every run to the real runner and keeps what came back.
class Recorder final : public Runner {
 public:
  std::vector<base::RunResult> results;
  base::RunResult Run(const base::Context& ctx, const std::string& program,
                      const std::vector<std::string>& args) override {
    results.push_back(real_->Run(ctx, program, args));
    return results.back();
  }

 private:
  std::shared_ptr<Runner> real_ = newProgramRunner();
};

// Wine's powershell.exe is a stand-in that does nothing and exits 0; a real start is all that is
// checked here (the command texts are checked through a fake runner).
TEST(WindowsApplier, StartsPowerShell) {
  auto rec = std::make_shared<Recorder>();
  winApplier a(rec, base::SystemProgram(kPowerShell).value());
  policy::Network n;
  n.DNS.Lock = true;
  n.DNS.Resolver = "10.0.0.53";
  n.VPN.Mode = "block";
  Plan p = BuildPlan(n);
  SortStableByAction(p);
  auto r = a.Apply(base::Context::Background(), p, true);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(rec->results.size(), 1u + 7 + 1 + 1);
  for (const auto& res : rec->results) EXPECT_EQ(res.exitCode, 0);
  EXPECT_TRUE(a.DetectedTunnels().empty());
}

TEST(WindowsApplier, PowerShellOfTheSystemFolder) {
  auto ps = base::SystemProgram(kPowerShell);
  ASSERT_TRUE(ps) << ps.error().text();
  wchar_t sys[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(sys, MAX_PATH), 0u);
  EXPECT_EQ(*ps, base::win::Narrow(sys) + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(WindowsApplier, NewApplierUsesPowerShell) {
  auto r = NewApplier()->Apply(base::Context::Background(), Plan{}, true);
  EXPECT_TRUE(r) << r.error().text();
}

}  // namespace
}  // namespace ostrel::network
