// The channel the trays connect to: the named pipe \\.\pipe\ostrel-agent on Windows, a Unix-domain
// socket in the data folder on the host.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

namespace ostrel::ipc {

// Hands out the connections of the trays.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next tray to connect; fails with ErrClosed once Close has been called.
  virtual base::Result<std::unique_ptr<Stream>> Accept() = 0;
  // Ends a waiting Accept and every later one, and takes the name down; any thread, any number
  // of times.
  virtual void Close() = 0;
};

// Wrapped by Listen's error when another process already holds the name ("ipc: name taken"): on
// Windows a pipe of that name exists, on the host another listener serves the socket.
const base::Error& ErrNameTaken();

// Opens the listener for name. On Windows name is a pipe ("\\.\pipe\..."): read and write for
// interactive users, full access for LocalSystem and the Administrators, byte mode, 16384-byte
// buffers, any number of instances, remote clients refused; it fails when a pipe of that name
// exists. On the host a name of the form "\\.\pipe\NAME" is the socket NAME.sock in the data folder
// and any other name is the socket's own path; the socket is made with mode 0660 (a leftover socket
// that nobody listens on is replaced), fails while another listener serves it, and is removed by
// Close.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view name);

// Whether peer, a connection's PeerImage, is the file installed: on Windows the same path without
// regard to letter case; on the host the same path once installed is resolved (symbolic links,
// "..") as the kernel reports a process's executable. An empty side is never the same.
bool SameImage(std::string_view peer, std::string_view installed);

// Connects to the listener of name (the tray's side), waiting up to two seconds while every pipe
// instance is busy.
base::Result<std::unique_ptr<Stream>> Dial(std::string_view name);

}  // namespace ostrel::ipc
