/*
 * Gives the POSIX side of the console helpers: arguments are copied from argv as given, and a
 * password is read as one line with terminal echo turned off only while reading, and only when
 * standard input is a terminal. The other three functions do nothing, report success, or answer
 * false.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/ostrel/prompt_internal.h"

namespace ostrel::cmd {

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string ReadPassword(std::string_view prompt) {
  termios old{};
  bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line = readLine(prompt);
  if (tty) {
    // Puts back the saved settings, then prints the line feed that the user's Enter did not echo,
    // so that later output starts on a new line.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    std::fputc('\n', stderr);
  }
  return trimLineEnd(std::move(line));
}

}  // namespace ostrel::cmd

namespace ostrel::cmd {

void InitConsole() {}

base::Result<void> LimitDllSearch() { return {}; }

// The host has no LocalSystem account.
bool IsLocalSystem() { return false; }

}  // namespace ostrel::cmd
