// The setup program's course, apart from its windows: the payload it carries is unpacked and
// checked, the agent's own installer puts it on the PC, and the service is watched until it has
// enrolled, given up, or the wait is over. Every text a parent reads is here.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace ostrel::setup {

// One program carried inside the setup program, with the SHA-256 (lower-case hex) the build took
// of it.
struct Payload {
  std::string Name;
  std::string_view Bytes;
  std::string Sha256;
};

// What the setup program asks of the machine; the real one is the installer's, the service
// manager's and the state file's, the tests' a fake.
class Machine {
 public:
  virtual ~Machine() = default;
  // The programs carried, in the order they are unpacked.
  virtual base::Result<std::vector<Payload>> Payloads() = 0;
  // A new folder only LocalSystem and Administrators can write.
  virtual base::Result<std::string> NewPayloadFolder() = 0;
  // The agent's installer (the command line's "install"), from the unpacked programs.
  virtual base::Result<void> Install(const std::string& backendURL, const std::string& code, const std::string& agent,
                                     const std::string& tray) = 0;
  // True while the service is starting or running.
  virtual bool ServiceRunning() = 0;
  // The state file as it is now; empty when it cannot be read.
  virtual config::State State() = 0;
  virtual void RemoveFolder(const std::string& path) = 0;
};

// What a parent asked for: a first install with a code (and the backend URL), or a repair, which
// keeps the state as it is.
struct Request {
  bool Repair = false;
  std::string BackendURL;
  std::string Code;
};

// The steps the progress screen shows, in order.
enum class Step { Unpacking, Installing, Connecting };

enum class Outcome {
  Protected,  // installed, running and enrolled
  Refused,    // the service gave up on the code (the backend refused it)
  Stopped,    // enrolled, but the service does not keep running
  Offline,    // installed and running, still trying to reach the backend when the wait ended
};

struct Timing {
  std::chrono::milliseconds Poll{500};
  // A stopped service is only believed once it has been seen running, or after this long: the
  // service manager may report it stopped before its start has begun.
  std::chrono::milliseconds StartGrace{10000};
  std::chrono::milliseconds Wait{90000};
};

// The first screen: a repair when the service is there and the device enrolled, else the code.
bool OffersRepair(bool installed, const config::State& st);

// The code as typed, without the blanks around it.
std::string CleanCode(std::string_view typed);
// A code and a URL the installer can take; the error is the words to show beside the field.
base::Result<void> CheckRequest(const Request& r);

// Where the service stands after the install: an outcome, or none yet while it is on its way.
std::optional<Outcome> Judge(const config::State& st, bool running, bool seenRunning, bool pastGrace);

// Writes each payload into folder and checks the written file against its digest there, where
// nobody but an administrator can change it any more; a file that differs is removed and the
// call fails with ErrDamaged. Returns the files' paths, in order.
base::Result<std::vector<std::string>> Unpack(const std::vector<Payload>& payloads, const std::string& folder);
const base::Error& ErrDamaged();

// The whole course: unpack, install (the payload folder is removed afterwards, whatever happened)
// and watch the service. step is told each step as it begins. An error is the installer's (or the
// unpacking's); Explain gives its words for a parent.
base::Result<Outcome> Run(const base::Context& ctx, Machine& m, const Request& r, const Timing& t,
                          const std::function<void(Step)>& step);

// The words shown for each step on the progress screen.
std::string_view StepText(Step s);

// A screen's heading and the lines below it.
struct Words {
  std::string Heading;
  std::string Body;
};
Words OutcomeWords(Outcome o, bool repair);
// A failed install in a parent's words; the installer's own message is shown below them.
Words Explain(const base::Error& err);

}  // namespace ostrel::setup
