// The setup program's course against a stand-in machine that records what the installer was
// asked and plays the service's answers; the unpacking writes real files in a folder of the
// test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/text.h"
#include "setup/setup.h"
#include "testing/temp_dir.h"

namespace ostrel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a digest in the same form as Payload::Sha256, so a payload built with it passes Unpack's
// check until a test changes its bytes or its digest.
std::string sha(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, which no
// test here expects of a file that should be there.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the service does after the install, one poll after another.
struct Poll {
  // running is what ServiceRunning answers; enrolled decides whether State comes back with a
  // device ID and an auth token.
  bool running = false;
  bool enrolled = false;
};

// Keeps every call it gets as a line of text in calls, so a test can compare the whole order at
// once, and plays back polls one State call at a time.
class FakeMachine final : public Machine {
 public:
  explicit FakeMachine(fs::path root) : root_(std::move(root)) {}

  // Hands out a copy of the public payloads, so a test damages the carried programs by editing
  // that member before Run.
  base::Result<std::vector<Payload>> Payloads() override { return payloads; }
  // Each call makes a new numbered folder under the test's root (setup-1, setup-2, ...) and
  // remembers it, so Install can check where the agent lies and a test can check the folder is
  // gone afterwards.
  base::Result<std::string> NewPayloadFolder() override {
    calls.push_back("new folder");
    const fs::path p = root_ / ("setup-" + std::to_string(++folders));
    fs::create_directory(p);
    folder = p.string();
    return folder;
  }
  base::Result<void> Install(const std::string& url, const std::string& code, const std::string& agent,
                             const std::string& tray) override {
    // URL and code are bracketed so the empty values of a repair show as "[]"; only file names are
    // kept because the folder differs between runs.
    calls.push_back("install [" + url + "] [" + code + "] " + fs::path(agent).filename().string() + " " +
                    fs::path(tray).filename().string());
    // The files are there while the installer copies them.
    installedAgent = readFile(agent);
    installedTray = readFile(tray);
    EXPECT_EQ(fs::path(agent).parent_path(), fs::path(folder));
    // The failure comes after the files were read and the call recorded, so the failing path still
    // exercises the folder's removal.
    if (installError) return base::Fail(base::Error(*installError));
    return {};
  }
  // Only State advances the script, so ServiceRunning answers from whichever entry State has
  // reached.
  bool ServiceRunning() override { return current().running; }
  // Counts each read in polled, which the tests use to see how long Run kept watching.
  config::State State() override {
    config::State st;
    if (current().enrolled) {
      st.DeviceID = "dev-1";
      st.AuthToken = "tok";
    }
    ++polled;
    return st;
  }
  void RemoveFolder(const std::string& path) override {
    calls.push_back("remove folder");
    fs::remove_all(path);
  }

  // Past the last entry the last one repeats: with three polls and polled at 5 the index is min(5,
  // 2) = 2. No polls at all means stopped and not enrolled.
  Poll current() const { return polls.empty() ? Poll{} : polls[std::min(polled, polls.size() - 1)]; }

  // Digests that match their bytes, so a default run unpacks without ErrDamaged.
  std::vector<Payload> payloads{{"ostrel.exe", "agent bytes", sha("agent bytes")},
                                {"ostrel-tray.exe", "tray bytes", sha("tray bytes")}};
  std::optional<std::string> installError;
  std::vector<Poll> polls;
  std::size_t polled = 0;
  std::vector<std::string> calls;
  std::string folder, installedAgent, installedTray;
  int folders = 0;

 private:
  fs::path root_;
};

// In Timing's order: 1 ms between polls, 20 ms of start grace, 200 ms in all, which keeps the
// waiting cases short.
constexpr Timing kFast{1ms, 20ms, 200ms};

class SetupRunTest : public ::testing::Test {
 protected:
  // Records every step Run announces, in order, into steps.
  base::Result<Outcome> run(const Request& r, Timing t = kFast) {
    return setup::Run(base::Context::Background(), m, r, t, [this](Step s) { steps.push_back(s); });
  }

  testing::TempDir tmp;
  FakeMachine m{tmp.path()};
  std::vector<Step> steps;
  Request first{false, "https://family.example", "OSL-AAAA-BBBB-CCCC"};
};

TEST_F(SetupRunTest, InstallsTheUnpackedProgramsAndWaitsForTheEnrollment) {
  // Running but not enrolled twice, then enrolled on the third State read.
  m.polls = {{true, false}, {true, false}, {true, true}};
  auto o = run(first);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(*o, Outcome::Protected);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"new folder",
                                               "install [https://family.example] [OSL-AAAA-BBBB-CCCC] ostrel.exe ostrel-tray.exe",
                                               "remove folder"}));
  EXPECT_EQ(m.installedAgent, "agent bytes");
  EXPECT_EQ(m.installedTray, "tray bytes");
  EXPECT_FALSE(fs::exists(m.folder));
  EXPECT_EQ(steps, (std::vector<Step>{Step::Unpacking, Step::Installing, Step::Connecting}));
  // Three reads: the watch ends at the first enrolled state instead of waiting out the 200 ms.
  EXPECT_EQ(m.polled, 3u);
}

