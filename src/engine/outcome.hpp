// What the rule engine made of a request: the engine decides it, the
// pipeline acts on it, and logs and events write its word.
#pragma once

#include <cstdint>

#include "base/names.hpp"

namespace brivel::engine {

enum class RulesOutcome : uint8_t { kAllow, kBlock, kError };
inline constexpr NameTable<RulesOutcome, 3> kRulesOutcomeWords{{"allow", "block", "error"}};

}  // namespace brivel::engine
