// Whether one compiled rule matches one decomposed request: targets,
// operators and the negate condition. Pure: no state, no clock, no logging.
#pragma once

#include <string_view>

#include "engine/rule.hpp"
#include "inspect/request.hpp"

namespace brivel::engine {

bool Match(const Rule& rule, const inspect::RequestData& d);
// Whether any value of the target satisfies the operand.
bool matchTarget(Target target, const inspect::RequestData& d, const Operand& o);
bool evaluateMatch(std::string_view value, const Operand& o);

// Calls f with each value the target names, until f returns true; returns
// whether it did.
template <typename F>
bool anyValueOf(Target target, const inspect::RequestData& d, F&& f) {
  auto fields = [&](const inspect::FieldList& l) {
    for (const inspect::Field& x : l) {
      if (f(std::string_view(x.value))) return true;
    }
    return false;
  };
  switch (target) {
    case Target::kURI: return f(std::string_view(d.URI));
    case Target::kMethod: return f(std::string_view(d.Method));
    case Target::kArgs: return fields(d.Args);
    case Target::kArgsNames: return fields(d.ArgNames);
    case Target::kHeaders: return fields(d.Headers);
    case Target::kCookies: return fields(d.Cookies);
    case Target::kBody: return f(std::string_view(d.Body));
    case Target::kRemoteAddr: return f(std::string_view(d.RemoteAddr));
    case Target::kFiles: return fields(d.Files);
    case Target::kUnknown: return false;
  }
  return false;
}

// Match with the rule's own operand already decided by a prefilter for the
// targets in `covered` (bit per target): `hits` says which of them matched.
// Targets outside `covered`, and the negate condition, are tested here.
bool MatchWithHits(const Rule& rule, const inspect::RequestData& d, uint16_t covered, uint16_t hits);

inline uint16_t TargetBit(Target t) { return static_cast<uint16_t>(1u << static_cast<unsigned>(t)); }

}  // namespace brivel::engine
