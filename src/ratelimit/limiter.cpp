/*
 * Decides whether a client's request may pass, counting in Redis when it can and in token buckets
 * on this node otherwise. Allow hashes the address into a key and asks the breaker for leave; an
 * answer from the backend is final, while a refusal by the breaker or an error from the backend
 * sends the same key to allowLocal. A call the breaker let through reports back with success or
 * failure, and those two calls close and open the circuit. The breaker and the local buckets have
 * a mutex each, and neither is held across a co_await.
 */
#include "ratelimit/limiter.hpp"

#include <openssl/sha.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>

#include "metrics/metrics.hpp"

namespace brivel::ratelimit {

namespace {

constexpr int64_t kBreakerThreshold = 3;
constexpr Duration kBreakerCooldown = std::chrono::seconds(5);
constexpr Duration kWarnEvery = std::chrono::seconds(30);
constexpr auto kPingTimeout = std::chrono::seconds(2);

int64_t unixNanos(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A double written the shortest way that reads back the same, without an
// exponent (the server parses it either way).
std::string formatScore(double d) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(d);
}

}  // namespace

std::string RateLimitKey(std::string_view clientIP) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(clientIP.data()), clientIP.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "brivel:rl:";
  for (int i = 0; i < 8; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xf];
  }
  return key;
}

http::Task<Result<bool>> redisBackend::allow(const std::string& key) {
  const auto deadline = http::Clock::now() + kCallTimeout;
  // Entries are stamped with the system clock, whatever clock the limiter uses.
  const int64_t now = unixNanos(WallClock::now());
  const std::string member = std::to_string(now);
  int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(2 * window_).count();
  // EXPIRE takes whole seconds, and a value of 0 would delete the key at once. A window of 250 ms
  // gives 500 ms, which truncates to 0 and is raised to 1.
  if (ttl == 0 && 2 * window_ > Duration::zero()) ttl = 1;
  // MULTI and EXEC run the four commands between them as one unit, so a request on another node
  // cannot slip in between trimming, counting and adding.
  std::vector<RedisCommand> tx = {
      {"MULTI"},
      {"ZREMRANGEBYSCORE", key, "-inf", std::to_string(now - window_.count())},
      {"ZCARD", key},
      {"ZADD", key, formatScore(static_cast<double>(now)), member},
      {"EXPIRE", key, std::to_string(ttl)},
      {"EXEC"},
  };
  auto replies = co_await client_->Pipeline(std::move(tx), deadline);
  if (!replies) co_return replies.error();
  // A command refused while queueing aborts the transaction: EXEC answers
  // with an error.
  for (const RedisReply& r : *replies) {
    if (r.type == RedisReply::Type::kError) co_return Error(r.str);
  }
  const RedisReply& exec = replies->back();
  if (exec.type != RedisReply::Type::kArray) co_return Error("redis: transaction discarded");
  // A command that fails while running does not stop the others: its error sits inside the EXEC
  // array, for example when the key holds another type.
  for (const RedisReply& r : exec.elements) {
    if (r.type == RedisReply::Type::kError) co_return Error(r.str);
  }
  if (exec.elements.size() < 2) {
    co_return Errorf("unexpected Redis pipeline result length {}", exec.elements.size());
  }
  if (exec.elements[1].type != RedisReply::Type::kInteger) co_return Error("unexpected Redis command type for ZCard");
  const bool allowed = exec.elements[1].integer <= requests_;
  if (!allowed) {
    // A refused request leaves no trace in the window.
    std::vector<RedisCommand> undo = {{"ZREM", key, member}};
    (void)co_await client_->Pipeline(std::move(undo), deadline);
  }
  co_return allowed;
}

bool breaker::allow() {
  std::lock_guard lock(mu_);
  if (!open_) return true;
  // While open, calls are refused until openUntil_; the first one after that sets probing_ and
  // goes through, and later ones are refused until success or failure clears it.
  if (now_() < openUntil_ || probing_) return false;
  probing_ = true;
  return true;
}

bool breaker::success() {
  std::lock_guard lock(mu_);
  failures_ = 0;
  probing_ = false;
  if (!open_) return false;
  open_ = false;
  return true;
}

