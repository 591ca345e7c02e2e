/*
 * The Windows Machine for setup. It reads the two programs carried as resources of the running
 * program and forwards folder, install and service questions to the install module. State reads
 * the state file again on every call and falls back to a default State when the file cannot be
 * opened. RealMachine hands out a single static instance.
 */
#include <filesystem>

#include "base/win.h"
#include "config/config.h"
#include "install/install.h"
#include "product/product.h"
#include "setup/payload_windows.h"

namespace ostrel::setup {

namespace {

// A resource of the running program: it stays mapped for as long as the program runs.
base::Result<std::string_view> resource(int id) {
  HRSRC r = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL g = r != nullptr ? ::LoadResource(nullptr, r) : nullptr;
  const void* data = g != nullptr ? ::LockResource(g) : nullptr;
  // Any failed step, whether a missing resource or a failed load or lock, becomes the
  // damaged-program error, so Explain gives the download-again advice.
  if (data == nullptr) return base::Fail(base::Wrap("setup: payload: ", ErrDamaged()));
  return std::string_view(static_cast<const char*>(data), ::SizeofResource(nullptr, r));
}

class WinMachine final : public Machine {
 public:
  base::Result<std::vector<Payload>> Payloads() override {
    ASSIGN_OR_RETURN(auto agent, resource(kAgentResource));
    ASSIGN_OR_RETURN(auto tray, resource(kTrayResource));
    return std::vector<Payload>{{product::kAgentExe, agent, std::string(kAgentSha256)},
                                {product::kTrayExe, tray, std::string(kTraySha256)}};
  }
  base::Result<std::string> NewPayloadFolder() override { return install::NewPayloadFolder(); }
  base::Result<void> Install(const std::string& url, const std::string& code, const std::string& agent,
                             const std::string& tray) override {
    return install::Install(url, code, agent, tray);
  }
  bool ServiceRunning() override { return install::ServiceRunning(); }
  config::State State() override {
    auto s = config::Store::Open(product::StatePath());
    return s ? (*s)->Get() : config::State{};
  }
  void RemoveFolder(const std::string& path) override {
    std::error_code ec;
    // Errors are kept in ec and dropped, so a failed or repeated removal never stops setup.
    std::filesystem::remove_all(std::filesystem::path(base::win::Widen(path)), ec);
  }
};

}  // namespace

Machine& RealMachine() {
  static WinMachine m;
  return m;
}

}  // namespace ostrel::setup
