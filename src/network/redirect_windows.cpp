/*
 * Backs the redirect on Windows. WinDNS lists adapters with GetAdaptersAddresses, taking the
 * servers in use from that list and the hand-set ones from the Tcpip and Tcpip6 interface keys. It
 * changes servers with SetInterfaceDnsSettings when that function can be bound and the adapter ID
 * parses as a GUID, and falls back to the Set-DnsClientServerAddress cmdlet otherwise.
 * WinPolicyRegistry writes and deletes values under HKEY_LOCAL_MACHINE, treating a missing key or
 * value as already deleted.
 */
#include "base/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cwchar>
#include <vector>

#include "base/text.h"
#include "base/win_proc.h"
#include "network/network_internal.h"
#include "network/redirect.h"

namespace ostrel::network {
namespace {

using base::win::ErrorFrom;
using base::win::Narrow;
using base::win::Widen;

// SetInterfaceDnsSettings (Windows 10 2004 and later), declared here: the headers at hand lack it.
struct DnsInterfaceSettings {
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
// SetServers sends NameServer with kDnsSettingNameServer twice, once without and once with
// kDnsSettingIPv6, one call per address family.
constexpr ULONG kDnsSettingsVersion1 = 1;
constexpr ULONG64 kDnsSettingIPv6 = 0x1;
constexpr ULONG64 kDnsSettingNameServer = 0x2;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const DnsInterfaceSettings*);

// Turns a DNS server socket address into text. Any family other than IPv4 or IPv6 leaves the
// zeroed buffer, giving an empty string that Adapters skips.
std::string addressText(const SOCKADDR* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// A registry list of servers ("a,b" or "a b"), or empty when the value is not there.
std::vector<std::string> nameServers(const std::wstring& key) {
  wchar_t buf[1024];
  // The size is in bytes, as RegGetValueW expects, not in characters.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"NameServer", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
    return {};
  std::vector<std::string> out;
  std::string text = Narrow(buf);
  std::string cur;
  for (char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

bool parseGUID(const std::string& text, GUID& g) {
  unsigned long d1;
  unsigned d2, d3, b[8];
  // All 11 fields must match, braces included; an ID that does not match keeps SetServers on the
  // cmdlet path.
  if (std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return false;
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return true;
}

class WinDNS final : public DNSClient {
 public:
  explicit WinDNS(std::shared_ptr<Runner> run) : ps_(std::move(run)) {
    // Loaded only from the system directory. SetServers checks set_ against null before calling
    // it.
    HMODULE lib = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    base::win::BindProc(lib, "SetInterfaceDnsSettings", set_);
  }

  base::Result<std::vector<Adapter>> Adapters(const base::Context&) override {
    std::vector<unsigned char> buf(16 * 1024);
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc;
    // Up to four tries, each overflow resizing the buffer to the size the call reported. If the
    // last try still overflows, that code is returned as an error.
    for (int i = 0; i < 4; ++i) {
      rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
      if (rc != ERROR_BUFFER_OVERFLOW) break;
      buf.resize(size);
    }
    if (rc != ERROR_SUCCESS) return base::Fail(ErrorFrom("GetAdaptersAddresses", rc));
    std::vector<Adapter> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      Adapter ad;
      // An IfIndex of 0 falls back to the IPv6 interface index.
      ad.Index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
      ad.ID = a->AdapterName != nullptr ? a->AdapterName : "";
      // AdapterName is the ID that saved entries are matched on; a missing friendly name falls
      // back to that ID.
      ad.Name = a->FriendlyName != nullptr ? Narrow(a->FriendlyName) : ad.ID;
      ad.Up = a->OperStatus == IfOperStatusUp;
      ad.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
        if (auto t = addressText(d->Address.lpSockaddr); !t.empty()) ad.Servers.push_back(t);
      }
      std::wstring guid = Widen(ad.ID);
      // Static is the IPv4 key's servers followed by the IPv6 key's; when both are empty, the
      // network hands the servers out.
      for (const wchar_t* stack : {L"Tcpip", L"Tcpip6"}) {
        auto s = nameServers(L"SYSTEM\\CurrentControlSet\\Services\\" + std::wstring(stack) +
                             L"\\Parameters\\Interfaces\\" + guid);
        ad.Static.insert(ad.Static.end(), s.begin(), s.end());
      }
      out.push_back(std::move(ad));
    }
    return out;
  }

  base::Result<void> SetServers(const base::Context& ctx, const Adapter& a,
                                const std::vector<std::string>& servers) override {
    std::wstring v4, v6;
    for (const auto& s : servers) {
      if (!isAddress(s)) break;  // the command below refuses it with its error
      std::wstring& list = s.find(':') != std::string::npos ? v6 : v4;
      list += (list.empty() ? L"" : L",") + Widen(s);
    }
    GUID g;
    if (set_ != nullptr && parseGUID(a.ID, g)) {
      DWORD rc = ERROR_SUCCESS;
      // One call per family, IPv4 first. An IPv4 failure stops before IPv6, and the whole change
      // then goes to the cmdlet.
      for (bool ipv6 : {false, true}) {
        DnsInterfaceSettings st = {};
        st.Version = kDnsSettingsVersion1;
        st.Flags = kDnsSettingNameServer | (ipv6 ? kDnsSettingIPv6 : 0);
        // A copy is taken because NameServer needs a non-const wide string pointer; the copy lives
        // until after the call below.
        std::wstring list = ipv6 ? v6 : v4;
        st.NameServer = list.data();
        if ((rc = set_(g, &st)) != ERROR_SUCCESS) break;
      }
      if (rc == ERROR_SUCCESS) return {};
    }
    // Older Windows (and Wine): the DNS client's cmdlet.
    ASSIGN_OR_RETURN(auto cmd, setServersCommand(a.Index, servers));
    winApplier ps(ps_, base::SystemProgram(kPowerShell).value_or(""));
    return ps.ps(ctx, cmd);
  }

 private:
  std::shared_ptr<Runner> ps_;
  SetInterfaceDnsSettingsFn set_ = nullptr;
};

class WinPolicyRegistry final : public PolicyRegistry {
 public:
  base::Result<void> SetString(const std::string& key, const std::string& name, const std::string& value) override {
    std::wstring w = Widen(value);
    // The size includes the terminating null, in bytes: "off" is 4 wide characters, so 8 bytes.
    return set(key, name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
  }
  base::Result<void> SetDword(const std::string& key, const std::string& name, std::uint32_t value) override {
    DWORD v = value;
    return set(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  base::Result<void> DeleteValue(const std::string& key, const std::string& name) override {
    LONG rc = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), Widen(name).c_str());
    // Not found counts as success, as the PolicyRegistry contract requires, so removing policies
    // that were never set is no error.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
      return base::Fail(ErrorFrom("RegDeleteKeyValueW", static_cast<DWORD>(rc)));
    return {};
  }
  base::Result<void> DeleteKey(const std::string& key) override {
    LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, Widen(key).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
      return base::Fail(ErrorFrom("RegDeleteKeyW", static_cast<DWORD>(rc)));
    return {};
  }

 private:
  base::Result<void> set(const std::string& key, const std::string& name, DWORD type, const BYTE* data, size_t size) {
    base::win::RegKey k;
    // Opens the key, or creates it along with any missing parents, asking only for set-value
    // access.
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, k.put(), nullptr);
    if (rc != ERROR_SUCCESS) return base::Fail(ErrorFrom("RegCreateKeyExW", static_cast<DWORD>(rc)));
    rc = RegSetValueExW(k.get(), Widen(name).c_str(), 0, type, data, static_cast<DWORD>(size));
    if (rc != ERROR_SUCCESS) return base::Fail(ErrorFrom("RegSetValueExW", static_cast<DWORD>(rc)));
    return {};
  }
};

}  // namespace

std::shared_ptr<DNSClient> NewDNSClient(std::shared_ptr<Runner> run) { return std::make_shared<WinDNS>(std::move(run)); }
std::shared_ptr<PolicyRegistry> NewPolicyRegistry() { return std::make_shared<WinPolicyRegistry>(); }

}  // namespace ostrel::network
