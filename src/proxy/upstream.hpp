// The upstream pool: round robin over healthy members, one active health
// probe loop per member, and reloads that keep the state of unchanged members.
//
// Next is called by every request, concurrently: it takes read locks and one
// atomic increment and allocates nothing. Probe loops run on the pool's own
// thread, never on a worker.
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

  bool Healthy() const {
    std::shared_lock lock(mu);
    return healthy;
  }

  mutable std::shared_mutex mu;  // guards the three fields below
  bool healthy = true;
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
  std::atomic<uint64_t> nextIdx_{0};
  log::Logger& logger_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Impl> impl_;  // the probe thread, its loop and client
};

Result<std::unique_ptr<UpstreamPool>> NewUpstreamPool(const std::vector<config::UpstreamConfig>& configs,
                                                      log::Logger& logger);

}  // namespace brivel::proxy
