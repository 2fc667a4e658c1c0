#include "engine/compiled.hpp"

#include <unordered_map>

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

Prefilter::Prefilter(const std::vector<const Rule*>& rules)
    : rules_(rules), reads_(rules.size(), 0), covered_(rules.size(), 0) {
  for (size_t i = 0; i < rules.size(); ++i) {
    for (Target t : rules[i]->compiled.targets) reads_[i] |= TargetBit(t);
  }
  uint16_t shortValues = 0;
  for (size_t t = 1; t < kTargetCount; ++t) {
    if (static_cast<Target>(t) != Target::kBody) shortValues |= TargetBit(static_cast<Target>(t));
  }
  addSet(shortValues);
  addSet(TargetBit(Target::kBody));
  complete_.assign(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) complete_[i] = reads_[i] != 0 && (covered_[i] & reads_[i]) == reads_[i];
}

void Prefilter::addSet(uint16_t targets) {
  RE2::Options opts = RuleRegexOptions();
  opts.set_max_mem(kSetMemory);
  PatternSet ps{targets, std::make_unique<RE2::Set>(opts, RE2::UNANCHORED), {}, nullptr};
  std::string pattern;
  std::vector<std::string> patterns;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = *rules_[i];
    if (!r.Enabled || (reads_[i] & targets) == 0 || !setPattern(r.compiled, pattern)) continue;
    std::string err;
    if (ps.set->Add(pattern, &err) < 0) continue;  // stays with the rule
    ps.rules.push_back(static_cast<uint32_t>(i));
    patterns.push_back(pattern);
  }
  if (ps.rules.empty()) return;
  if (!ps.set->Compile()) return;  // out of memory: every rule tests itself
  if (targets == TargetBit(Target::kBody)) ps.gate = LiteralGate::Build(patterns, RuleRegexOptions());
  // Only the targets some rule of the set reads are gathered for it.
  ps.targets = 0;
  for (uint32_t i : ps.rules) ps.targets |= reads_[i] & targets;
  for (uint32_t i : ps.rules) covered_[i] |= reads_[i] & targets;
  sets_.push_back(std::move(ps));
}

// One value of the targets in `where` through a set: a pattern found hits its
// rule for those of them the rule reads.
void Prefilter::scan(const PatternSet& ps, std::string_view v, uint16_t where, std::vector<int>& matched,
                     std::vector<uint16_t>& hits) const {
  // Short values go to the automaton at once: the gate pays off on the
  // large ones.
  constexpr size_t kGateFrom = 1024;
  if (ps.gate && v.size() >= kGateFrom && !ps.gate->MayMatch(v)) return;
  matched.clear();
  RE2::Set::ErrorInfo info{};
  if (ps.set->Match(v, &matched, &info)) {
    for (int k : matched) {
      const uint32_t i = ps.rules[static_cast<size_t>(k)];
      hits[i] |= reads_[i] & where;
    }
  } else if (info.kind != RE2::Set::kNoError) {
    // The automaton gave up on this value (memory): decide it rule by rule.
    for (uint32_t i : ps.rules) {
      if ((reads_[i] & where) != 0 && evaluateMatch(v, rules_[i]->compiled)) hits[i] |= reads_[i] & where;
    }
  }
}

void Prefilter::Run(const inspect::RequestData& d, std::vector<uint16_t>& hits) const {
  // A value decides the same rules wherever it stands: a text repeated
  // within or across targets (a key in every element of a JSON array, a
  // form's names that are its values too) goes through the automaton once,
  // with the targets it was seen in.
  std::unordered_map<std::string_view, uint16_t> where;
  std::vector<int> matched;
  for (const PatternSet& ps : sets_) {
    where.clear();
    for (size_t t = 1; t < kTargetCount; ++t) {
      const Target target = static_cast<Target>(t);
      const uint16_t bit = TargetBit(target);
      if ((ps.targets & bit) == 0) continue;
      anyValueOf(target, d, [&](std::string_view v) {
        where[v] |= bit;
        return false;  // every value
      });
    }
    for (const auto& [v, in] : where) scan(ps, v, in, matched, hits);
  }
}

std::shared_ptr<const CompiledRules> CompileRules(std::vector<RulePtr> rules) {
  auto c = std::make_shared<CompiledRules>();
  c->all = std::move(rules);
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
  c->requestFilter = Prefilter(c->request);
  c->responseFilter = Prefilter(c->response);
  return c;
}

}  // namespace brivel::engine
