#include "base/fs.h"

#include <atomic>
#include <chrono>

#include "base/context.h"
#include "base/fs_internal.h"
#include "base/tasks.h"
#include "base/text.h"

namespace ostrel::base {

namespace {

std::atomic<FileOpHook*> hook{nullptr};

}  // namespace

void SetFileOpHook(FileOpHook* h) { hook.store(h); }

FileOpHook* fileOpHook() { return hook.load(std::memory_order_relaxed); }

std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::Mkdir: return "mkdir";
    case FileOp::Create: return "create";
    case FileOp::Write: return "write";
    case FileOp::Sync: return "sync";
    case FileOp::Close: return "close";
    case FileOp::Rename: return "rename";
    case FileOp::Remove: return "remove";
    case FileOp::SyncDir: return "syncdir";
  }
  return "?";
}

std::shared_ptr<const SharedText> SharedText::Of(std::string s) {
  std::shared_ptr<SharedText> t(new SharedText());
  t->own_ = std::move(s);
  t->view_ = t->own_;
  return t;
}

namespace {

// Smaller texts are not worth a thread. A reader passing at half a gigabyte a second touches about a
// megabyte between two releases; a release of pages nobody touched since costs microseconds.
constexpr std::size_t kReleaseFrom = 4 << 20;
constexpr std::chrono::milliseconds kReleaseEvery{2};

}  // namespace

struct PageReleaser::Impl {
  CancelFunc cancel;
  Tasks releaser{"page-release", 1};
};

PageReleaser::PageReleaser(const SharedText& text) {
  if (!text.Mapped() || text.View().size() < kReleaseFrom) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto impl = std::make_unique<Impl>();
  impl->cancel = std::move(cancel);
  auto started = impl->releaser.Start([ctx = ctx, &text] {
    while (!ctx.wait_for(kReleaseEvery)) text.Release();
  });
  if (started) impl_ = std::move(impl);  // else no thread to be had: the pages stay until the text goes
}

PageReleaser::~PageReleaser() {
  if (impl_) impl_->cancel();  // the releaser's thread is waited for as impl_ goes
}

const Error& ErrNotExist() {
  static const Error e("file does not exist");
  return e;
}

Result<void> WriteFileSync(const std::string& path, std::string_view data, unsigned mode) {
  ASSIGN_OR_RETURN(FileWriter f, FileWriter::Create(path, mode));
  RETURN_IF_ERROR(f.Write(data));
  RETURN_IF_ERROR(f.Sync());
  return f.Close();
}

std::string DirName(std::string_view path) {
  auto p = path.find_last_of("/\\");
  if (p == std::string_view::npos) return ".";
  if (p == 0) return std::string(path.substr(0, 1));
  if (p == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, p));
}

std::string ImageName(std::string_view path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // A drive-relative path ("C:app.exe") has the volume name as its only prefix.
  if (path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    path.remove_prefix(2);
  while (!path.empty() && sep(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !sep(path[i - 1])) --i;
  return ToLower(path.substr(i));
}

}  // namespace ostrel::base
