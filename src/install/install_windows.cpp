// The installer's system calls: the service control manager, the registry under
// HKEY_LOCAL_MACHINE, the process token and the programs it starts.
#include <cstdio>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/win.h"

#include <aclapi.h>
#include <sddl.h>

#include "install/install_internal.h"

namespace ostrel::install {

namespace {

using base::Fail;
using base::Result;
using base::win::ErrorFrom;
using base::win::LastError;
using base::win::Widen;

// WinService wraps one opened service handle; each method makes one service-control call and turns
// a failed call into a Fail that carries the API name and the last error.
class WinService final : public Service {
 public:
  explicit WinService(base::win::ServiceHandle h) : h_(std::move(h)) {}

  // The config change and the description are two calls, so a failure in setDescription leaves the
  // new type, start type, error control and display name already applied.
  Result<void> UpdateConfig(const ServiceConfig& c) override {
    std::wstring display = Widen(c.DisplayName);
    // The binary path and the account stay as they are.
    if (!ChangeServiceConfigW(h_.get(), c.ServiceType, c.StartType, c.ErrorControl, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, display.c_str())) {
      return Fail(LastError("ChangeServiceConfigW"));
    }
    return setDescription(c.Description);
  }

  // Each entry becomes a restart action, so a list of two delays gives cActions 2 and two
  // restarts. The delay count is passed as SC_ACTION's Delay, which the API reads as milliseconds.
  // The failure count falls back to zero after resetSeconds without a failure.
  Result<void> SetRecoveryActions(const std::vector<RestartAction>& actions, std::uint32_t resetSeconds) override {
    std::vector<SC_ACTION> sc;
    for (const auto& a : actions) sc.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(a.Delay.count())});
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = resetSeconds;
    fa.cActions = static_cast<DWORD>(sc.size());
    // lpsaActions points into sc, which stays alive until the call below has returned.
    fa.lpsaActions = sc.data();
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return Fail(LastError("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)"));
    }
    return {};
  }

  // When on, the recovery actions also apply to a service that stops by itself with a nonzero exit
  // code, not only to one that ends without reporting a stop.
  Result<void> SetRecoveryOnNonCrashFailures(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{on ? TRUE : FALSE};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return Fail(LastError("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)"));
    }
    return {};
  }

  Result<ServiceState> Query() override {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(h_.get(), &st)) return Fail(LastError("QueryServiceStatus"));
    // The raw dwCurrentState is cast, so ServiceState's values must equal SERVICE_STOPPED,
    // SERVICE_RUNNING and the other status codes.
    return static_cast<ServiceState>(st.dwCurrentState);
  }

  Result<void> Start() override {
    // The service gets no start arguments.
    if (!StartServiceW(h_.get(), 0, nullptr)) return Fail(LastError("StartServiceW"));
    return {};
  }

  Result<void> Stop() override {
    SERVICE_STATUS st{};
    // This only sends the stop control. The service may still report STOP_PENDING afterwards, so a
    // caller that needs it stopped has to poll Query.
    if (!ControlService(h_.get(), SERVICE_CONTROL_STOP, &st)) return Fail(LastError("ControlService"));
    return {};
  }

  Result<void> Delete() override {
    // DeleteService only marks the service for deletion. It is removed once every open handle to
    // it, including h_, is closed.
    if (!DeleteService(h_.get())) return Fail(LastError("DeleteService"));
    return {};
  }

  Result<void> setDescription(const std::string& text) {
    std::wstring w = Widen(text);
    // lpDescription points into w, which must outlive the call.
    SERVICE_DESCRIPTIONW d{w.data()};
    if (!ChangeServiceConfig2W(h_.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
      return Fail(LastError("ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION)"));
    }
    return {};
  }

 private:
  base::win::ServiceHandle h_;
};

