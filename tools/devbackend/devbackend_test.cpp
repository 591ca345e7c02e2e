/*
 * Tests drive a DevBackend started in a fresh temporary folder through the real transport client,
 * the admin helper and plain HTTP, and check both the answers and the lines the backend prints.
 * Lines collects those printed lines behind a mutex and a condition variable, so a test can wait
 * for a line that a server thread prints after the client call has returned. Small helpers enroll
 * a device, send a heartbeat as a given agent version and fetch a URL. Each test makes its own
 * folder and backend, so no state is shared between tests apart from the environment variables the
 * last test sets and clears.
 */
#include "devbackend.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "agent/agent.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "enforce/enforcer.h"
#include "policy/policy.h"
#include "testing/temp_dir.h"

namespace ostrel::devbackend {
namespace {

using namespace std::chrono_literals;
// One background context shared by every client call in these tests; none of them is cancelled
// except the agent's own context in the last test.
const base::Context bg = base::Context::Background();

// The printed lines, which tests can wait for.
class Lines {
 public:
  // The returned callback captures this, so a Lines object must outlive the backend it is given
  // to; each test declares it before the backend, which destroys the backend first.
  Print print() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu_);
      // substr(9) needs every printed line to be at least nine characters long; a shorter line
      // would throw std::out_of_range inside the server's print call.
      lines_.emplace_back(l.substr(9));  // without "15:04:05 "
      // Wakes every WaitFor caller so that each can rescan the whole list for its own needle.
      cv_.notify_all();
    };
  }
  // Scans every line printed since the backend started, so a line printed before the call still
  // counts; returns false only when max passes with no match.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds max = 15s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] {
      for (auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }
  std::string Dump() {
    std::lock_guard lk(mu_);
    return fmt::format("{}", fmt::join(lines_, "\n"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The backend gets a subfolder of the temporary folder, so the first Start has to create it, as it
// would on a first run.
std::string dirOf(const testing::TempDir& t) { return (t / "backend").string(); }

TEST(DevBackend, SpeaksTheAgentsAPI) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  EXPECT_TRUE(b->url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(base::ReadFile(dirOf(tmp) + "/url").value(), b->url() + "\n");
  std::string code = b->NewCode().value();
  // The code has the form "OSL-XXXX-XXXX-XXXX": 3 + 1 + 4 + 1 + 4 + 1 + 4 = 18 characters.
  EXPECT_EQ(code.size(), 18u);
  EXPECT_TRUE(code.starts_with("OSL-")) << code;

  auto anon = transport::Client::New(b->url(), "");
  // An unknown code is refused with HTTP 403 before any device is created; the hostname "pc"
  // appears in the refusal line checked below.
  auto refused = anon->Enroll(bg, "OSL-NOPE-NOPE-NOPE", "windows", "pc", "0.3.1", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("status 403"), std::string::npos) << refused.error().text();

  auto id = anon->Enroll(bg, code, "windows", "kid-pc", "0.3.1", {{"screen_time", true}}, {}).value();
  EXPECT_TRUE(id.DeviceID.starts_with("dev-"));
  EXPECT_EQ(id.PubKeyB64, b->PublicKeyBase64());
  // A second enrollment with the same code fails because a code is removed from Saved.Codes once
  // it is used.
  EXPECT_FALSE(anon->Enroll(bg, code, "windows", "kid-pc", "0.3.1", {}, {}));  // a code is used once

  // Without the device's token nothing is served.
  EXPECT_FALSE(anon->FetchPolicy(bg, id.DeviceID, 0));
  auto cli = transport::Client::New(b->url(), id.AuthToken);
  // Asking with version 0 gets the whole signed document; it is verified with the key returned at
  // enrollment, which must equal the backend's key.
  auto fetched = cli->FetchPolicy(bg, id.DeviceID, 0).value();
  ASSERT_TRUE(fetched.Changed);
  auto p = policy::Verify(fetched.Document, base::Base64Decode(id.PubKeyB64).value());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Version, 1);
  // Once the device reports holding version 1, the same policy counts as unchanged and no document
  // is sent.
  EXPECT_FALSE(cli->FetchPolicy(bg, id.DeviceID, 1).value().Changed);

  std::string cmd = b->Queue("", "message", R"({"text":"hi"})", "mum").value();
  // The extra fields locked and device_minutes_today show up in the heartbeat log line as
  // "locked=false, 3 min today".
  auto hb = cli->SendHeartbeat(bg, transport::Heartbeat{id.DeviceID, "0.3.1", 1, "ok", base::Time::Now(),
                                                        {{"locked", false}, {"device_minutes_today", 3}}})
                .value();
  ASSERT_EQ(hb.Commands.size(), 1u);
  EXPECT_EQ(hb.Commands[0].ID, cmd);
  EXPECT_EQ(hb.Commands[0].Payload.text, R"({"text":"hi"})");
  EXPECT_EQ(hb.PolicyVersion, 1);
  // Delivered once.
  EXPECT_TRUE(cli->SendHeartbeat(bg, transport::Heartbeat{}).value().Commands.empty());
  // A rejection with an error text is logged as "rejected (...)" on the ack line checked below.
  ASSERT_TRUE(cli->AckCommandErr(bg, cmd, "rejected", "messages not supported on linux"));
  ASSERT_TRUE(cli->SendEvents(bg, {transport::Event{id.DeviceID, "limit_reached", "info", base::Time::Now(),
                                                    base::json::Raw{R"({"reason":"Daily time limit reached","trigger":"daily_budget"})"}}}));
  ASSERT_TRUE(cli->SendActivity(bg, {activity::Web{"example.com", "", "allow", "", base::Time::Now()}}, {}));
  // A wrong password yields a successful call whose value is false, not a transport error.
  EXPECT_FALSE(cli->VerifyMasterPassword(bg, "wrong", "uninstall").value());

  // The expected lines run in the order the calls were made, but each one is searched on its own,
  // so the order itself is not checked.
  for (const std::string& want : std::vector<std::string>{
           "enroll    refused from \"pc\": unknown or used enrollment code",
           "enroll    " + id.DeviceID + " enrolled: host \"kid-pc\", agent 0.3.1, platform windows, capabilities [screen_time]",
           "policy    v1 signed and sent to " + id.DeviceID,
           "policy    " + id.DeviceID + " holds v1: nothing newer",
           "queued    " + cmd + " message {\"text\":\"hi\"} for " + id.DeviceID,
           "heartbeat " + id.DeviceID + ": agent 0.3.1, policy v1, locked=false, 3 min today, tamper ok; sent " + cmd + " message",
           "ack       " + cmd + " message from " + id.DeviceID + ": rejected (messages not supported on linux)",
           "event     " + id.DeviceID + ": limit_reached (info) reason=\"Daily time limit reached\" trigger=daily_budget",
           "activity  " + id.DeviceID + ": 1 web [example.com allow], 0 app []",
           "master    " + id.DeviceID + ": password for uninstall refused",
       }) {
    // Each line gets one second here instead of the fifteen-second default, which keeps a failing
    // run short.
    EXPECT_TRUE(lines.WaitFor(want, 1s)) << want << "\n" << lines.Dump();
  }
}

// The parent's answer to a request for more time: the minutes the device asked for last, or as
// many as given, as "grant_bonus"; through the admin API as the command line sends it.
TEST(DevBackend, GrantAnswersARequestForMoreTime) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  auto id = transport::Client::New(b->url(), "")->Enroll(bg, b->NewCode().value(), "windows", "kid-pc", "0.3.1", {}, {}).value();
  auto cli = transport::Client::New(b->url(), id.AuthToken);

  // No time_requested event has arrived yet, so a grant without minutes has nothing to go by and
  // is refused.
  auto nothing = Admin(dirOf(tmp), "POST", "grant", "{}");
  ASSERT_FALSE(nothing);
  // The search puts a backslash before the quote because the id appears quoted inside JSON text in
  // the error.
  EXPECT_NE(nothing.error().text().find("no request for more time from \\\"" + id.DeviceID), std::string::npos)
      << nothing.error().text();

  // The event carries minutes as a JSON string, such as "30", yet the grant reports it as the
  // number 30.
  auto request = [&](const char* minutes) {
    return transport::Event{id.DeviceID, "time_requested", "info", base::Time::Now(),
                            base::json::Raw{fmt::format(R"({{"minutes":"{}","user":"kid"}})", minutes)}};
  };
  ASSERT_TRUE(cli->SendEvents(bg, {request("15"), request("30")}));
  // Of the two requests, 15 and then 30, the latest wins: an empty body grants 30 minutes to the
  // device enrolled last as cmd-1.
  EXPECT_EQ(Admin(dirOf(tmp), "POST", "grant", "{}").value(), R"({"id":"cmd-1","minutes":30})");
  // Given minutes override the request; this is the second queued command, cmd-2.
  EXPECT_EQ(Admin(dirOf(tmp), "POST", "grant", R"({"minutes":5})").value(), R"({"id":"cmd-2","minutes":5})");
  // Negative minutes and an unknown device are both refused and queue nothing, so the heartbeat
  // below carries exactly two commands.
  EXPECT_FALSE(Admin(dirOf(tmp), "POST", "grant", R"({"minutes":-5})"));
  EXPECT_FALSE(Admin(dirOf(tmp), "POST", "grant", R"({"device_id":"dev-none"})"));

  auto hb = cli->SendHeartbeat(bg, transport::Heartbeat{id.DeviceID, "0.3.1", 1, "ok", base::Time::Now(), {}}).value();
  // Both grants arrive in one heartbeat, in the order they were queued, each issued by "parent".
  ASSERT_EQ(hb.Commands.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(hb.Commands[i].Type, "grant_bonus");
    EXPECT_EQ(hb.Commands[i].IssuedBy, "parent");
  }
  EXPECT_EQ(hb.Commands[0].Payload.text, R"({"minutes":30})");
  EXPECT_EQ(hb.Commands[1].Payload.text, R"({"minutes":5})");
  EXPECT_TRUE(lines.WaitFor("event     " + id.DeviceID + ": time_requested (info) minutes=30 user=kid", 1s)) << lines.Dump();
}

TEST(DevBackend, KeepsItsKeyAndDevicesAndGuardsItsAdminAPI) {
  testing::TempDir tmp;
  Lines lines;
  std::string key, device;
  {
    // The first backend lives only inside this block; its destructor runs before the second Start
    // reopens the same folder.
    auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
    key = b->PublicKeyBase64();
    auto id = transport::Client::New(b->url(), "")->Enroll(bg, b->NewCode().value(), "windows", "pc", "0.3.1", {}, {});
    device = id.value().DeviceID;
  }
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  EXPECT_EQ(b->PublicKeyBase64(), key);
  // The device enrolled before the restart is still the last enrolled one; numbering starts again
  // at cmd-1 because the queue and its counter live only in memory.
  EXPECT_EQ(b->Queue("", "lock", "", "parent").value(), "cmd-1");  // the device is still known
  EXPECT_FALSE(b->Queue("dev-unknown", "lock", "", "parent"));
  // A payload that is not valid JSON is refused before anything is queued, so the admin command
  // below becomes cmd-2.
  EXPECT_FALSE(b->Queue("", "message", "{not json", "parent"));

  // The admin client finds the backend through its folder.
  auto id = Admin(dirOf(tmp), "POST", "command", R"({"type":"unlock"})");
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, R"({"id":"cmd-2"})");
  auto status = Admin(dirOf(tmp), "GET", "status", "").value();
  EXPECT_NE(status.find("\"device_id\":\"" + device + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"type\":\"unlock\""), std::string::npos) << status;

  auto http = base::NewHttpClient();
  // A request with the wrong bearer token is answered with 401 rather than being handled.
  base::HttpRequest req{"POST", b->url() + "/admin/code", {{"Authorization", "Bearer wrong"}}, "{}", nullptr};
  EXPECT_EQ(http->Do(bg, req).value().status, 401);
}

