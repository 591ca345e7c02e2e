// The host's socket: where it is made, with which mode, and that it goes when the server stops.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "ipc/pipe.h"
#include "ipc/server.h"
#include "product/product.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/tray_client.h"

namespace ostrel::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives 0 for a missing path, so both the S_ISSOCK check and the mode check then fail.
mode_t modeOf(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A tray connects and is told the lock state: the listener at path serves.
void expectServes(Listener& l, const std::string& name) {
  std::jthread acceptor([&] {
    // A connection that is gone already (another listener's probe) is passed over.
    while (auto s = l.Accept()) {
      // A failed Encode means the connection had already gone, so the loop accepts the next one.
      // It returns after the first message that is delivered.
      if (Encode(**s, Message{.Type = "lock"})) return;
    }
  });
  auto t = testing::TrayClient::Connect(name);
  EXPECT_TRUE(t) << t.error().text();
  if (t) {
    auto m = (*t)->Next();
    EXPECT_TRUE(m && m->Type == "lock");
  }
  // When the tray never got its message, the acceptor may still be blocked in Accept. Close wakes
  // it so that the jthread's join does not hang.
  if (::testing::Test::HasFailure()) l.Close();  // lets the acceptor go
}

TEST(Socket, InTheDataFolderWithMode0660RemovedOnClose) {
  testing::TempDir dir;
  const fs::path data = dir / "data" / "sub";  // made when missing
  // The variable is set only while Listen runs. The path is fixed at Listen, and Close later
  // removes that same path.
  auto l = [&] {
    testing::ScopedEnv env("OSTREL_DATA_DIR", data.string());
    return Listen(product::kPipeName);
  }();
  ASSERT_TRUE(l) << l.error().text();
  const fs::path sock = data / "ostrel-agent.sock";
  EXPECT_TRUE(S_ISSOCK(modeOf(sock)));
  // The mask drops the file-type bits and keeps only the permission bits.
  EXPECT_EQ(modeOf(sock) & 07777, 0660u);
  expectServes(**l, sock.string());
  (*l)->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  auto s = (*l)->Accept();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrClosed()));
}

TEST(Socket, ASecondListenerFailsWhileTheFirstServes) {
  testing::TempDir dir;
  const std::string path = (dir / "tray.sock").string();
  auto first = Listen(path);
  ASSERT_TRUE(first) << first.error().text();
  auto second = Listen(path);
  ASSERT_FALSE(second);
  // A refused second listener reports bind's own message. ErrNameTaken adds nothing to the text.
  EXPECT_EQ(second.error().text(), "ipc: listen " + path + ": Address already in use");
  expectServes(**first, path);
}

TEST(Socket, ALeftoverSocketIsReplacedAnythingElseIsLeftAlone) {
  testing::TempDir dir;
  const std::string path = (dir / "tray.sock").string();
  {
    // A listener that ended without removing its socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Binding without listening leaves a socket file that refuses connections, which is exactly
    // what staleSocket treats as a leftover.
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    auto l = Listen(path);
    ASSERT_TRUE(l) << l.error().text();
    expectServes(**l, path);
  }
  // The scoped listener's destructor calls Close, which removed the file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  // A regular file at the path is not stale, so Listen fails and the file's content is left as
  // written.
  std::ofstream(path) << "not a socket";
  auto l = Listen(path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "ipc: listen " + path + ": Address already in use");
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "not a socket");
}

TEST(Socket, CloseLeavesASocketMadeByAnotherListenerSinceInPlace) {
  testing::TempDir dir;
  const std::string path = (dir / "tray.sock").string();
  auto first = Listen(path);
  ASSERT_TRUE(first);
  // Removing the file stands in for another process taking the name. The second listener then
  // binds a new inode at the same path, which the first's Close must not unlink.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = Listen(path);
  ASSERT_TRUE(second) << second.error().text();
  (*first)->Close();
  EXPECT_TRUE(S_ISSOCK(modeOf(path)));
  expectServes(**second, path);
}

TEST(Socket, APathTooLongForASocket) {
  // 5 + 200 + 5 = 210 characters, more than sun_path holds.
  std::string path = "/tmp/" + std::string(200, 'x') + ".sock";
  auto l = Listen(path);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text(), "ipc: socket path too long: " + path);
}

// The server owns the listener. Ending its context and destroying the server each take the socket
// down.
TEST(Socket, RemovedWhenTheServerStops) {
  testing::TempDir dir;
  const std::string path = (dir / "tray.sock").string();
  for (bool cancel : {true, false}) {
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    auto l = Listen(path);
    ASSERT_TRUE(l) << l.error().text();
    auto server = Serve(ctx, std::move(*l), testing::OwnImage(), nullptr);
    ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
    if (cancel) {
      // The context's end takes the socket down, while the server object lives on.
      stop();
      // Polls for up to 2000 × 5 ms = 10 seconds for the server to notice the cancel.
      for (int i = 0; i < 2000 && fs::exists(fs::symlink_status(path)); ++i) std::this_thread::sleep_for(5ms);
    } else {
      server.reset();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << (cancel ? "on cancel" : "on destruction");
    // Also ends the context in the destruction case, where stop was not called before.
    stop();
  }
}

}  // namespace
}  // namespace ostrel::ipc
