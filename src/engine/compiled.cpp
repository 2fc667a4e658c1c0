#include "engine/compiled.hpp"

#include <algorithm>
#include <unordered_set>

namespace brivel::engine {
namespace {

// The pattern a set takes for an operand, or false when it takes none.
bool setPattern(const Operand& o, std::string& out) {
  switch (o.op) {
    case Operator::kRegex: out = o.re ? o.re->pattern() : ""; return o.re != nullptr;
    case Operator::kContains: out = RE2::QuoteMeta(o.folded); return true;
    case Operator::kEq: out = "^" + RE2::QuoteMeta(o.folded) + "$"; return true;
    default: return false;
  }
}

// Room for the automata of a few hundred patterns; a set that still runs out
// answers with an error and the value is tested rule by rule instead.
constexpr int64_t kSetMemory = 64 << 20;

}  // namespace

Prefilter::Prefilter(const std::vector<const Rule*>& rules) : rules_(rules), covered_(rules.size(), 0) {
  for (size_t t = 1; t < kTargetCount; ++t) {
    const Target target = static_cast<Target>(t);
    RE2::Options opts = RuleRegexOptions();
    opts.set_max_mem(kSetMemory);
    TargetSet ts{target, std::make_unique<RE2::Set>(opts, RE2::UNANCHORED), {}, nullptr};
    std::string pattern;
    std::vector<std::string> patterns;
    for (size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = *rules[i];
      if (!r.Enabled || !setPattern(r.compiled, pattern)) continue;
      bool tests = false;
      for (Target rt : r.compiled.targets) tests = tests || rt == target;
      if (!tests) continue;
      std::string err;
      if (ts.set->Add(pattern, &err) < 0) continue;  // stays with the rule
      ts.rules.push_back(static_cast<uint32_t>(i));
      patterns.push_back(pattern);
    }
    if (ts.rules.empty()) continue;
    if (!ts.set->Compile()) continue;  // out of memory: every rule tests itself
    if (target == Target::kBody) ts.gate = LiteralGate::Build(patterns, RuleRegexOptions());
    for (uint32_t i : ts.rules) covered_[i] |= TargetBit(target);
    sets_.push_back(std::move(ts));
  }
  complete_.assign(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) {
    uint16_t wanted = 0;
    for (Target t : rules[i]->compiled.targets) wanted |= TargetBit(t);
    complete_[i] = wanted != 0 && (covered_[i] & wanted) == wanted;
  }
}

void Prefilter::Run(const inspect::RequestData& d, std::vector<uint16_t>& hits) const {
  std::vector<int> matched;
  // Short values go to the automaton at once: the gate pays off on the
  // large ones.
  constexpr size_t kGateFrom = 1024;
  // A value decides the same rules wherever it stands: a short text
  // repeated in a target (a key in every element of a JSON array, a name
  // given twice) goes through the automaton once. Large values are not
  // looked up: hashing one is a pass over it (a whole page's body, on every
  // response), and repeating them costs a pass over the body at most.
  std::unordered_set<std::string_view> seen;
  for (const TargetSet& ts : sets_) {
    const uint16_t bit = TargetBit(ts.target);
    seen.clear();
    anyValueOf(ts.target, d, [&](std::string_view v) {
      if (v.size() < kGateFrom && !seen.insert(v).second) return false;
      if (ts.gate && v.size() >= kGateFrom && !ts.gate->MayMatch(v)) return false;
      matched.clear();
      RE2::Set::ErrorInfo info{};
      if (ts.set->Match(v, &matched, &info)) {
        for (int k : matched) hits[ts.rules[static_cast<size_t>(k)]] |= bit;
      } else if (info.kind != RE2::Set::kNoError) {
        // The automaton gave up on this value (memory): decide it rule by rule.
        for (uint32_t i : ts.rules) {
          if (evaluateMatch(v, rules_[i]->compiled)) hits[i] |= bit;
        }
      }
      return false;  // every value
    });
  }
}

std::shared_ptr<const CompiledRules> CompileRules(std::vector<RulePtr> rules, std::vector<ExclusionPtr> exclusions) {
  auto c = std::make_shared<CompiledRules>();
  c->all = std::move(rules);
  c->allExclusions = std::move(exclusions);
  for (const RulePtr& r : c->all) {
    if (!r) {
      ++c->nilCount;
    } else if (r->phase == Phase::kRequest) {
      c->request.push_back(r.get());
    } else if (r->phase == Phase::kResponse) {
      c->response.push_back(r.get());
    }
  }
  c->requestParts = inspect::Parts{false, false, false, false, false};
  auto need = [&](const std::vector<Target>& targets) {
    for (Target t : targets) {
      inspect::Parts& p = c->requestParts;
      p.uri = p.uri || t == Target::kURI;
      p.args = p.args || t == Target::kArgs || t == Target::kArgsNames || t == Target::kFiles;
      p.headers = p.headers || t == Target::kHeaders;
      p.cookies = p.cookies || t == Target::kCookies;
      p.body = p.body || t == Target::kBody;
    }
  };
  for (const Rule* r : c->request) {
    if (!r->Enabled) continue;
    need(r->compiled.targets);
    if (r->NegateCondition) need(r->NegateCondition->compiled.targets);
  }
  for (const ExclusionPtr& x : c->allExclusions) {
    CompiledExclusion ce{x, {}};
    for (size_t i = 0; i < c->request.size(); ++i) {
      const Rule& r = *c->request[i];
      bool named = std::find(x->Rules.begin(), x->Rules.end(), r.ID) != x->Rules.end();
      for (const std::string& tag : r.Tags) {
        named = named || std::find(x->Tags.begin(), x->Tags.end(), tag) != x->Tags.end();
      }
      if (named) ce.rules.push_back(static_cast<uint32_t>(i));
    }
    if (!ce.rules.empty()) c->exclusions.push_back(std::move(ce));
  }
  c->requestFilter = Prefilter(c->request);
  c->responseFilter = Prefilter(c->response);
  return c;
}

}  // namespace brivel::engine
