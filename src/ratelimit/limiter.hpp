// Per-client rate limiting: a sliding window in Redis shared by every proxy
// node, behind a circuit breaker, with in-memory token buckets on this node
// whenever Redis is not configured, fails or is cut off by the breaker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"
#include "ratelimit/redis_client.hpp"

namespace brivel::ratelimit {

using WallClock = std::chrono::system_clock;
using ClockFunc = std::function<WallClock::time_point()>;

// "brivel:rl:" and the first 16 hex digits of SHA-256 of the address text.
std::string RateLimitKey(std::string_view clientIP);

// The remote store the limiter consults.
class backend {
 public:
  virtual ~backend() = default;
  virtual http::Task<Result<bool>> allow(const std::string& key) = 0;
  virtual void close() = 0;
};

// A sorted set per client in Redis: one transaction per request, removing
// what left the window, counting, adding this request and renewing the
// time to live.
class redisBackend : public backend {
 public:
  redisBackend(std::unique_ptr<RedisClient> client, Duration window, int64_t requests)
      : client_(std::move(client)), window_(window), requests_(requests) {}
  http::Task<Result<bool>> allow(const std::string& key) override;
  void close() override { client_->Close(); }
  RedisClient& client() { return *client_; }

  static constexpr std::chrono::milliseconds kCallTimeout{250};

 private:
  std::unique_ptr<RedisClient> client_;
  Duration window_;
  int64_t requests_;
};

// Opens after `threshold` consecutive failures, refuses calls for
// `cooldown`, then lets one trial call through.
class breaker {
 public:
  breaker(int64_t threshold, Duration cooldown, ClockFunc now)
      : threshold_(threshold), cooldown_(cooldown), now_(std::move(now)) {}
  bool allow();
  // True when this success closed an open circuit.
  bool success();
  // True when this failure opened the circuit.
  bool failure();
  Duration cooldown() const { return cooldown_; }

 private:
  std::mutex mu_;
  const int64_t threshold_;
  const Duration cooldown_;
  ClockFunc now_;
  int64_t failures_ = 0;
  bool open_ = false;
  WallClock::time_point openUntil_{};
  bool probing_ = false;
};

class RedisRateLimiter {
 public:
  // allowed; the error is always empty: Redis trouble is decided locally.
  http::Task<Result<bool>> Allow(const http::Request& r, const std::string& clientIP);
  void Close();

  static constexpr size_t kMaxLocalKeys = 100000;

 private:
  friend std::unique_ptr<RedisRateLimiter> newLimiter(std::unique_ptr<backend>, int64_t, Duration, int64_t,
                                                      log::Logger*, ClockFunc);
  struct localBucket {
    double tokens = 0;
    WallClock::time_point lastRefill;
  };
  bool allowLocal(const std::string& key);
  bool take(localBucket& b, WallClock::time_point now) const;
  void sweepLocked(WallClock::time_point now);
  void warnFallback(const Error& err);

  std::unique_ptr<backend> backend_;
  std::unique_ptr<breaker> breaker_;
  int64_t requests_ = 0;
  Duration window_{0};
  int64_t burst_ = 0;
  std::unique_ptr<log::Logger> ownLogger_;  // when none was given
  log::Logger* logger_ = nullptr;
  ClockFunc now_;
  std::atomic<int64_t> lastWarn_{0};
  std::mutex localMu_;
  std::unordered_map<std::string, localBucket> localCache_;
  std::optional<localBucket> overflow_;
  WallClock::time_point lastSweep_;
  Duration fullRefillDur_{0};
};

// Never fails: without a usable Redis URL the limiter keeps local buckets
// only. A server that does not answer at start-up is tried again later.
std::unique_ptr<RedisRateLimiter> NewRedisRateLimiter(const std::string& redisURL, int64_t requests, Duration window,
                                                      int64_t burst, log::Logger* logger);
// The limiter with its defaults applied; backend, logger and clock may be
// absent.
std::unique_ptr<RedisRateLimiter> newLimiter(std::unique_ptr<backend> b, int64_t requests, Duration window,
                                             int64_t burst, log::Logger* logger, ClockFunc now);

}  // namespace brivel::ratelimit