// A device enrolled at b, with its client.
struct Enrolled {
  std::string ID;
  std::shared_ptr<transport::Client> Cli;
};
// Each call uses up a new enrollment code and returns a client that holds the new device's token.
Enrolled enrollAt(DevBackend& b) {
  auto id = transport::Client::New(b.url(), "")->Enroll(bg, b.NewCode().value(), "windows", "pc", "0.3.1", {}, {});
  return {id.value().DeviceID, transport::Client::New(b.url(), id.value().AuthToken)};
}

// The heartbeat's extra map is empty, so the backend logs "locked=?" and "? min today" for it.
base::Result<transport::HeartbeatResponse> beat(const Enrolled& d, const std::string& version) {
  return d.Cli->SendHeartbeat(bg, transport::Heartbeat{d.ID, version, 1, "ok", base::Time::Now(), {}});
}

// No authorization header: files under /files/ are fetched without a token. value() fails only on
// a transport error; HTTP statuses such as 404 still come back.
base::HttpResponse get(const std::string& url) {
  return base::NewHttpClient()->Do(bg, base::HttpRequest{"GET", url, {}, "", nullptr}).value();
}

TEST(DevBackend, OffersABuildItServesAndSigns) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  std::string agentPath = (tmp / "ostrel.exe").string(), trayPath = (tmp / "ostrel-tray.exe").string();
  // The content holds a NUL and a 0xff byte, so its length of 16 is given explicitly; a plain
  // string literal would stop at the NUL.
  ASSERT_TRUE(base::WriteFileSync(agentPath, std::string("MZ agent 0.3.2\0\xff", 16), 0644));
  ASSERT_TRUE(base::WriteFileSync(trayPath, "MZ tray", 0644));
  const std::string agentSum = base::HexEncode(base::Sha256(std::string("MZ agent 0.3.2\0\xff", 16)));
  const std::string traySum = base::HexEncode(base::Sha256("MZ tray"));
  const std::string pub = base::Base64Decode(b->PublicKeyBase64()).value();
  auto d = enrollAt(*b);

  // beat is called with value(), so this checks an answered heartbeat with no Update in it, not a
  // failed one.
  EXPECT_FALSE(beat(d, "0.3.1").value().Update) << "nothing is offered before an offer";

  auto o = b->Offer("0.3.2", agentPath, trayPath);
  ASSERT_TRUE(o) << o.error().text();
  // The file is served as it was when offered, whatever happens to it afterwards.
  ASSERT_TRUE(base::WriteFileSync(agentPath, "changed", 0644));
  for (int i = 0; i < 2; ++i) {  // in every heartbeat answer
    auto hb = beat(d, "0.3.1").value();
    ASSERT_TRUE(hb.Update);
    const update::Offer& u = *hb.Update;
    EXPECT_EQ(u.Version, "0.3.2");
    EXPECT_EQ(u.URL, b->url() + "/files/0.3.2/ostrel.exe");
    EXPECT_EQ(u.SHA256, agentSum);
    EXPECT_EQ(u.TrayURL, b->url() + "/files/0.3.2/ostrel-tray.exe");
    EXPECT_EQ(u.TraySHA256, traySum);
    // The signed message is "ostrel-update|v1|" followed by version, agent digest and tray digest,
    // joined by "|", and is checked with the public policy key.
    EXPECT_TRUE(base::Ed25519Verify(pub, "ostrel-update|v1|0.3.2|" + agentSum + "|" + traySum,
                                    base::Base64Decode(u.Signature).value()));
    EXPECT_EQ(get(u.URL).body, std::string("MZ agent 0.3.2\0\xff", 16));
    EXPECT_EQ(get(u.TrayURL).body, "MZ tray");
  }
  // Only paths registered by an offer are served; an unknown version gets 404.
  EXPECT_EQ(get(b->url() + "/files/0.3.9/ostrel.exe").status, 404);

  // Without a tray the signed message ends with the separator.
  ASSERT_TRUE(base::WriteFileSync(agentPath, "MZ agent 0.4.0", 0644));
  // The new offer replaces 0.3.2 in heartbeat answers but leaves its files registered.
  auto plain = b->Offer("0.4.0", agentPath, "").value();
  auto hb = beat(d, "0.3.1").value();
  ASSERT_TRUE(hb.Update);
  EXPECT_EQ(hb.Update->Version, "0.4.0");
  EXPECT_TRUE(hb.Update->TrayURL.empty());
  EXPECT_TRUE(hb.Update->TraySHA256.empty());
  // With no tray the message still ends with a "|", so the tray digest is an empty last field.
  EXPECT_TRUE(base::Ed25519Verify(pub, "ostrel-update|v1|0.4.0|" + plain.SHA256 + "|",
                                  base::Base64Decode(hb.Update->Signature).value()));
  EXPECT_EQ(get(b->url() + "/files/0.3.2/ostrel.exe").status, 200) << "earlier files stay served";

  b->Withdraw();
  EXPECT_FALSE(beat(d, "0.3.1").value().Update);

  // Empty, dot, dot-dot and versions with a slash, a backslash or a space are all refused with the
  // same message form.
  for (const char* bad : {"", ".", "..", "0.3/2", "0.3\\2", "0 3"}) {
    auto r = b->Offer(bad, agentPath, "");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "devbackend: offer: unusable version " + base::Quote(bad));
  }
  EXPECT_FALSE(b->Offer("0.5.0", (tmp / "missing.exe").string(), ""));
  EXPECT_FALSE(b->Offer("0.5.0", agentPath, (tmp / "missing-tray.exe").string()));
  // The failed offers above leave the withdrawn state alone, so no Update appears.
  EXPECT_FALSE(beat(d, "0.3.1").value().Update) << "a refused offer replaces nothing";

  auto status = Admin(dirOf(tmp), "GET", "status", "").value();
  // Three downloads of the 0.3.2 agent: two in the loop and one in the check after the second
  // offer. The 0.4.0 file was offered but never fetched.
  EXPECT_NE(status.find(R"({"path":"/files/0.3.2/ostrel.exe","downloads":3})"), std::string::npos) << status;
  EXPECT_NE(status.find(R"({"path":"/files/0.4.0/ostrel.exe","downloads":0})"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("offer":null)"), std::string::npos) << status;
  for (const std::string& want : {"offer     0.3.2: agent sha256 " + agentSum + ", tray sha256 " + traySum,
                                  "heartbeat " + d.ID + ": agent 0.3.1, policy v1, locked=?, ? min today, tamper ok; offered 0.3.2",
                                  std::string("download  /files/0.3.2/ostrel.exe (16 bytes, download 2)"),
                                  std::string("offer     0.4.0 withdrawn")}) {
    EXPECT_TRUE(lines.WaitFor(want, 1s)) << want << "\n" << lines.Dump();
  }
}

TEST(DevBackend, RefusesHeartbeatsWhenToldAndTellsWhichBuildReported) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  auto d = enrollAt(*b);
  std::string cmd = b->Queue("", "lock", "", "parent").value();

  // Only heartbeats that report agent 0.3.3 are refused; the command stays queued because a
  // refused heartbeat delivers nothing.
  b->FailHeartbeats(true, "0.3.3");
  auto refused = beat(d, "0.3.3");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("status 503"), std::string::npos) << refused.error().text();
  auto status = Admin(dirOf(tmp), "GET", "status", "").value();
  // A refused heartbeat still records the reported agent version, but it raises only the refused
  // count.
  EXPECT_NE(status.find(R"("agent_version":"0.3.3","heartbeats":0,"refused":1)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("fail_heartbeats":true,"fail_agent_version":"0.3.3")"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("delivered":false)"), std::string::npos) << "a refused heartbeat takes no command\n" << status;

  // Other builds are answered, and get what was waiting.
  auto ok = beat(d, "0.3.2");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->Commands.size(), 1u);
  EXPECT_EQ(ok->Commands[0].ID, cmd);

  // Through the admin API: every build refused, then all answered again.
  ASSERT_TRUE(Admin(dirOf(tmp), "POST", "heartbeats", R"({"fail":true})"));
  EXPECT_FALSE(beat(d, "0.3.2"));
  EXPECT_FALSE(beat(d, "9.9.9"));
  // Turning the refusal off also clears the stored version, which the status below shows as an
  // empty fail_agent_version.
  ASSERT_TRUE(Admin(dirOf(tmp), "POST", "heartbeats", R"({"fail":false,"agent_version":"0.3.3"})"));
  EXPECT_TRUE(beat(d, "0.3.3"));

  ASSERT_TRUE(d.Cli->SendEvents(bg, {transport::Event{d.ID, "agent_updated", "info", base::Time::Now(),
                                                      base::json::Raw{R"({"from":"0.3.1","version":"0.3.2"})"}}}));
  status = Admin(dirOf(tmp), "GET", "status", "").value();
  // The counts, traced: refused 0.3.3 (1), answered 0.3.2 (1), refused 0.3.2 (2), refused 9.9.9
  // (3), answered 0.3.3 (2). The last reported version is 0.3.3.
  EXPECT_NE(status.find(R"("agent_version":"0.3.3","heartbeats":2,"refused":3)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("fail_heartbeats":false,"fail_agent_version":"")"), std::string::npos) << status;
  // The event is kept in the status with its meta JSON exactly as it was sent.
  EXPECT_NE(status.find(R"({"device_id":")" + d.ID +
                        R"(","type":"agent_updated","severity":"info","meta":{"from":"0.3.1","version":"0.3.2"}})"),
            std::string::npos)
      << status;
  for (const std::string& want : {std::string("heartbeats of agent 0.3.3 refused (503) from now on"),
                                  "heartbeat " + d.ID + ": agent 0.3.3 refused (503)",
                                  std::string("heartbeats refused (503) from now on"),
                                  std::string("heartbeats answered again"),
                                  "event     " + d.ID + ": agent_updated (info) from=0.3.1 version=0.3.2"}) {
    EXPECT_TRUE(lines.WaitFor(want, 1s)) << want << "\n" << lines.Dump();
  }
}

