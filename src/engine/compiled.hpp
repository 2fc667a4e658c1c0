// A rule list compiled for evaluation: rules split by phase, and per phase a
// prefilter that runs each value once through one multi-pattern automaton per
// target instead of once per rule.
#pragma once

#include <re2/set.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/exclusion.hpp"
#include "engine/literal_gate.hpp"
#include "engine/match.hpp"
#include "engine/rule.hpp"

namespace brivel::engine {

// Decides the rules' own "regex", "contains" and "eq" operands for every
// target at once: each target's patterns form one RE2::Set, a substring
// becomes an escaped literal and an equality an anchored one, so a value is
// scanned once whatever the number of rules. Operands it cannot take
// (other operators, a pattern the set refuses) stay with the rule, and
// MatchWithHits tests them directly; the result equals Match.
class Prefilter {
 public:
  Prefilter() = default;
  explicit Prefilter(const std::vector<const Rule*>& rules);

  // hits[i] gets, for rule i of the list, a bit per target whose values
  // satisfied its own operand; only the bits in Covered(i) mean anything.
  void Run(const inspect::RequestData& d, std::vector<uint16_t>& hits) const;
  uint16_t Covered(size_t rule) const { return covered_.empty() ? 0 : covered_[rule]; }
  // Whether every target of the rule is covered: then no hit means no match,
  // with nothing left to test.
  bool Complete(size_t rule) const { return rule < complete_.size() && complete_[rule] != 0; }
  // Whether no rule can match a body, told without normalising it: every
  // rule looks at the body alone and is decided here, and the body's gate
  // finds none of its literals in the body lower-cased with its escapes left
  // standing (inspect::LowerWithoutDecoding). False means only that
  // normalising is needed to know.
  bool RulesOutUndecodedBody(std::string_view body) const;

 private:
  struct TargetSet {
    Target target = Target::kUnknown;
    // Unique to this set among all ever built (0 is none): keys the
    // answers remembered for it.
    uint64_t id = 0;
    std::unique_ptr<RE2::Set> set;
    std::vector<uint32_t> rules;  // set index -> rule index
    // Bodies only (always lower-cased): a large one holding none of the
    // literals the patterns need skips the automaton, which runs at under
    // 1 GB/s where the literal search runs at memory speed.
    std::unique_ptr<LiteralGate> gate;
    // Where no literal gate can be built: the coarser one by bytes.
    std::unique_ptr<ByteGate> bytes;
  };
  std::vector<const Rule*> rules_;
  std::vector<TargetSet> sets_;
  std::vector<uint16_t> covered_;
  std::vector<uint8_t> complete_;  // bytes: tested once per rule and request
  // The body's set when it decides every rule alone (and has a gate), or -1.
  int bodyDecides_ = -1;
};

struct CompiledRules {
  std::vector<RulePtr> all;  // load order
  size_t nilCount = 0;       // empty entries, skipped and counted by every evaluation
  std::vector<const Rule*> request;
  std::vector<const Rule*> response;
  Prefilter requestFilter;
  Prefilter responseFilter;
  inspect::Parts requestParts;  // what the request rules look at
  // The exclusions, each with the request rules it names (one naming none
  // is left out): empty when none could apply, so a request then pays
  // nothing for them.
  std::vector<ExclusionPtr> allExclusions;  // as loaded
  std::vector<CompiledExclusion> exclusions;
  // Every evaluation of a phase evaluates each of its rules: one increment
  // per evaluation feeds every rule's series of brivel_rules_evaluated_total
  // (a hundred increments per request cost more than the rest of the
  // engine's bookkeeping).
  mutable metrics::ShardedCounter requestRuns;
  mutable metrics::ShardedCounter responseRuns;
};

std::shared_ptr<const CompiledRules> CompileRules(std::vector<RulePtr> rules,
                                                  std::vector<ExclusionPtr> exclusions = {});

}  // namespace brivel::engine
