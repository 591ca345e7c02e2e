/*
 * Makes and checks fake executables for the crash tests. Standin builds kMagic, a head line with
 * kind and version, letter filler seeded from kind and version, and a trailer holding the SHA-256
 * hex of everything before it. Load undoes each of those steps and returns the kind and version,
 * and LoadFile adds the missing-file case.
 */
#include <algorithm>
#include <map>
#include <random>

#include "base/crypto.h"
#include "base/fs.h"
#include "testing/crash/harness.h"

namespace ostrel::crash {

namespace {

constexpr std::string_view kMagic = "MZ OSTREL-STANDIN ";
constexpr std::string_view kTrailer = "\nSHA256 ";

}  // namespace

std::string Standin(const std::string& kind, const std::string& version, size_t size) {
  static std::map<std::string, std::string> made;  // the harness asks for the same few often
  std::string& out = made[kind + " " + version + " " + std::to_string(size)];
  if (!out.empty()) return out;
  out = std::string(kMagic) + kind + " " + version + "\n";
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>{}(kind + version)));
  // Leaves room for the trailer, the 64 hex digits and a final newline: with size 200 the body
  // becomes 127 bytes and the result is exactly 200.
  out.resize(size - kTrailer.size() - 64 - 1, 'x');
  for (size_t i = out.find('\n') + 1; i < out.size(); i += 4) out[i] = static_cast<char>('a' + rng() % 26);
  out += std::string(kTrailer) + base::HexEncode(base::Sha256(out)) + "\n";
  return out;
}

std::optional<Loaded> Load(const std::string& content, std::string* why) {
  auto fail = [&](const char* w) -> std::optional<Loaded> {
    if (why != nullptr) *why = w;
    return std::nullopt;
  };
  if (content.empty()) return fail("empty");
  if (std::all_of(content.begin(), content.end(), [](char c) { return c == 0; })) return fail("zero-filled");
  if (!content.starts_with(kMagic)) return fail("not an executable");
  auto t = content.rfind(kTrailer);
  // The digest and its newline must end the content exactly, so a file shortened or lengthened
  // after the last trailer fails as "cut".
  if (t == std::string::npos || content.size() != t + kTrailer.size() + 64 + 1) return fail("cut");
  std::string body = content.substr(0, t);
  if (base::HexEncode(base::Sha256(body)) != content.substr(t + kTrailer.size(), 64)) return fail("damaged");
  auto nl = body.find('\n');
  std::string head = body.substr(kMagic.size(), nl - kMagic.size());
  auto sp = head.find(' ');
  return Loaded{head.substr(0, sp), head.substr(sp + 1)};
}

std::optional<Loaded> LoadFile(const std::string& path, std::string* why) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (why != nullptr) *why = "missing";
    return std::nullopt;
  }
  return Load(*text, why);
}

}  // namespace ostrel::crash
