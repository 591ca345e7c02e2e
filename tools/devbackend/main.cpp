// devbackend: the agent's backend on 127.0.0.1 for trying the agent on this machine.
//
//   devbackend serve  [-dir D] [-policy FILE]          serve until interrupted
//   devbackend code   [-dir D]                         a new one-time enrollment code
//   devbackend queue  [-dir D] [-device ID] [-payload JSON] TYPE   queue a remote command
//   devbackend grant  [-dir D] [-device ID] [MINUTES]  answer a request for more time (grant_bonus;
//                                                      default: the minutes the device asked for last)
//   devbackend offer  [-dir D] -version V -file PATH [-tray PATH]   offer a build in every heartbeat
//   devbackend withdraw [-dir D]                       take the offer back
//   devbackend heartbeats [-dir D] [-agent V] fail|work   refuse heartbeats (503), or answer them again
//   devbackend status [-dir D]                         devices, commands, offer and events as JSON
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/json_text.h"
#include "base/json_writer.h"
#include "devbackend.h"

namespace ostrel::devbackend {
namespace {

// Printed to standard error with exit status 1, both when no subcommand is given and when it is
// unknown.
constexpr const char* kUsage = "usage: devbackend <serve|code|queue|grant|offer|withdraw|heartbeats|status> [flags]";
// A relative folder, so it is resolved against the current working directory of each command;
// serve and the admin commands must run from the same place to find one another.
constexpr const char* kDefaultDir = "build/devbackend";
constexpr const char* kDirUsage = "folder holding the backend's key, devices and policy";

// Flushes after every line so that output piped into a file or another program shows up at once
// while serve keeps running.
void out(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every failure path returns 1 through this helper, which prefixes the message with the tool's
// name.
int fail(const std::string& msg) {
  std::fprintf(stderr, "devbackend: %s\n", msg.c_str());
  return 1;
}

int serve(const std::vector<std::string>& args) {
  base::FlagSet fs("serve");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  std::string* policy = fs.String("policy", "", "policy to serve, without signature (default DIR/policy.json)");
  fs.ParseOrExit(args);

  // Every thread inherits the blocked signals; this one takes them with sigwait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  auto b = DevBackend::Start(*dir, *policy, out);
  if (!b) return fail(b.error().text());
  out("devbackend: for development only, listening on " + (*b)->url() + " (loopback)");
  out("devbackend: policy key " + (*b)->PublicKeyBase64() + "; admin token and master password in " + *dir +
      "/devbackend.json");
  // Each serve start prints one fresh code, which is added to the saved codes like any other.
  auto code = (*b)->NewCode();
  if (!code) return fail(code.error().text());
  out("devbackend: enrollment code " + *code);

  int sig = 0;
  // Blocks until SIGINT or SIGTERM arrives; the signal's number is not used.
  sigwait(&stops, &sig);
  (*b)->Stop();
  out("devbackend: stopped");
  return 0;
}

int code(const std::vector<std::string>& args) {
  base::FlagSet fs("code");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  fs.ParseOrExit(args);
  auto body = Admin(*dir, "POST", "code", "{}");
  if (!body) return fail(body.error().text());
  // The answer is read as a flat map of strings; a missing "code" field prints an empty line
  // rather than failing.
  std::map<std::string, std::string> m;
  if (auto r = base::json::Unmarshal(*body, m); !r) return fail(r.error().text());
  out(m["code"]);
  return 0;
}

int queue(const std::vector<std::string>& args) {
  base::FlagSet fs("queue");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  std::string* device = fs.String("device", "", "device id (default: the device enrolled last)");
  std::string* payload = fs.String("payload", "", "the command's payload as JSON, e.g. {\"text\":\"hi\"}");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 1) return fail("queue takes one command type (lock, unlock, message, ...)");
  // The body is built by hand, with WriteString escaping the type and device, such as
  // {"type":"lock","device_id":""}. An empty device_id lets the backend pick the device enrolled
  // last.
  std::string body = "{\"type\":";
  base::json::WriteString(body, fs.Args()[0]);
  body += ",\"device_id\":";
  base::json::WriteString(body, *device);
  if (!payload->empty()) {
    // The payload is checked here and then spliced into the body as raw JSON, so invalid text
    // never reaches the backend.
    if (auto ok = base::json::Validate(*payload); !ok) return fail("payload: " + ok.error().text());
    body += ",\"payload\":" + *payload;
  }
  body += "}";
  auto answer = Admin(*dir, "POST", "command", body);
  if (!answer) return fail(answer.error().text());
  std::map<std::string, std::string> m;
  if (auto r = base::json::Unmarshal(*answer, m); !r) return fail(r.error().text());
  out(m["id"]);
  return 0;
}

struct Granted {
  std::string ID;
  std::int64_t Minutes = 0;
};
// Maps the answer's id and minutes fields onto Granted for Unmarshal.
constexpr auto JsonFields(const Granted*) {
  return std::tuple{base::json::F("id", &Granted::ID), base::json::F("minutes", &Granted::Minutes)};
}

int grant(const std::vector<std::string>& args) {
  base::FlagSet fs("grant");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  std::string* device = fs.String("device", "", "device id (default: the device enrolled last)");
  fs.ParseOrExit(args);
  if (fs.Args().size() > 1) return fail("grant takes at most one number of minutes");
  std::int64_t minutes = 0;
  if (!fs.Args().empty()) {
    const std::string& n = fs.Args()[0];
    char* end = nullptr;
    // strtoll stops at the first non-digit: "15x" leaves end on 'x' and is refused, as are "0" and
    // "-5"; an empty argument is caught by n.empty().
    minutes = std::strtoll(n.c_str(), &end, 10);
    if (n.empty() || *end != '\0' || minutes <= 0) return fail("grant: minutes must be a whole number above 0");
  }
  std::string body = "{\"device_id\":";
  base::json::WriteString(body, *device);
  // "}}" is fmt's escape for a closing brace. With no argument minutes stays 0, which tells the
  // backend to use the device's latest request, for example {"device_id":"","minutes":0}.
  body += fmt::format(",\"minutes\":{}}}", minutes);
  auto answer = Admin(*dir, "POST", "grant", body);
  if (!answer) return fail(answer.error().text());
  Granted g;
  if (auto r = base::json::Unmarshal(*answer, g); !r) return fail(r.error().text());
  out(fmt::format("{} grant_bonus {}", g.ID, g.Minutes));
  return 0;
}

// The backend reads the files itself: relative paths are made absolute here.
std::string absolute(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // The non-throwing overload keeps the path unchanged when it cannot be resolved, so the backend
  // reports the real problem when it reads it.
  auto p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

int offer(const std::vector<std::string>& args) {
  base::FlagSet fs("offer");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  std::string* version = fs.String("version", "", "version of the offered build");
  std::string* file = fs.String("file", "", "the offered ostrel.exe");
  std::string* tray = fs.String("tray", "", "the offered ostrel-tray.exe (default: the tray is not updated)");
  fs.ParseOrExit(args);
  // -tray is optional; left empty it is sent as "" and the offer carries no tray.
  if (version->empty() || file->empty()) return fail("offer requires -version and -file");
  std::string body = "{\"version\":";
  base::json::WriteString(body, *version);
  body += ",\"file\":";
  base::json::WriteString(body, absolute(*file));
  body += ",\"tray\":";
  base::json::WriteString(body, absolute(*tray));
  body += "}";
  auto answer = Admin(*dir, "POST", "offer", body);
  if (!answer) return fail(answer.error().text());
  // The answer is the offer as JSON, indented for reading.
  out(base::json::Indent(*answer));
  return 0;
}

int withdraw(const std::vector<std::string>& args) {
  base::FlagSet fs("withdraw");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  fs.ParseOrExit(args);
  auto answer = Admin(*dir, "POST", "withdraw", "{}");
  if (!answer) return fail(answer.error().text());
  return 0;
}

int heartbeats(const std::vector<std::string>& args) {
  base::FlagSet fs("heartbeats");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  std::string* agent = fs.String("agent", "", "refuse only the heartbeats of this agent version (default: all)");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 1 || (fs.Args()[0] != "fail" && fs.Args()[0] != "work"))
    return fail("heartbeats takes one word: fail or work");
  // "work" sends fail:false; the -agent value is sent either way, and the backend clears it when
  // answering again.
  std::string body = std::string("{\"fail\":") + (fs.Args()[0] == "fail" ? "true" : "false") + ",\"agent_version\":";
  base::json::WriteString(body, *agent);
  body += "}";
  auto answer = Admin(*dir, "POST", "heartbeats", body);
  if (!answer) return fail(answer.error().text());
  return 0;
}

int status(const std::vector<std::string>& args) {
  base::FlagSet fs("status");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  fs.ParseOrExit(args);
  auto body = Admin(*dir, "GET", "status", "");
  if (!body) return fail(body.error().text());
  // Prints devices, commands, offer and events from the running backend as indented JSON.
  out(base::json::Indent(*body));
  return 0;
}

}  // namespace
}  // namespace ostrel::devbackend

int main(int argc, char** argv) {
  using namespace ostrel::devbackend;
  // The first argument picks the subcommand; the rest are passed on to that subcommand's flag
  // parser.
  if (argc < 2) return fail(kUsage);
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "serve") return serve(args);
  if (cmd == "code") return code(args);
  if (cmd == "queue") return queue(args);
  if (cmd == "grant") return grant(args);
  if (cmd == "offer") return offer(args);
  if (cmd == "withdraw") return withdraw(args);
  if (cmd == "heartbeats") return heartbeats(args);
  if (cmd == "status") return status(args);
  return fail(kUsage);
}