bool breaker::failure() {
  std::lock_guard lock(mu_);
  // A failure while open, such as that of the trial call, starts the full cooldown again from now.
  // It returns false because the circuit was open already, so Allow does not count a second
  // opening.
  if (open_) {
    probing_ = false;
    openUntil_ = now_() + cooldown_;
    return false;
  }
  ++failures_;
  // With a threshold of 3, two failures, a success and two more failures leave the circuit closed,
  // because success sets the count back to 0.
  if (failures_ < threshold_) return false;
  open_ = true;
  probing_ = false;
  openUntil_ = now_() + cooldown_;
  return true;
}

std::unique_ptr<RedisRateLimiter> newLimiter(std::unique_ptr<backend> b, int64_t requests, Duration window,
                                             int64_t burst, log::Logger* logger, ClockFunc now) {
  std::unique_ptr<RedisRateLimiter> l(new RedisRateLimiter());
  l->now_ = now ? std::move(now) : ClockFunc([] { return WallClock::now(); });
  if (logger == nullptr) {
    l->ownLogger_ = std::make_unique<log::Logger>(log::Level::kInfo);
    logger = l->ownLogger_.get();
  }
  l->logger_ = logger;
  l->window_ = window > Duration::zero() ? window : Duration(std::chrono::seconds(1));
  l->requests_ = requests;
  l->burst_ = burst;
  l->lastSweep_ = l->now_();
  if (requests > 0) {
    const double rate = static_cast<double>(requests) / std::chrono::duration<double>(l->window_).count();
    // An idle bucket is full again after this long: 60 requests per 60 s is one token a second, so
    // a burst of 10 takes 10 s. sweepLocked uses it to tell which buckets can go.
    const double ns = static_cast<double>(burst) / rate * 1e9;
    // Huge bursts at tiny rates would not fit: such buckets never count as idle.
    l->fullRefillDur_ = ns >= 9.2e18 ? Duration::max() : Duration(static_cast<int64_t>(ns));
  }
  // Allow uses breaker_ without a check whenever backend_ is set, so the two are created together.
  if (b) {
    l->breaker_ = std::make_unique<breaker>(kBreakerThreshold, kBreakerCooldown, l->now_);
    l->backend_ = std::move(b);
  }
  return l;
}

std::unique_ptr<RedisRateLimiter> NewRedisRateLimiter(const std::string& redisURL, int64_t requests, Duration window,
                                                      int64_t burst, log::Logger* logger) {
  // A logger made here dies with this function, so build passes nullptr in that case and
  // newLimiter makes one that the limiter owns.
  std::unique_ptr<log::Logger> fallback;
  if (logger == nullptr) {
    fallback = std::make_unique<log::Logger>(log::Level::kInfo);
    logger = fallback.get();
  }
  auto build = [&](std::unique_ptr<backend> b) {
    return newLimiter(std::move(b), requests, window, burst, fallback ? nullptr : logger, nullptr);
  };
  if (redisURL.empty()) {
    logger->Info("no Redis URL specified, running with local in-memory WAF rate limiting");
    return build(nullptr);
  }
  auto opts = ParseRedisURL(redisURL);
  if (!opts) {
    // The URL may hold a password: it is not logged.
    logger->Warn("failed to parse Redis URL, falling back to local memory rate limiting");
    return build(nullptr);
  }
  auto client = std::make_unique<RedisClient>(std::move(*opts));
  // The start-up PING runs on a loop of its own; its connection goes with it.
  std::optional<Result<std::vector<RedisReply>>> pong;
  {
    boost::asio::io_context ioc;
    boost::asio::co_spawn(
        ioc, [&]() -> http::Task<void> {
          std::vector<RedisCommand> ping = {{"PING"}};
          pong = co_await client->Pipeline(std::move(ping), http::Clock::now() + kPingTimeout);
        },
        [](std::exception_ptr) {});
    ioc.run();
  }
  std::optional<Error> err;
  // pong stays empty if the coroutine ended by an exception, which the completion handler
  // swallows. An error found here is only logged: the Redis backend is built all the same, and the
  // breaker handles a server that is still down.
  if (!pong || !*pong) {
    err = pong ? pong->error() : Error("redis: PING failed");
  } else if (!(*pong)->empty() && (*pong)->front().type == RedisReply::Type::kError) {
    err = Error((*pong)->front().str);
  }
  if (err) {
    logger->Warn("failed to ping Redis at startup, using local memory rate limiting until it recovers",
                 {{"error", *err}});
  } else {
    logger->Info("connected to Redis for distributed WAF rate limiting");
  }
  return build(std::make_unique<redisBackend>(std::move(client), window, requests));
}

