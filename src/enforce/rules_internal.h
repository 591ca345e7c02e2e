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

// Asks for huge pages on the whole 2 MiB pages inside [p, p + n), before they are first touched: a
// million names spread over tens of megabytes, and every lookup is a random access into them.
void adviseHugePages(void* p, std::size_t n);

// ASCII A-Z folded to a-z, every other byte unchanged.
extern const std::array<std::uint8_t, 256> kAsciiFold;

// Distinct byte strings, each with a few flag bits, for exact lookups. The strings live one after
// another in a single arena ([header][length continuation][bytes]). The index is an array of
// 64-byte buckets of 12 slots (a tag byte and a 32-bit arena offset each), probed bucket after
// bucket from a home bucket: a lookup reads one cache line of index, and the arena only when a tag
// matches. About 6.3 bytes of index per string beyond its own bytes and header.
//
// A string's tag comes from its own hash; its home bucket from a hash the caller chooses (its own
// for a plain set). The domain set gives every name the home of one of its parent domains, so
// that the suffixes of one host are looked up in one bucket rather than in one bucket each.
//
// Hashes are taken label by label from the right ("a.example.test": "test", then "example", then
// "a"), so one pass over a host yields the hashes of all its suffixes that start after a dot.
class NameIndex {
 public:
  static constexpr unsigned kFlagBits = 3;

  static constexpr std::uint64_t kRootHash = 0x243F6A8885A308D3ull;
  // The hash of label + "." + parent, from the parent's hash (kRootHash for none).
  static std::uint64_t Chain(std::uint64_t parent, std::string_view label);
  static std::uint64_t Hash(std::string_view s);

  // Calls f(pos, Hash(s.substr(pos))) for every suffix of s that starts at 0 or after a '.',
  // shortest first, until f returns true.
  template <class F>
  static void ForEachSuffix(std::string_view s, F&& f) {
    std::uint64_t h = kRootHash;
    std::size_t end = s.size();
    for (;;) {
      std::size_t start = end;
      while (start > 0 && s[start - 1] != '.') --start;
      h = Chain(h, s.substr(start, end - start));
      if (f(start, h) || start == 0) return;
      end = start - 1;
    }
  }

  static constexpr int kSlots = 12;
  struct alignas(64) Bucket {
    std::uint8_t tags[kSlots];  // 0: free; slots fill in order and are never freed
    std::uint32_t offsets[kSlots];
    // Set once a string homed here or before had to be placed further on: without it, a full
    // bucket ends the search for a string that is not there.
    bool passed = false;
  };

  class Builder {
   public:
    // Sized for about count strings of about bytes bytes in all (more are taken, at a cost).
    Builder(std::size_t count, std::size_t bytes);
    // Adds s (already lower-cased) with flags, or ORs flags into the entry already there; h is
    // Hash(s) and home the hash that picks its bucket, the same whenever s is added or looked up.
    // *before (when given) receives the flags s had, 0 when new. False only when the arena's 4 GiB
    // of text is full and s could not be stored.
    bool Add(std::string_view s, std::uint64_t h, std::uint64_t home, std::uint8_t flags,
             std::uint8_t* before = nullptr);
    bool Add(std::string_view s, std::uint8_t flags) {
      std::uint64_t h = Hash(s);
      return Add(s, h, h, flags);
    }
    // Starts fetching the bucket of a home, for an Add soon after.
    void Prefetch(std::uint64_t home) const;
    NameIndex Finish() &&;

   private:
    void grow();

    std::string arena_;
    std::vector<Bucket> buckets_;
    std::vector<std::array<std::uint32_t, kSlots>> homes_;  // each slot's home, to move it on growth
    std::size_t size_ = 0;
  };

  NameIndex() = default;

  // Flags of s (0 when absent); s is compared byte for byte, so it must be lower-cased already.
  std::uint8_t Find(std::string_view s) const {
    std::uint64_t h = Hash(s);
    return FindHashed(s, h, h);
  }
  // Same, with h == Hash(s) and the home s was added with.
  std::uint8_t FindHashed(std::string_view s, std::uint64_t h, std::uint64_t home) const;
  // Starts fetching the bucket of a home.
  void Prefetch(std::uint64_t home) const;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t ByteSize() const;

 private:
  std::string arena_;
  std::vector<Bucket> buckets_;
  std::size_t size_ = 0;
};

// Aho-Corasick automaton over bytes answering one question: does a text contain any of the
// patterns? ASCII letters of the text are folded on the way, so patterns must be lower-cased.
// States are numbered breadth-first, which makes each state's children a contiguous range and
// leaves 9 bytes per state: child range start, edge byte, failure link with an accept bit. The
// shallow states, where a text spends most of its time, also get full transition rows over the
// bytes that occur in patterns (at most 256 KiB of them), so there a byte costs one load.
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
  std::size_t DenseStates() const { return dense_; }
  std::size_t ByteSize() const;

 private:
  static constexpr std::uint32_t kAccept = 0x80000000u;
  static constexpr std::uint32_t kIdMask = 0x7FFFFFFFu;
  static constexpr std::size_t kDenseBudget = 65536;  // row entries

  struct Trie;
  // The steps of Build.
  void renumber(const Trie& trie, std::vector<std::uint32_t>& parent, std::vector<bool>& terminal);
  void linkFailures(const std::vector<std::uint32_t>& parent, const std::vector<bool>& terminal);
  void fillRows();
  std::uint32_t child(std::uint32_t s, std::uint8_t c) const;

  std::array<std::uint16_t, 256> class_{};  // 0 for bytes in no pattern
  unsigned rowShift_ = 0;                   // a row has 1 << rowShift_ entries
  std::uint32_t dense_ = 0;                // states [0, dense_) have rows
  std::vector<std::uint32_t> rows_;       // rows_[(s << rowShift_) + class]: next state | kAccept
  std::vector<std::uint32_t> childBegin_;  // children of s: [childBegin_[s], childBegin_[s + 1])
  std::vector<std::uint8_t> label_;        // byte on the edge into each state
  std::vector<std::uint32_t> fail_;        // failure link | kAccept
};

// Flags of the domain index and the program index. kDomainDeep marks a parent domain with many
// names under it: those names are not homed at it but one label further down (see compileDomains).
inline constexpr std::uint8_t kDomainAllow = 1, kDomainBlock = 2, kDomainDeep = 4;
inline constexpr std::uint8_t kAppName = 1, kAppPublisher = 2, kAppHash = 4;

struct compiledRules::Data {
  NameIndex domains;   // kDomainAllow / kDomainBlock / kDomainDeep
  std::size_t domainRules = 0;  // distinct names with kDomainAllow or kDomainBlock
  Automaton urlWords;  // URL and keyword rules: both block on a substring of the URL
  NameIndex apps;      // kAppName / kAppPublisher / kAppHash
  Automaton paths;
  // paths with every '/' read as '\\', built only when a path rule has a '/' (else paths serves).
  Automaton slashPaths;
  bool pathSlashes = false;
  std::vector<std::string> categories;
  bool appBlocklist = false;
  bool anyHash = false;
  bool anyDomainAllow = false;
  // urlWords after "http://", the start of every URL the DNS path asks about.
  std::uint32_t afterScheme = 0;
  bool schemeMatches = false;
};

// A parent domain with more than this many names under it is deep.
inline constexpr unsigned kDeepAfter = 6;

// compile with another threshold: tests use 0 and 1 to make almost every parent deep.
std::shared_ptr<const compiledRules> compileWith(const policy::Policy& p, unsigned deepAfter);

}  // namespace ostrel::enforce
