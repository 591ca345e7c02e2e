// The host's real pieces: programs really run; the Windows facilities say they are missing.
#include <gtest/gtest.h>

#include "install/install_internal.h"

namespace ostrel::install {
namespace {

TEST(HostSystemTest, RunCarriesARealProgramsOutput) {
  auto r = run(RealSystem(), "sh", {"-c", "echo oops; echo more >&2; exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sh: exit status 3: oops\nmore\n");
  EXPECT_TRUE(run(RealSystem(), "true", {}));
  auto missing = run(RealSystem(), "ostrel-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("ostrel-no-such-program: start ostrel-no-such-program: ", 0), 0u)
      << missing.error().text();
}

TEST(HostSystemTest, NoServiceManagerRegistryOrToken) {
  EXPECT_FALSE(IsInstalled());
  auto m = RealSystem().ConnectServiceManager();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "service manager: not supported on this platform");
  auto r = Install("https://b.example", "", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "install: run from an elevated (Administrator) prompt");
  EXPECT_EQ(Uninstall(false).error().text(), "uninstall: run from an elevated (Administrator) prompt");
}

}  // namespace
}  // namespace ostrel::install
