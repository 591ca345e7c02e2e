#include <algorithm>
#include <atomic>

#include "base/process.h"
#include "base/process_internal.h"
#include "base/win.h"

namespace ostrel::base {
namespace {

using win::Handle;

using processinternal::StartError;

struct AttrList {
  std::vector<unsigned char> buf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  ~AttrList() {
    if (list != nullptr) DeleteProcThreadAttributeList(list);
  }
};

// The output pipe: an overlapped server end we read (so a read can be abandoned when the context
// ends) and an inheritable client end the program writes to.
Result<void> outputPipe(Handle& server, Handle& client) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::wstring name = win::Widen(
        fmt::format("\\\\.\\pipe\\ostrel-run-{}-{}-{}", GetCurrentProcessId(), counter.fetch_add(1), GetTickCount64()));
    HANDLE s = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr);
    if (s == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY) continue;  // name taken
      return Fail(win::ErrorFrom("CreateNamedPipeW", e));
    }
    server.reset(s);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE c = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return Fail(win::LastError("CreateFileW"));
    client.reset(c);
    return {};
  }
  return Fail(Error("CreateNamedPipeW: no free pipe name"));
}

// A program named with a folder (a drive, or a separator anywhere) is started from exactly that
// file; only a bare name is looked up.
bool hasFolder(std::string_view program) { return program.find_first_of("\\/:") != std::string_view::npos; }

// Starts the program; only the handles in inherit reach it.
Result<Handle> create(std::string_view program, std::wstring line, DWORD flags, HANDLE in, HANDLE out) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  HANDLE inherit[2] = {in, out};
  AttrList attrs;
  bool pass = in != nullptr;
  if (pass) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrs.buf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.buf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return Fail(StartError(program, win::LastError("InitializeProcThreadAttributeList")));
    attrs.list = list;
    // Without a list a concurrent start elsewhere in this process could inherit this pipe and
    // keep it open.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
      return Fail(StartError(program, win::LastError("UpdateProcThreadAttribute")));
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  std::wstring app = hasFolder(program) ? win::Widen(program) : std::wstring();
  if (!CreateProcessW(app.empty() ? nullptr : app.c_str(), line.data(), nullptr, nullptr, pass ? TRUE : FALSE, flags,
                      nullptr, nullptr, &si.StartupInfo, &pi)) {
    return Fail(StartError(program, win::Win32Error(GetLastError())));
  }
  Handle thread(pi.hThread);
  return Handle(pi.hProcess);
}

// The handles one run needs besides the program itself.
struct RunHandles {
  win::Handle server, client;  // the output pipe
  win::FileHandle in;          // NUL, the program's standard input
  win::Handle ended;            // set when the context ends
  win::Handle readable;         // a read completed
};

Result<void> prepare(RunHandles& h) {
  RETURN_IF_ERROR(outputPipe(h.server, h.client));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  h.in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.in) return Fail(win::LastError("CreateFileW NUL"));
  for (win::Handle* e : {&h.ended, &h.readable}) {
    e->reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!*e) return Fail(win::LastError("CreateEventW"));
  }
  return {};
}

// Appends what the output pipe already holds, without waiting for more.
void drain(RunHandles& h, std::string& output) {
  char buf[16384];
  for (int i = 0; i < 64; ++i) {
    DWORD avail = 0, got = 0;
    if (!PeekNamedPipe(h.server.get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    OVERLAPPED ov{};
    ov.hEvent = h.readable.get();
    ResetEvent(h.readable.get());
    DWORD want = std::min<DWORD>(avail, sizeof buf);
    if (!ReadFile(h.server.get(), buf, want, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) return;
    if (!GetOverlappedResult(h.server.get(), &ov, &got, TRUE)) return;
    output.append(buf, got);
  }
}

// Reads until the output closes (true) or the context ends (false); something the program
// started may keep the output open after the program itself was ended. What was written before
// the end is kept.
bool readOutput(RunHandles& h, std::string& output) {
  char buf[16384];
  for (;;) {
    if (WaitForSingleObject(h.ended.get(), 0) == WAIT_OBJECT_0) break;
    OVERLAPPED ov{};
    ov.hEvent = h.readable.get();
    ResetEvent(h.readable.get());
    DWORD got = 0;
    if (!ReadFile(h.server.get(), buf, sizeof buf, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return true;  // ERROR_BROKEN_PIPE: every writer closed
      HANDLE waits[2] = {h.readable.get(), h.ended.get()};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(h.server.get(), &ov);
        GetOverlappedResult(h.server.get(), &ov, &got, TRUE);  // the buffer is ours again
        output.append(buf, got);
        break;
      }
    }
    if (!GetOverlappedResult(h.server.get(), &ov, &got, TRUE)) return true;
    output.append(buf, got);
  }
  drain(h, output);
  return false;
}

}  // namespace

namespace processinternal {

Result<Exit> RunChild(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                      std::string& output, bool detached) {
  RunHandles h;
  RETURN_IF_ERROR(prepare(h), fmt::format("start {}", program));
  ASSIGN_OR_RETURN(Handle proc, create(program, win::Widen(JoinCommandLine(program, args)),
                                        detached ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : CREATE_NO_WINDOW,
                                        h.in.get(), h.client.get()));
  h.client.reset();  // the program's copies are the only ones now
  h.in.reset();

  Exit e;
  {
    OnDone onEnd(ctx, [&h] { SetEvent(h.ended.get()); });
    e.killed = !readOutput(h, output);
    if (!e.killed) {
      HANDLE waits[2] = {proc.get(), h.ended.get()};
      e.killed = WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0;
    }
  }
  if (e.killed) {
    TerminateProcess(proc.get(), 1);
    WaitForSingleObject(proc.get(), INFINITE);
    return e;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(proc.get(), &code)) return Fail(win::LastError("GetExitCodeProcess"));
  e.code = code;
  return e;
}

}  // namespace processinternal

Result<std::string> SystemProgram(std::string_view relative) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return Fail(win::LastError("GetSystemDirectoryW"));
  std::string dir = win::Narrow(std::wstring_view(buf, n));
  if (!dir.ends_with('\\')) dir += '\\';
  return dir + std::string(relative);
}

Result<void> StartDetached(std::string_view program, const std::vector<std::string>& args) {
  return StartDetachedCommandLine(program, JoinCommandLine(program, args));
}

Result<void> StartDetachedCommandLine(std::string_view program, std::string_view commandLine) {
  RETURN_IF_ERROR(create(program, win::Widen(commandLine), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr));
  return {};
}

}  // namespace ostrel::base