TEST(DevBackend, OffersThroughTheAdminAPI) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  std::string agentPath = (tmp / "ostrel.exe").string();
  ASSERT_TRUE(base::WriteFileSync(agentPath, "MZ", 0644));
  // The path goes through WriteString, so any character in the temporary path is escaped as JSON.
  std::string body = "{\"version\":\"1.0.0\",\"file\":";
  base::json::WriteString(body, agentPath);
  auto answer = Admin(dirOf(tmp), "POST", "offer", body + "}");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_NE(answer->find("\"sha256\":\"" + base::HexEncode(base::Sha256("MZ")) + "\""), std::string::npos) << *answer;
  auto d = enrollAt(*b);
  EXPECT_EQ(beat(d, "0.3.1").value().Update.value().Version, "1.0.0");
  ASSERT_TRUE(Admin(dirOf(tmp), "POST", "withdraw", "{}"));
  EXPECT_FALSE(beat(d, "0.3.1").value().Update);
  // A bad version is answered with HTTP 400, which Admin turns into an error.
  auto bad = Admin(dirOf(tmp), "POST", "offer", R"({"version":"../x","file":"/nonexistent"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("status 400"), std::string::npos) << bad.error().text();
}

// The agent as `ostrel run` builds it, against the development backend, with the host's
// shortened intervals: enrollment, the policy, heartbeats and a command round trip.
TEST(DevBackend, TheAgentRunsAgainstIt) {
  testing::TempDir tmp;
  Lines lines;
  auto b = DevBackend::Start(dirOf(tmp), "", lines.print()).value();
  auto store = std::shared_ptr<config::Store>(config::Store::Open((tmp / "agent-state.json").string()).value());
  ASSERT_TRUE(store->Update([&](config::State& st) {
    st.BackendURL = b->url();
    st.EnrollToken = b->NewCode().value();
  }));
  // The variables are set only around agent::New and removed before Run, so they do not carry over
  // to other tests in this process.
  setenv("OSTREL_HEARTBEAT_SEC", "1", 1);
  setenv("OSTREL_DNS_LISTEN", "127.0.0.1:0", 1);  // the enforcer's DNS proxy, on a free port
  setenv("OSTREL_DATA_DIR", tmp.path().c_str(), 1);  // its tray socket
  base::Logger log([](std::string_view) {});
  auto a = agent::New(store, enforce::NewEnforcer().value(), log);
  unsetenv("OSTREL_HEARTBEAT_SEC");
  unsetenv("OSTREL_DNS_LISTEN");
  unsetenv("OSTREL_DATA_DIR");
  auto [ctx, cancel] = base::WithCancel(bg);
  // The agent runs on its own thread until ctx is cancelled; Run has to return success even when
  // it was stopped that way.
  std::jthread run([&, ctx = ctx] { EXPECT_TRUE(a->Run(ctx)); });

  // The first policy fetch shows that enrollment and signing worked; the next wait shows a
  // heartbeat that reported the unlocked state.
  ASSERT_TRUE(lines.WaitFor("policy    v1 signed and sent to dev-")) << lines.Dump();
  ASSERT_TRUE(lines.WaitFor("policy v1, locked=false")) << lines.Dump();
  ASSERT_TRUE(b->Queue("", "lock", "", "parent"));
  // This needle matches the ack line, so it waits until the agent has carried out the lock and
  // acknowledged it; the next wait checks a later heartbeat.
  ASSERT_TRUE(lines.WaitFor("lock from dev-")) << lines.Dump();
  EXPECT_TRUE(lines.WaitFor("locked=true")) << lines.Dump();
  // Cancel and join before the final checks so that the agent thread is no longer using the
  // backend, store or Lines when they are destroyed.
  cancel();
  run.join();
  EXPECT_TRUE(lines.WaitFor("ack       cmd-1 lock from dev-")) << lines.Dump();
  // The acknowledgement status "done" ends the ack line, after the device id.
  EXPECT_TRUE(lines.WaitFor(": done")) << lines.Dump();
}

}  // namespace
}  // namespace ostrel::devbackend
