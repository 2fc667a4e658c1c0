// Rules: what operators write in the rule files, compiled once at load time
// and then shared read-only by every evaluation.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "config/yaml.hpp"
#include "log/logger.hpp"
#include "metrics/metrics.hpp"

namespace brivel::engine {

// The closed vocabularies of rule files. A word outside them never matches
// (never runs, for phases); loading warns about it.
enum class Phase : uint8_t { kNone, kRequest, kResponse };
enum class Operator : uint8_t { kUnknown, kRegex, kContains, kEq, kGt, kIPMatch };
enum class Target : uint8_t {
  kUnknown,
  kURI,
  kMethod,
  kArgs,       // query and body field values
  kArgsNames,  // query and body field names, JSON keys, XML names
  kHeaders,
  kCookies,
  kBody,  // the raw body text, normalised
  kRemoteAddr,
  kFiles,  // the file names of uploads
};
inline constexpr size_t kTargetCount = 10;

// The options every rule expression is compiled with (and the prefilter's
// sets, which must agree with them).
RE2::Options RuleRegexOptions();

Phase ParsePhase(std::string_view word);
Operator ParseOperator(std::string_view word);
Target ParseTarget(std::string_view word);

// An operator with its operand prepared for matching, and the targets it
// tests; filled by Compile.
struct Operand {
  Operator op = Operator::kUnknown;
  std::vector<Target> targets;
  std::string folded;  // the pattern lower-cased for "eq" and "contains", else as written
  std::shared_ptr<const RE2> re;
  std::vector<netip::Prefix> nets;
};

struct Condition {
  std::vector<std::string> Targets;
  std::string Operator;
  std::string Pattern;
  Operand compiled;  // filled by Compile
};

struct Rule {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Phase;  // "req_headers", "req_body", "resp_body"; anything else: never evaluated
  std::vector<std::string> Targets;
  std::string Operator;  // "regex", "contains", "eq", "gt", "ip_match"
  std::string Pattern;
  std::optional<Condition> NegateCondition;
  std::string Action;  // "block" blocks on any match
  int64_t Severity = 0;
  // The severity when every value the rule matched is free text (see
  // IsFreeText): code and prose quote the syntax an injection breaks out
  // with, so there the same match is a weak hint. Absent: Severity always.
  std::optional<int64_t> FreeTextSeverity;
  std::vector<std::string> Tags;
  bool Enabled = false;
  // Filled by Compile.
  engine::Phase phase = engine::Phase::kNone;
  Operand compiled;
  bool blocks = false;  // action "block"
  // Its series of brivel_rule_matches_total, bound on the first match
  // (looking a series up by label takes a lock and a hash) and sharded per
  // thread.
  mutable metrics::ShardedCounter matched;

  Result<void> Compile();
  // The words of the rule (phase, operator, targets, action) that are
  // outside the vocabulary, each as "field word".
  std::vector<std::pair<std::string_view, std::string>> UnknownWords() const;
};

using RulePtr = std::shared_ptr<const Rule>;

struct Exclusion;  // engine/exclusion.hpp
using ExclusionPtr = std::shared_ptr<const Exclusion>;

// What one rule file holds.
struct RuleFile {
  std::vector<RulePtr> rules;
  std::vector<ExclusionPtr> exclusions;
};

// Comma-separated addresses and networks; addresses become /32 or /128.
Result<std::vector<netip::Prefix>> parseIPNets(std::string_view pattern);

// One rule file: a mapping with a non-empty id (one rule), a list of rules,
// or a mapping of `rules` (a list) and `exclusions` (a list).
Result<RuleFile> LoadRuleFile(const std::string& path);
// The same from the file's text.
Result<RuleFile> LoadRuleFileText(std::string_view text);
// The rules alone.
Result<std::vector<RulePtr>> LoadRulesFromFile(const std::string& path);
Result<std::vector<RulePtr>> LoadRulesFromText(std::string_view text);

// A loaded rule list compiled for evaluation: the rules of each phase in
// load order and, per phase, the prefilter that tests every value against all
// patterns at once. Immutable once built; shared by every evaluation that took
// it.
struct CompiledRules;

// The installed rules, swapped whole by each load; readers take snapshots.
class RuleSet {
 public:
  RuleSet();
  ~RuleSet();
  // Walks the directory (or loads the single file it names); a missing
  // directory installs an empty set. A walk error keeps the current rules.
  // Rules and exclusions are installed together.
  Result<void> LoadRulesFromDir(const std::string& dir, log::Logger& logger);
  // The installed rules at the time of the call.
  std::vector<RulePtr> GetRules() const;
  // The compiled form of the installed rules: one reference per evaluation.
  // Each thread keeps the last set it took and copies it again while no load
  // has installed another: the per-request cost is one atomic load.
  std::shared_ptr<const CompiledRules> Snapshot() const;
  // The same without a reference of the caller's own, for an evaluation
  // that neither suspends nor takes another snapshot (of any set) on this
  // thread before it is done: the thread's copy keeps the set alive until
  // then. Every copy of one shared pointer moves its count between the
  // workers' caches.
  const CompiledRules& Current() const;
  // Whether the installed set has a response rule, without a snapshot.
  bool HasResponseRules() const { return hasResponseRules_.load(std::memory_order_acquire); }
  // Installs a list as a load would (tests, and the rule test runner).
  void Install(std::vector<RulePtr> rules, std::vector<ExclusionPtr> exclusions = {});

 private:
  // A lock held only to copy or swap the pointer. (libstdc++ 12's
  // atomic<shared_ptr> guards the pointer with a lock bit ThreadSanitizer
  // cannot see; an uncontended mutex costs as little per request.)
  const std::shared_ptr<const CompiledRules>& take() const;

  mutable std::mutex mu_;
  std::shared_ptr<const CompiledRules> current_;
  // Unique across all sets and loads (never zero): names current_ for the
  // per-thread copies.
  std::atomic<uint64_t> generation_;
  std::atomic<bool> hasResponseRules_{false};
};

}  // namespace brivel::engine
