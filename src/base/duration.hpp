// Duration text: one or more decimal numbers with a unit suffix
// ("ns", "us"/"µs", "ms", "s", "m", "h") and an optional sign.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brivel {

using Duration = std::chrono::nanoseconds;

// ParseDuration("1m30s"), ("250ms"), ("1.5h"), ("-2s"). "0" alone is zero; any
// other bare number is refused ("time: missing unit in duration ...").
Result<Duration> ParseDuration(std::string_view text);

// FormatDuration prints the largest unit first: 1m0s, 5s, 0s, 1h2m3.5s, 1.5ms.
std::string FormatDuration(Duration d);

}  // namespace brivel
