// The crash harness: the real update, rollback, confirmation and install code run against real
// files, stopped before each file operation (as a process stop, or as a power loss that drops
// what was not flushed) or killed at random moments, and then "the next start": whatever file
// is at the installed executable's path is loaded as Windows would load it, and the agent's own
// boot code runs as the version that file names, until a build settles.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs_hook.h"
#include "install/install_internal.h"

namespace ostrel::crash {

// ---- Stand-in executables: a file whose content names its build, checked as a loader would.

// A stand-in of size bytes for kind ("agent" or "tray") at version.
std::string Standin(const std::string& kind, const std::string& version, size_t size = 256 * 1024);

struct Loaded {
  std::string kind, version;
};
// The build in content, or why it does not load: "missing", "empty", "zero-filled", "cut".
std::optional<Loaded> Load(const std::string& content, std::string* why);
// The same for the file at path.
std::optional<Loaded> LoadFile(const std::string& path, std::string* why);

// ---- The disk: the hook that stops the program before an operation.

enum class StopMode {
  Trace,  // never stops: writes each operation to the trace
  Stop,   // the process ends before operation N: everything written so far stays
  Power,  // the power goes before operation N: what was not flushed is lost
};

// Installed in the child that runs an action. Counts every file operation and every other
// stop point (the registry, the service manager) the faked system reports through Point.
class Disk final : public base::FileOpHook {
 public:
  Disk(StopMode mode, int stopAt, int traceFd) : mode_(mode), stopAt_(stopAt), traceFd_(traceFd) {}

  void Before(base::FileOp op, const std::string& path, const std::string& to) override;
  void After(base::FileOp op, const std::string& path, const std::string& to, bool ok) override;
  // A stop point that is not a file operation; such changes are taken to be durable at once.
  void Point(const std::string& what);

 private:
  struct Change {
    base::FileOp op;
    std::string path, to;
    std::optional<std::string> content;  // what a rename replaced, or what a removal deleted
    bool wasDirty = false;
  };
  void reached(const std::string& line);
  // Undoes every change the disk has not made durable and zero-fills every file whose data was
  // not flushed, as a power loss would leave them.
  void losePower();

  StopMode mode_;
  int stopAt_;
  int traceFd_;
  int count_ = 0;
  std::vector<Change> pending_;  // folder changes not yet flushed, oldest first
  std::set<std::string> dirty_;  // files whose data is not on the disk
  std::optional<std::string> captured_;
};

// The hook of the running child, for the faked system's stop points (null outside a child).
Disk* CurrentDisk();
void SetCurrentDisk(Disk* d);

// ---- The machine around the files: service manager, registry and tools, kept in a file so that
// they outlive a killed process.

class World final : public install::System {
 public:
  explicit World(std::string file);
  base::Result<std::unique_ptr<install::ServiceManager>> ConnectServiceManager() override;
  install::Registry& Reg() override;
  base::Result<bool> TokenHas(install::WellKnownGroup) override { return true; }
  base::Result<std::string> SelfPath() override { return base::Fail("no running executable"); }
  base::Result<install::FolderFacts> InspectFolder(const std::string& path) override;
  base::Result<void> CreateProtectedFolder(const std::string& path) override;
  std::string TrayDigest() override;
  base::Result<std::string> SystemProgram(const std::string& relative) override {
    return "C:\\Windows\\System32\\" + relative;
  }
  base::RunResult Run(const std::string& program, const std::vector<std::string>& args) override;
  base::Result<void> StartDetached(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<void> StartDetachedCommandLine(const std::string&, const std::string&) override { return {}; }
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::milliseconds) override {}

  bool serviceExists() const { return service_; }
  void setService(bool on);
  // The registry: key -> value name -> data.
  const std::map<std::string, std::map<std::string, std::string>>& keys() const { return keys_; }
  void setValue(const std::string& key, const std::string& name, const std::string& data);
  void createKey(const std::string& key);
  void deleteKey(const std::string& key);

 private:
  void save();
  std::string file_;
  bool service_ = false;
  std::map<std::string, std::map<std::string, std::string>> keys_;
  std::unique_ptr<install::Registry> reg_;
};

// ---- Scenarios.

struct Outcome {
  bool good = false;
  std::string text;  // "0.3.1" or why not
};

struct Scenario {
  std::string name;
  // The files, state and machine before the action, in dir.
  std::function<void(const std::string& dir)> arrange;
  // The real code that is stopped or killed, in a child process.
  std::function<void(const std::string& dir)> act;
  // The versions a settled next start may run.
  std::set<std::string> allowed;
  bool mayBeUninstalled = false;
  std::string broken;  // a build that dies before its first heartbeat
  bool tray = false;   // the tray must load after the next start
};

std::vector<Scenario> Scenarios();

// The next start, in dir: loads the installed executable, runs the agent's boot code as its
// version (again after a restart it asks for, or a crash of a build that never works), lets a
// working build confirm itself, and checks the executables, the state file and the registry.
Outcome NextStart(const Scenario& s, const std::string& dir);

// The two back-to-back renames of a live executable: operation i of the trace is the second.
bool InWindow(const std::vector<std::string>& trace, size_t i);

}  // namespace ostrel::crash
