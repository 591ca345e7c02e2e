// A hook that sees every file operation of fs.h, for tests that stop a program at each one (the
// crash harness stops the process there, or drops what a power loss would drop).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::base {

enum class FileOp {
  Mkdir,    // one folder created
  Create,   // a file created or truncated for writing
  Write,    // one piece written
  Sync,     // a file's data flushed to the disk
  Close,    // a written file closed
  Rename,   // path moved onto to
  Remove,   // a file deleted
  SyncDir,  // a folder's entries (its creations, renames and removals) flushed to the disk
};

std::string_view FileOpName(FileOp op);

class FileOpHook {
 public:
  virtual ~FileOpHook() = default;
  // Before op on path (to: the new name of a rename, else empty).
  virtual void Before(FileOp op, const std::string& path, const std::string& to) = 0;
  // After it, with whether it succeeded.
  virtual void After(FileOp op, const std::string& path, const std::string& to, bool ok) = 0;
};

// Sets the hook every later file operation passes (null: none). Set it while no file operation
// runs; the hook is called on the thread that does the operation.
void SetFileOpHook(FileOpHook* hook);

}  // namespace ostrel::base
