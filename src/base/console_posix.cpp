/*
 * Writes the UTF-8 bytes unchanged to the C streams and flushes after each call, so nothing stays
 * buffered.
 */
#include <cstdio>

#include "base/console.h"

namespace ostrel::base {

namespace {

void writeTo(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

void WriteStdout(std::string_view utf8) { writeTo(stdout, utf8); }
void WriteStderr(std::string_view utf8) { writeTo(stderr, utf8); }

}  // namespace ostrel::base
