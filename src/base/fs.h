// File operations whose guarantees the state file and the updater depend on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::base {

// Wrapped by every error that means "no such file or folder".
const Error& ErrNotExist();

// The whole file. Errors read like "open PATH: system text".
Result<std::string> ReadFile(const std::string& path);

// At most n bytes of the file from offset on (fewer at its end). Errors read like ReadFile's.
Result<std::string> ReadFileRange(const std::string& path, std::uint64_t offset, std::size_t n);

// Text shared read-only by its readers: a string's bytes, or a file's bytes mapped into memory. A
// mapped text of tens of megabytes costs only the pages its readers touch, and Release hands those
// back (see PageReleaser), so a policy of a million rules is read without being held.
class SharedText {
 public:
  static std::shared_ptr<const SharedText> Of(std::string s);
  // Up to n bytes of the file at path from offset on, fewer at its end: mapped on the host, read
  // into memory on Windows (where a mapped file could not be replaced). The file must not shrink
  // while the text lives: it is written only beside and renamed over. Errors read like ReadFile's.
  static Result<std::shared_ptr<const SharedText>> Map(const std::string& path, std::uint64_t offset = 0,
                                                       std::size_t n = std::numeric_limits<std::size_t>::max());
  ~SharedText();
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string_view View() const { return view_; }
  bool empty() const { return view_.empty(); }
  bool Mapped() const { return map_ != nullptr; }
  // Drops the mapped pages from the process's memory; a reader touching one again reads it afresh
  // from the system's file cache. Any thread, any time; nothing for a string's bytes.
  void Release() const;

 private:
  SharedText() = default;
  std::string own_;
  void* map_ = nullptr;
  std::size_t mapLen_ = 0;
  std::string_view view_;
};

// While it lives, releases a large mapped text's pages every few milliseconds: readers passing over
// it front to back then hold only what they read since, and a page released under a reader costs
// it one more read from the file cache. Nothing for a small or unmapped text.
class PageReleaser {
 public:
  explicit PageReleaser(const SharedText& text);
  ~PageReleaser();
  PageReleaser(const PageReleaser&) = delete;
  PageReleaser& operator=(const PageReleaser&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Creates path and its missing parents with the given permission bits (ignored on Windows).
// Errors read like "mkdir PATH: system text".
Result<void> MkdirAll(const std::string& path, unsigned mode);

// Creates or truncates path, writes data and flushes it to the disk before returning.
Result<void> WriteFileSync(const std::string& path, std::string_view data, unsigned mode);

// A file created (or truncated) for reading and writing, written in pieces: a download streams
// into one. Closed by Close or, failing that, by the destructor. Errors read like
// "write PATH: system text".
class FileWriter {
 public:
  // The permission bits apply on the host, less the umask. Errors read like "open PATH: ...".
  static Result<FileWriter> Create(const std::string& path, unsigned mode);
  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  ~FileWriter();

  Result<void> Write(std::string_view data);
  // Flushes what was written to the disk.
  Result<void> Sync();
  Result<void> Close();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Deletes the file at path. Errors read like "remove PATH: system text".
Result<void> RemoveFile(const std::string& path);

// Moves from onto to in one step, replacing to; then makes the change durable: on the host by
// flushing the folder, on Windows by a write-through move. On Windows a move refused because
// another program holds the file open (a reader, a scanner) is tried again for about a second,
// each time also as ReplaceFileW, which some such handles allow. Errors read like
// "rename FROM TO: system text".
Result<void> ReplaceFile(const std::string& from, const std::string& to);

// Moves from onto to, replacing to, without making it durable: the move survives a power loss
// only once a later ReplaceFile in the same folder has returned. For the first of two renames
// that must follow each other closely (an executable moved aside, then its successor moved in).
Result<void> RenameFile(const std::string& from, const std::string& to);

// The folder part of a path: the text before the last slash or backslash, "." when there is
// none. A root stays a root: "/x" gives "/", "C:\x" gives "C:\" (a bare "C:" would name drive C's
// current folder instead).
std::string DirName(std::string_view path);

// The lower-cased last element of a path, either slash a separator and a drive's "C:" no part of
// it: how a program is named by its image ("C:\Games\App.EXE" and "/opt/x/App.EXE" give "app.exe").
std::string ImageName(std::string_view path);

}  // namespace ostrel::base
