/*
 * The setup wizard's install flow, kept apart from the PC through Machine. Run unpacks the two
 * payloads into a fresh folder and checks each one against its digest, then passes them to
 * Machine::Install and removes the folder. After that it polls the service and the state file
 * until Judge gives an outcome or the wait runs out. Explain sorts errors by the text prefixes
 * that each step gives them.
 */
#include "setup/setup.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "product/product.h"
#include "transport/transport.h"

namespace ostrel::setup {

using base::Fail;
using base::Result;

namespace {

constexpr const char* kCodeShape = "OSL-XXXX-XXXX-XXXX";

// Removes the payload folder on every way out of the install.
class FolderGuard {
 public:
  // Holds a reference to the machine, so it must not outlive it; the destructor removes the folder
  // whether the install succeeded or failed.
  FolderGuard(Machine& m, std::string path) : m_(m), path_(std::move(path)) {}
  ~FolderGuard() { m_.RemoveFolder(path_); }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  Machine& m_;
  std::string path_;
};

// Enrolled needs both a device ID and an auth token; either one alone counts as not enrolled.
bool enrolled(const config::State& st) { return !st.DeviceID.empty() && !st.AuthToken.empty(); }

}  // namespace

bool OffersRepair(bool installed, const config::State& st) { return installed && enrolled(st); }

std::string CleanCode(std::string_view typed) { return std::string(base::TrimSpace(typed)); }

Result<void> CheckRequest(const Request& r) {
  // A repair reuses the enrollment already stored, so neither the code nor the address is checked.
  if (r.Repair) return {};
  if (r.Code.empty()) {
    return Fail(fmt::format("Type the enrollment code shown on your parent dashboard (it looks like {}).", kCodeShape));
  }
  if (!transport::CheckBackendURL(r.BackendURL)) {
    return Fail("The server address under \"Advanced\" is not one Ostrel can use: it starts with https://.");
  }
  return {};
}

std::optional<Outcome> Judge(const config::State& st, bool running, bool seenRunning, bool pastGrace) {
  if (running) {
    if (enrolled(st)) return Outcome::Protected;
    return std::nullopt;  // enrolling, or waiting for the backend
  }
  // Before the service has ever been seen running and within the grace period, it may simply not
  // have started yet, so there is no verdict.
  if (!seenRunning && !pastGrace) return std::nullopt;
  // Once the service is stopped, a stored ID and token mean it ran and then stopped (Stopped);
  // without them the code is taken as refused.
  return enrolled(st) ? Outcome::Stopped : Outcome::Refused;
}

const base::Error& ErrDamaged() {
  static const base::Error e("setup: this setup program is damaged");
  return e;
}

Result<std::vector<std::string>> Unpack(const std::vector<Payload>& payloads, const std::string& folder) {
  std::vector<std::string> paths;
  for (const Payload& p : payloads) {
    const std::string path = product::Join(folder, p.Name);
    // The file is read back after writing, so the digest covers what is actually on disk; a
    // mismatch removes the file and reports the payload as damaged.
    RETURN_IF_ERROR(base::WriteFileSync(path, p.Bytes, 0755), "setup: unpack " + p.Name);
    auto written = base::ReadFile(path);
    if (!written || base::HexEncode(base::Sha256(*written)) != p.Sha256) {
      (void)base::RemoveFile(path);
      return Fail(base::Wrap(p.Name + ": ", ErrDamaged()));
    }
    paths.push_back(path);
  }
  return paths;
}

Result<Outcome> Run(const base::Context& ctx, Machine& m, const Request& r, const Timing& t,
                    const std::function<void(Step)>& step) {
  auto tell = [&step](Step s) {
    if (step) step(s);
  };
  tell(Step::Unpacking);
  ASSIGN_OR_RETURN(auto payloads, m.Payloads());
  // files[0] and files[1] are used below as the agent and the tray, so exactly two payloads are
  // required, in that order.
  if (payloads.size() != 2) return Fail(base::Wrap("setup: payload: ", ErrDamaged()));
  ASSIGN_OR_RETURN(std::string folder, m.NewPayloadFolder(), "setup: payload folder");
  {
    // The folder is removed as soon as Install returns, on success or failure, before the wait for
    // the service begins.
    FolderGuard removeAfter(m, folder);
    ASSIGN_OR_RETURN(auto files, Unpack(payloads, folder));
    tell(Step::Installing);
    // A repair stages nothing: an empty URL leaves the state file, and the enrollment in it, alone.
    RETURN_IF_ERROR(m.Install(r.Repair ? "" : r.BackendURL, r.Repair ? "" : r.Code, files[0], files[1]));
  }

  tell(Step::Connecting);
  const auto start = std::chrono::steady_clock::now();
  bool seenRunning = false;
  for (;;) {
    const bool running = m.ServiceRunning();
    // Stays true once the service has run, so a service that starts and then stops is judged at
    // once instead of after the grace period.
    seenRunning = seenRunning || running;
    const auto waited = std::chrono::steady_clock::now() - start;
    // Example with StartGrace 10 s and Wait 60 s: never running at 3 s gives no verdict; never
    // running at 10 s gives Refused or Stopped; running but still not enrolled at 60 s falls
    // through to Offline below.
    if (auto o = Judge(m.State(), running, seenRunning, waited >= t.StartGrace)) return *o;
    if (waited >= t.Wait) return Outcome::Offline;
    if (ctx.wait_for(t.Poll)) return Fail("setup: cancelled");
  }
}

std::string_view StepText(Step s) {
  switch (s) {
    case Step::Unpacking:
      return "Checking the setup program's files\u2026";
    case Step::Installing:
      return "Installing Ostrel and its protection service\u2026";
    case Step::Connecting:
      return "Connecting this PC to your family account\u2026";
  }
  return {};
}

Words OutcomeWords(Outcome o, bool repair) {
  switch (o) {
    case Outcome::Protected:
      return {"Installed \u2014 this PC is now protected",
              repair ? "Ostrel has been repaired and is running. This PC stays connected to your family account."
                     : "Ostrel is running and connected to your family account. You can set its rules on your "
                       "parent dashboard."};
    case Outcome::Refused:
      return {"The enrollment code was not accepted",
              fmt::format("Your family account did not accept this code. Check it on your parent dashboard (it looks "
                          "like {}), or make a new one there, and try again.",
                          kCodeShape)};
    case Outcome::Stopped:
      return {"Ostrel did not keep running",
              "Ostrel is installed but its protection service stopped. Restart the PC; if this PC still shows as "
              "unprotected on your parent dashboard, run setup again to repair it."};
    case Outcome::Offline:
      return {"Installed \u2014 waiting for the internet",
              "Ostrel is installed but cannot reach your family account yet. Check this PC's internet connection: "
              "it finishes by itself as soon as it is online."};
  }
  return {};
}

Words Explain(const base::Error& err) {
  // Matched with base::Is rather than by its text, because it arrives wrapped in prefixes such as
  // "setup: payload: ".
  if (base::Is(err, ErrDamaged())) {
    return {"This setup program is damaged",
            "Download ostrel-setup.exe again from your parent dashboard and run the new copy."};
  }
  if (err.text().starts_with("install: run from an elevated")) {
    return {"Setup needs administrator rights",
            "Start ostrel-setup.exe again and answer \u201cYes\u201d when Windows asks whether it may make changes."};
  }
  // By the installer's step that failed.
  struct Rule {
    std::string_view prefix;
    std::string_view heading;
  };
  // The first matching prefix wins; the colon in "install: mkdir:" keeps it from catching
  // "install: mkdir data" errors, which belong to the settings heading.
  static constexpr Rule rules[] = {
      {"setup: payload folder", "Setup could not copy Ostrel's files"},
      {"setup: unpack", "Setup could not copy Ostrel's files"},
      {"install: executable", "Setup could not copy Ostrel's files"},
      {"install: mkdir:", "Setup could not copy Ostrel's files"},
      {"install: copy", "Setup could not copy Ostrel's files"},
      {"install: mkdir data", "Setup could not prepare Ostrel's settings"},
      {"install: acl", "Setup could not prepare Ostrel's settings"},
      {"install: state", "Setup could not prepare Ostrel's settings"},
      {"install: write state", "Setup could not prepare Ostrel's settings"},
      {"install: scm", "Windows did not let setup start Ostrel"},
      {"install: create service", "Windows did not let setup start Ostrel"},
      {"install: update service", "Windows did not let setup start Ostrel"},
      {"install: start service", "Windows did not let setup start Ostrel"},
      {"install: registry", "Windows did not let setup start Ostrel"},
  };
  // An error that matches no prefix keeps this general heading; the advice text is the same for
  // every step.
  std::string heading = "Setup could not finish";
  for (const Rule& r : rules) {
    if (err.text().starts_with(r.prefix)) {
      heading = r.heading;
      break;
    }
  }
  return {heading, "Close other programs, restart the PC and run setup again: it picks up where it stopped."};
}

}  // namespace ostrel::setup
