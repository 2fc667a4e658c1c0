#include "engine/compiled.hpp"

#include <algorithm>
#include <functional>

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

// Targets that hold many values, scanned joined.
bool manyValued(Target t) {
  return t == Target::kArgs || t == Target::kArgsNames || t == Target::kHeaders || t == Target::kCookies ||
         t == Target::kFiles;
}

// Whether a pattern made multi-line still matches every value it matches
// alone once the value stands between newlines: true unless it anchors at
// the ends of the whole text ("\A", "\z") or turns multi-line off again.
// Judged from the text, erring towards false (a pattern left out is tested
// by its rule).
bool multiLineSafe(std::string_view p) {
  if (p.find("\\A") != std::string_view::npos || p.find("\\z") != std::string_view::npos) return false;
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 2)) {
    bool off = false;
    for (size_t i = at + 2; i < p.size() && p[i] != ')' && p[i] != ':'; ++i) {
      if (p[i] == '-') off = true;
      if (off && p[i] == 'm') return false;
    }
  }
  return true;
}

// Whether a pattern names a line break (a newline or carriage return, as an
// escape or as itself): such a pattern may match at the newlines that join
// the values on nearly every text (`[\r\n]\s*id` before a value "id").
bool namesLineBreak(std::string_view p) {
  for (std::string_view b : {"\\n", "\\r", "\\x0a", "\\x0d", "\\x0A", "\\x0D", "\\x{", "\\01", "\n", "\r"}) {
    if (p.find(b) != std::string_view::npos) return true;
  }
  return false;
}

size_t valueCount(Target t, const inspect::RequestData& d) {
  switch (t) {
    case Target::kArgs: return d.Args.size();
    case Target::kArgsNames: return d.ArgNames.size();
    case Target::kHeaders: return d.Headers.size();
    case Target::kCookies: return d.Cookies.size();
    case Target::kFiles: return d.Files.size();
    default: return 1;
  }
}

// The distinct texts of one target: an open-addressing table of views,
// sized once for the target's values, no allocation per value.
class DistinctTexts {
 public:
  void Reset(size_t values) {
    size_t slots = 16;
    while (slots < 2 * values) slots <<= 1;
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
  }
  // True the first time a text is seen.
  bool Add(std::string_view v) {
    const size_t h = std::hash<std::string_view>{}(v);
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (!s.used) {
        s = Slot{v.data(), v.size(), h, true};
        return true;
      }
      if (s.hash == h && std::string_view(s.data, s.size) == v) return false;
    }
  }

 private:
  struct Slot {
    const char* data = nullptr;
    size_t size = 0;
    size_t hash = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Values are joined up to this many bytes a text; a longer value is scanned
// where it stands.
constexpr size_t kJoinedBytes = 16 * 1024;

}  // namespace

