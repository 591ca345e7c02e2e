#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/win_proc.h"
#include "procwatch/procwatch_internal.h"

#include <wincrypt.h>  // after <windows.h>, which they need
#include <winternl.h>

namespace ostrel::procwatch {

namespace {

// A procedure of a module every process has loaded, found by name; null when missing.
template <class F>
F loadedProc(const wchar_t* module, const char* name) {
  F f = nullptr;
  base::win::BindProc(::GetModuleHandleW(module), name, f);
  return f;
}

// ntdll's process listing, bound once; null when missing.
using QuerySystemInformationFn = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

QuerySystemInformationFn querySystemInformation() {
  static const auto fn = loadedProc<QuerySystemInformationFn>(L"ntdll.dll", "NtQuerySystemInformation");
  return fn;
}

constexpr ULONG kSystemProcessInformation = 5;
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);

// The full image path of a process, or empty.
std::string imagePath(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  return base::win::Narrow(std::wstring_view(buf.data(), n));
}

// The version resource's readers, from System32's version.dll (never one beside the program),
// bound once; null when missing.
struct VersionAPI {
  using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  SizeFn GetFileVersionInfoSizeW = nullptr;
  InfoFn GetFileVersionInfoW = nullptr;
  QueryFn VerQueryValueW = nullptr;
};

const VersionAPI& versionAPI() {
  static const VersionAPI api = [] {
    VersionAPI a;
    HMODULE m = ::LoadLibraryExW(L"version.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!base::win::BindProc(m, "GetFileVersionInfoSizeW", a.GetFileVersionInfoSizeW) ||
        !base::win::BindProc(m, "GetFileVersionInfoW", a.GetFileVersionInfoW) ||
        !base::win::BindProc(m, "VerQueryValueW", a.VerQueryValueW))
      a = VersionAPI{};
    return a;
  }();
  return api;
}

// OriginalFilename and InternalName of the file's version resource, in its first language (or
// U.S. English when it lists none), lower-cased.
void readVersionNames(const std::wstring& path, Image& img) {
  const VersionAPI& v = versionAPI();
  if (v.VerQueryValueW == nullptr) return;
  DWORD ignored = 0;
  DWORD size = v.GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return;
  std::vector<unsigned char> block(size);
  if (!v.GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return;
  std::vector<std::wstring> tables;
  struct Translation {
    WORD language, codePage;
  };
  Translation* tr = nullptr;
  UINT trSize = 0;
  if (v.VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID*>(&tr), &trSize) &&
      tr != nullptr && trSize >= sizeof(Translation)) {
    wchar_t name[16];
    ::swprintf(name, 16, L"%04x%04x", tr->language, tr->codePage);
    tables.emplace_back(name);
  }
  tables.emplace_back(L"040904b0");
  tables.emplace_back(L"040904e4");
  auto query = [&](const wchar_t* field) -> std::string {
    for (const std::wstring& t : tables) {
      wchar_t* text = nullptr;
      UINT len = 0;
      std::wstring key = L"\\StringFileInfo\\" + t + L"\\" + field;
      if (v.VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<LPVOID*>(&text), &len) && text != nullptr) {
        std::wstring_view value(text, ::wcsnlen(text, len));
        return base::ToLower(base::TrimSpace(base::win::Narrow(value)));
      }
    }
    return {};
  };
  img.OriginalName = query(L"OriginalFilename");
  img.InternalName = query(L"InternalName");
}

// The certificate readers, from System32's crypt32.dll, bound once; null when missing.
struct CryptAPI {
  decltype(&::CryptQueryObject) CryptQueryObject = nullptr;
  decltype(&::CryptMsgGetParam) CryptMsgGetParam = nullptr;
  decltype(&::CryptMsgClose) CryptMsgClose = nullptr;
  decltype(&::CertFindCertificateInStore) CertFindCertificateInStore = nullptr;
  decltype(&::CertGetNameStringW) CertGetNameStringW = nullptr;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
  decltype(&::CertCloseStore) CertCloseStore = nullptr;
};

