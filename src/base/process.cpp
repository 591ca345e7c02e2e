/*
 * Builds Windows command lines from arguments and splits them back, and turns the platform
 * RunChild's outcome into a RunResult. QuoteArg writes the backslash-and-quote rules that
 * SplitCommandLine reads. RunProgram and RunProgramDetached differ only in the detached flag
 * passed to RunChild.
 */
#include "base/process.h"

#include <utility>

#include "base/process_internal.h"

namespace ostrel::base {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = false, special = false;
  for (char c : arg) {
    if (c == ' ' || c == '\t') space = true;
    if (c == '"' || c == '\\') special = true;
  }
  // An argument with no blank, quote or backslash, such as abc, is returned unchanged.
  if (!space && !special) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (space) out += '"';
  size_t slashes = 0;  // backslashes copied since the last other character
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The splitter reads 2n backslashes before a quote as n, and \" as a literal quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    // Trailing backslashes are doubled before the closing quote, so "a b\" becomes "a b\\" and the
    // closing quote is not read as escaped.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string line = QuoteArg(program);
  for (const auto& a : args) {
    line += ' ';
    line += QuoteArg(a);
  }
  return line;
}

namespace {

RunResult runProgram(const Context& ctx, std::string_view program, const std::vector<std::string>& args,
                     bool detached) {
  RunResult r;
  // A context that has already ended starts nothing and reports a start error.
  if (auto e = ctx.err()) {
    r.status = Fail(processinternal::StartError(program, *e));
    return r;
  }
  // The outcome is checked as killed, then signal, then exit code. exitCode is set only when the
  // program exited by itself, otherwise it stays -1.
  auto exit = processinternal::RunChild(ctx, program, args, r.output, detached);
  if (!exit) {
    r.status = Fail(exit.error());
  } else if (exit->killed) {
    // If the context reports no error, ErrCanceled is wrapped instead.
    r.status = Fail(Wrap("killed: ", ctx.err().value_or(ErrCanceled())));
  } else if (!exit->signal.empty()) {
    r.status = Fail(Errorf("signal: {}", exit->signal));
  } else if (r.exitCode = exit->code; r.exitCode != 0) {
    r.status = Fail(Errorf("exit status {}", r.exitCode));
  }
  return r;
}

}  // namespace

RunResult RunProgram(const Context& ctx, std::string_view program, const std::vector<std::string>& args) {
  return runProgram(ctx, program, args, false);
}

RunResult RunProgramDetached(const Context& ctx, std::string_view program, const std::vector<std::string>& args) {
  return runProgram(ctx, program, args, true);
}

namespace processinternal {

Error StartError(std::string_view program, const Error& cause) { return Wrap(fmt::format("start {}: ", program), cause); }

std::vector<std::string> SplitCommandLine(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string> out;
  if (line.empty()) return out;
  size_t i = 0;
  // A quoted program name ends at the next quote and knows no escapes. An unclosed quote takes the
  // rest of the line.
  if (line[0] == '"') {
    size_t close = line.find('"', 1);
    out.emplace_back(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && !blank(line[i])) ++i;
    out.emplace_back(line.substr(0, i));
  }
  while (i < line.size() && blank(line[i])) ++i;
  // more records whether anything follows the last separator, so trailing blanks add no empty word
  // while a trailing "" still gives one.
  bool more = i < line.size();
  std::string word;
  int quotes = 0;        // 1 inside a quoted part
  size_t slashes = 0;    // backslashes right before this character
  while (i < line.size()) {
    char c = line[i];
    if (blank(c) && quotes == 0) {
      out.push_back(std::exchange(word, {}));
      while (i < line.size() && blank(line[i])) ++i;
      more = i < line.size();
      slashes = 0;
      continue;
    }
    ++i;
    if (c != '"') {
      word += c;
      slashes = c == '\\' ? slashes + 1 : 0;
      continue;
    }
    // Pending backslashes are halved at a quote: 2n leave n and the quote toggles quoting, while
    // 2n+1 leave n and a literal quote. For example, three backslashes before a quote leave one
    // backslash and a literal quote.
    word.resize(word.size() - slashes / 2 - slashes % 2);
    if (slashes % 2 == 1) {
      word += '"';
    } else {
      ++quotes;
    }
    slashes = 0;
    // Each quote in a run raises the count. A third quote adds a literal quote and resets the
    // count, so a"""b gives a"b. A run that ends at 2 closes the quoted part.
    for (; i < line.size() && line[i] == '"'; ++i) {
      if (++quotes == 3) {
        word += '"';
        quotes = 0;
      }
    }
    if (quotes == 2) quotes = 0;
  }
  // The last word is pushed only when something followed the last separator.
  if (more) out.push_back(std::move(word));
  return out;
}

}  // namespace processinternal

}  // namespace ostrel::base
