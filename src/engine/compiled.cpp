#include "engine/compiled.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>

#include "inspect/decoder.hpp"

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

// Short values go to the automaton at once: the gates pay off from a few
// hundred bytes on (the automaton takes about 1.2 ns a byte and 50 ns a
// call, the literal gate a fraction of that), which is where a small page
// or a form body begins.
constexpr size_t kGateFrom = 256;

// Targets that hold many values, where texts repeat.
bool manyValued(Target t) {
  return t == Target::kArgs || t == Target::kArgsNames || t == Target::kHeaders || t == Target::kCookies ||
         t == Target::kFiles;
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
  // True the first time a text is seen, and also whenever the probe runs
  // long: skipping repeats only saves work, and values crafted to collide
  // (the hash is unseeded) must not make each look-up walk the table.
  // hash: std::hash of v when the caller has it, or 0.
  bool Add(std::string_view v, size_t hash = 0) {
    constexpr int kMaxProbes = 32;
    const size_t h = hash != 0 ? hash : std::hash<std::string_view>{}(v);
    size_t at = h & mask_;
    for (int probe = 0; probe < kMaxProbes; ++probe, at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (!s.used) {
        s = Slot{v.data(), v.size(), h, true};
        return true;
      }
      if (s.hash == h && std::string_view(s.data, s.size) == v) return false;
    }
    return true;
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

// Short values that went through a set without a match, remembered per
// thread. A browser sends the same User-Agent, Accept, languages and fetch
// metadata with every request, and paths, query words and cookie names come
// again and again, while a call into the automaton costs about 50 ns before
// its first byte (and takes a lock that every worker shares). An entry holds
// the whole text and the set it was scanned by, so an answer is reused only
// for the same bytes under the same patterns; no two sets ever get one
// number, so the entries of a replaced rule set are never found again.
// Two ways a slot (a browser's dozen values often put two in one slot of a
// direct-mapped table, and then both missed on every request): a text
// replaces the older of the two, so a flood of distinct values costs a hash
// and two compares each, and the table keeps its size.
class Unmatched {
 public:
  static constexpr size_t kMaxText = 160;

  bool Known(uint64_t set, std::string_view v, size_t hash) const {
    const Slot& s = slots_[slot(set, hash)];
    return s.ways[0].Is(set, v, hash) || s.ways[1].Is(set, v, hash);
  }
  void Remember(uint64_t set, std::string_view v, size_t hash) {
    Slot& s = slots_[slot(set, hash)];
    Entry& e = s.ways[s.older];
    s.older ^= 1;
    e.set = set;
    e.hash = hash;
    e.size = static_cast<uint32_t>(v.size());
    std::memcpy(e.text.data(), v.data(), v.size());
  }

  static Unmatched& ThisThread() {
    thread_local const std::unique_ptr<Unmatched> t = std::make_unique<Unmatched>();
    return *t;
  }

 private:
  static constexpr size_t kSlots = 256;
  static size_t slot(uint64_t set, size_t hash) {
    return static_cast<size_t>((hash ^ (set * 0x9e3779b97f4a7c15ULL)) & (kSlots - 1));
  }
  struct Entry {
    uint64_t set = 0;
    size_t hash = 0;
    uint32_t size = 0;
    std::array<char, kMaxText> text;
    bool Is(uint64_t s, std::string_view v, size_t h) const {
      return set == s && hash == h && size == v.size() && std::memcmp(text.data(), v.data(), v.size()) == 0;
    }
  };
  struct Slot {
    std::array<Entry, 2> ways;
    uint8_t older = 0;  // the way the next text replaces
  };
  std::array<Slot, kSlots> slots_{};
};

uint64_t nextSetID() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

Prefilter::Prefilter(const std::vector<const Rule*>& rules) : rules_(rules), covered_(rules.size(), 0) {
  for (size_t t = 1; t < kTargetCount; ++t) {
    const Target target = static_cast<Target>(t);
    RE2::Options opts = RuleRegexOptions();
    opts.set_max_mem(kSetMemory);
    TargetSet ts;
    ts.target = target;
    ts.id = nextSetID();
    ts.set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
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
    if (target == Target::kBody) {
      ts.gate = LiteralGate::Build(patterns, RuleRegexOptions());
      if (!ts.gate) ts.bytes = ByteGate::Build(patterns, RuleRegexOptions());
    }
    for (uint32_t i : ts.rules) covered_[i] |= TargetBit(target);
    sets_.push_back(std::move(ts));
  }
  complete_.assign(rules.size(), 0);
  for (size_t i = 0; i < rules.size(); ++i) {
    uint16_t wanted = 0;
    for (Target t : rules[i]->compiled.targets) wanted |= TargetBit(t);
    complete_[i] = wanted != 0 && (covered_[i] & wanted) == wanted ? 1 : 0;
  }
  bool bodyAlone = !rules.empty();
  for (size_t i = 0; i < rules.size(); ++i) {
    uint16_t wanted = 0;
    for (Target t : rules[i]->compiled.targets) wanted |= TargetBit(t);
    bodyAlone = bodyAlone && complete_[i] && wanted == TargetBit(Target::kBody);
  }
  for (size_t k = 0; k < sets_.size() && bodyAlone; ++k) {
    if (sets_[k].target == Target::kBody && (sets_[k].gate || sets_[k].bytes)) bodyDecides_ = static_cast<int>(k);
  }
}

bool Prefilter::RulesOutUndecodedBody(std::string_view body) const {
  // As in Run: below this size the automaton is asked at once.
  if (bodyDecides_ < 0 || body.size() < kGateFrom) return false;
  const TargetSet& ts = sets_[static_cast<size_t>(bodyDecides_)];
  const auto text = ts.gate ? inspect::LowerWithoutDecoding(body, ts.gate->ReadBytes(), ts.gate->ReadCharacters())
                            : inspect::LowerWithoutDecoding(body, ts.bytes->ReadBytes());
  return text && (ts.gate ? !ts.gate->MayMatch(*text) : !ts.bytes->MayMatch(*text));
}

void Prefilter::Run(const inspect::RequestData& d, std::vector<uint16_t>& hits) const {
  std::vector<int> matched;
  // A value decides the same rules wherever it stands: a short text
  // repeated in a target of many values (a key in every element of a JSON
  // array, a name given twice) goes through the automaton once. Large values
  // are not looked up: hashing one is a pass over it, and repeating them
  // costs a pass over the body at most.
  constexpr size_t kDistinctBelow = 1024;
  DistinctTexts distinct;
  Unmatched& unmatched = Unmatched::ThisThread();
  for (const TargetSet& ts : sets_) {
    const uint16_t bit = TargetBit(ts.target);
    const bool many = manyValued(ts.target);
    if (many) distinct.Reset(valueCount(ts.target, d));
    anyValueOf(ts.target, d, [&](std::string_view v) {
      const bool shortText = v.size() <= Unmatched::kMaxText;
      const size_t hash = shortText ? std::hash<std::string_view>{}(v) : 0;
      if (many && v.size() < kDistinctBelow && !distinct.Add(v, hash)) return false;
      if (shortText && unmatched.Known(ts.id, v, hash)) return false;
      if (v.size() >= kGateFrom && ((ts.gate && !ts.gate->MayMatch(v)) || (ts.bytes && !ts.bytes->MayMatch(v)))) {
        return false;
      }
      // Without a list to fill, the automaton stops at the first match:
      // most values match nothing, and only those that do are scanned again
      // for which patterns they match.
      RE2::Set::ErrorInfo info{};
      bool any = ts.set->Match(v, nullptr, &info);
      if (any) {
        matched.clear();
        any = ts.set->Match(v, &matched, &info);
      }
      if (any) {
        for (int k : matched) hits[ts.rules[static_cast<size_t>(k)]] |= bit;
      } else if (info.kind != RE2::Set::kNoError) {
        // The automaton gave up on this value (memory): decide it rule by rule.
        for (uint32_t i : ts.rules) {
          if (evaluateMatch(v, rules_[i]->compiled)) hits[i] |= bit;
        }
      } else if (shortText) {
        unmatched.Remember(ts.id, v, hash);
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
