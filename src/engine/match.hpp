// Whether one compiled rule matches one decomposed request: targets,
// operators and the negate condition. Pure: no state, no clock, no logging.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/netip.hpp"
#include "engine/rule.hpp"
#include "inspect/request.hpp"

namespace brivel::engine {

bool Match(const Rule& rule, const inspect::RequestData& d);
// The pattern is the compiled one: lower-cased for "eq" and "contains".
bool matchTarget(std::string_view target, const inspect::RequestData& d, std::string_view op, std::string_view pattern,
                 const RE2* re, const std::vector<netip::Prefix>& nets);
bool evaluateMatch(std::string_view value, std::string_view op, std::string_view pattern, const RE2* re,
                   const std::vector<netip::Prefix>& nets);

}  // namespace brivel::engine
