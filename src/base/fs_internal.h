// For fs.cpp's platform halves: the hook every file operation passes.
#pragma once

#include <string>

#include "base/fs_hook.h"

namespace ostrel::base {

FileOpHook* fileOpHook();

// Runs op (a callable returning a Result) between the hook's Before and After.
template <class F>
auto hooked(FileOp op, const std::string& path, const std::string& to, F&& f) {
  FileOpHook* h = fileOpHook();
  if (h != nullptr) h->Before(op, path, to);
  auto r = f();
  if (h != nullptr) h->After(op, path, to, r.has_value());
  return r;
}

}  // namespace ostrel::base
