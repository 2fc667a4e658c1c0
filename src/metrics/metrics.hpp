// The metric catalogue: every metric the proxy exposes, created once in one
// process-wide registry. Labelled families show no series until their first
// use; unlabelled metrics are served from the start at 0. All objects are
// safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace brivel::metrics {

struct Catalogue {
  prometheus::Family<prometheus::Counter>& RequestsTotal;        // verdict
  prometheus::Histogram& RequestDuration;
  prometheus::Family<prometheus::Counter>& RulesEvaluated;       // rule_id
  prometheus::Counter& RateLimited;
  prometheus::Counter& UpstreamErrors;
  prometheus::Histogram& AnomalyScore;
  prometheus::Gauge& ActiveConnections;
  prometheus::Family<prometheus::Counter>& EnginePanics;         // phase
  prometheus::Family<prometheus::Counter>& EngineNilRules;       // phase
  prometheus::Counter& RedisFallback;
  prometheus::Gauge& RedisBreakerOpen;
  prometheus::Counter& LocalOverflow;
};

// The catalogue, created and registered on first call; main calls it before
// any command runs.
const Catalogue& M();
std::shared_ptr<prometheus::Registry> Registry();

// +1 on brivel_requests_total for one of the verdict labels. The series of a
// verdict is created on its first use and then reused without a lookup.
void CountVerdict(std::string_view verdict);

// The registry in the Prometheus text exposition format.
std::string Exposition();
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace brivel::metrics
