// Costs that every request pays once logging and address parsing sit on the
// request path.
#include <benchmark/benchmark.h>

#include "base/netip.hpp"
#include "log/logger.hpp"

namespace {

void BM_ParseAddr(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brivel::netip::ParseAddr("2001:db8::8a2e:370:7334"));
    benchmark::DoNotOptimize(brivel::netip::ParseAddr("203.0.113.45"));
  }
}
BENCHMARK(BM_ParseAddr);

void BM_FormatRecord(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(brivel::log::FormatRecord(
        "2026-12-16T07:22:12.123Z", brivel::log::Level::kWarn, "request blocked by WAF",
        {{"ip", "203.0.113.45"}, {"path", "/search"}, {"score", 20}, {"rules", std::vector<std::string>{"sqli-1", "xss-2"}}}));
  }
}
BENCHMARK(BM_FormatRecord);

}  // namespace
