// The watcher's platform pieces and portable helpers, shared by the platform halves and the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "procwatch/procwatch.h"

namespace ostrel::procwatch {

// This process's identifier.
std::uint32_t ownPID();
// The fixed identifiers of the system's own processes on this platform (0 and 4 on Windows, 1 on
// the host), never touched whatever they are called.
bool systemPID(std::uint32_t pid);

// The lower-cased file name of an executable path: the text after the last '/' or '\', without
// the " (deleted)" the host appends to the link of a program whose file was replaced or removed.
std::string imageName(std::string_view path);

// The host's lister over a /proc-shaped folder (root is "/proc" for the real one): each numeric
// entry is a process, named by imageName of its "exe" link, or by its lower-cased "comm" when the
// link cannot be read (another user's process, a kernel thread).
std::shared_ptr<Lister> newProcLister(std::string root);

}  // namespace ostrel::procwatch
