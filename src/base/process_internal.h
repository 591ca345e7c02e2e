// The child-process internals: the platform half of RunProgram and the portable rules around it,
// declared for the platform files, the tests and the fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace ostrel::base::processinternal {

// How a started program ended.
struct Exit {
  bool killed = false;     // the context ended first, and the program was killed
  std::int64_t code = -1;  // the exit code, when it exited by itself
  std::string signal;      // host: the name of the signal that ended it
};

// Starts program with args (standard input empty, standard output and error both appended to
// output), waits for it, and kills it (with what it started, where the platform can) as soon as
// ctx ends. Fails only when the program could not start ("start <program>: ...") or its end
// could not be learnt. detached: RunProgramDetached's attributes (Windows only).
Result<Exit> RunChild(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                      std::string& output, bool detached = false);

// "start <program>: <cause>".
Error StartError(std::string_view program, const Error& cause);

// A command line taken apart by the rules of Windows' CommandLineToArgvW, which QuoteArg is made
// to survive. The program name (the first word) ends at the next double quote when it starts
// with one, else at the first space or tab, and knows no escapes; the next word starts right
// after it. In the other words 2n backslashes before a double quote give n backslashes and the
// quote opens or closes a quoted part, 2n+1 give n backslashes and a literal quote, other
// backslashes are kept; inside a quoted part, three double quotes in a row give one literal
// quote. Spaces and tabs outside quoted parts separate words. An empty line gives no words.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace ostrel::base::processinternal
