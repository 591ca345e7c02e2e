// The Windows channel: the named pipe, with overlapped I/O so that a waiting read, write or accept
// ends as soon as the connection or the listener is closed.
#include <mutex>
#include <utility>

#include "base/win.h"
#include "ipc/ipc_internal.h"

#include <sddl.h>

namespace ostrel::ipc {

using base::Error;
using base::Fail;
using base::Result;
using base::win::ErrorFrom;
using base::win::LastError;
using base::win::FileHandle;
using base::win::Handle;

namespace {

Result<Handle> manualEvent() {
  Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev) return Fail(LastError("CreateEventW"));
  return ev;
}

DWORD waitTime(Deadline deadline) {
  long long ms = waitMillis(deadline, std::chrono::steady_clock::now());
  return ms < 0 ? INFINITE : static_cast<DWORD>(ms);
}

// Runs one overlapped operation started by start(ov) to its end. closed ends the wait early; the
// operation is then cancelled and its buffer is free again on return. The error is
// ERROR_OPERATION_ABORTED when closed ended it and WAIT_TIMEOUT when the deadline did.
DWORD complete(HANDLE h, HANDLE event, HANDLE closed, Deadline deadline, DWORD& got, auto start) {
  got = 0;
  if (::WaitForSingleObject(closed, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
  ::ResetEvent(event);
  OVERLAPPED ov{};
  ov.hEvent = event;
  if (!start(&ov)) {
    DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) return e;
    HANDLE waits[2] = {event, closed};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, waitTime(deadline));
    if (w != WAIT_OBJECT_0) {
      ::CancelIoEx(h, &ov);
      // The operation may have finished meanwhile; either way the buffer is ours after this.
      if (::GetOverlappedResult(h, &ov, &got, TRUE)) return ERROR_SUCCESS;
      return w == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    }
  }
  return ::GetOverlappedResult(h, &ov, &got, FALSE) ? ERROR_SUCCESS : ::GetLastError();
}

// The executable of the client process on a connected pipe instance, read at once, before the
// process can end and its id be given to another; empty when it cannot be learnt.
std::string clientImage(HANDLE pipe) {
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) return {};
  Handle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return {};
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(proc.get(), 0, buf.data(), &n)) return {};
  buf.resize(n);
  return base::win::Narrow(buf);
}

class PipeStream final : public Stream {
 public:
  PipeStream(FileHandle h, Handle closed, Handle readEv, Handle writeEv, std::optional<std::uint32_t> peer,
             std::string image)
      : h_(std::move(h)), closedEv_(std::move(closed)), readEv_(std::move(readEv)), writeEv_(std::move(writeEv)),
        peer_(peer), image_(std::move(image)) {}

  static Result<std::unique_ptr<Stream>> New(FileHandle h, std::optional<std::uint32_t> peer, std::string image = {}) {
    ASSIGN_OR_RETURN(Handle closed, manualEvent(), "ipc");
    ASSIGN_OR_RETURN(Handle readEv, manualEvent(), "ipc");
    ASSIGN_OR_RETURN(Handle writeEv, manualEvent(), "ipc");
    return std::make_unique<PipeStream>(std::move(h), std::move(closed), std::move(readEv), std::move(writeEv), peer,
                                        std::move(image));
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    Use u(*this);
    if (!u.h) return Fail(ErrClosed());
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    DWORD e = complete(u.h, readEv_.get(), closedEv_.get(), kNoDeadline, got,
                       [&](OVERLAPPED* ov) { return ::ReadFile(u.h, buf.data(), want, nullptr, ov); });
    switch (e) {
      case ERROR_SUCCESS:
        return static_cast<std::size_t>(got);
      case ERROR_BROKEN_PIPE:
      case ERROR_PIPE_NOT_CONNECTED:
        return 0;  // the other end closed its handle
      case ERROR_OPERATION_ABORTED:
        return Fail(ErrClosed());
      default:
        return Fail(ErrorFrom("ipc: ReadFile", e));
    }
  }

  Result<void> Write(std::string_view data, Deadline deadline) override {
    Use u(*this);
    if (!u.h) return Fail(ErrClosed());
    while (!data.empty()) {
      DWORD put = 0;
      DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      DWORD e = complete(u.h, writeEv_.get(), closedEv_.get(), deadline, put,
                         [&](OVERLAPPED* ov) { return ::WriteFile(u.h, data.data(), n, nullptr, ov); });
      if (e == WAIT_TIMEOUT) return Fail(ErrSendTimeout());
      if (e == ERROR_OPERATION_ABORTED) return Fail(ErrClosed());
      if (e != ERROR_SUCCESS) return Fail(ErrorFrom("ipc: WriteFile", e));
      data.remove_prefix(put);
    }
    return {};
  }

  // The other end sees the pipe broken at once: the handle goes as soon as no read or write uses
  // it any more (the event has ended those that wait).
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(closedEv_.get());
    if (busy_ == 0) h_.reset();
  }

  std::optional<std::uint32_t> PeerSession() const override { return peer_; }
  std::string PeerImage() const override { return image_; }

 private:
  // The handle for one read or write, null once closed; released when the operation ends.
  struct Use {
    explicit Use(PipeStream& s) : s(s) {
      std::lock_guard lk(s.mu_);
      if (s.closed_) return;
      ++s.busy_;
      h = s.h_.get();
    }
    ~Use() {
      if (h == nullptr) return;
      std::lock_guard lk(s.mu_);
      if (--s.busy_ == 0 && s.closed_) s.h_.reset();
    }
    PipeStream& s;
    HANDLE h = nullptr;
  };

  std::mutex mu_;  // guards the three below
  FileHandle h_;
  int busy_ = 0;
  bool closed_ = false;
  Handle closedEv_, readEv_, writeEv_;
  const std::optional<std::uint32_t> peer_;
  const std::string image_;
};

