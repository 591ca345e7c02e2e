// What only the Windows build shows: the data folder from a wide %ProgramData%, and messages as
// UTF-8 bytes on a redirected standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/process.h"
#include "base/win.h"
#include "config/config.h"
#include "testing/fake_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CliWindows, NonAsciiDataFolder) {
  testing::TempDir dir;
  std::filesystem::path programData = dir.path() / u8"Données Ω";
  std::filesystem::path state = programData / "Ostrel" / "agent-state.json";
  testing::ScopedEnv env("ProgramData", base::win::Narrow(programData.wstring()));
  auto backend = testing::FakeBackend::Start().value();
  backend->On("POST", "/api/agent/master-password/verify", testing::Reply{403, "no"});

  // enroll's default -state is the state file in the data folder.
  auto r = base::RunProgram(base::Context::Background(), OSTREL_EXE,
                            {"enroll", "-token", "OSL-AAAA-BBBB-CCCC", "-url", backend->url()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_TRUE(std::filesystem::exists(state));

  // uninstall reads the same file, finds the device enrolled and asks the backend; the refusal's
  // dash arrives as the UTF-8 bytes written.
  std::u8string u8 = state.u8string();
  auto store = config::Store::Open(std::string(u8.begin(), u8.end())).value();
  ASSERT_TRUE(store->Update([](config::State& st) { st.AuthToken = "tok"; }));
  r = base::RunProgram(base::Context::Background(), OSTREL_EXE, {"uninstall", "-password", "pw"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel master password rejected \xe2\x80\x94 uninstall refused\n")) << r.output;
  EXPECT_EQ(backend->Requests().back().Header("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace ostrel
