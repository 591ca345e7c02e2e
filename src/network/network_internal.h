// The Windows applier's portable pieces (command texts, quoting, address checks), shared by the
// platform halves and the tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "network/network.h"

namespace ostrel::network {

// Runs a program with its arguments, collecting its output, ended with the context.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::RunResult Run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) = 0;
};

// The real runner: base::RunProgram.
std::shared_ptr<Runner> newProgramRunner();

// PowerShell in the system folder (base::SystemProgram): never one found through PATH, which may
// hold a folder someone without administrator rights can write.
inline constexpr const char* kPowerShell = "WindowsPowerShell\\v1.0\\powershell.exe";

// The firewall group every rule of the plan goes into.
inline constexpr const char* kGroup = "Ostrel";

// Windows Firewall rules and the DNS client setting through PowerShell. Portable: everything
// it does is run through the runner.
class winApplier final : public Applier {
 public:
  // powershell: the program by its full path (kPowerShell in the system folder on Windows).
  winApplier(std::shared_ptr<Runner> run, std::string powershell)
      : run_(std::move(run)), powershell_(std::move(powershell)) {}

  base::Result<void> Apply(const base::Context& ctx, const Plan& plan, bool detectTunnels) override;
  std::vector<std::string> DetectedTunnels() override { return tunnels_; }

  base::Result<void> addBlock(const base::Context& ctx, int number, const Rule& r);
  base::Result<void> addAllowApp(const base::Context& ctx, int number, const Rule& r);
  base::Result<void> lockDNS(const base::Context& ctx, const std::string& resolver);
  std::vector<std::string> scanTunnels(const base::Context& ctx);
  // Runs a command; the error reads "network(win): <firstWords>: <run error>: <output>".
  base::Result<void> ps(const base::Context& ctx, const std::string& command);
  // Runs a command and returns its output; the run's error as it is.
  base::Result<std::string> psOut(const base::Context& ctx, const std::string& command);

 private:
  std::shared_ptr<Runner> run_;
  const std::string powershell_;
  std::vector<std::string> tunnels_;
};

// The text up to its second space, or all of it when that is not a plain second word.
std::string firstWords(std::string_view text);
// Only digits and dots, exactly three dots; the numbers are not checked.
bool looksLikeIP(std::string_view text);
// The remote address of the first "agent resolver" rule that has one, or empty.
std::string dnsResolver(const Plan& plan);

// A PowerShell single-quoted literal of value: in quotes, every quote character doubled.
// PowerShell reads the typographic quotes U+2018..U+201B as quotes too, so they are doubled alike.
std::string psQuote(std::string_view value);
// A plain IPv4 (four decimal numbers up to 255, no leading zeros) or IPv6 (RFC 4291 text form,
// without a zone) address.
bool isAddress(std::string_view text);
// An address, an address with a prefix length ("10.0.0.0/8", "fd00::/8") or a range of two
// addresses of one family ("10.0.0.1-10.0.0.9").
bool isAddressOrRange(std::string_view text);

}  // namespace ostrel::network
