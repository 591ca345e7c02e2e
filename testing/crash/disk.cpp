/*
 * Keeps account of file operations reported through the base file hook and, in Power mode, acts
 * out a power loss. Before counts each operation as a stop point and captures content that a
 * rename or removal is about to destroy. After turns successful operations into pending folder
 * changes and dirty files, which Sync and SyncDir retire. losePower undoes the pending changes
 * newest first and then zero-fills the dirty files. SetCurrentDisk installs one Disk both as the
 * global hook and as the target of Point calls.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "testing/crash/harness.h"

namespace ostrel::crash {

namespace fs = std::filesystem;
using base::FileOp;

namespace {

Disk* current = nullptr;

std::optional<std::string> contentOf(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string folderOf(const std::string& p) { return fs::path(p).parent_path().string(); }

}  // namespace

Disk* CurrentDisk() { return current; }
void SetCurrentDisk(Disk* d) {
  current = d;
  base::SetFileOpHook(d);
}

// In Trace mode each point is written as a line and nothing stops. Otherwise the process exits
// when count_ equals stopAt_: with stopAt_ 2, the third point ends it before its operation runs.
void Disk::reached(const std::string& line) {
  if (mode_ == StopMode::Trace) {
    std::string l = line + "\n";
    (void)!::write(traceFd_, l.data(), l.size());
  } else if (count_ == stopAt_) {
    if (mode_ == StopMode::Power) losePower();
    ::_exit(77);
  }
  ++count_;
}

void Disk::Point(const std::string& what) { reached(what); }

void Disk::Before(FileOp op, const std::string& path, const std::string& to) {
  reached(std::string(base::FileOpName(op)) + " " + path + (to.empty() ? "" : " " + to));
  // Reset on every operation so that an earlier capture cannot attach to a later rename or
  // removal.
  captured_.reset();
  if (op == FileOp::Rename) captured_ = contentOf(to);
  if (op == FileOp::Remove) captured_ = contentOf(path);
  // An empty captured_ marks a file that did not exist, so After records a Create change for
  // losePower to delete. Recreating an existing file records nothing.
  if (op == FileOp::Create && !fs::exists(path)) captured_ = std::string();  // marks a new file
}

void Disk::After(FileOp op, const std::string& path, const std::string& to, bool ok) {
  if (!ok) return;
  switch (op) {
    case FileOp::Create:
      if (captured_) pending_.push_back({op, path, {}, std::nullopt, false});
      dirty_.insert(path);
      break;
    case FileOp::Write:
      dirty_.insert(path);
      break;
    case FileOp::Sync:
      dirty_.erase(path);
      break;
    case FileOp::Rename: {
      // The replaced target's dirtiness is stored with the change so that losePower can mark the
      // restored file dirty again. The moved file's own dirtiness follows it to its new name.
      bool wasDirty = dirty_.erase(to) > 0;
      pending_.push_back({op, path, to, captured_, wasDirty});
      if (dirty_.erase(path) > 0) dirty_.insert(to);
      break;
    }
    case FileOp::Remove:
      pending_.push_back({op, path, {}, captured_, dirty_.erase(path) > 0});
      break;
    case FileOp::SyncDir:
      // The folder's changes are on the disk now (journaled file systems keep them in order).
      std::erase_if(pending_, [&](const Change& c) { return folderOf(c.path) == path; });
      break;
    case FileOp::Mkdir:
    case FileOp::Close:
      break;
  }
}

void Disk::losePower() {
  std::error_code ec;
  // Newest first, so each path is unwound in reverse order. For example, after renaming x to y and
  // then removing y, y is first rewritten from its captured content and then renamed back to x.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    switch (it->op) {
      case FileOp::Create:
        fs::remove(it->path, ec);
        dirty_.erase(it->path);
        break;
      case FileOp::Rename:
        fs::rename(it->to, it->path, ec);
        if (dirty_.erase(it->to) > 0) dirty_.insert(it->path);
        if (it->content) put(it->to, *it->content);
        if (it->wasDirty) dirty_.insert(it->to);
        break;
      case FileOp::Remove:
        if (it->content) put(it->path, *it->content);
        if (it->wasDirty) dirty_.insert(it->path);
        break;
      default:
        break;
    }
  }
  // Data never flushed: the file keeps its length and loses its bytes, the worst a file system
  // that orders metadata before data can leave.
  for (const auto& p : dirty_) {
    // Files deleted by the undo loop fail file_size and are skipped through ec.
    auto size = fs::file_size(p, ec);
    if (!ec) put(p, std::string(size, '\0'));
  }
}

}  // namespace ostrel::crash