// WinServiceManager holds the connection to the service control manager. Each service it opens or
// creates is handed out with full access as a WinService.
class WinServiceManager final : public ServiceManager {
 public:
  explicit WinServiceManager(base::win::ServiceHandle h) : h_(std::move(h)) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    base::win::ServiceHandle s(OpenServiceW(h_.get(), Widen(name).c_str(), SERVICE_ALL_ACCESS));
    if (!s) return Fail(LastError("OpenServiceW"));
    return std::make_unique<WinService>(std::move(s));
  }

  Result<std::unique_ptr<Service>> Create(const std::string& name, const ServiceConfig& c) override {
    // A null account makes the service run as LocalSystem. Load order group, tag, dependencies and
    // password are left empty. Each Widen temporary lives until the end of the full expression, so
    // the c_str pointers stay valid during the call.
    base::win::ServiceHandle s(CreateServiceW(h_.get(), Widen(name).c_str(), Widen(c.DisplayName).c_str(),
                                              SERVICE_ALL_ACCESS, c.ServiceType, c.StartType, c.ErrorControl,
                                              Widen(c.BinaryPath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!s) return Fail(LastError("CreateServiceW"));
    auto svc = std::make_unique<WinService>(std::move(s));
    if (auto d = svc->setDescription(c.Description); !d) {
      (void)svc->Delete();  // a half-made service would be updated, not made again, next time
      return Fail(d.error());
    }
    return svc;
  }

 private:
  base::win::ServiceHandle h_;
};

// The key comes from WinRegistry with KEY_SET_VALUE only, so values can be written and deleted
// here but never read.
class WinRegKey final : public RegKey {
 public:
  explicit WinRegKey(base::win::RegKey k) : k_(std::move(k)) {}

  Result<void> SetString(const std::string& name, const std::string& value) override {
    std::wstring w = Widen(value);
    // REG_SZ data must include the terminating null, so "abc" is stored as 4 wide characters, 8
    // bytes.
    return set(name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
  }

  Result<void> SetDword(const std::string& name, std::uint32_t value) override {
    DWORD v = value;
    return set(name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }

  Result<void> DeleteValue(const std::string& name) override {
    if (LONG rc = RegDeleteValueW(k_.get(), Widen(name).c_str()); rc != ERROR_SUCCESS) {
      // Registry functions return their error code instead of setting the thread's last error, so
      // the code goes through ErrorFrom rather than LastError.
      return Fail(ErrorFrom("RegDeleteValueW", static_cast<DWORD>(rc)));
    }
    return {};
  }

 private:
  Result<void> set(const std::string& name, DWORD type, const BYTE* data, size_t size) {
    // The size is narrowed to DWORD, as the API requires.
    LONG rc = RegSetValueExW(k_.get(), Widen(name).c_str(), 0, type, data, static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return Fail(ErrorFrom("RegSetValueExW", static_cast<DWORD>(rc)));
    return {};
  }

  base::win::RegKey k_;
};

// Every path is relative to HKEY_LOCAL_MACHINE.
class WinRegistry final : public Registry {
 public:
  Result<std::unique_ptr<RegKey>> Create(const std::string& path) override {
    base::win::RegKey k;
    // Creates each missing key along the path or opens the existing one. The key is non-volatile,
    // so it survives a reboot.
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, k.put(), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(ErrorFrom("RegCreateKeyExW", static_cast<DWORD>(rc)));
    return std::make_unique<WinRegKey>(std::move(k));
  }

  Result<std::unique_ptr<RegKey>> Open(const std::string& path) override {
    base::win::RegKey k;
    // Unlike Create, this fails when the key is absent.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Widen(path).c_str(), 0, KEY_SET_VALUE, k.put());
    if (rc != ERROR_SUCCESS) return Fail(ErrorFrom("RegOpenKeyExW", static_cast<DWORD>(rc)));
    return std::make_unique<WinRegKey>(std::move(k));
  }

  Result<void> DeleteKey(const std::string& path) override {
    // RegDeleteKeyW refuses a key that still has subkeys.
    if (LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(path).c_str()); rc != ERROR_SUCCESS) {
      return Fail(ErrorFrom("RegDeleteKeyW", static_cast<DWORD>(rc)));
    }
    return {};
  }
};

// Enables a privilege the process token holds; one it lacks is left alone.
void enablePrivilege(const wchar_t* name) {
  base::win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) return;
  // The result is not checked. For a privilege the token lacks, the call reports
  // ERROR_NOT_ALL_ASSIGNED and changes nothing, and CreateProtectedFolder's retry with another
  // owner covers that case.
  AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// Whether sid is the user this process runs as: the administrator who installs, who alone (or
// another administrator) can have made something owned by that account.
bool ownedByMe(PSID sid) {
  // EqualSid's BOOL is turned into the bool the callback returns.
  return base::win::OwnUserIs([sid](PSID me) { return EqualSid(me, sid) != FALSE; });
}

// Frees a SID from AllocateAndInitializeSid on every path.
struct SidFree {
  PSID sid = nullptr;
  ~SidFree() {
    if (sid != nullptr) FreeSid(sid);
  }
};

// WinSystem is the System for the real machine. RealSystem hands out one shared instance, and its
// reg_ serves every Reg caller.
class WinSystem final : public System {
 public:
  Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() override {
    base::win::ServiceHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!m) return Fail(LastError("OpenSCManagerW"));
    return std::make_unique<WinServiceManager>(std::move(m));
  }

  Registry& Reg() override { return reg_; }

  // Any group other than Administrators is checked as LocalSystem. With a null token,
  // CheckTokenMembership counts only enabled groups of the caller's token, so an administrator
  // running with a filtered, non-elevated token gets false.
  Result<bool> TokenHas(WellKnownGroup g) override {
    BOOL member = FALSE;
    if (g == WellKnownGroup::Administrators) {
      SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
      SidFree admins;
      // These arguments build the builtin Administrators alias, S-1-5-32-544, from the NT
      // authority and two subauthorities.
      if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                    &admins.sid)) {
        return Fail(LastError("AllocateAndInitializeSid"));
      }
      if (!CheckTokenMembership(nullptr, admins.sid, &member)) return Fail(LastError("CheckTokenMembership"));
      return member != FALSE;
    }
    // SECURITY_MAX_SID_SIZE fits any SID, so CreateWellKnownSid cannot run short of room here.
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, buf, &size)) return Fail(LastError("CreateWellKnownSid"));
    if (!CheckTokenMembership(nullptr, buf, &member)) return Fail(LastError("CheckTokenMembership"));
    return member != FALSE;
  }

  Result<std::string> SelfPath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      // A path too long for the buffer is truncated and n equals the buffer size. The loop then
      // doubles the buffer, 260 to 520 to 1040 characters, until n is smaller.
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return Fail(LastError("GetModuleFileNameW"));
      if (n < buf.size()) {
        buf.resize(n);
        return base::win::Narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }

  Result<std::string> SystemProgram(const std::string& relative) override { return base::SystemProgram(relative); }
  Result<FolderFacts> InspectFolder(const std::string& path) override {
    FolderFacts f;
    std::wstring w = Widen(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD e = GetLastError();
      // A missing file or path is not an error; the default-built facts are returned.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return f;
      return Fail(ErrorFrom("GetFileAttributesW", e));
    }
    f.Exists = true;
    f.Folder = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    f.ReparsePoint = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // With a reparse point, TrustedOwner is not looked up and keeps its default.
    if (f.ReparsePoint) return f;  // never followed
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Fail(ErrorFrom("GetNamedSecurityInfoW", rc));
    // owner points into sd, so it is checked before sd is freed. Only LocalSystem, builtin
    // Administrators or the process's own user count as trusted.
    f.TrustedOwner = owner != nullptr && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                                          IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || ownedByMe(owner));
    LocalFree(sd);
    return f;
  }

  Result<void> CreateProtectedFolder(const std::string& path) override {
    // Naming another owner than oneself needs the restore privilege, which administrators hold
    // but have not enabled.
    enablePrivilege(SE_RESTORE_NAME);
    std::wstring w = Widen(path);
    // The lambda returns a Win32 error code rather than a Result, so the caller can tell
    // ERROR_INVALID_OWNER apart from other failures.
    auto create = [&w](const std::string& sddl) -> DWORD {
      PSECURITY_DESCRIPTOR sd = nullptr;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr))
        return GetLastError();
      SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
      // CreateDirectoryW fails on a path that already exists, so an existing folder is never taken
      // over.
      DWORD rc = CreateDirectoryW(w.c_str(), &sa) ? ERROR_SUCCESS : GetLastError();
      // Once more on the made folder: Wine takes no descriptor at creation, and on Windows it
      // changes nothing.
      if (rc == ERROR_SUCCESS &&
          !SetFileSecurityW(w.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd)) {
        rc = GetLastError();
      }
      LocalFree(sd);
      return rc;
    };
    DWORD rc = create(kDataFolderSDDL);
    // When the owner is refused, the first four characters of kDataFolderSDDL, its owner clause,
    // are swapped for O:BA, builtin Administrators, while the DACL stays the same.
    if (rc == ERROR_INVALID_OWNER) rc = create(std::string("O:BA") + (kDataFolderSDDL + 4));
    // Every failure is labelled CreateDirectoryW, including a failed SDDL conversion or
    // SetFileSecurityW.
    if (rc != ERROR_SUCCESS) return Fail(ErrorFrom("CreateDirectoryW", rc));
    return {};
  }

  // The digest is the one compiled into this build.
  std::string TrayDigest() override { return std::string(kBuiltTrayDigest); }
  base::RunResult Run(const std::string& program, const std::vector<std::string>& args) override {
    return base::RunProgramDetached(base::Context::Background(), program, args);
  }
  Result<void> StartDetached(const std::string& program, const std::vector<std::string>& args) override {
    return base::StartDetached(program, args);
  }
  Result<void> StartDetachedCommandLine(const std::string& program, const std::string& line) override {
    return base::StartDetachedCommandLine(program, line);
  }
  // steady_clock is monotonic, so waits measured with it are unaffected by changes to the wall
  // clock.
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  WinRegistry reg_;
};

}  // namespace

System& RealSystem() {
  // The function-local static is built once, on first call, with thread-safe initialization, and
  // each call returns the same instance.
  static WinSystem sys;
  return sys;
}

}  // namespace ostrel::install
