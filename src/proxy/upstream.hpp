// The upstream pool: round robin over healthy members, one active health
// probe loop per member, and reloads that keep the state of unchanged members.
//
// Next is called by every request, concurrently, on every worker: it writes
// nothing the workers share (no lock, no shared counter, no shared reference
// count) and allocates nothing, except once per worker after each reload.
// Probe loops run on the pool's own thread, never on a worker.
#pragma once

#include <boost/url/url.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"

namespace brivel::proxy {

class Upstream {
 public:
  std::string Name;
  boost::urls::url TargetURL;  // read-only after construction
  std::string rawURL;          // the identity across reloads
  Duration responseHeaderTimeout{0};  // zero: no limit
  Duration responseIdleTimeout{0};
  bool preserveHost = false;

  // Read by every request without the lock; changed under it.
  bool Healthy() const { return healthy.load(std::memory_order_relaxed); }

  mutable std::shared_mutex mu;  // guards the three fields below
  std::atomic<bool> healthy{true};
  int64_t consecutiveSuccess = 0;
  int64_t consecutiveFailures = 0;
  std::shared_ptr<http::CancelSignal> stopHC;  // set when its loop starts (probe thread only)
};

// The target URL with any password in its user info shown as "xxxxx".
std::string RedactedURL(const boost::urls::url& u);
Result<std::shared_ptr<Upstream>> newUpstream(const config::UpstreamConfig& cfg);

class UpstreamPool {
 public:
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The next healthy member in round-robin order (each worker keeps its own
  // turn), or the first member when none is healthy.
  Result<std::shared_ptr<Upstream>> Next();
  Result<void> Reload(const std::vector<config::UpstreamConfig>& configs);
  // Stops every probe loop; the list stays and Next keeps working on it.
  void Close();
  std::vector<std::string> Names() const;
  // Each member's name and whether it is marked healthy, in pool order.
  std::vector<std::pair<std::string, bool>> Health() const;
  std::vector<config::UpstreamConfig> Serving() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<UpstreamPool>> NewUpstreamPool(const std::vector<config::UpstreamConfig>&,
                                                               log::Logger&);
  explicit UpstreamPool(log::Logger& logger);

  std::vector<std::shared_ptr<Upstream>> upstreams_;
  // A number no other list of any pool had, renewed by each reload: a
  // worker's view of the list is current while it holds this one.
  std::atomic<uint64_t> generation_;
  const uint64_t id_;  // the pool's own, never reused
  std::atomic<uint64_t> firstTurns_{0};  // where the next worker to use the pool starts
  log::Logger& logger_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Impl> impl_;  // the probe thread, its loop and client
};

Result<std::unique_ptr<UpstreamPool>> NewUpstreamPool(const std::vector<config::UpstreamConfig>& configs,
                                                      log::Logger& logger);

}  // namespace brivel::proxy
