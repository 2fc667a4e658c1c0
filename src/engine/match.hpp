// Whether one compiled rule matches one decomposed request: targets,
// operators and the negate condition. Pure: no state, no clock, no logging.
#pragma once

#include <string_view>

#include "engine/location.hpp"
#include "engine/rule.hpp"
#include "inspect/request.hpp"

namespace brivel::engine {

bool Match(const Rule& rule, const inspect::RequestData& d);
// Whether any value of the target satisfies the operand.
bool matchTarget(Target target, const inspect::RequestData& d, const Operand& o);
bool evaluateMatch(std::string_view value, const Operand& o);

// Calls f with each value the target names and its location, until f
// returns true; returns whether it did.
template <typename F>
bool anyPlacedValueOf(Target target, const inspect::RequestData& d, F&& f) {
  auto fields = [&](const inspect::FieldList& l) {
    for (const inspect::Field& x : l) {
      if (f(Location{target, x.source, x.name}, std::string_view(x.value))) return true;
    }
    return false;
  };
  // The targets that are one value have no source or name.
  const Location whole{target, {}, {}};
  switch (target) {
    case Target::kURI: return f(whole, std::string_view(d.URI));
    case Target::kMethod: return f(whole, std::string_view(d.Method));
    case Target::kArgs: return fields(d.Args);
    case Target::kArgsNames: return fields(d.ArgNames);
    case Target::kHeaders: return fields(d.Headers);
    case Target::kCookies: return fields(d.Cookies);
    case Target::kBody: return f(whole, std::string_view(d.Body));
    case Target::kRemoteAddr: return f(whole, std::string_view(d.RemoteAddr));
    case Target::kFiles: return fields(d.Files);
    case Target::kUnknown: return false;
  }
  return false;
}

// The same without the locations.
template <typename F>
bool anyValueOf(Target target, const inspect::RequestData& d, F&& f) {
  return anyPlacedValueOf(target, d, [&](const Location&, std::string_view v) { return f(v); });
}

// Match with the rule's own operand already decided by a prefilter for the
// targets in `covered` (bit per target): `hits` says which of them matched.
// Targets outside `covered`, and the negate condition, are tested here.
bool MatchWithHits(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits);

// Where a rule's own operand matched: the value and the matched span in it
// (the whole value for operators that compare whole values).
struct Hit {
  Location where;
  std::string_view value;
  size_t begin = 0;
  size_t end = 0;
};
enum class Placed : uint8_t {
  kFound,         // out holds the first such value outside the excluded locations
  kExcludedOnly,  // values matched, each in an excluded location
  kNowhere,       // no value matched (a matcher other than the operand decided)
};
// Looks for the first value, in the order of the rule's targets, that the
// rule's own operand matches and `excluded` does not leave out; targets the
// prefilter decided (covered) without a hit are not searched again. Called
// for matched rules only.
template <typename Excluded>
Placed Locate(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits, Excluded&& excluded,
              Hit& out);

// Whether a value is free text: text on three lines or more (an editor's
// field, a pasted file), where a scalar such as an id, a name or a search
// term is one line, and a value with a command or a statement injected after
// a line break is two. Blank lines do not count.
inline constexpr int kFreeTextLines = 3;
bool IsFreeText(std::string_view value);

inline uint16_t TargetBit(Target t) { return static_cast<uint16_t>(1u << static_cast<unsigned>(t)); }

// The matched span of a value the operand matches: [begin, end).
bool MatchSpan(std::string_view value, const Operand& o, size_t& begin, size_t& end);

template <typename Excluded>
Placed Locate(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits, Excluded&& excluded,
              Hit& out) {
  bool excludedOnly = false;
  for (Target t : rule.compiled.targets) {
    const uint16_t bit = TargetBit(t);
    if ((covered & bit) != 0 && (hits & bit) == 0) continue;
    const bool found = anyPlacedValueOf(t, d, [&](const Location& where, std::string_view v) {
      size_t b = 0, e = 0;
      if (!MatchSpan(v, rule.compiled, b, e)) return false;
      if (excluded(where)) {
        excludedOnly = true;
        return false;
      }
      out = Hit{where, v, b, e};
      return true;
    });
    if (found) return Placed::kFound;
  }
  return excludedOnly ? Placed::kExcludedOnly : Placed::kNowhere;
}

// Whether the rule's own operand matches a value that is not free text
// outside the locations `excluded` leaves out; targets the prefilter
// decided (covered) without a hit are not searched again. Only field values
// and a body can be free text: a path, a name, a header or a cookie of many
// lines is no text anybody writes, so there it counts in full. Called for
// matched rules that score free text apart only.
template <typename Excluded>
bool MatchesBeyondFreeText(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits,
                           Excluded&& excluded) {
  for (Target t : rule.compiled.targets) {
    const uint16_t bit = TargetBit(t);
    if ((covered & bit) != 0 && (hits & bit) == 0) continue;
    const bool text = t == Target::kArgs || t == Target::kBody;
    const bool found = anyPlacedValueOf(t, d, [&](const Location& where, std::string_view v) {
      return !(text && IsFreeText(v)) && evaluateMatch(v, rule.compiled) && !excluded(where);
    });
    if (found) return true;
  }
  return false;
}

}  // namespace brivel::engine