const CryptAPI& cryptAPI() {
  static const CryptAPI api = [] {
    CryptAPI a;
    HMODULE m = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!base::win::BindProc(m, "CryptQueryObject", a.CryptQueryObject) ||
        !base::win::BindProc(m, "CryptMsgGetParam", a.CryptMsgGetParam) ||
        !base::win::BindProc(m, "CryptMsgClose", a.CryptMsgClose) ||
        !base::win::BindProc(m, "CertFindCertificateInStore", a.CertFindCertificateInStore) ||
        !base::win::BindProc(m, "CertGetNameStringW", a.CertGetNameStringW) ||
        !base::win::BindProc(m, "CertFreeCertificateContext", a.CertFreeCertificateContext) ||
        !base::win::BindProc(m, "CertCloseStore", a.CertCloseStore))
      a = CryptAPI{};
    return a;
  }();
  return api;
}

// The common name of the signer of the file's embedded Authenticode signature, or empty. Whether
// the chain is trusted is not asked: a block rule needs only the name.
std::string signerName(const std::wstring& path) {
  const CryptAPI& c = cryptAPI();
  if (c.CryptQueryObject == nullptr) return {};
  DWORD encoding = 0, contentType = 0, formatType = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  if (!c.CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &msg,
                          nullptr))
    return {};
  std::string name;
  DWORD size = 0;
  if (c.CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size >= sizeof(CMSG_SIGNER_INFO)) {
    std::vector<unsigned char> buf(size);
    if (c.CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buf.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buf.data());
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      PCCERT_CONTEXT cert = c.CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                         CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
      if (cert != nullptr) {
        char oid[] = szOID_COMMON_NAME;
        DWORD n = c.CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
        if (n > 1) {
          std::wstring cn(n, L'\0');
          n = c.CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, cn.data(), n);
          if (n > 1) name = base::win::Narrow(std::wstring_view(cn.data(), n - 1));
        }
        c.CertFreeCertificateContext(cert);
      }
    }
  }
  c.CryptMsgClose(msg);
  c.CertCloseStore(store, 0);
  return name;
}

// Lists with one NtQuerySystemInformation call into a buffer kept between listings: no snapshot
// section to create and map each time, and each process's start time comes with it.
class winLister final : public Lister, public Identifier, public ChangeProbe {
 public:
  explicit winLister(ImageHasher sha256) : sha256_(std::move(sha256)) {}

  base::Result<std::vector<Proc>> List() override {
    QuerySystemInformationFn query = querySystemInformation();
    if (query == nullptr) return base::Fail("procwatch: NtQuerySystemInformation is missing");
    std::lock_guard lock(mu_);
    ULONG used = 0;
    NTSTATUS st = 0;
    // The list can grow between the call that sizes it and the next: a few tries, with room to spare.
    for (int tries = 0; tries < 8; ++tries) {
      used = 0;
      st = query(kSystemProcessInformation, buf_.data(), static_cast<ULONG>(buf_.size()), &used);
      if (st != kInfoLengthMismatch) break;
      buf_.assign(std::max<std::size_t>(buf_.size() * 2, std::size_t{used} + (64 << 10)), 0);
    }
    if (st < 0) return base::Fail(fmt::format("procwatch: NtQuerySystemInformation: status 0x{:08x}", static_cast<std::uint32_t>(st)));
    std::vector<Proc> out;
    for (std::size_t at = 0; at + sizeof(SYSTEM_PROCESS_INFORMATION) <= used;) {
      const auto* e = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf_.data() + at);
      std::wstring_view exe(e->ImageName.Buffer == nullptr ? L"" : e->ImageName.Buffer, e->ImageName.Length / sizeof(wchar_t));
      // A process still being created can be listed before its image is named (Wine does this):
      // listed now it would count as seen, and never be asked about under its real name.
      if (!exe.empty()) {
        Proc p;
        p.PID = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(e->UniqueProcessId));
        p.Name = base::ToLower(base::win::Narrow(exe));
        p.Path = p.Name;
        p.Started = static_cast<std::uint64_t>(e->CreateTime.QuadPart);
        out.push_back(std::move(p));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
    return out;
  }

