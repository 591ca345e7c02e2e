// Standard output and error as the command line and the log write them: UTF-8 text.
#pragma once

#include <string_view>

namespace ostrel::base {

// Each writes text whole and unbuffered. A Windows console gets it through the console's
// wide-character call, so it shows as written whatever the console's code page; a file or a
// pipe gets the UTF-8 bytes unchanged. A process without the stream writes nothing.
void WriteStdout(std::string_view utf8);
void WriteStderr(std::string_view utf8);

}  // namespace ostrel::base
