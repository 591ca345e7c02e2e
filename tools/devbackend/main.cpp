// devbackend: the agent's backend on 127.0.0.1 for trying the agent on this machine.
//
//   devbackend serve  [-dir D] [-policy FILE]          serve until interrupted
//   devbackend code   [-dir D]                         a new one-time enrollment code
//   devbackend queue  [-dir D] [-device ID] [-payload JSON] TYPE   queue a remote command
//   devbackend status [-dir D]                         devices and commands as JSON
#include <csignal>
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

constexpr const char* kUsage = "usage: devbackend <serve|code|queue|status> [flags]";
constexpr const char* kDefaultDir = "build/devbackend";
constexpr const char* kDirUsage = "folder holding the backend's key, devices and policy";

void out(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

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
  auto code = (*b)->NewCode();
  if (!code) return fail(code.error().text());
  out("devbackend: enrollment code " + *code);

  int sig = 0;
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
  std::string body = "{\"type\":";
  base::json::WriteString(body, fs.Args()[0]);
  body += ",\"device_id\":";
  base::json::WriteString(body, *device);
  if (!payload->empty()) {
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

int status(const std::vector<std::string>& args) {
  base::FlagSet fs("status");
  std::string* dir = fs.String("dir", kDefaultDir, kDirUsage);
  fs.ParseOrExit(args);
  auto body = Admin(*dir, "GET", "status", "");
  if (!body) return fail(body.error().text());
  out(base::json::Indent(*body));
  return 0;
}

}  // namespace
}  // namespace ostrel::devbackend

int main(int argc, char** argv) {
  using namespace ostrel::devbackend;
  if (argc < 2) return fail(kUsage);
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "serve") return serve(args);
  if (cmd == "code") return code(args);
  if (cmd == "queue") return queue(args);
  if (cmd == "status") return status(args);
  return fail(kUsage);
}