http::Task<Result<bool>> RedisRateLimiter::Allow(const http::Request&, const std::string& clientIP) {
  if (requests_ < 1) co_return true;
  const std::string key = RateLimitKey(clientIP);
  if (backend_) {
    if (!breaker_->allow()) {
      metrics::M().RedisFallback.Increment();
    } else {
      Result<bool> remote = co_await backend_->allow(key);
      if (remote) {
        if (breaker_->success()) {
          metrics::M().RedisBreakerOpen.Decrement();
          logger_->Info("Redis rate limiting recovered, circuit closed");
        }
        co_return *remote;
      }
      metrics::M().RedisFallback.Increment();
      // failure is true only for the call that opens the circuit, so the gauge goes up once per
      // opening and success takes it down once per closing.
      if (breaker_->failure()) {
        metrics::M().RedisBreakerOpen.Increment();
        logger_->Warn("Redis rate limiting failing, circuit open; using local in-memory limiter",
                      {{"error", remote.error()}, {"retry_after", breaker_->cooldown()}});
      } else {
        warnFallback(remote.error());
      }
    }
  }
  co_return allowLocal(key);
}

void RedisRateLimiter::warnFallback(const Error& err) {
  const int64_t now = unixNanos(now_());
  int64_t last = lastWarn_.load();
  if (now - last < kWarnEvery.count()) return;
  if (!lastWarn_.compare_exchange_strong(last, now)) return;
  logger_->Warn("Redis rate limit call failed, using local in-memory limiter for this request", {{"error", err}});
}

bool RedisRateLimiter::allowLocal(const std::string& key) {
  std::lock_guard lock(localMu_);
  const auto now = now_();
  if (auto it = localCache_.find(key); it != localCache_.end()) return take(it->second, now);
  if (localCache_.size() >= kMaxLocalKeys) sweepLocked(now);
  // If the map is still full after the sweep, a new client draws on one bucket shared by all that
  // find no room. The map stays at kMaxLocalKeys entries, and new addresses do not get a fresh
  // burst each.
  if (localCache_.size() >= kMaxLocalKeys) {
    metrics::M().LocalOverflow.Increment();
    if (!overflow_) overflow_ = localBucket{static_cast<double>(burst_), now};
    return take(*overflow_, now);
  }
  auto [it, inserted] = localCache_.emplace(key, localBucket{static_cast<double>(burst_), now});
  return take(it->second, now);
}

bool RedisRateLimiter::take(localBucket& b, WallClock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.lastRefill).count();
  const double rate = static_cast<double>(requests_) / std::chrono::duration<double>(window_).count();
  // Refill is worked out on demand from the time since the last call. At 100 requests per 1 s and
  // a burst of 20, an empty bucket gains 5 tokens in 50 ms and is held at 20 from 200 ms on.
  b.tokens += rate * elapsed;
  if (b.tokens > static_cast<double>(burst_)) b.tokens = static_cast<double>(burst_);
  b.lastRefill = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return true;
  }
  return false;
}

void RedisRateLimiter::sweepLocked(WallClock::time_point now) {
  if (now - lastSweep_ < std::max(fullRefillDur_, Duration(std::chrono::seconds(1)))) return;
  lastSweep_ = now;
  // A bucket idle for the full refill time would be full on its next use, exactly as a new one is,
  // so erasing it changes no decision.
  std::erase_if(localCache_, [&](const auto& kv) { return now - kv.second.lastRefill >= fullRefillDur_; });
}

void RedisRateLimiter::Close() {
  if (backend_) backend_->close();
}

}  // namespace brivel::ratelimit
