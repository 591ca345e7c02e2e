// The installer on the real service manager, registry and tools (under Wine in this build): the
// real ostrel.exe is installed into folders of the test's own and removed again.
#include "base/win.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/version.h"
#include "install/install_internal.h"
#include "testing/temp_dir.h"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one test; empty removes it.
class EnvVar {
 public:
  EnvVar(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* v = _wgetenv(name)) old_ = v;
    _wputenv_s(name_, value.c_str());
  }
  ~EnvVar() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

std::optional<std::wstring> regString(const std::wstring& key, const wchar_t* name) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buf);
}

std::optional<DWORD> regDword(const std::wstring& key, const wchar_t* name) {
  DWORD v = 0, size = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return v;
}

bool keyExists(const std::wstring& key) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

TEST(PathsTest, DefaultsWhenTheVariablesAreEmpty) {
  {
    EnvVar pf(L"ProgramFiles", L""), pd(L"ProgramData", L"");
    EXPECT_EQ(product::InstallDir(), "C:\\Program Files\\Ostrel");
    EXPECT_EQ(product::DataDir(), "C:\\ProgramData\\Ostrel");
    EXPECT_EQ(product::StatePath(), "C:\\ProgramData\\Ostrel\\agent-state.json");
    EXPECT_EQ(product::TrayPath(), "C:\\Program Files\\Ostrel\\ostrel-tray.exe");
    EXPECT_EQ(UpdateDir(), "C:\\ProgramData\\Ostrel\\updates");
  }
  EnvVar pf(L"ProgramFiles", L"D:\\Programme\\"), pd(L"ProgramData", L"D:/Daten");
  EXPECT_EQ(product::InstallDir(), "D:\\Programme\\Ostrel");
  EXPECT_EQ(product::DataDir(), "D:\\Daten\\Ostrel");
}