TEST_F(SetupRunTest, RepairStagesNothing) {
  m.polls = {{true, true}};
  // A URL and a code are given on purpose; the installer must still receive neither.
  auto o = run(Request{true, "https://family.example", "ignored"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(*o, Outcome::Protected);
  EXPECT_EQ(m.calls[1], "install [] [] ostrel.exe ostrel-tray.exe");
}

TEST_F(SetupRunTest, WhatTheServiceDidDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    Outcome want;
  } cases[] = {
      // It ran, then stopped with the code still staged: the backend refused it.
      {"refused after running", {{true, false}, {false, false}}, Outcome::Refused},
      // Never seen running (it gave up before the first look): believed after the grace.
      {"refused before the first look", {{false, false}}, Outcome::Refused},
      {"enrolled, then stopped", {{true, false}, {false, true}}, Outcome::Stopped},
      {"still trying when the wait ends", {{true, false}}, Outcome::Offline},
  };
  // polled and calls are reset for each case so its script starts from its first entry; steps and
  // folders keep growing, which these checks do not read.
  for (const Case& c : cases) {
    m.polls = c.polls;
    m.polled = 0;
    m.calls.clear();
    auto o = run(first);
    ASSERT_TRUE(o) << c.name << ": " << o.error().text();
    EXPECT_EQ(*o, c.want) << c.name;
  }
  // A stopped service is not believed before the grace: the first poll alone did not decide.
  m.polls = {{false, false}};
  m.polled = 0;
  // 1 ms polls and a 100 ms grace: a service never seen running cannot be judged before about 100
  // polls, so more than one State read must happen. Only success is checked here, not the outcome.
  ASSERT_TRUE(run(first, Timing{1ms, 100ms, 1s}));
  EXPECT_GT(m.polled, 1u);
}

TEST_F(SetupRunTest, FailuresStopTheCourseAndRemoveTheFolder) {
  // The installer's error text must reach the caller unchanged.
  m.installError = "install: scm: OpenSCManagerW: Access is denied.";
  auto o = run(first);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "install: scm: OpenSCManagerW: Access is denied.");
  EXPECT_EQ(m.calls.back(), "remove folder");
  EXPECT_FALSE(fs::exists(m.folder));
  EXPECT_EQ(steps.back(), Step::Installing);
  // No State read: a failed install ends the course before any watching.
  EXPECT_EQ(m.polled, 0u);

  // A payload that is not what the build carried never reaches the installer.
  m.installError.reset();
  m.calls.clear();
  // Only the tray's bytes change, so its digest no longer matches and the error is prefixed with
  // its name.
  m.payloads[1].Bytes = "tray bytes, changed";
  o = run(first);
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), ErrDamaged())) << o.error().text();
  EXPECT_EQ(o.error().text(), "ostrel-tray.exe: setup: this setup program is damaged");
  // The installer is never called, yet the folder made for the payloads is still removed.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"new folder", "remove folder"}));

  // The changed tray is dropped, leaving only the good agent; one program short must also fail as
  // ErrDamaged.
  m.payloads.pop_back();
  o = run(first);
  ASSERT_FALSE(o);
  EXPECT_TRUE(base::Is(o.error(), ErrDamaged())) << o.error().text();

  // Cancelled while waiting for the service.
  m.payloads = FakeMachine(tmp.path()).payloads;
  m.polls = {{true, false}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Run starts; the polls alone would keep it waiting as running and not
  // enrolled.
  cancel();
  o = setup::Run(ctx, m, first, kFast, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "setup: cancelled");
}

TEST(UnpackTest, WritesCheckedFilesAndRemovesADamagedOne) {
  testing::TempDir tmp;
  std::vector<Payload> ps{{"a.exe", "aaa", sha("aaa")}, {"b.exe", "bbb", sha("not bbb")}};
  auto r = Unpack(ps, tmp.path().string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrDamaged()));
  // The first file is checked and kept even though the second fails; only the damaged one is
  // removed.
  EXPECT_EQ(readFile(tmp / "a.exe"), "aaa");
  EXPECT_FALSE(fs::exists(tmp / "b.exe"));

  ps[1].Sha256 = sha("bbb");
  // Same folder again: the existing a.exe is written over and both paths come back in payload
  // order.
  r = Unpack(ps, tmp.path().string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{(tmp / "a.exe").string(), (tmp / "b.exe").string()}));
  EXPECT_EQ(readFile(tmp / "b.exe"), "bbb");

  // A folder that is not there: the write's own error, under the file's name.
  r = Unpack(ps, (tmp / "missing").string());
  ASSERT_FALSE(r);
  // The first payload already fails, so the message names a.exe, and it is not reported as damage.
  EXPECT_TRUE(r.error().text().starts_with("setup: unpack a.exe: ")) << r.error().text();
  EXPECT_FALSE(base::Is(r.error(), ErrDamaged()));
}