  // The size the listing would take now: it grows or shrinks with every process and thread that
  // starts or ends, and costs the system no walk of its own.
  bool Changed() override {
    QuerySystemInformationFn query = querySystemInformation();
    if (query == nullptr) return true;
    ULONG need = 0;
    if (query(kSystemProcessInformation, nullptr, 0, &need) != kInfoLengthMismatch || need == 0) return true;
    std::lock_guard lock(mu_);
    return std::exchange(lastNeed_, need) != need;
  }

  void Locate(Proc& p) override {
    base::win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.PID));
    if (!h) return;
    if (std::string path = imagePath(h.get()); !path.empty()) p.Path = std::move(path);
  }

  void Identify(Proc& p, bool digest) override {
    if (p.Path.find_first_of("\\/") == std::string::npos) return;  // not located
    std::wstring path = base::win::Widen(p.Path);
    // Shared every way, so a program being updated or removed is read and not disturbed.
    base::win::FileHandle f(::CreateFileW(path.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!f) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(f.get(), &info)) return;
    ImageCache::Key key{PathKey(p.Path), (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                                  info.ftLastWriteTime.dwLowDateTime)};
    auto img = cache_.Get(key, digest, [&](bool digest) -> std::optional<Image> {
      Image i;
      if (digest && key.size <= kMaxHashed && sha256_) {
        i.SHA256 = sha256_([h = f.get()](char* buf, std::size_t n) -> std::ptrdiff_t {
          DWORD got = 0;
          if (!::ReadFile(h, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;
          return got;
        });
        if (i.SHA256.empty()) return std::nullopt;
      }
      readVersionNames(path, i);
      i.Publisher = signerName(path);
      return i;
    });
    if (img) applyImage(*img, p);
  }

  std::uint64_t Started(std::uint32_t pid) override {
    base::win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created, exited, kernel, user;
    if (!h || !::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
  }

 private:
  ImageHasher sha256_;
  ImageCache cache_;
  std::mutex mu_;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(std::size_t{256} << 10);
  ULONG lastNeed_ = 0;
};

// IsProcessCritical exists from Windows 8.1 on (Wine lacks it): bound by name, once.
using IsProcessCriticalFn = BOOL(WINAPI*)(HANDLE, PBOOL);

IsProcessCriticalFn isProcessCritical() {
  static const auto fn = loadedProc<IsProcessCriticalFn>(L"kernel32.dll", "IsProcessCritical");
  return fn;
}

class winKiller final : public Killer, public CriticalProbe {
 public:
  base::Result<void> CutNetwork(std::uint32_t) override {
    return base::Fail("procwatch: operation not supported on this platform");
  }

  base::Result<void> Kill(std::uint32_t pid) override {
    base::win::Handle h(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (!h) return base::Fail(base::win::LastError(fmt::format("OpenProcess({})", pid)));
    if (!::TerminateProcess(h.get(), 1)) return base::Fail(base::win::LastError(fmt::format("TerminateProcess({})", pid)));
    return {};
  }

  bool Critical(std::uint32_t pid) override {
    IsProcessCriticalFn fn = isProcessCritical();
    if (fn == nullptr) return false;
    base::win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return false;
    BOOL critical = FALSE;
    return fn(h.get(), &critical) && critical;
  }
};

}  // namespace

std::uint32_t ownPID() { return ::GetCurrentProcessId(); }

// The System Idle Process and System.
bool systemPID(std::uint32_t pid) { return pid == 0 || pid == 4; }

std::shared_ptr<Lister> NewLister(ImageHasher sha256) { return std::make_shared<winLister>(std::move(sha256)); }

std::shared_ptr<Killer> NewKiller() { return std::make_shared<winKiller>(); }

std::string OwnImagePath() { return imagePath(::GetCurrentProcess()); }

}  // namespace ostrel::procwatch
