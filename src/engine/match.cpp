/*
 * Decides whether a compiled rule holds for a decomposed request. MatchWithHits walks the rule's
 * targets, taking a prefilter's verdict where there is one and running the operand over the
 * target's values otherwise, and then lets the negate condition veto the result. evaluateMatch
 * answers yes or no for a single value, while MatchSpan also reports where in it the match lies.
 */
#include "engine/match.hpp"

#include <charconv>

namespace brivel::engine {
namespace {

// A signed decimal 64-bit integer: optional sign, digits only, in range.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a leading minus but no plus, so the plus is dropped here: "+7" reads as 7,
  // while "+-7" is refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty() || s == "-") return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool conditionVetoes(const Rule& rule, const inspect::RequestData& d) {
  if (!rule.NegateCondition) return false;
  const Operand& c = rule.NegateCondition->compiled;
  for (Target t : c.targets) {
    if (matchTarget(t, d, c)) return true;
  }
  return false;
}

}  // namespace

bool evaluateMatch(std::string_view value, const Operand& o) {
  switch (o.op) {
    case Operator::kEq: return value == o.folded;
    case Operator::kContains: return value.find(o.folded) != std::string_view::npos;
    case Operator::kRegex: return o.re != nullptr && RE2::PartialMatch(value, *o.re);
    case Operator::kGt: {
      int64_t v = 0, p = 0;
      return parseInt(value, v) && parseInt(o.folded, p) && v > p;
    }
    case Operator::kIPMatch: {
      auto a = netip::ParseAddr(value);
      if (!a || !a->Zone().empty()) return false;
      const netip::Addr addr = a->Unmap();
      for (const auto& n : o.nets) {
        if (n.Contains(addr)) return true;
      }
      return false;
    }
    case Operator::kUnknown: return false;
  }
  return false;
}

bool IsFreeText(std::string_view value) {
  int lines = 0;
  bool blank = true;  // the current line holds nothing but blanks so far
  for (const char c : value) {
    if (c == '\n') {
      blank = true;
    } else if (blank && c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') {
      blank = false;
      // A line counts once, at its first non-blank character, so the scan stops as soon as the
      // third such line begins.
      if (++lines == kFreeTextLines) return true;
    }
  }
  return false;
}

bool MatchSpan(std::string_view value, const Operand& o, size_t& begin, size_t& end) {
  switch (o.op) {
    case Operator::kRegex: {
      re2::StringPiece m;
      if (o.re == nullptr || !o.re->Match(value, 0, value.size(), RE2::UNANCHORED, &m, 1)) return false;
      // The submatch points into value itself, so the pointer difference is its offset.
      begin = static_cast<size_t>(m.data() - value.data());
      end = begin + m.size();
      return true;
    }
    case Operator::kContains: {
      const size_t at = value.find(o.folded);
      if (at == std::string_view::npos) return false;
      begin = at;
      end = at + o.folded.size();
      return true;
    }
    default:
      if (!evaluateMatch(value, o)) return false;
      begin = 0;
      end = value.size();
      return true;
  }
}

bool matchTarget(Target target, const inspect::RequestData& d, const Operand& o) {
  return anyValueOf(target, d, [&](std::string_view v) { return evaluateMatch(v, o); });
}

bool Match(const Rule& rule, const inspect::RequestData& d) { return MatchWithHits(rule, d, 0, 0); }

bool MatchWithHits(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits) {
  if (!rule.Enabled) return false;
  for (Target t : rule.compiled.targets) {
    const uint16_t bit = TargetBit(t);
    // A target that is covered but has no hit counts as failed without its values being read; with
    // covered 0 every target is tested.
    const bool own = (covered & bit) != 0 ? (hits & bit) != 0 : matchTarget(t, d, rule.compiled);
    // The condition is consulted only once a target matched.
    if (own) return !conditionVetoes(rule, d);
  }
  return false;
}

}  // namespace brivel::engine
