// Rules: what operators write in the rule files, compiled once at load time
// and then shared read-only by every evaluation.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "config/yaml.hpp"
#include "log/logger.hpp"

namespace prometheus {
class Counter;
}

namespace brivel::engine {

// A rule's series of brivel_rules_evaluated_total, looked up on its first
// evaluation and kept: the family's look-up by label takes a lock and a hash
// on every call. Copies start empty.
struct CounterSlot {
  mutable std::atomic<prometheus::Counter*> counter{nullptr};
  CounterSlot() = default;
  CounterSlot(const CounterSlot&) {}
  CounterSlot& operator=(const CounterSlot&) { return *this; }
};

struct Condition {
  std::vector<std::string> Targets;
  std::string Operator;
  std::string Pattern;
  // Filled by Compile.
  std::shared_ptr<const RE2> regexPattern;
  std::vector<netip::Prefix> ipNets;
  std::string foldedPattern;  // what values are compared with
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
  std::vector<std::string> Tags;
  bool Enabled = false;
  // Filled by Compile.
  std::string foldedPattern;  // what values are compared with
  std::shared_ptr<const RE2> regexPattern;
  std::vector<netip::Prefix> ipNets;
  CounterSlot evaluated;

  Result<void> Compile();
};

using RulePtr = std::shared_ptr<const Rule>;

// Comma-separated addresses and networks; addresses become /32 or /128.
Result<std::vector<netip::Prefix>> parseIPNets(std::string_view pattern);

// One rule file: a mapping with a non-empty id, or a list of rules.
Result<std::vector<RulePtr>> LoadRulesFromFile(const std::string& path);

// The installed rules, swapped whole by each load; readers take snapshots.
class RuleSet {
 public:
  // Walks the directory (or loads the single file it names); a missing
  // directory installs an empty set. A walk error keeps the current rules.
  Result<void> LoadRulesFromDir(const std::string& dir, log::Logger& logger);
  // The installed rules at the time of the call.
  std::vector<RulePtr> GetRules() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<RulePtr> rules_;
};

}  // namespace brivel::engine
