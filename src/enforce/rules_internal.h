// The compiled structures behind compiledRules: a string set with flag bits in one arena, and a
// multi-pattern substring automaton. Used by rules.cpp and its tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/rules.h"

namespace ostrel::enforce {

// ASCII A-Z folded to a-z, every other byte unchanged.
extern const std::array<std::uint8_t, 256> kAsciiFold;

// Distinct byte strings, each with a few flag bits, for exact lookups. The strings live one after
// another in a single arena ([header][length continuation][bytes]); an open-addressing table of
// 32-bit arena offsets plus one tag byte per slot finds them. About 6 bytes of index per string
// beyond its own bytes and header.
//
// The hash reads a string from its last byte to its first, so the hashes of every suffix of a
// host name come out of one pass over it (Step per byte, then Finish for the suffix's length).
class NameIndex {
 public:
  static constexpr unsigned kFlagBits = 3;

  static std::uint64_t Step(std::uint64_t acc, unsigned char c) { return acc * kMul + c + 1; }
  static std::uint64_t Finish(std::uint64_t acc, std::size_t len);
  static std::uint64_t Hash(std::string_view s);

  class Builder {
   public:
    // Sized for at most count strings of about bytes bytes in all.
    Builder(std::size_t count, std::size_t bytes);
    // Adds s (already lower-cased) with flags, or ORs flags into the entry already there. False
    // only when the arena's 4 GiB of text is full and s could not be stored.
    bool Add(std::string_view s, std::uint8_t flags);
    NameIndex Finish() &&;

   private:
    std::string arena_;
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint8_t> tags_;
    std::size_t size_ = 0;
  };

  NameIndex() = default;

  // Flags of s (0 when absent); s is compared byte for byte, so it must be lower-cased already.
  std::uint8_t Find(std::string_view s) const { return FindHashed(s, Hash(s)); }
  // Same, with h == Hash(s) computed by the caller.
  std::uint8_t FindHashed(std::string_view s, std::uint64_t h) const;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t ByteSize() const;

 private:
  static constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

  std::string arena_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint8_t> tags_;  // 0: empty slot; else 0x80 | 7 bits of the hash
  std::size_t size_ = 0;
};

// Aho-Corasick automaton over bytes answering one question: does a text contain any of the
// patterns? ASCII letters of the text are folded on the way, so patterns must be lower-cased.
// States are numbered breadth-first, which makes each state's children a contiguous range and
// leaves 9 bytes per state: child range start, edge byte, failure link with an accept bit.
// A pattern with another pattern as prefix is not stored: the shorter one matches first.
class Automaton {
 public:
  // Patterns must be non-empty; order and duplicates do not matter.
  static Automaton Build(std::vector<std::string> patterns);

  Automaton() = default;

  bool empty() const { return fail_.empty(); }
  // Runs text from state (0 at the start of a text); true as soon as a pattern ends. Lets a text
  // be fed in pieces.
  bool Scan(std::uint32_t& state, std::string_view text) const;
  bool Contains(std::string_view text) const {
    std::uint32_t s = 0;
    return Scan(s, text);
  }
  std::size_t States() const { return fail_.size(); }
  std::size_t ByteSize() const;

 private:
  static constexpr std::uint32_t kAccept = 0x80000000u;
  static constexpr std::uint32_t kIdMask = 0x7FFFFFFFu;

  std::uint32_t child(std::uint32_t s, std::uint8_t c) const;

  std::array<std::uint32_t, 256> rootNext_{};
  std::vector<std::uint32_t> childBegin_;  // children of s: [childBegin_[s], childBegin_[s + 1])
  std::vector<std::uint8_t> label_;        // byte on the edge into each state
  std::vector<std::uint32_t> fail_;        // failure link | kAccept
};

// Flags of the domain index and the program index.
inline constexpr std::uint8_t kDomainAllow = 1, kDomainBlock = 2;
inline constexpr std::uint8_t kAppName = 1, kAppPublisher = 2, kAppHash = 4;

struct compiledRules::Data {
  NameIndex domains;   // kDomainAllow / kDomainBlock
  Automaton urlWords;  // URL and keyword rules: both block on a substring of the URL
  NameIndex apps;      // kAppName / kAppPublisher / kAppHash
  Automaton paths;
  std::vector<std::string> categories;
  bool appBlocklist = false;
  bool anyDomainAllow = false;
};

}  // namespace ostrel::enforce
