/*
 * Simulates the service manager and the registry for the crash harness: a service flag and
 * registry keys with named values, loaded from a text file at construction and rewritten after
 * every change. The fake manager, services, registry and keys hold a World reference and send each
 * mutation through setService, setValue, createKey or deleteKey. Each of these names a point to
 * the current Disk before changing anything, then saves. Folders are inspected on the real
 * filesystem, and commands are no-ops that succeed.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/version.h"
#include "testing/crash/harness.h"

namespace ostrel::crash {

using base::Fail;
using base::Result;

namespace {

// Names each change to the current Disk before the change is made and saved; with no current Disk
// nothing happens.
void point(const std::string& what) {
  if (Disk* d = CurrentDisk()) d->Point(what);
}

class FakeService final : public install::Service {
 public:
  explicit FakeService(World& w) : w_(w) {}
  Result<void> UpdateConfig(const install::ServiceConfig&) override { return {}; }
  Result<void> SetRecoveryActions(const std::vector<install::RestartAction>&, std::uint32_t) override { return {}; }
  Result<void> SetRecoveryOnNonCrashFailures(bool) override { return {}; }
  // Every opened service reports Stopped and every call succeeds; only Delete changes the World.
  Result<install::ServiceState> Query() override { return install::ServiceState::Stopped; }
  Result<void> Start() override { return {}; }
  Result<void> Stop() override { return {}; }
  Result<void> Delete() override {
    w_.setService(false);
    return {};
  }

 private:
  World& w_;
};

class FakeManager final : public install::ServiceManager {
 public:
  explicit FakeManager(World& w) : w_(w) {}
  Result<std::unique_ptr<install::Service>> Open(const std::string&) override {
    // Fails until Create has run or the file held a "service" line.
    if (!w_.serviceExists()) return Fail("OpenServiceW: The specified service does not exist as an installed service.");
    return std::make_unique<FakeService>(w_);
  }
  Result<std::unique_ptr<install::Service>> Create(const std::string&, const install::ServiceConfig&) override {
    w_.setService(true);
    return std::make_unique<FakeService>(w_);
  }

 private:
  World& w_;
};

class FakeKey final : public install::RegKey {
 public:
  FakeKey(World& w, std::string key) : w_(w), key_(std::move(key)) {}
  Result<void> SetString(const std::string& name, const std::string& value) override {
    w_.setValue(key_, name, value);
    return {};
  }
  Result<void> SetDword(const std::string& name, std::uint32_t value) override {
    w_.setValue(key_, name, std::to_string(value));
    return {};
  }
  Result<void> DeleteValue(const std::string& name) override {
    // Deleting stores an empty string rather than removing the name, so the value still appears in
    // the saved file.
    w_.setValue(key_, name, "");
    return {};
  }

 private:
  World& w_;
  std::string key_;
};

class FakeRegistry final : public install::Registry {
 public:
  explicit FakeRegistry(World& w) : w_(w) {}
  Result<std::unique_ptr<install::RegKey>> Create(const std::string& path) override {
    w_.createKey(path);
    return std::make_unique<FakeKey>(w_, path);
  }
  Result<std::unique_ptr<install::RegKey>> Open(const std::string& path) override {
    if (!w_.keys().contains(path)) return Fail("RegOpenKeyExW: The system cannot find the file specified.");
    return std::make_unique<FakeKey>(w_, path);
  }
  Result<void> DeleteKey(const std::string& path) override {
    w_.deleteKey(path);
    return {};
  }

 private:
  World& w_;
};

}  // namespace

// Reads the format save writes: a "service" line, "key" lines, and "val" lines with key, name and
// value split by tabs that also create their key. A missing file yields no lines, leaving no
// service and no keys.
World::World(std::string file) : file_(std::move(file)), reg_(std::make_unique<FakeRegistry>(*this)) {
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "service") service_ = true;
    if (line.starts_with("key ")) keys_[line.substr(4)];
    if (line.starts_with("val ")) {
      std::istringstream f(line.substr(4));
      std::string k, n, v;
      std::getline(f, k, '\t');
      std::getline(f, n, '\t');
      std::getline(f, v);
      keys_[k][n] = v;
    }
  }
}

Result<std::unique_ptr<install::ServiceManager>> World::ConnectServiceManager() {
  return std::make_unique<FakeManager>(*this);
}

install::Registry& World::Reg() { return *reg_; }

Result<install::FolderFacts> World::InspectFolder(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink at path is reported as a reparse point and
  // not as its target; any error counts as not existing.
  auto st = std::filesystem::symlink_status(path, ec);
  install::FolderFacts f;
  f.Exists = !ec && std::filesystem::exists(st);
  f.Folder = f.Exists && std::filesystem::is_directory(st);
  f.ReparsePoint = f.Exists && std::filesystem::is_symlink(st);
  f.TrustedOwner = true;  // this machine has no other owners
  return f;
}

Result<void> World::CreateProtectedFolder(const std::string& path) { return base::MkdirAll(path, 0700); }

std::string World::TrayDigest() { return base::HexEncode(base::Sha256(Standin("tray", std::string(base::AgentVersion)))); }

// Every command succeeds with exit code 0 and nothing else set here.
base::RunResult World::Run(const std::string&, const std::vector<std::string>&) {
  base::RunResult r;
  r.exitCode = 0;
  return r;
}

void World::setService(bool on) {
  point(on ? "scm create" : "scm delete");
  service_ = on;
  save();
}

void World::setValue(const std::string& key, const std::string& name, const std::string& data) {
  point("registry " + key + " " + name);
  keys_[key][name] = data;
  save();
}

void World::createKey(const std::string& key) {
  // An existing key is left alone with no point and no save, so repeated Create calls add no crash
  // points.
  if (keys_.contains(key)) return;
  point("registry create " + key);
  keys_[key];
  save();
}

void World::deleteKey(const std::string& key) {
  point("registry delete " + key);
  keys_.erase(key);
  save();
}

// The registry and the service manager keep their own data safe: each change is whole once made.
void World::save() {
  // Builds the full state in a side file, then renames it over file_; the inner block closes the
  // stream, flushing its data before the rename.
  std::string tmp = file_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (service_) out << "service\n";
    for (const auto& [k, values] : keys_) {
      out << "key " << k << "\n";
      for (const auto& [n, v] : values) out << "val " << k << "\t" << n << "\t" << v << "\n";
    }
  }
  std::rename(tmp.c_str(), file_.c_str());
}

}  // namespace ostrel::crash
