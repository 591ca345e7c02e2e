// The update package's file operations, for its platform halves and its tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::update {

// A download's ".part" file, open for reading and writing. Closed by close() or, failing that,
// by the destructor.
class PartFile {
 public:
  virtual ~PartFile() = default;
  // Errors read like "write PATH: system text".
  virtual base::Result<void> write(std::string_view data) = 0;
  // Errors read like "close PATH: system text".
  virtual base::Result<void> close() = 0;
};

// Creates or truncates path with permission bits 0666 (less the umask). Errors read like
// "open PATH: system text".
base::Result<std::unique_ptr<PartFile>> createPartFile(const std::string& path);

// Deletes the file at path. Errors read like "remove PATH: system text".
base::Result<void> removeFile(const std::string& path);

// Whether name can be a folder of its own under the update folder: not empty, not "." or "..",
// and without a slash, backslash, colon or control character.
bool usableFolderName(std::string_view name);

}  // namespace ostrel::update
