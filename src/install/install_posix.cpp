// The host has no service manager, registry or Windows token: those answer "not supported on this
// platform", so installing stops at the elevation check. Files and programs are real.
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/context.h"
#include "install/install_internal.h"

namespace ostrel::install {

namespace {

base::Error unsupported(std::string_view what) { return base::Errorf("{}: not supported on this platform", what); }

class HostRegistry final : public Registry {
 public:
  base::Result<std::unique_ptr<RegKey>> Create(const std::string&) override { return base::Fail(unsupported("registry")); }
  base::Result<std::unique_ptr<RegKey>> Open(const std::string&) override { return base::Fail(unsupported("registry")); }
  base::Result<void> DeleteKey(const std::string&) override { return base::Fail(unsupported("registry")); }
};

class HostSystem final : public System {
 public:
  base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() override {
    return base::Fail(unsupported("service manager"));
  }
  Registry& Reg() override { return reg_; }
  base::Result<bool> TokenHas(WellKnownGroup) override { return base::Fail(unsupported("token membership")); }
  base::Result<std::string> SelfPath() override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Fail(base::SysError("readlink /proc/self/exe", errno));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // The host has no system folder and its installer stops at the elevation check: a tool keeps
  // its bare name ("sh.exe" runs sh from PATH), which is what the host's runner is tested with.
  base::Result<std::string> SystemProgram(const std::string& relative) override {
    return relative.ends_with(".exe") ? relative.substr(0, relative.size() - 4) : relative;
  }
  base::Result<FolderFacts> InspectFolder(const std::string&) override { return base::Fail(unsupported("folder owners")); }
  base::Result<void> CreateProtectedFolder(const std::string&) override {
    return base::Fail(unsupported("security descriptors"));
  }
  std::string TrayDigest() override { return std::string(kBuiltTrayDigest); }
  base::RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    return base::RunProgramDetached(base::Context::Background(), program, args);
  }
  base::Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) override {
    return base::StartDetached(program, args);
  }
  base::Result<void> StartDetachedCommandLine(const std::string& program, const std::string& line) override {
    return base::StartDetachedCommandLine(program, line);
  }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  HostRegistry reg_;
};

}  // namespace

System& RealSystem() {
  static HostSystem sys;
  return sys;
}

}  // namespace ostrel::install
