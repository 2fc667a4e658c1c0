/*
 * Keeps the process's Prometheus metrics and renders them as text. Counted verdicts, requests in
 * progress, durations and anomaly scores are added to per-thread shards with relaxed atomics and
 * reach their Prometheus series when a flush moves them, which Exposition does before it collects;
 * others, such as upstream health, are set directly through M(). One State, built on first use,
 * owns the registry and the catalogue. The mutex in ShardedRegistry guards binding, flushing and
 * destroying sharded counters, and the flushLocked functions expect it to be held. Building State
 * takes that mutex too, so State must exist before a thread holds it and calls M().
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <sstream>
#include <unordered_set>
#include <map>
#include <mutex>

namespace brivel::metrics {
namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The buckets of the two histograms every request is observed in.
constexpr std::array<double, 11> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
// The first bound is 0, so a score of 0 is counted apart from 1 and 2, which fall under the bound
// 2. The bounds must stay ascending, since the bucket search stops at the first one that is large
// enough.
constexpr std::array<double, 9> kScoreBounds = {0, 2, 5, 10, 15, 20, 30, 50, 100};

// Member order matters. The registry comes first because the catalogue's initialiser registers
// into it, and countedVerdicts comes last so that it is destroyed first: each counter's destructor
// flushes into a series that must still exist.
struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  Catalogue catalogue;
  // The series of each counted verdict, by its enum, and a sharded counter
  // feeding each (every request counts one: a shared series would be an
  // atomic changed by every worker per request).
  std::array<prometheus::Counter*, kCountedVerdicts> verdicts{};
  std::array<ShardedCounter, kCountedVerdicts> countedVerdicts;

  // The initialisers match the catalogue's fields by position, so a new metric goes at the same
  // place here as in the declaration; two swapped entries of one type would still compile. Entries
  // ending in Add({}) yield their single unlabelled series, the others yield the family, to which
  // labelled series are added later.
  State()
      : catalogue{
            BuildCounter().Name("brivel_requests_total").Help("Total requests processed, labeled by verdict.").Register(*registry),
            BuildHistogram()
                .Name("brivel_request_duration_seconds")
                .Help("Request processing latency in seconds.")
                .Register(*registry)
                .Add({}, prometheus::Histogram::BucketBoundaries(kDurationBounds.begin(), kDurationBounds.end())),
            BuildCounter().Name("brivel_rules_evaluated_total").Help("Rule evaluations, labeled by rule_id.").Register(*registry),
            BuildCounter()
                .Name("brivel_rule_matches_total")
                .Help("Rule matches, labeled by rule_id (detect and monitor modes included).")
                .Register(*registry),
            BuildCounter().Name("brivel_rate_limited_total").Help("Requests rate-limited.").Register(*registry).Add({}),
            BuildCounter().Name("brivel_upstream_errors_total").Help("Upstream connection failures.").Register(*registry).Add({}),
            BuildHistogram()
                .Name("brivel_anomaly_score")
                .Help("Distribution of anomaly scores.")
                .Register(*registry)
                .Add({}, prometheus::Histogram::BucketBoundaries(kScoreBounds.begin(), kScoreBounds.end())),
            BuildGauge().Name("brivel_active_connections").Help("Currently active client connections.").Register(*registry).Add({}),
            BuildCounter()
                .Name("brivel_engine_panics_total")
                .Help("Panics recovered while evaluating rules, labeled by phase.")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_engine_nil_rules_total")
                .Help("Nil rule entries skipped during evaluation, labeled by phase.")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_ratelimit_redis_fallback_total")
                .Help("Requests rate-limited by the in-memory limiter because Redis failed or its circuit breaker was open.")
                .Register(*registry)
                .Add({}),
            BuildGauge()
                .Name("brivel_ratelimit_redis_breaker_open")
                .Help("Number of Redis rate-limit circuit breakers currently open (1 per limiter).")
                .Register(*registry)
                .Add({}),
            BuildCounter()
                .Name("brivel_ratelimit_local_overflow_total")
                .Help("Requests counted in the shared overflow bucket because the in-memory limiter was full.")
                .Register(*registry)
                .Add({}),
            BuildGauge()
                .Name("brivel_upstream_healthy")
                .Help("1 when the upstream passes its health checks, 0 when it is marked unhealthy, labeled by upstream.")
                .Register(*registry),
            BuildGauge()
                .Name("brivel_dlp_buffered_bytes")
                .Help("Bytes of the DLP buffering budget reserved by responses being inspected.")
                .Register(*registry)
                .Add({}),
            BuildCounter()
                .Name("brivel_dlp_slow_readers_cut_total")
                .Help("Inspected responses cut because their client stopped reading while the DLP budget ran short.")
                .Register(*registry)
                .Add({}),
            BuildCounter()
                .Name("brivel_security_events_dropped_total")
                .Help("Security events dropped before delivery, labeled by reason (queue_full, retention).")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_dlp_masked_total")
                .Help("Matches masked in responses, labeled by detector.")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_websocket_connections_total")
                .Help("WebSocket connections relayed (upstream answered 101).")
                .Register(*registry)
                .Add({}),
            BuildGauge()
                .Name("brivel_websocket_connections_active")
                .Help("WebSocket connections being relayed now.")
                .Register(*registry)
                .Add({}),
            BuildCounter()
                .Name("brivel_websocket_messages_total")
                .Help("WebSocket data messages relayed, labeled by direction (to_upstream, to_client).")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_websocket_bytes_total")
                .Help("WebSocket data message payload bytes relayed, labeled by direction (to_upstream, to_client).")
                .Register(*registry),
            BuildCounter()
                .Name("brivel_websocket_closes_total")
                .Help("WebSocket connections ended, labeled by reason.")
                .Register(*registry),
        } {
    // Series whose label values are known up front are served from the start
    // at 0, so that rate() and alerts see their first increment.
    for (size_t i = 0; i < kCountedVerdicts; ++i) {
      // The enum value, the word used as label and the slot in both arrays share the index i. The
      // address stays valid because the family owns the series and hands out a reference to it.
      verdicts[i] = &catalogue.RequestsTotal.Add({{"verdict", std::string(kVerdictWords.words[i])}});
      countedVerdicts[i].Bind(*verdicts[i]);
    }
    for (const char* reason : {"queue_full", "retention"}) catalogue.EventsDropped.Add({{"reason", reason}});
    for (const char* phase : {"request", "response"}) {
      catalogue.EnginePanics.Add({{"phase", phase}});
      catalogue.EngineNilRules.Add({{"phase", phase}});
    }
  }
};

// Initialisation of a local static is thread-safe, so concurrent first callers wait for one
// construction. The constructor binds counters under the sharded registry's lock, so a first call
// made with that lock held would block on itself.
State& state() {
  static State s;
  return s;
}


}  // namespace

// The catalogue is const but holds references, so callers can change the metrics, not which
// metrics there are.
const Catalogue& M() { return state().catalogue; }

std::shared_ptr<prometheus::Registry> Registry() { return state().registry; }

void CountVerdict(Verdict verdict) {
  if (!Counted(verdict)) return;  // an event-only verdict
  // The enum value is the array index, so Counted may hold only for verdicts below
  // kCountedVerdicts.
  state().countedVerdicts[static_cast<size_t>(verdict)].Increment();
  // The verdicts that have a counter of their own.
  switch (verdict) {
    case Verdict::kRateLimited:
      M().RateLimited.Increment();
      break;
    case Verdict::kBadGateway:
    case Verdict::kGatewayTimeout:
      M().UpstreamErrors.Increment();
      break;
    default:
      break;
  }
}

// Takes the full list of upstreams, not a change to it: with a and b known, a call naming b and c
// updates b, adds c and removes a, and an empty list removes them all. If a name is repeated, its
// last health value stands. The lock spans the whole call so that two updates cannot mix their
// lists.
void SetUpstreamHealth(const std::vector<std::pair<std::string, bool>>& members) {
  static std::mutex mu;
  static std::map<std::string, prometheus::Gauge*> series;
  std::lock_guard lock(mu);
  std::map<std::string, prometheus::Gauge*> next;
  for (const auto& [name, healthy] : members) {
    // Add returns the existing gauge when the labels are already present, so an upstream that
    // stays keeps its series.
    prometheus::Gauge* g = &M().UpstreamHealthy.Add({{"upstream", name}});
    g->Set(healthy ? 1 : 0);
    next.emplace(name, g);
  }
  for (const auto& [name, g] : series) {
    // Remove destroys the gauge, so its pointer must not be used again; replacing the map below
    // drops it.
    if (next.count(name) == 0) M().UpstreamHealthy.Remove(g);
  }
  series = std::move(next);
}

namespace {

// The bound sharded counters, flushed before every exposition.
struct ShardedRegistry {
  std::mutex mu;
  std::unordered_set<ShardedCounter*> counters;
};
ShardedRegistry& sharded() {
  static ShardedRegistry r;
  return r;
}

// Numbers threads in the order of their first call and keeps the number for the thread's life.
// Callers reduce it modulo their shard count: with 8 shards, threads 0 and 8 share one, which is
// still correct because the shards are atomic.
size_t shardOfThisThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index;
}

// A histogram every request is observed in, kept per thread: each worker
// changes its own cache line (the series' own Observe takes a lock), and
// exposition moves what came since into the series. Observations are whole
// units (nanoseconds, score points), `perValue` of them to one of the
// series' values.
template <size_t N>
class ShardedHistogram {
 public:
  // Only a reference to the bounds is kept, so the array must outlive the histogram, and it must
  // equal the bounds the series was built with.
  constexpr ShardedHistogram(const std::array<double, N>& bounds, double perValue)
      : bounds_(bounds), perValue_(perValue) {}

  // With the duration bounds, 30,000,000 ns becomes 0.03 s, passes 0.005, 0.01 and 0.025 and lands
  // in bucket 3 (bound 0.05). A value equal to a bound belongs to it, so a score of 5 lands in
  // bucket 2; one above every bound ends at index N, the +Inf bucket.
  void Observe(int64_t units) {
    Shard& s = shards_[shardOfThisThread() % kShards];
    const double value = static_cast<double>(units) / perValue_;
    // The bucket the series' Observe would count it in: the first bound at
    // or above it.
    size_t b = 0;
    while (b < N && bounds_[b] < value) ++b;
    s.buckets[b].fetch_add(1, std::memory_order_relaxed);
    // The sum stays in whole units, so adding is exact; the division to the series' unit happens
    // at flush.
    s.sum.fetch_add(units, std::memory_order_relaxed);
  }

  // Under the registry's lock.
  void flushLocked(prometheus::Histogram& series) {
    int64_t sum = 0;
    std::array<uint64_t, N + 1> counts{};
    for (const Shard& s : shards_) {
      sum += s.sum.load(std::memory_order_relaxed);
      for (size_t b = 0; b <= N; ++b) counts[b] += s.buckets[b].load(std::memory_order_relaxed);
    }
    if (counts != reported_) {
      std::vector<double> increments(N + 1);
      // The shards are never reset, so the series gets only the growth since the last flush: a
      // bucket that stood at 7 and now holds 10 adds 3. ObserveMultiple needs one entry per
      // bucket, +Inf included.
      for (size_t b = 0; b <= N; ++b) increments[b] = static_cast<double>(counts[b] - reported_[b]);
      series.ObserveMultiple(increments, static_cast<double>(sum - reportedSum_) / perValue_);
    }
    reported_ = counts;
    reportedSum_ = sum;
  }

 private:
  static constexpr size_t kShards = 8;
  // The alignment keeps two shards from sharing a cache line, which would make threads on
  // different shards contend again.
  struct alignas(64) Shard {
    std::atomic<int64_t> sum{0};
    std::array<std::atomic<uint64_t>, N + 1> buckets{};  // the last one +Inf
  };
  const std::array<double, N>& bounds_;
  const double perValue_;
  std::array<Shard, kShards> shards_;
  std::array<uint64_t, N + 1> reported_{};  // what the series holds already
  int64_t reportedSum_ = 0;
};

// Requests in progress, their durations and their anomaly scores, per
// thread: exposition moves the totals into brivel_active_connections (whose
// Change would be an atomic every worker shares),
// brivel_request_duration_seconds and brivel_anomaly_score.
struct RequestShards {
  static constexpr size_t kShards = 8;
  struct alignas(64) Active {
    // Signed, because a request may end on another thread than it started on: one shard then
    // stands at 1 and the other at -1. Only the sum over the shards means anything.
    std::atomic<int64_t> n{0};
  };
  std::array<Active, kShards> active;
  ShardedHistogram<kDurationBounds.size()> durations{kDurationBounds, 1e9};
  ShardedHistogram<kScoreBounds.size()> scores{kScoreBounds, 1};

  std::atomic<int64_t>& mine() { return active[shardOfThisThread() % kShards].n; }

  // The gauge is set to the current total, while the histograms are advanced by what is new. M()
  // is called under the sharded registry's lock, so the catalogue must have been built before.
  void flushLocked() {
    int64_t n = 0;
    for (const Active& a : active) n += a.n.load(std::memory_order_relaxed);
    M().ActiveConnections.Set(static_cast<double>(n));
    durations.flushLocked(M().RequestDuration);
    scores.flushLocked(M().AnomalyScore);
  }
};
RequestShards& requestShards() {
  static RequestShards r;
  return r;
}

}  // namespace

void RequestStarted() { requestShards().mine().fetch_add(1, std::memory_order_relaxed); }

// Must follow one RequestStarted for the same request, or the number in progress drifts. A
// negative duration counts as 0, so it cannot lower the sum.
void RequestEnded(std::chrono::nanoseconds took) {
  requestShards().mine().fetch_sub(1, std::memory_order_relaxed);
  requestShards().durations.Observe(std::max<int64_t>(took.count(), 0));
}

void ObserveAnomalyScore(int64_t score) { requestShards().scores.Observe(score); }

// Leaves the registry before the object goes away, under the lock Exposition holds while it walks
// the pointers, then hands over the last counts. The bound series must therefore outlive the
// counter.
ShardedCounter::~ShardedCounter() {
  if (!Bound()) return;
  ShardedRegistry& r = sharded();
  std::lock_guard lock(r.mu);
  r.counters.erase(this);
  flushLocked();
}

// Adds the growth since the last flush to the bound series and, in full, to each of the others: a
// total of 12 with 9 reported adds 3 to every one. The caller holds the registry's lock, which
// protects reported_.
void ShardedCounter::flushLocked() {
  uint64_t sum = 0;
  for (const Shard& s : shards_) sum += s.n.load(std::memory_order_relaxed);
  prometheus::Counter* series = series_.load(std::memory_order_acquire);
  if (sum > reported_ && series != nullptr) {
    series->Increment(static_cast<double>(sum - reported_));
    for (prometheus::Counter* other : others_) other->Increment(static_cast<double>(sum - reported_));
  }
  reported_ = sum;
}

// The first binding wins; a later call changes nothing and reports nothing. It takes the
// registry's lock, so it must not be called with that lock held.
void ShardedCounter::Bind(prometheus::Counter& series) {
  ShardedRegistry& r = sharded();
  std::lock_guard lock(r.mu);
  if (series_.load(std::memory_order_relaxed) != nullptr) return;
  r.counters.insert(this);
  series_.store(&series, std::memory_order_release);
}

void ShardedCounter::BindEach(const std::vector<prometheus::Counter*>& series) {
  if (series.empty()) return;
  ShardedRegistry& r = sharded();
  std::lock_guard lock(r.mu);
  if (series_.load(std::memory_order_relaxed) != nullptr) return;
  r.counters.insert(this);
  // The first series goes into series_, the rest here. They are filled in before the release store
  // below, so whoever sees series_ set by an acquire load sees them too.
  others_.assign(series.begin() + 1, series.end());
  series_.store(series.front(), std::memory_order_release);
}

// Takes no lock and does not touch the series, which shows the count only after the next flush.
void ShardedCounter::Increment() {
  shards_[shardOfThisThread() % kShards].n.fetch_add(1, std::memory_order_relaxed);
}

// Brings this one counter's series up to date without waiting for an exposition.
void ShardedCounter::Flush() {
  ShardedRegistry& r = sharded();
  std::lock_guard lock(r.mu);
  flushLocked();
}

std::string Exposition() {
  // The catalogue first: creating it binds the verdict counters, which takes
  // the registry's lock.
  (void)M();
  {
    ShardedRegistry& r = sharded();
    std::lock_guard lock(r.mu);
    for (ShardedCounter* c : r.counters) c->flushLocked();
    requestShards().flushLocked();
  }
  // Collecting and serialising run after the lock is released, so binding or destroying a counter
  // need not wait for the text to be built.
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Registry()->Collect());
  return out.str();
}

}  // namespace brivel::metrics
