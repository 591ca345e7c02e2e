// The command line as a user meets it: the real executable, started as a child process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/version.h"
#include "config/config.h"
#include "testing/fake_backend.h"
#include "testing/temp_dir.h"

namespace ostrel {
namespace {

using testing::Reply;

// One finished run of the executable: its exit code and the output text that the assertions search
// with has.
struct Outcome {
  std::int64_t code;
  std::string output;
};

// Starts OSTREL_EXE with args (command word first) under a background context and keeps only the
// exit code and output of the result.
Outcome ostrel(const std::vector<std::string>& args) {
  auto r = base::RunProgram(base::Context::Background(), OSTREL_EXE, args);
  return {r.exitCode, r.output};
}

// Plain substring test; an empty part always matches because find("") returns 0, so every expected
// fragment must be non-empty to check anything.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The exact line `version` must print, built from the same constants the binary uses: "ostrel ",
// AgentVersion, a space, BuildPlatform, then a newline.
std::string versionLine() { return "ostrel " + std::string(base::AgentVersion) + " " + base::BuildPlatform() + "\n"; }

// Each case pairs arguments with an exit code and an output fragment: 1 for usage and command
// errors (command words are case-sensitive, so "RUN" is unknown), 0 for help and version (extra
// arguments to version are ignored), 2 for flag parse errors such as an undefined flag or a bad
// boolean.
TEST(Cli, CommandWordsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t code;
    std::string output;
  } cases[] = {
      {{}, 1, " ostrel usage: ostrel <run|enroll|verify-master|install|uninstall|version> [flags]\n"},
      {{"RUN"}, 1, " ostrel unknown command \"RUN\"\n"},
      {{"version", "extra", "-x"}, 0, versionLine()},
      {{"enroll", "-token", "OSL-1"}, 1, " ostrel enroll requires -token and -url\n"},
      {{"enroll", "-h"}, 0, "Usage of enroll:\n  -state string\n    \tpath to agent state file (default "},
      {{"enroll", "-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of enroll:\n"},
      {{"verify-master", "-help"}, 0,
       "  -action string\n    \tuninstall|policy_change|stop_service|disable_filter (default \"uninstall\")\n"},
      {{"uninstall", "-approved=maybe"}, 2, "invalid boolean value \"maybe\" for -approved: parse error\n"},
      {{"install", "-h"}, 0, "  -token string\n    \tenrollment code from the parent dashboard (OSL-XXXX-XXXX-XXXX)\n"},
  };
  for (const auto& c : cases) {
    auto r = ostrel(c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(has(r.output, c.output)) << r.output;
  }
  // The cases above only check containment; here version's whole output must equal the line, with
  // nothing else printed.
  EXPECT_EQ(ostrel({"version"}).output, versionLine());
}

// enroll may change only BackendURL and EnrollToken: a state file already holding device ID dev-1,
// token tok and held policy version 4 must keep all three after enrolling against a new URL.
TEST(Cli, EnrollStagesOnlyTheURLAndCode) {
  testing::TempDir dir;
  std::string path = (dir / "agent-state.json").string();
  {
    auto s = config::Store::Open(path).value();
    ASSERT_TRUE(s->Update([](config::State& st) {
      st.BackendURL = "https://old.example";
      st.DeviceID = "dev-1";
      st.AuthToken = "tok";
      st.HeldPolicyVer = 4;
    }));
  }
  auto r = ostrel({"enroll", "-token", "OSL-AAAA-BBBB-CCCC", "-url", "https://new.example", "-state", path});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel enrollment staged; run `agent run` to complete enroll and start\n")) << r.output;
  // The enrollment code must never be echoed back in the output.
  EXPECT_FALSE(has(r.output, "OSL-AAAA")) << "the code is a credential";
  auto st = config::Store::Open(path).value()->Get();
  EXPECT_EQ(st.BackendURL, "https://new.example");
  EXPECT_EQ(st.EnrollToken, "OSL-AAAA-BBBB-CCCC");
  EXPECT_EQ(st.DeviceID, "dev-1");
  EXPECT_EQ(st.AuthToken, "tok");
  EXPECT_EQ(st.HeldPolicyVer, 4);

  // A file holding only "{" cannot be parsed, so enroll ends with exit code 1 and the parse error
  // in its output.
  std::ofstream(dir / "broken.json") << "{";
  r = ostrel({"enroll", "-token", "x", "-url", "https://y.example", "-state", (dir / "broken.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.output, " ostrel open state: config: parse: unexpected end of JSON input\n")) << r.output;
}

// Refused like a bad flag, before the state is touched or an enrollment code asked for.
TEST(Cli, BackendURLMustBeHttpsOrLoopback) {
  testing::TempDir dir;
  const std::string path = (dir / "agent-state.json").string();
  const std::string plain =
      " is plain http to another computer: only https:// is accepted (plain http only to 127.0.0.1, ::1 or localhost)\n";
  struct Case {
    std::vector<std::string> args;
    std::int64_t code;
    std::string output;
  } cases[] = {
      {{"enroll", "-token", "OSL-1", "-url", "http://backend.example", "-state", path}, 2,
       " ostrel enroll: transport: backend URL http://backend.example" + plain},
      {{"enroll", "-token", "OSL-1", "-url", "ftp://localhost", "-state", path}, 2,
       " ostrel enroll: transport: backend URL ftp://localhost is not https://\n"},
      {{"install", "-url", "http://10.1.2.3:8080/", "-token", "OSL-1"}, 2,
       " ostrel install: transport: backend URL http://10.1.2.3:8080" + plain},
      {{"install", "-url", "backend.example"}, 2,
       " ostrel install: transport: backend URL: parse \"backend.example\": missing protocol scheme\n"},
      {{"enroll", "-token", "OSL-1", "-url", "http://127.0.0.1:9", "-state", path}, 0, " ostrel enrollment staged"},
      {{"enroll", "-token", "OSL-1", "-url", "http://[::1]:9", "-state", path}, 0, " ostrel enrollment staged"},
      {{"enroll", "-token", "OSL-1", "-url", "http://localhost:9", "-state", path}, 0, " ostrel enrollment staged"},
  };
  // The state file is removed before each case, so its presence afterwards shows whether that run
  // wrote it: only accepted URLs (exit 0) may create it, and no case may prompt for an enrollment
  // code.
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    auto r = ostrel(c.args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(has(r.output, c.output)) << r.output;
    EXPECT_FALSE(has(r.output, "Enrollment code: ")) << r.output;
    EXPECT_EQ(std::filesystem::exists(path), c.code == 0) << r.output;
  }
}

// With no backend URL the run fails at once, but it first logs its platform and capabilities.
TEST(Cli, RunNamesItsPlatformThenStartsTheAgent) {
  testing::TempDir dir;
  std::string path = (dir / "agent-state.json").string();
  // Nothing to enroll with: the agent ends at once, and the run with it.
  auto r = ostrel({"run", "-state", path});
  EXPECT_EQ(r.code, 1) << r.output;
  // The part of BuildPlatform before its first '/', or the whole string when it has none, since
  // find returns npos.
  std::string platform = base::BuildPlatform().substr(0, base::BuildPlatform().find('/'));
  // Windows enforces everything; the host filters names and stops programs.
  std::string caps = platform == "windows" ? "caps=map[app_control:true broker:true network:true screen_time:true "
                                             "screenshots:true tamper:true web_filter:true]"
                                           : "caps=map[app_control:true broker:false network:false screen_time:false "
                                             "screenshots:false tamper:false web_filter:true]";
  // The capability map is printed with keys in sorted order (see mapText in main), so the expected
  // string lists them alphabetically.
  EXPECT_TRUE(has(r.output, " ostrel platform=" + platform + " " + caps + "\n")) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel agent: enroll: backend_url not configured\n")) << r.output;

  // As with enroll, an unparsable state file ends run with exit code 1.
  std::ofstream(dir / "broken.json") << "{";
  r = ostrel({"run", "-state", (dir / "broken.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.output, " ostrel open state: config: parse: unexpected end of JSON input\n")) << r.output;
}

// Fixture: a fake backend and a state file enrolled against it as device dev-1 with auth token
// tok, so verify-master goes on to ask the backend.
class VerifyMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend = testing::FakeBackend::Start().value();
    path = (dir / "agent-state.json").string();
    auto s = config::Store::Open(path).value();
    ASSERT_TRUE(s->Update([&](config::State& st) {
      st.BackendURL = backend->url();
      st.DeviceID = "dev-1";
      st.AuthToken = "tok";
    }));
  }
  testing::TempDir dir;
  std::string path;
  std::unique_ptr<testing::FakeBackend> backend;
};

// Arguments reach the program as UTF-8 whatever the system's code page: a state file in a folder
// with non-ASCII letters is written where it was asked.
TEST(Cli, NonAsciiStatePath) {
  testing::TempDir dir;
  // The folder name is a UTF-8 literal; the path's UTF-8 bytes are copied into a std::string, so
  // the argument passed to the child is those bytes.
  std::filesystem::path file = dir.path() / u8"Données Ω" / "agent-state.json";
  std::u8string u8 = file.u8string();
  std::string path(u8.begin(), u8.end());
  auto r = ostrel({"enroll", "-token", "OSL-AAAA-BBBB-CCCC", "-url", "https://new.example", "-state", path});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(std::filesystem::exists(file)) << path;
  // Reopening the same bytes as a path must find the staged token, so the child and the test agree
  // on where the file is.
  EXPECT_EQ(config::Store::Open(path).value()->Get().EnrollToken, "OSL-AAAA-BBBB-CCCC");
}

// Expected exit codes: 0 when the backend answers ok, 1 for a denial (ok:false or status 403), 2
// for transport failures such as 429 or 500; every case also checks that the password stays out of
// the output but reaches the request body, sent with the bearer token.
TEST_F(VerifyMasterTest, AnswersThroughTheExitCode) {
  struct Case {
    Reply reply;
    std::vector<std::string> extra;
    std::int64_t code;
    std::string line;
  } cases[] = {
      {{200, R"({"ok":true,"action":"stop_service"})"}, {"-action", "stop_service"}, 0, " ostrel verify: OK (stop_service)\n"},
      {{200, R"({"ok":false})"}, {}, 1, " ostrel verify: DENIED (uninstall)\n"},
      {{403, "no"}, {}, 1, " ostrel verify: DENIED (uninstall)\n"},
      {{429, "slow down"}, {}, 2, " ostrel verify: transport: master verify: rate limited\n"},
      {{500, "oops"}, {}, 2, " ostrel verify: transport: master verify: status 500: oops\n"},
  };
  for (const auto& c : cases) {
    // Each case replaces the verify route's reply before its run, and each run sends one request,
    // so Requests().back() is this case's request.
    backend->On("POST", "/api/agent/master-password/verify", c.reply);
    std::vector<std::string> args{"verify-master", "-password", "hunter2", "-state", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = ostrel(args);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_TRUE(has(r.output, c.line)) << r.output;
    EXPECT_FALSE(has(r.output, "hunter2"));
    auto req = backend->Requests().back();
    EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
    EXPECT_TRUE(has(req.body, R"("password":"hunter2")")) << req.body;
  }
}

// Without an auth token verify-master exits 1, unless -if-enrolled is given, which accepts with
// exit 0 and no password check.
TEST_F(VerifyMasterTest, RefusesWithoutEnrollmentOrBackend) {
  testing::TempDir other;
  auto r = ostrel({"verify-master", "-password", "p", "-state", (other / "none.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.output, " ostrel device not enrolled\n")) << r.output;
  // As uninstall asks no password there, the installer's check may accept such a device; an
  // enrolled one is still checked.
  r = ostrel({"verify-master", "-if-enrolled", "-password", "p", "-state", (other / "none.json").string()});
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel verify: OK (uninstall): device not enrolled\n")) << r.output;

  // Once the fake backend is destroyed its URL no longer answers, so the request fails in
  // transport with exit 2; -if-enrolled does not turn that into acceptance, because this device is
  // enrolled.
  backend.reset();  // nobody answers
  r = ostrel({"verify-master", "-password", "p", "-state", path});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(has(r.output, " ostrel verify: transport: master verify: ")) << r.output;
  r = ostrel({"verify-master", "-if-enrolled", "-password", "p", "-state", path});
  EXPECT_EQ(r.code, 2) << r.output;
}

}  // namespace
}  // namespace ostrel
