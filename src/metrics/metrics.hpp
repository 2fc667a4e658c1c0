// The metric catalogue: every metric the proxy exposes, created once in one
// process-wide registry. Unlabelled metrics, and labelled ones whose label
// values form a known set (verdicts, drop reasons, phases, detectors), are
// served from the start at 0; the others (rule ids, upstreams) appear with
// what they name. All objects are safe for concurrent use.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/verdict.hpp"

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
  prometheus::Family<prometheus::Counter>& RuleMatches;          // rule_id
  prometheus::Counter& RateLimited;
  prometheus::Counter& UpstreamErrors;
  prometheus::Histogram& AnomalyScore;
  prometheus::Gauge& ActiveConnections;
  prometheus::Family<prometheus::Counter>& EnginePanics;         // phase
  prometheus::Family<prometheus::Counter>& EngineNilRules;       // phase
  prometheus::Counter& RedisFallback;
  prometheus::Gauge& RedisBreakerOpen;
  prometheus::Counter& LocalOverflow;
  prometheus::Family<prometheus::Gauge>& UpstreamHealthy;        // upstream; set at exposition
  prometheus::Gauge& DLPBufferedBytes;                           // set at exposition
  prometheus::Counter& DLPSlowReadersCut;
  prometheus::Family<prometheus::Counter>& EventsDropped;        // reason
  prometheus::Family<prometheus::Counter>& DLPMasked;            // detector
  prometheus::Counter& WebSocketOpened;
  prometheus::Gauge& WebSocketActive;
  prometheus::Family<prometheus::Counter>& WebSocketMessages;    // direction
  prometheus::Family<prometheus::Counter>& WebSocketBytes;       // direction
  prometheus::Family<prometheus::Counter>& WebSocketCloses;      // reason
};

// The catalogue, created and registered on first call; main calls it before
// any command runs.
const Catalogue& M();
std::shared_ptr<prometheus::Registry> Registry();

// +1 on brivel_requests_total for this verdict (nothing for an event-only
// one). Every series is created with the catalogue: no lookup here. The
// verdicts with a counter of their own count there too: rate_limited in
// brivel_rate_limited_total, bad_gateway and gateway_timeout in
// brivel_upstream_errors_total.
void CountVerdict(Verdict verdict);

// A request begins, and one ends after `took`: brivel_active_connections
// and brivel_request_duration_seconds. Counted per thread, without a lock or
// an atomic the workers share, and moved into the series whenever the
// metrics are exposed (Exposition).
void RequestStarted();
void RequestEnded(std::chrono::nanoseconds took);
// A request's anomaly score, into brivel_anomaly_score in the same way.
void ObserveAnomalyScore(int64_t score);

// Replaces the upstream health series with exactly these members (1 healthy,
// 0 not), so removed upstreams leave no stale series.
void SetUpstreamHealth(const std::vector<std::pair<std::string, bool>>& members);

// The registry in the Prometheus text exposition format.
std::string Exposition();

// A counter series incremented on a hot path by several threads at once:
// each thread adds to its own cache line instead of all of them fighting over
// the series' one atomic, and the sum reaches the series whenever the metrics
// are exposed, and when the counter goes away. Copies start empty.
class ShardedCounter {
 public:
  ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) : ShardedCounter() {}
  ShardedCounter& operator=(const ShardedCounter&) { return *this; }
  ~ShardedCounter();

  bool Bound() const { return series_.load(std::memory_order_acquire) != nullptr; }
  // Attaches the series on first use; later calls change nothing.
  void Bind(prometheus::Counter& series);
  // Attaches several series that each count every increment (one event that
  // many series count, such as one evaluation of all the rules of a phase).
  void BindEach(const std::vector<prometheus::Counter*>& series);
  void Increment();
  // Moves what the shards hold into the series (Exposition does it for all).
  void Flush();

 private:
  friend std::string Exposition();
  void flushLocked();
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::atomic<uint64_t> n{0};
  };
  std::array<Shard, kShards> shards_;
  uint64_t reported_ = 0;  // under the registry's lock
  std::atomic<prometheus::Counter*> series_{nullptr};
  std::vector<prometheus::Counter*> others_;  // set with series_, read under the registry's lock
};
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace brivel::metrics
