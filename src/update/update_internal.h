// The update package's internals, for its own files and its tests.
#pragma once

#include <string_view>

namespace ostrel::update {

// Whether name can be a folder of its own under the update folder: not empty, not "." or "..",
// and without a slash, backslash, colon or control character.
bool usableFolderName(std::string_view name);

}  // namespace ostrel::update