TEST(SetupRequestTest, CodeAndURLAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    Request r;
    bool ok;
  } cases[] = {
      {{false, "https://family.example", "OSL-AAAA-BBBB-CCCC"}, true},
      {{false, "http://127.0.0.1:8080", "OSL-AAAA-BBBB-CCCC"}, true},  // the machine itself
      {{false, "https://family.example", ""}, false},
      {{false, "http://family.example", "OSL-AAAA-BBBB-CCCC"}, false},  // plain HTTP off the machine
      {{false, "", "OSL-AAAA-BBBB-CCCC"}, false},
      {{true, "", ""}, true},  // a repair takes neither
  };
  // Only whether CheckRequest succeeds is compared; the case's URL and code are printed when it
  // differs.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRequest(c.r).has_value(), c.ok) << c.r.BackendURL << " [" << c.r.Code << "]";
  }
  // This text is shown beside the code field as it stands.
  EXPECT_EQ(CheckRequest({false, "https://family.example", ""}).error().text(),
            "Type the enrollment code shown on your parent dashboard (it looks like OSL-XXXX-XXXX-XXXX).");
  // Blanks, CR and LF around the code go; the code itself is untouched.
  EXPECT_EQ(CleanCode("  OSL-AAAA-BBBB-CCCC\r\n"), "OSL-AAAA-BBBB-CCCC");
}

TEST(SetupRequestTest, RepairOnlyWhereTheServiceIsThereAndEnrolled) {
  config::State enrolled, staged;
  enrolled.DeviceID = "dev-1";
  enrolled.AuthToken = "tok";
  staged.EnrollToken = "OSL-AAAA-BBBB-CCCC";
  EXPECT_TRUE(OffersRepair(true, enrolled));
  // An earlier install whose code was refused asks for a code again.
  EXPECT_FALSE(OffersRepair(true, staged));
  EXPECT_FALSE(OffersRepair(false, enrolled));
}

TEST(SetupWordsTest, InstallerErrorsInAParentsWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"install: run from an elevated (Administrator) prompt", "Setup needs administrator rights"},
      {"install: copy agent: open C:\\x: Access is denied.", "Setup could not copy Ostrel's files"},
      {"install: mkdir: CreateDirectoryW: Access is denied.", "Setup could not copy Ostrel's files"},
      {"setup: unpack ostrel.exe: disk full", "Setup could not copy Ostrel's files"},
      {"install: mkdir data: move aside: busy", "Setup could not prepare Ostrel's settings"},
      {"install: acl: icacls: exit status 5: denied", "Setup could not prepare Ostrel's settings"},
      {"install: write state: config: write tmp: disk full", "Setup could not prepare Ostrel's settings"},
      {"install: create service: CreateServiceW: The account name is invalid.", "Windows did not let setup start Ostrel"},
      {"install: start service: StartServiceW: The service is disabled.", "Windows did not let setup start Ostrel"},
      {"install: registry uninstall key: RegCreateKeyExW: Access is denied.", "Windows did not let setup start Ostrel"},
      {"something nobody foresaw", "Setup could not finish"},
  };
  // The headings depend on the error text: "install: mkdir:" is about copying files while
  // "install: mkdir data:" is about settings, and an unpacking error counts as copying.
  for (const auto& [text, heading] : cases) EXPECT_EQ(Explain(base::Error(text)).Heading, heading) << text;
  // Damage is recognised through ErrDamaged itself, even under a file-name prefix.
  EXPECT_EQ(Explain(base::Wrap("ostrel.exe: ", ErrDamaged())).Heading, "This setup program is damaged");

  EXPECT_EQ(OutcomeWords(Outcome::Protected, false).Heading, "Installed \u2014 this PC is now protected");
  EXPECT_EQ(OutcomeWords(Outcome::Protected, true).Heading, "Installed \u2014 this PC is now protected");
  // A repair shares the heading but gets its own body.
  EXPECT_NE(OutcomeWords(Outcome::Protected, true).Body, OutcomeWords(Outcome::Protected, false).Body);
}

}  // namespace
}  // namespace ostrel::setup
