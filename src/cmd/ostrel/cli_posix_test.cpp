// What needs a shell pipe or the host's data folder setting.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "config/config.h"
#include "testing/fake_backend.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using testing::Reply;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs ostrel with text on its standard input.
base::RunResult withInput(const std::string& input, const std::vector<std::string>& args) {
  std::string cmd = "printf '" + input + "' | \"$0\" \"$@\"";
  std::vector<std::string> argv{"-c", cmd, OSTREL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return base::RunProgram(base::Context::Background(), "/bin/sh", argv);
}

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = testing::FakeBackend::Start().value();
    backend->On("POST", "/api/agent/master-password/verify", Reply{403, "no"});
    data.emplace("OSTREL_DATA_DIR", dir.path().string());
    path = (dir / "agent-state.json").string();
  }
  void TearDown() override { data.reset(); }
  void enrolled(bool withToken) {
    auto s = config::Store::Open(path).value();
    ASSERT_TRUE(s->Update([&](config::State& st) {
      st.BackendURL = backend->url();
      st.DeviceID = "dev-1";
      st.AuthToken = withToken ? "tok" : "";
    }));
  }
  testing::TempDir dir;
  std::optional<testing::ScopedEnv> data;
  std::string path;
  std::unique_ptr<testing::FakeBackend> backend;
};

TEST_F(PasswordTest, PromptedPasswordLosesItsLineEnding) {
  enrolled(true);
  auto r = withInput("s3cret\\r\\n", {"verify-master", "-state", path});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(has(r.output, "Master password: ")) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel verify: DENIED (uninstall)\n")) << r.output;
  EXPECT_EQ(backend->Requests().back().body, R"({"action":"uninstall","password":"s3cret"})");
}

TEST_F(PasswordTest, UninstallAsksOnlyAnEnrolledDevice) {
  // Never enrolled: no question, on to the removal.
  enrolled(false);
  auto r = withInput("", {"uninstall"});
  EXPECT_FALSE(has(r.output, "Master password: ")) << r.output;
  EXPECT_TRUE(backend->Requests().empty());
  // The host has no service manager or Windows token: the installer refuses as unelevated.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.output, " ostrel uninstall: run from an elevated (Administrator) prompt\n")) << r.output;

  // Enrolled: -approved from an ordinary account still asks, and a refusal stops the removal.
  enrolled(true);
  r = withInput("wrong\\n", {"uninstall", "-approved", "-reason", "parent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.output, "Master password: ")) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel master password rejected — uninstall refused\n")) << r.output;
  EXPECT_EQ(backend->Requests().back().body, R"({"action":"uninstall","password":"wrong"})");

  backend->On("POST", "/api/agent/master-password/verify", Reply{502, "gateway"});
  r = withInput("", {"uninstall", "-password", "pw"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.output, " ostrel cannot verify the master password right now (transport: master verify: status 502: gateway) — the device must be online to uninstall\n")) << r.output;
}

TEST_F(PasswordTest, InstallAsksForTheCodeOnlyWithoutOne) {
  auto r = withInput("  OSL-AAAA-BBBB-CCCC \\r\\n", {"install", "-url", "https://b.example"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.output, "Enrollment code: ")) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel install: run from an elevated (Administrator) prompt\n")) << r.output;

  r = withInput("", {"install", "-token", "OSL-AAAA-BBBB-CCCC"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(has(r.output, "Enrollment code: ")) << r.output;
}

// A run that ends before its loop (nothing to enroll with) still closes the enforcer: the exit
// code comes back from run, and the trays' socket is taken down.
TEST(Cli, ARunEndingAtStartTakesTheTraySocketDown) {
  testing::TempDir dir;
  auto r = [&] {
    testing::ScopedEnv data("OSTREL_DATA_DIR", dir.path().string()), listen("OSTREL_DNS_LISTEN", "127.0.0.1:0");
    return base::RunProgram(base::Context::Background(), OSTREL_EXE, {"run", "-state", (dir / "state.json").string()});
  }();
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel agent: enroll: backend_url not configured\n")) << r.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "ostrel-agent.sock"));
}

}  // namespace
}  // namespace ostrel
