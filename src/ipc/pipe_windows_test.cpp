// The named pipe as Windows is asked to make it (Wine keeps what is asked, though it does not
// enforce the access list).
#include <gtest/gtest.h>

#include <thread>

#include "base/win.h"
#include "ipc/ipc_internal.h"
#include "ipc/server.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"

#include <aclapi.h>
#include <sddl.h>

namespace ostrel::ipc {
namespace {

using base::Result;
using base::win::FileHandle;

// Looks for an export that only Wine's ntdll provides; used below to skip a check that Wine does
// not enforce.
bool underWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The descriptor's access list as the system writes it.
std::string daclText(PSECURITY_DESCRIPTOR sd) {
  // Only the access list is asked for, so the text holds no owner or group and compares the same
  // way for the asked and the actual descriptor. On failure the result is "?", which matches
  // neither form checked below, so the test fails instead of crashing.
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
    return "?";
  }
  // The text is allocated by the system and must be freed with LocalFree after it is narrowed.
  std::string out = base::win::Narrow(text);
  ::LocalFree(text);
  return out;
}

FileHandle openClient(const std::string& name) {
  // Share mode 0 and OPEN_EXISTING connect to an instance the listener already made; the returned
  // handle tests false when the open failed.
  return FileHandle(::CreateFileW(base::win::Widen(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
}

TEST(Pipe, ByteModeBuffersInstancesAndAccessList) {
  testing::TempDir dir;
  const std::string name = testing::TestPipeName(dir);
  auto l = Listen(name);
  ASSERT_TRUE(l) << l.error().text();
  FileHandle h = openClient(name);
  ASSERT_TRUE(h) << base::win::ErrorText(::GetLastError());

  DWORD flags = 0, outSize = 0, inSize = 0, instances = 0;
  // Asked through the client handle, the pipe still reports the server's type, buffer sizes and
  // instance limit.
  ASSERT_TRUE(::GetNamedPipeInfo(h.get(), &flags, &outSize, &inSize, &instances));
  EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u) << "byte mode";
  EXPECT_EQ(outSize, kPipeBuffer);
  EXPECT_EQ(inSize, kPipeBuffer);
  // Unlimited: Windows says 255, Wine ~0.
  EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == ~DWORD{0}) << instances;

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  // The system allocates sd, and dacl points inside it, so every read of dacl must come before sd
  // is freed.
  ASSERT_EQ(::GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // The interactive users may read and write but not create an instance: a user's program
  // cannot serve the name beside the service.
  void* ace = nullptr;
  ACCESS_MASK mask = 0;
  // The third entry is checked because the text check below expects the interactive users last of
  // three. When it is missing, mask stays 0 and the read-and-write check fails as well.
  EXPECT_TRUE(dacl != nullptr && dacl->AceCount == 3 && ::GetAce(dacl, 2, &ace));
  if (ace != nullptr) mask = static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
  EXPECT_EQ(mask & FILE_CREATE_PIPE_INSTANCE, 0u) << std::hex << mask;
  EXPECT_EQ(mask & (FILE_READ_DATA | FILE_WRITE_DATA), static_cast<ACCESS_MASK>(FILE_READ_DATA | FILE_WRITE_DATA))
      << std::hex << mask;
  // The same text is produced for what kPipeSDDL asks, so an exact match passes at once; only a
  // mismatch falls back to the structural checks.
  std::string sddl = daclText(sd);
  ::LocalFree(sd);
  PSECURITY_DESCRIPTOR asked = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::Widen(kPipeSDDL).c_str(), SDDL_REVISION_1,
                                                                     &asked, nullptr));
  std::string want = daclText(asked);
  ::LocalFree(asked);
  // Windows shows the generic rights mapped to the pipe's own; either way the list is protected
  // and names LocalSystem, the Administrators and the interactive users, in that order.
  if (sddl != want) {
    EXPECT_TRUE(sddl.starts_with("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;")) << sddl;
    EXPECT_TRUE(sddl.ends_with(";;;IU)")) << sddl;
  }
}

TEST(Pipe, TheFirstInstanceFailsWhenTheNameExists) {
  testing::TempDir dir;
  const std::string name = testing::TestPipeName(dir);
  auto first = Listen(name);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Listen(name);
  // Skipped only when the second listen succeeded under Wine; on Windows a success goes on to fail
  // the assertion.
  if (second && underWine()) GTEST_SKIP() << "Wine lets FILE_FLAG_FIRST_PIPE_INSTANCE pass on a name in use";
  ASSERT_FALSE(second);
  // The expected text joins the "ipc: listen" prefix, the failing call and the system's message.
  EXPECT_EQ(second.error().text(), "ipc: listen: CreateNamedPipeW: Access is denied.");
}

TEST(Pipe, InstancesFollowOneAnotherAndCloseEndsAcceptAndReads) {
  testing::TempDir dir;
  const std::string name = testing::TestPipeName(dir);
  auto l = Listen(name);
  ASSERT_TRUE(l) << l.error().text();
  std::vector<std::unique_ptr<Stream>> accepted;
  // Accepts until Close below makes Accept fail with ErrClosed. Each accepted stream is sent a
  // lock message, which each tray waits for, so each connect proves that a new instance was
  // waiting after the one before was taken.
  std::jthread acceptor([&] {
    for (;;) {
      auto s = (*l)->Accept();
      if (!s) {
        EXPECT_TRUE(base::Is(s.error(), ErrClosed())) << s.error().text();
        return;
      }
      EXPECT_EQ((*s)->PeerSession(), testing::OwnSession());
      EXPECT_TRUE(Encode(**s, Message{.Type = "lock"}));
      accepted.push_back(std::move(*s));
    }
  });
  std::vector<std::unique_ptr<testing::TrayClient>> trays;
  for (int i = 0; i < 3; ++i) {
    auto t = testing::TrayClient::Connect(name);
    ASSERT_TRUE(t) << t.error().text();
    auto m = (*t)->Next();
    ASSERT_TRUE(m) << m.error().text();
    trays.push_back(std::move(*t));
  }
  (*l)->Close();
  // accepted is written only by the acceptor thread; joining it first keeps the reads that follow
  // from racing with it.
  acceptor.join();
  // A read waiting on an open pipe ends when its stream is closed.
  std::jthread reader([&] {
    char buf[16];
    auto r = accepted[0]->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrClosed()));
  });
  // The pause lets the reader block in Read before Close. If Close came first, the later Read
  // still fails with ErrClosed, so the test holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  accepted[0]->Close();
}

