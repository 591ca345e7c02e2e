#include <atomic>
#include <stop_token>

#include "base/process.h"
#include "base/win.h"

namespace ostrel::base {
namespace {

using win::Handle;

Error startError(std::string_view program, const Error& cause) {
  return Wrap(fmt::format("start {}: ", program), cause);
}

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
      return Fail(win::CallError("CreateNamedPipeW", e));
    }
    server.reset(s);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE c = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) return Fail(win::CallError("CreateFileW"));
    client.reset(c);
    return {};
  }
  return Fail(Error("CreateNamedPipeW: no free pipe name"));
}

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
      return Fail(startError(program, win::CallError("InitializeProcThreadAttributeList")));
    attrs.list = list;
    // Without a list a concurrent start elsewhere in this process could inherit this pipe and
    // keep it open.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                   nullptr))
      return Fail(startError(program, win::CallError("UpdateProcThreadAttribute")));
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, pass ? TRUE : FALSE, flags, nullptr, nullptr,
                      &si.StartupInfo, &pi)) {
    return Fail(startError(program, win::Win32Error(GetLastError())));
  }
  Handle thread(pi.hThread);
  return Handle(pi.hProcess);
}

}  // namespace

RunResult RunProgram(const Context& ctx, std::string_view program, const std::vector<std::string>& args) {
  RunResult r;
  if (ctx.done()) {
    r.status = Fail(startError(program, ctx.err().value_or(ErrCanceled())));
    return r;
  }
  Handle server, client;
  if (auto p = outputPipe(server, client); !p) {
    r.status = Fail(startError(program, p.error()));
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  win::FileHandle in(
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in) {
    r.status = Fail(startError(program, win::CallError("CreateFileW NUL")));
    return r;
  }
  Handle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle readable(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ended || !readable) {
    r.status = Fail(startError(program, win::CallError("CreateEventW")));
    return r;
  }

  auto proc = create(program, win::Widen(JoinCommandLine(program, args)), CREATE_NO_WINDOW, in.get(), client.get());
  client.reset();
  in.reset();
  if (!proc) {
    r.status = Fail(proc.error());
    return r;
  }

  bool canceled = false;
  {
    std::stop_callback on_end(ctx.token(), [&] { SetEvent(ended.get()); });

    // Read until the output closes or the context ends; something the program started may keep
    // the output open after the program itself was ended.
    char buf[16384];
    for (;;) {
      if (WaitForSingleObject(ended.get(), 0) == WAIT_OBJECT_0) {
        canceled = true;
        break;
      }
      OVERLAPPED ov{};
      ov.hEvent = readable.get();
      ResetEvent(readable.get());
      DWORD got = 0;
      if (!ReadFile(server.get(), buf, sizeof buf, nullptr, &ov)) {
        DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer closed
        HANDLE waits[2] = {readable.get(), ended.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(server.get(), &ov);
          GetOverlappedResult(server.get(), &ov, &got, TRUE);  // the buffer is ours again
          canceled = true;
          break;
        }
      }
      if (!GetOverlappedResult(server.get(), &ov, &got, TRUE)) break;
      r.output.append(buf, got);
    }

    if (!canceled) {
      HANDLE waits[2] = {proc->get(), ended.get()};
      canceled = WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0;
    }
  }
  if (canceled) {
    TerminateProcess(proc->get(), 1);
    WaitForSingleObject(proc->get(), INFINITE);
    r.status = Fail(Wrap("killed: ", ctx.err().value_or(ErrCanceled())));
    return r;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(proc->get(), &code)) {
    r.status = Fail(win::CallError("GetExitCodeProcess"));
    return r;
  }
  r.exit_code = code;
  if (code != 0) r.status = Fail(Error(fmt::format("exit status {}", code)));
  return r;
}

Result<void> StartDetached(std::string_view program, const std::vector<std::string>& args) {
  return StartDetachedCommandLine(program, JoinCommandLine(program, args));
}

Result<void> StartDetachedCommandLine(std::string_view program, std::string_view command_line) {
  auto proc = create(program, win::Widen(command_line), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr);
  if (!proc) return Fail(proc.error());
  return {};
}

}  // namespace ostrel::base