// Installs the real agent as the service "Ostrel" and removes it; the prefix holds one such
// service at a time, so this test runs alone (RUN_SERIAL).
TEST(RealInstallTest, InstallThenUninstall) {
  testing::TempDir tmp;
  const fs::path pf = tmp.path() / L"Program Files", pd = tmp.path() / L"Program Data";
  EnvVar pfv(L"ProgramFiles", pf.wstring()), pdv(L"ProgramData", pd.wstring());
  const std::wstring exe = (pf / L"Ostrel" / L"ostrel.exe").wstring();
  // The tray built with the agent, beside the agent source, is installed with it.
  const fs::path src = tmp.path() / L"download";
  fs::create_directories(src);
  fs::copy_file(fs::path(OSTREL_EXE), src / L"ostrel.exe");
  fs::copy_file(fs::path(OSTREL_TRAY_EXE), src / L"ostrel-tray.exe");

  // No backend URL: the agent stops by itself at once, and the state file stays as it is.
  auto r = Install("", "", base::win::Narrow((src / L"ostrel.exe").wstring()), "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(IsInstalled());
  EXPECT_TRUE(UpdateSupported());
  EXPECT_TRUE(fs::exists(pf / L"Ostrel" / L"ostrel-tray.exe"));
  EXPECT_FALSE(fs::exists(pd / L"Ostrel" / L"agent-state.json"));

  {
    base::win::ServiceHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(m);
    base::win::ServiceHandle s(OpenServiceW(m.get(), L"Ostrel", SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(s);
    std::vector<unsigned char> buf(8192);
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfigW(s.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &need));
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    EXPECT_EQ(std::wstring(c->lpBinaryPathName), L"\"" + exe + L"\" run");
    EXPECT_EQ(c->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(c->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(c->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(std::wstring(c->lpDisplayName), L"Ostrel Agent");
    ASSERT_TRUE(QueryServiceConfig2W(s.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), static_cast<DWORD>(buf.size()),
                                     &need));
    EXPECT_EQ(base::win::Narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data())->lpDescription), kDescription);
  }

  const std::wstring un = base::win::Widen(kUninstallKey);
  EXPECT_EQ(regString(un, L"DisplayName"), L"Ostrel Agent");
  EXPECT_EQ(regString(un, L"Publisher"), L"Corvanta LLC");
  EXPECT_EQ(regString(un, L"DisplayVersion"), base::win::Widen(base::AgentVersion));
  EXPECT_EQ(regString(un, L"InstallLocation"), (pf / L"Ostrel").wstring());
  EXPECT_EQ(regString(un, L"DisplayIcon"), exe);
  EXPECT_EQ(regString(un, L"UninstallString"), L"\"" + exe + L"\" uninstall");
  EXPECT_EQ(regString(un, L"URLInfoAbout"), base::win::Widen(kURLInfoAbout));
  EXPECT_EQ(regDword(un, L"NoModify"), 1u);
  EXPECT_EQ(regDword(un, L"NoRepair"), 1u);
  for (const wchar_t* mode : {L"Minimal", L"Network"}) {
    std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\") + mode + L"\\Ostrel";
    EXPECT_EQ(regString(key, nullptr), L"Service");
  }
  const std::wstring run = base::win::Widen(kRunKey);
  EXPECT_EQ(regString(run, L"OstrelHelper"), L"\"" + (pf / L"Ostrel" / L"ostrel-tray.exe").wstring() + L"\"");
  const std::wstring ev = base::win::Widen(kEventSourceKey);
  EXPECT_EQ(regString(ev, L"EventMessageFile"), exe);
  EXPECT_EQ(regDword(ev, L"TypesSupported"), 7u);

  // The registry's displayed version is rewritten after an update.
  {
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, un.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
    RegSetValueExW(k, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"0.0.1"), 12);
    RegCloseKey(k);
  }
  RefreshRegistryVersion();
  EXPECT_EQ(regString(un, L"DisplayVersion"), base::win::Widen(base::AgentVersion));

  r = Uninstall(false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(IsInstalled());
  EXPECT_FALSE(keyExists(un));
  EXPECT_FALSE(keyExists(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\Ostrel"));
  EXPECT_FALSE(keyExists(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\Ostrel"));
  EXPECT_FALSE(keyExists(ev));
  EXPECT_FALSE(regString(run, L"OstrelHelper"));
  EXPECT_FALSE(fs::exists(pd / L"Ostrel"));
  // cmd.exe removes the installation folder, quoted path and all, a few seconds later.
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(pf / L"Ostrel") && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(pf / L"Ostrel"));
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What an administrator sees at the command line.
TEST(RealInstallTest, CommandLineMessages) {
  testing::TempDir tmp;
  const fs::path pf = tmp.path() / L"Program Files", pd = tmp.path() / L"Program Data";
  EnvVar pfv(L"ProgramFiles", pf.wstring()), pdv(L"ProgramData", pd.wstring());
  const std::string exe = base::win::Narrow(OSTREL_EXE);
  auto ctx = base::Context::Background();

  const std::string missing = base::win::Narrow((tmp.path() / L"nope.exe").wstring());
  auto r = base::RunProgram(ctx, exe, {"install", "-token", "OSL-AAAA-BBBB-CCCC", "-tray", missing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(has(r.output, " ostrel install: copy tray: " + base::ReadFile(missing).error().text() + "\n")) << r.output;

  // Not installed and no code given: the code is asked for (standard input is empty here).
  r = base::RunProgram(ctx, exe, {"install", "-url", ""});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.rfind("Enrollment code: ", 0), 0u) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel installed: service \"Ostrel\" running, state in " +
                                base::win::Narrow((pd / L"Ostrel" / L"agent-state.json").wstring()) + "\n"))
      << r.output;
  EXPECT_TRUE(IsInstalled());

  // Installed: no question.
  r = base::RunProgram(ctx, exe, {"install", "-url", ""});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(has(r.output, "Enrollment code: ")) << r.output;

  r = base::RunProgram(ctx, exe, {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel uninstalled\n")) << r.output;
  EXPECT_FALSE(IsInstalled());
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(pf / L"Ostrel") && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(pf / L"Ostrel"));
}

// The event source names ostrel.exe as its message file: message 1 must show the line itself.
TEST(RealInstallTest, TheAgentCarriesTheEventMessage) {
  HMODULE m = LoadLibraryExW(OSTREL_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  const wchar_t* line = L"heartbeat: transport: refused";
  DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line)};
  wchar_t buf[256];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m, 1, 0x409, buf, 256,
                           reinterpret_cast<va_list*>(args));
  FreeLibrary(m);
  ASSERT_GT(n, 0u) << GetLastError();
  EXPECT_EQ(std::wstring(buf, n), std::wstring(line) + L"\r\n");
}

TEST(RealInstallTest, ToolsRunDetachedWithTheirOutput) {
  auto r = run(RealSystem(), "cmd", {"/C", "echo oops& exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cmd: exit status 3: oops\r\n");
}

// The data folder's security descriptor as made, read back from where Wine keeps it.
TEST(RealInstallTest, ProtectedFolderCarriesItsSecurityDescriptor) {
  testing::TempDir tmp;
  const std::string dir = base::win::Narrow((tmp.path() / L"Ostrel").wstring());
  ASSERT_TRUE(RealSystem().CreateProtectedFolder(dir));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(base::win::Widen(dir).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::string got = base::win::Narrow(text);
  LocalFree(text);
  LocalFree(sd);
  // LocalSystem owns it (Administrators where the process may not name LocalSystem); only the
  // two have access, inherited below, and nothing comes from above. Wine 8 keeps no descriptor
  // for a file (no extended attribute is written) and makes one up from the Unix mode bits.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
    EXPECT_TRUE(got == kDataFolderSDDL || got == std::string("O:BA") + (kDataFolderSDDL + 4)) << got;
  }
  auto facts = RealSystem().InspectFolder(dir);
  ASSERT_TRUE(facts) << facts.error().text();
  EXPECT_TRUE(facts->Exists && facts->Folder && !facts->ReparsePoint && facts->TrustedOwner);
  // Made, never adopted: a second creation fails.
  EXPECT_FALSE(RealSystem().CreateProtectedFolder(dir));
  EXPECT_FALSE(RealSystem().InspectFolder(base::win::Narrow((tmp.path() / L"none").wstring()))->Exists);
}

// What someone without administrator rights may plant beside a downloaded installer or in the
// folder it is started from: none of it ever runs, through install, run and uninstall.
TEST(RealInstallTest, PlantedProgramsAndDllsNeverRun) {
  testing::TempDir tmp;
  const fs::path pf = tmp.path() / L"Program Files", pd = tmp.path() / L"Program Data";
  EnvVar pfv(L"ProgramFiles", pf.wstring()), pdv(L"ProgramData", pd.wstring());
  const fs::path download = tmp.path() / L"download", here = tmp.path() / L"here", check = tmp.path() / L"check";
  const wchar_t* programs[] = {L"icacls.exe", L"taskkill.exe", L"cmd.exe", L"sc.exe", L"ping.exe", L"msg.exe",
                               L"powershell.exe"};
  const wchar_t* dlls[] = {L"userenv.dll", L"winhttp.dll", L"wtsapi32.dll", L"version.dll", L"crypt32.dll"};
  for (const fs::path& d : {download, here, check}) {
    fs::create_directories(d);
    for (const wchar_t* p : programs) fs::copy_file(fs::path(OSTREL_PLANTED_EXE), d / p);
    for (const wchar_t* l : dlls) fs::copy_file(fs::path(OSTREL_PLANTED_DLL), d / l);
  }
  fs::copy_file(fs::path(OSTREL_EXE), download / L"ostrel.exe");
  // Another program's file where the tray would be.
  fs::copy_file(fs::path(OSTREL_PLANTED_EXE), download / L"ostrel-tray.exe");

  // The plants work: started or loaded, each leaves its mark.
  auto ctx = base::Context::Background();
  EXPECT_TRUE(base::RunProgram(ctx, base::win::Narrow((check / L"icacls.exe").wstring()), {}).ok());
  HMODULE planted = LoadLibraryW((check / L"userenv.dll").wstring().c_str());
  ASSERT_NE(planted, nullptr);
  FreeLibrary(planted);
  EXPECT_TRUE(fs::exists(check / L"icacls.exe.ran"));
  EXPECT_TRUE(fs::exists(check / L"userenv.dll.ran"));

  const fs::path before = fs::current_path();
  fs::current_path(here);
  const std::string exe = base::win::Narrow((download / L"ostrel.exe").wstring());
  auto r = base::RunProgram(ctx, exe, {"version"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // No backend URL: the service it starts ends at once.
  r = base::RunProgram(ctx, exe, {"install", "-url", "", "-token", "OSL-AAAA-BBBB-CCCC"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(has(r.output, " ostrel install: tray beside the installer is not this build's; not installed\n")) << r.output;
  EXPECT_FALSE(fs::exists(pf / L"Ostrel" / L"ostrel-tray.exe"));
  EXPECT_FALSE(regString(base::win::Widen(kRunKey), L"OstrelHelper"));
  r = base::RunProgram(ctx, exe, {"run", "-state", base::win::Narrow((tmp.path() / L"run.json").wstring())});
  EXPECT_EQ(r.exitCode, 1) << r.output;  // nothing to enroll with
  r = base::RunProgram(ctx, exe, {"uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (fs::exists(pf / L"Ostrel") && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(pf / L"Ostrel"));  // the system's cmd.exe did it
  fs::current_path(before);

  for (const fs::path& d : {download, here}) {
    for (const auto& e : fs::directory_iterator(d)) EXPECT_NE(e.path().extension(), L".ran") << e.path();
  }
}

TEST(RealInstallTest, ScheduledStartAndSelfUninstallStartPrograms) {
  testing::TempDir tmp;
  EnvVar pfv(L"ProgramFiles", tmp.path().wstring());
  // Nothing installed: the installed agent cannot be started.
  auto r = RequestSelfUninstall("parent_retire");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("start " + product::InstallDir() + "\\ostrel.exe: ", 0), 0u) << r.error().text();
  EXPECT_FALSE(UpdateSupported());
}

}  // namespace
}  // namespace ostrel::install