TEST(Pipe, AHelloFromAnotherSessionIsIgnored) {
  testing::TempDir dir;
  const std::string name = testing::TestPipeName(dir);
  auto l = Listen(name);
  ASSERT_TRUE(l) << l.error().text();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::ScopedCancel stop(cancel);
  auto server = Serve(ctx, std::move(*l), testing::OwnImage(), nullptr);
  auto t = testing::TrayClient::Connect(name);
  ASSERT_TRUE(t) << t.error().text();
  const std::uint32_t own = testing::OwnSession();
  // Skips any other messages the server sends until the pong that answers a ping sent after the
  // hello, so the check that follows comes after the server has replied.
  auto roundTrip = [&] {
    ASSERT_TRUE((*t)->Send(Message{.Type = "ping"}));
    Result<Message> m;
    while ((m = (*t)->Next()) && m->Type != "pong") {
    }
    ASSERT_TRUE(m) << m.error().text();
  };
  // A hello that claims a session other than the peer's own must not register that session.
  ASSERT_TRUE((*t)->Hello("anna", own + 1));
  roundTrip();
  EXPECT_FALSE(server->HasSession(own + 1));
  ASSERT_TRUE((*t)->Hello("anna", own));
  roundTrip();
  EXPECT_TRUE(server->HasSession(own));
}

}  // namespace
}  // namespace ostrel::ipc