Prefilter::Prefilter(const std::vector<const Rule*>& rules) : rules_(rules), covered_(rules.size(), 0) {
  RE2::Options opts = RuleRegexOptions();
  opts.set_max_mem(kSetMemory);
  for (size_t t = 1; t < kTargetCount; ++t) {
    const Target target = static_cast<Target>(t);
    TargetSet ts{target, std::make_unique<RE2::Set>(opts, RE2::UNANCHORED), {}, nullptr};
    ts.joined = manyValued(target);
    if (ts.joined) ts.each = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    std::string pattern;
    std::vector<std::string> patterns;
    for (size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = *rules[i];
      if (!r.Enabled || !setPattern(r.compiled, pattern)) continue;
      bool tests = false;
      for (Target rt : r.compiled.targets) tests = tests || rt == target;
      if (!tests) continue;
      std::string err;
      if (ts.joined) {
        if (!multiLineSafe(pattern)) continue;  // stays with the rule
        if (ts.set->Add("(?m)" + pattern, &err) < 0) continue;
        // A line-break pattern that `each` refused (its rule's own
        // expression compiled, so none does) is confirmed like the others.
        ts.lineBreak.push_back(namesLineBreak(pattern) && ts.each->Add(pattern, &err) >= 0);
        if (ts.lineBreak.back()) ts.eachRules.push_back(static_cast<uint32_t>(i));
        pattern = "(?m)" + pattern;
      } else if (ts.set->Add(pattern, &err) < 0) {
        continue;  // stays with the rule
      }
      ts.rules.push_back(static_cast<uint32_t>(i));
      patterns.push_back(pattern);
    }
    if (ts.rules.empty()) continue;
    if (!ts.set->Compile()) continue;  // out of memory: every rule tests itself
    if (ts.eachRules.empty()) {
      ts.each.reset();
    } else if (!ts.each->Compile()) {
      continue;
    }
    if (target == Target::kBody) {
      ts.gate = LiteralGate::Build(patterns, RuleRegexOptions());
      if (!ts.gate) ts.bytes = ByteGate::Build(patterns, RuleRegexOptions());
    }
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

void Prefilter::scan(const TargetSet& ts, std::string_view text, Scan& sc, std::vector<uint16_t>& hits) const {
  const uint16_t bit = TargetBit(ts.target);
  sc.matched.clear();
  RE2::Set::ErrorInfo info{};
  const bool found = ts.set->Match(text, &sc.matched, &info);
  if (!found && info.kind == RE2::Set::kNoError) return;
  if (!ts.joined) {
    if (found) {
      for (int k : sc.matched) hits[ts.rules[static_cast<size_t>(k)]] |= bit;
      return;
    }
    // The automaton gave up on this value (memory): decide its rules as
    // they would themselves.
    for (uint32_t i : ts.rules) {
      if (evaluateMatch(text, rules_[i]->compiled)) hits[i] |= bit;
    }
    return;
  }
  // What the joined text matched, confirmed on the distinct values: with
  // the rule's own operand, or for the line-break patterns (which the
  // joining newlines set off on nearly every text) all at once, each value
  // through the set of them as they are.
  auto confirm = [&](size_t k) {
    if (ts.lineBreak[k]) {
      if (sc.lineBreaksDone) return;
      sc.lineBreaksDone = true;
      std::vector<int> each;
      for (std::string_view v : sc.values) {
        each.clear();
        RE2::Set::ErrorInfo eachInfo{};
        if (ts.each->Match(v, &each, &eachInfo)) {
          for (int e : each) hits[ts.eachRules[static_cast<size_t>(e)]] |= bit;
        } else if (eachInfo.kind != RE2::Set::kNoError) {
          for (uint32_t i : ts.eachRules) {
            if (evaluateMatch(v, rules_[i]->compiled)) hits[i] |= bit;
          }
        }
      }
      return;
    }
    if (sc.confirmed[k] != 0) return;  // every value was asked already
    sc.confirmed[k] = 1;
    const uint32_t i = ts.rules[k];
    for (std::string_view v : sc.values) {
      if (evaluateMatch(v, rules_[i]->compiled)) {
        hits[i] |= bit;
        return;
      }
    }
  };
  if (found) {
    for (int k : sc.matched) confirm(static_cast<size_t>(k));
  } else {
    // The automaton gave up on this text: every pattern is confirmed.
    for (size_t k = 0; k < ts.rules.size(); ++k) confirm(k);
  }
}

void Prefilter::Run(const inspect::RequestData& d, std::vector<uint16_t>& hits) const {
  Scan sc;
  std::string joined;
  // A value decides the same rules wherever it stands: a text repeated in
  // a target (a key in every element of a JSON array, a name given twice)
  // is scanned once.
  DistinctTexts distinct;
  for (const TargetSet& ts : sets_) {
    if (!ts.joined) {
      anyValueOf(ts.target, d, [&](std::string_view v) {
        // Short values go to the automaton at once: the gate pays off on the
        // large ones.
        constexpr size_t kGateFrom = 1024;
        if (v.size() >= kGateFrom && ((ts.gate && !ts.gate->MayMatch(v)) || (ts.bytes && !ts.bytes->MayMatch(v)))) {
          return false;
        }
        scan(ts, v, sc, hits);
        return false;  // every value
      });
      continue;
    }
    sc.values.clear();
    distinct.Reset(valueCount(ts.target, d));
    anyValueOf(ts.target, d, [&](std::string_view v) {
      if (distinct.Add(v)) sc.values.push_back(v);
      return false;  // every value
    });
    if (sc.values.empty()) continue;
    sc.confirmed.assign(ts.rules.size(), 0);
    sc.lineBreaksDone = false;
    joined.clear();
    for (std::string_view v : sc.values) {
      if (v.size() >= kJoinedBytes) {
        scan(ts, v, sc, hits);
        continue;
      }
      if (joined.size() + v.size() + 1 > kJoinedBytes) {
        scan(ts, joined, sc, hits);
        joined.clear();
      }
      joined.append(v);
      joined += '\n';
    }
    if (!joined.empty()) scan(ts, joined, sc, hits);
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