class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, PSECURITY_DESCRIPTOR sd, FileHandle first, Handle closed, Handle connectEv)
      : name_(std::move(name)), sd_(sd), next_(std::move(first)), closed_(std::move(closed)),
        connectEv_(std::move(connectEv)) {}
  ~PipeListener() override { ::LocalFree(sd_); }

  // The first instance claims the name; until it is closed, nobody else can create the pipe.
  static Result<FileHandle> instance(const std::wstring& name, PSECURITY_DESCRIPTOR sd, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    FileHandle h(::CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa));
    if (!h) return Fail(LastError("CreateNamedPipeW"));
    return h;
  }

  Result<std::unique_ptr<Stream>> Accept() override {
    if (::WaitForSingleObject(closed_.get(), 0) == WAIT_OBJECT_0) {
      next_.reset();  // nobody answers on the name any more
      return Fail(ErrClosed());
    }
    // The instance that waits for the next tray; made anew after each connection, so that one
    // instance of the name stays open all along.
    if (!next_) {
      ASSIGN_OR_RETURN(next_, instance(name_, sd_, false), "ipc: listen");
    }
    DWORD got = 0;
    DWORD e = complete(next_.get(), connectEv_.get(), closed_.get(), kNoDeadline, got,
                       [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(next_.get(), ov); });
    if (e == ERROR_OPERATION_ABORTED) {
      next_.reset();  // nobody answers on the name any more
      return Fail(ErrClosed());
    }
    if (e != ERROR_SUCCESS && e != ERROR_PIPE_CONNECTED) {
      // A client that came and went before it was taken leaves the instance unusable; the new one
      // is made first, so that the name is never free for another server to take.
      if (auto fresh = instance(name_, sd_, false)) {
        next_ = std::move(*fresh);
      } else {
        next_.reset();
      }
      return Fail(ErrorFrom("ipc: ConnectNamedPipe", e));
    }
    FileHandle conn = std::move(next_);
    if (auto more = instance(name_, sd_, false)) next_ = std::move(*more);
    // A client whose session cannot be learnt speaks for none (no session has this number).
    ULONG session = 0;
    if (!::GetNamedPipeClientSessionId(conn.get(), &session)) session = 0xFFFFFFFF;
    std::string image = clientImage(conn.get());
    return PipeStream::New(std::move(conn), session, std::move(image));
  }

  void Close() override { ::SetEvent(closed_.get()); }

 private:
  const std::wstring name_;
  const PSECURITY_DESCRIPTOR sd_;
  FileHandle next_;  // the Accept thread's alone
  Handle closed_, connectEv_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listen(std::string_view name) {
  std::wstring wname = base::win::Widen(name);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::Widen(kPipeSDDL).c_str(), SDDL_REVISION_1,
                                                               &sd, nullptr)) {
    return Fail(LastError("ipc: listen: ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  auto first = PipeListener::instance(wname, sd, true);
  auto closed = manualEvent();
  auto connectEv = manualEvent();
  if (!first || !closed || !connectEv) {
    ::LocalFree(sd);
    if (!first) {
      // The first instance cannot be made while another process holds the name (access denied
      // with FILE_FLAG_FIRST_PIPE_INSTANCE; busy when it allows no more instances).
      std::optional<long> code;
      for (const Error* e = &first.error(); e != nullptr && !code; e = e->cause()) code = e->code();
      if (code && (*code == ERROR_ACCESS_DENIED || *code == ERROR_PIPE_BUSY)) {
        return Fail(base::WrapText("ipc: listen: " + first.error().text(), ErrNameTaken()));
      }
      return Fail(Wrap("ipc: listen: ", first.error()));
    }
    return Fail(Wrap("ipc: listen: ", (!closed ? closed : connectEv).error()));
  }
  return std::make_unique<PipeListener>(std::move(wname), sd, std::move(*first), std::move(*closed),
                                        std::move(*connectEv));
}

bool SameImage(std::string_view peer, std::string_view installed) {
  if (peer.empty() || installed.empty()) return false;
  // Paths in Windows are compared without regard to case; both name the file the same way
  // (QueryFullProcessImageNameW gives the Win32 form the install folder is written in).
  std::wstring a = base::win::Widen(peer), b = base::win::Widen(installed);
  for (auto& c : b) if (c == L'/') c = L'\\';
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

Result<std::unique_ptr<Stream>> Dial(std::string_view name) {
  std::wstring wname = base::win::Widen(name);
  const auto deadline = std::chrono::steady_clock::now() + kDialWait;
  for (;;) {
    // Identification only: whoever holds the name cannot act as this user.
    FileHandle h(::CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (h) {
      ULONG session = 0;
      std::optional<std::uint32_t> peer;
      if (::GetNamedPipeServerSessionId(h.get(), &session)) peer = session;
      return PipeStream::New(std::move(h), peer);
    }
    DWORD e = ::GetLastError();
    DWORD left = waitTime(deadline);
    if (e != ERROR_PIPE_BUSY || left == 0 || !::WaitNamedPipeW(wname.c_str(), left)) {
      return Fail(ErrorFrom("ipc: dial: CreateFileW", e));
    }
  }
}

}  // namespace ostrel::ipc
