/*
 * Writes the prompt to standard error, flushes it, then reads standard input one byte at a time up
 * to and including the first line feed or end of input; trimLineEnd strips trailing CR and LF.
 */
#include "cmd/ostrel/prompt_internal.h"

#include <cstdio>

namespace ostrel::cmd {

std::string readLine(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return line;
}

std::string ReadLine(std::string_view prompt) { return readLine(prompt); }

std::string trimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace ostrel::cmd
