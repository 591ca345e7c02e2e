// A policy's web-filter and application-control rules, compiled once per apply into an
// immutable rule set, and the two verdicts asked of it for every DNS name and every new process.
//
// A verdict costs the same with ten rules or a million: names are looked up label suffix by
// label suffix in one hash index, URL/keyword and path substrings go through one multi-pattern
// automaton each. Names are kept in one arena, not a node per string.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/enforce.h"
#include "policy/policy.h"

namespace ostrel::enforce {

// A program as the process watcher knows it; empty fields are unknown.
struct Program {
  std::string_view Name;  // the file name
  std::string_view Path;  // the full image path
  std::string_view Publisher;
  std::string_view SHA256;
  std::string_view OriginalName;  // the version resource's OriginalFilename
  std::string_view InternalName;  // the version resource's InternalName
};

// Which identity of a program a block rule matched.
enum class AppMatch { None, Hash, Name, OriginalName, Publisher, Path };

// "hash", "name", "original_name", "publisher", "path"; empty for None.
std::string_view AppMatchName(AppMatch m);

// Immutable once built; shared between readers by std::shared_ptr<const compiledRules>.
// Every stored value is the rule's value lower-cased (Unicode, per character), untrimmed; empty
// values are dropped, since an empty substring or name would match every host or program.
class compiledRules {
 public:
  struct Data;  // rules_internal.h

  // The empty rule set: every verdict is Allow.
  compiledRules();
  explicit compiledRules(std::unique_ptr<const Data> data);
  ~compiledRules();
  compiledRules(const compiledRules&) = delete;
  compiledRules& operator=(const compiledRules&) = delete;

  // A host name and the URL fetched from it. A domain allow rule matching the host or a parent
  // domain of it beats every block rule; then domain block rules; then URL and keyword rules as
  // substrings of the URL. Both inputs are lower-cased first.
  Decision evalURL(std::string_view host, std::string_view url) const;
  // evalURL(name, "http://" + name) without building the URL: the DNS proxy's question.
  Decision evalDNSName(std::string_view name) const;
  // A program: its digest, name or publisher equal to a rule's value, or a path rule's value
  // anywhere in its path, blocks it. Inputs are lower-cased first; empty ones never match.
  Decision evalApp(std::string_view name, std::string_view path, std::string_view publisher,
                   std::string_view sha256) const;
  // evalApp's rules over all the watcher knows of a program, saying which identity matched, in
  // this order: digest, file name, version resource names, publisher, path. A name rule also
  // matches the OriginalFilename or InternalName, with or without ".exe" (a renamed copy keeps
  // them); a path rule matches with '/' and '\' alike.
  AppMatch matchProgram(const Program& p) const;

  // Whether any rule can match a digest: without one, nothing needs to hash a program's image.
  bool AnyHashRule() const;

  // Carried for completeness; no verdict reads them.
  const std::vector<std::string>& CategoriesBlocked() const;  // sorted, distinct
  bool AppBlocklist() const;  // application-control mode is exactly "blocklist"

  // Distinct domain rule values (allow and block together).
  std::size_t DomainCount() const;
  // Bytes held by the compiled structures (arenas, indexes, automata).
  std::size_t ByteSize() const;

 private:
  std::unique_ptr<const Data> data_;
};

// Compiles a policy's "web_filter" categories and custom rules and its "app_control" mode and
// rules. Never fails: rules of unknown type, match or mode are ignored.
std::shared_ptr<const compiledRules> compile(const policy::Policy& p);

// An enforcer's current rule set: replaced whole on each apply; each verdict takes a snapshot under
// a short lock and matches outside it, so verdicts never wait on each other or on a compile.
class CurrentRules {
 public:
  CurrentRules();
  void Set(std::shared_ptr<const compiledRules> rules);  // nullptr means the empty set
  std::shared_ptr<const compiledRules> Get() const;       // never nullptr

  Decision EvaluateURL(std::string_view host, std::string_view url) const;
  Decision EvaluateDNSName(std::string_view name) const;
  Decision EvaluateApp(std::string_view name, std::string_view path, std::string_view publisher,
                       std::string_view sha256) const;
  AppMatch MatchProgram(const Program& p) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const compiledRules> rules_;
};

}  // namespace ostrel::enforce
