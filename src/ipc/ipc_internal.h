// The listener's portable pieces, shared by the platform halves and the tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ipc/pipe.h"

namespace ostrel::ipc {

// The pipe's access list: protected; full access for LocalSystem and the Administrators group,
// read and write for interactive users without the right to create instances of the pipe
// (0x12019b: FILE_GENERIC_READ | FILE_GENERIC_WRITE less FILE_CREATE_PIPE_INSTANCE), so that no
// user's program can serve the name beside the service.
inline constexpr std::string_view kPipeSDDL = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
// The pipe's input and output buffers.
inline constexpr unsigned kPipeBuffer = 16384;
// How long Dial waits for a free pipe instance.
inline constexpr std::chrono::seconds kDialWait{2};

// The host's socket path for a listener name: "\\.\pipe\NAME" is dataDir/NAME.sock, anything else
// is a path already.
std::string socketPath(std::string_view name, std::string_view dataDir);

// Milliseconds left until deadline for a system wait, rounded up: 0 once it has passed, -1 for
// kNoDeadline (and for anything beyond what fits).
long long waitMillis(Deadline deadline, Deadline now);

}  // namespace ostrel::ipc
