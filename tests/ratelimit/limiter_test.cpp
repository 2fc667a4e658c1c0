#include "ratelimit/limiter.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "metrics/metrics.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/process.hpp"
#include "support/recorder.hpp"
#include "support/redis.hpp"

namespace brivel::ratelimit {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;
using brivel::testing::RunTask;

using namespace std::chrono_literals;
using brivel::testing::Sample;

struct FakeClock {
  WallClock::time_point t = WallClock::time_point(std::chrono::hours(24 * 365 * 50));
  ClockFunc fn() {
    return [this] { return t; };
  }
};

double metric(const std::string& name) { return Sample(metrics::Exposition(), name); }

bool allow(RedisRateLimiter& l, const std::string& ip) {
  http::Request r;
  auto res = RunTask(l.Allow(r, ip));
  EXPECT_TRUE(res.ok());
  return res.ok() && *res;
}

TEST(RateLimitKey, HashesTheAddressText) {
  EXPECT_EQ(RateLimitKey("192.0.2.1"), "brivel:rl:37fcff24bf62035b");
  EXPECT_NE(RateLimitKey("192.0.2.2"), RateLimitKey("192.0.2.1"));
}

TEST(LocalLimiter, TokenBuckets) {
  FakeClock clock;
  CapturedLogs logs;
  auto l = newLimiter(nullptr, 10, 60s, 5, &logs.logger, clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow(*l, "192.0.2.1")) << i;
  EXPECT_FALSE(allow(*l, "192.0.2.1"));
  EXPECT_TRUE(allow(*l, "192.0.2.9"));  // another client has its own bucket
  clock.t += 6s;
  EXPECT_TRUE(allow(*l, "192.0.2.1"));  // one token per 6 s; refused requests consumed nothing
  EXPECT_FALSE(allow(*l, "192.0.2.1"));
  clock.t += 3s;
  EXPECT_FALSE(allow(*l, "192.0.2.1"));  // half a token, kept
  clock.t += 3s;
  EXPECT_TRUE(allow(*l, "192.0.2.1"));
  clock.t += 1h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(allow(*l, "192.0.2.1"));  // refilled up to the burst only
  EXPECT_FALSE(allow(*l, "192.0.2.1"));

  // No burst: nothing ever passes. No requests: everything does.
  auto none = newLimiter(nullptr, 10, 60s, 0, &logs.logger, clock.fn());
  EXPECT_FALSE(allow(*none, "192.0.2.1"));
  clock.t += 1h;
  EXPECT_FALSE(allow(*none, "192.0.2.1"));
  auto off = newLimiter(nullptr, 0, 60s, 0, &logs.logger, clock.fn());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allow(*off, "192.0.2.1"));
  // A window of 0 is one second.
  auto fast = newLimiter(nullptr, 1, 0s, 1, &logs.logger, clock.fn());
  EXPECT_TRUE(allow(*fast, "192.0.2.1"));
  EXPECT_FALSE(allow(*fast, "192.0.2.1"));
  clock.t += 1s;
  EXPECT_TRUE(allow(*fast, "192.0.2.1"));
}

TEST(LocalLimiter, FullCacheSharesTheOverflowBucketUntilASweep) {
  FakeClock clock;
  CapturedLogs logs;
  // burst 2 at 10 per 60 s: an idle bucket is full again after 12 s.
  auto l = newLimiter(nullptr, 10, 60s, 2, &logs.logger, clock.fn());
  for (size_t i = 0; i < RedisRateLimiter::kMaxLocalKeys; ++i) ASSERT_TRUE(allow(*l, "k" + std::to_string(i)));
  const double overflow = metric("brivel_ratelimit_local_overflow_total");
  EXPECT_TRUE(allow(*l, "new-1"));
  EXPECT_TRUE(allow(*l, "new-2"));
  EXPECT_FALSE(allow(*l, "new-3"));  // the shared bucket is empty
  EXPECT_EQ(metric("brivel_ratelimit_local_overflow_total"), overflow + 3);
  EXPECT_TRUE(allow(*l, "k7"));  // a known client keeps its own bucket
  // Once buckets have been idle for a full refill, a sweep makes room.
  clock.t += 12s;
  EXPECT_TRUE(allow(*l, "new-4"));
  EXPECT_TRUE(allow(*l, "new-4"));
  EXPECT_FALSE(allow(*l, "new-4"));  // its own bucket now, not the shared one
  EXPECT_EQ(metric("brivel_ratelimit_local_overflow_total"), overflow + 3);
}

TEST(Breaker, OpensCoolsDownAndProbesOnce) {
  FakeClock clock;
  breaker b(3, 5s, clock.fn());
  // A success in between resets the count: fail, fail, succeed, fail, fail stays closed.
  for (bool ok : {false, false, true, false, false}) {
    ASSERT_TRUE(b.allow());
    EXPECT_FALSE(ok ? b.success() : b.failure());
  }
  ASSERT_TRUE(b.allow());
  EXPECT_TRUE(b.failure());  // the third in a row opens
  EXPECT_FALSE(b.allow());
  clock.t += 4999ms;
  EXPECT_FALSE(b.allow());
  clock.t += 1ms;
  EXPECT_TRUE(b.allow());   // the one trial call
  EXPECT_FALSE(b.allow());  // while it is in flight
  EXPECT_FALSE(b.failure());  // a failed trial re-opens without a report
  EXPECT_FALSE(b.allow());
  clock.t += 5s;
  EXPECT_TRUE(b.allow());
  EXPECT_TRUE(b.success());  // closed
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.success());
}

// A remote store that answers as the test says.
struct ScriptedBackend : backend {
  std::deque<Result<bool>> answers;
  int calls = 0;
  http::Task<Result<bool>> allow(const std::string&) override {
    ++calls;
    Result<bool> a = answers.empty() ? Result<bool>(true) : answers.front();
    if (!answers.empty()) answers.pop_front();
    co_return a;
  }
  void close() override {}
};

TEST(RedisRateLimiter, FallsBackLocallyAndBreaksTheCircuit) {
  FakeClock clock;
  CapturedLogs logs;
  auto owned = std::make_unique<ScriptedBackend>();
  ScriptedBackend& remote = *owned;
  auto l = newLimiter(std::move(owned), 1, 60s, 100, &logs.logger, clock.fn());
  const double fallback = metric("brivel_ratelimit_redis_fallback_total");
  const double open = metric("brivel_ratelimit_redis_breaker_open");

  remote.answers = {false, true};
  EXPECT_FALSE(allow(*l, "a"));  // the shared window decides
  EXPECT_TRUE(allow(*l, "a"));
  EXPECT_EQ(metric("brivel_ratelimit_redis_fallback_total"), fallback);

  remote.answers = {Error("dial tcp: connection refused"), Error("i/o timeout"), Error("i/o timeout")};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allow(*l, "a"));  // decided by the local bucket
  EXPECT_EQ(metric("brivel_ratelimit_redis_fallback_total"), fallback + 3);
  EXPECT_EQ(metric("brivel_ratelimit_redis_breaker_open"), open + 1);
  EXPECT_EQ(logs.Count("msg=\"Redis rate limit call failed, using local in-memory limiter for this request\" "
                       "error=\"dial tcp: connection refused\""),
            1u);  // the second failure is within 30 s of the first
  EXPECT_EQ(logs.Count("level=WARN msg=\"Redis rate limiting failing, circuit open; using local in-memory limiter\" "
                       "error=\"i/o timeout\" retry_after=5s"),
            1u);
  // Open: Redis is left alone, every request counts as a fallback.
  for (int i = 0; i < 4; ++i) allow(*l, "a");
  EXPECT_EQ(remote.calls, 5);
  EXPECT_EQ(metric("brivel_ratelimit_redis_fallback_total"), fallback + 7);
  // After the cooldown one request probes Redis and closes the circuit.
  clock.t += 5s;
  remote.answers = {false};
  EXPECT_FALSE(allow(*l, "a"));
  EXPECT_EQ(remote.calls, 6);
  EXPECT_EQ(metric("brivel_ratelimit_redis_breaker_open"), open);
  EXPECT_EQ(logs.Count("level=INFO msg=\"Redis rate limiting recovered, circuit closed\""), 1u);
  // A later failure, 30 s after the last warning, is logged again.
  clock.t += 30s;
  remote.answers = {Error("i/o timeout")};
  EXPECT_TRUE(allow(*l, "a"));
  EXPECT_EQ(logs.Count("msg=\"Redis rate limit call failed"), 2u);
}

TEST(ParseRedisURL, Forms) {
  auto o = ParseRedisURL("redis://user:s3cret@cache.internal:6380/2");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->host, "cache.internal");
  EXPECT_EQ(o->port, "6380");
  EXPECT_EQ(o->username, "user");
  EXPECT_EQ(o->password, "s3cret");
  EXPECT_EQ(o->db, 2);
  EXPECT_FALSE(o->tls);
  o = ParseRedisURL("rediss://:pw@10.0.0.1");
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->port, "6379");
  EXPECT_EQ(o->password, "pw");
  EXPECT_EQ(ParseRedisURL("redis://")->host, "localhost");
  for (const char* bad : {"", "cache:6379", "http://cache", "redis://h/x", "redis://h/-1", "redis://h:0",
                          "redis://h?dial_timeout=1s", "redis://u:pw@h/zz"}) {
    auto r = ParseRedisURL(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().find("pw"), std::string::npos) << r.error().message();
  }
}

// What the server holds for a key, asked over the project's own client.
std::vector<RedisReply> ask(RedisClient& c, std::vector<RedisCommand> cmds) {
  auto r = RunTask(c.Pipeline(std::move(cmds), http::Clock::now() + 2s));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::vector<RedisReply>{};
}

// Replies as a server sends them, in pieces; and what a hostile server
// cannot make the reader do.
TEST(ReplyReader, RepliesPiecesAndBounds) {
  ReplyReader r;
  const std::string wire = "+OK\r\n:42\r\n$3\r\nabc\r\n$-1\r\n*2\r\n:1\r\n*1\r\n-ERR x\r\n";
  for (char c : wire) ASSERT_TRUE(r.Feed(std::string_view(&c, 1)).ok());
  std::vector<RedisReply> got;
  for (;;) {
    auto next = r.Next();
    ASSERT_TRUE(next.ok()) << next.error().message();
    if (!*next) break;
    got.push_back(std::move(**next));
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type, RedisReply::Type::kStatus);
  EXPECT_EQ(got[0].str, "OK");
  EXPECT_EQ(got[1].integer, 42);
  EXPECT_EQ(got[2].str, "abc");
  EXPECT_EQ(got[3].type, RedisReply::Type::kNil);
  ASSERT_EQ(got[4].elements.size(), 2u);
  EXPECT_EQ(got[4].elements[0].integer, 1);
  ASSERT_EQ(got[4].elements[1].elements.size(), 1u);
  EXPECT_EQ(got[4].elements[1].elements[0].type, RedisReply::Type::kError);
  EXPECT_EQ(got[4].elements[1].elements[0].str, "ERR x");

  // An array header that would have the reader allocate for billions of
  // elements, a bulk string that never ends, garbage.
  for (const char* bad : {"*2147483647\r\n", "*1025\r\n", "?x\r\n"}) {
    ReplyReader h;
    ASSERT_TRUE(h.Feed(bad).ok());
    EXPECT_FALSE(h.Next().ok()) << bad;
  }
  ReplyReader endless;
  ASSERT_TRUE(endless.Feed("$999999999999\r\n").ok());
  const std::string chunk(64 << 10, 'x');
  bool refused = false;
  for (int i = 0; i < 32 && !refused; ++i) {
    ASSERT_TRUE(endless.Next().ok());
    refused = !endless.Feed(chunk).ok();
  }
  EXPECT_TRUE(refused);  // past 1 MiB waiting
}

TEST(RedisBackend, SlidingWindowInARealServer) {
  brivel::testing::RedisServer server;
  auto opts = ParseRedisURL(server.url());
  ASSERT_TRUE(opts.ok());
  redisBackend b(std::make_unique<RedisClient>(*opts), 60s, 2);
  RedisClient inspect(*opts);
  const std::string key = RateLimitKey("192.0.2.1");

  // The commands of one call, in order, as the server sees them.
  brivel::testing::RawConn monitor(server.port());
  monitor.Send("MONITOR\r\n");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*RunTask(b.allow(key))) << i;  // ZCARD 0, 1, 2
  auto fourth = RunTask(b.allow(key));
  ASSERT_TRUE(fourth.ok());
  EXPECT_FALSE(*fourth);  // ZCARD 3
  auto card = ask(inspect, {{"ZCARD", key}, {"TTL", key}});
  ASSERT_EQ(card.size(), 2u);
  EXPECT_EQ(card[0].integer, 3);  // the refused request left no entry
  EXPECT_EQ(card[1].integer, 120);
  std::string seen;
  char buf[8192];
  while (seen.find("\"ZCARD\"") == std::string::npos || seen.rfind("\"ZREM\"") == std::string::npos) {
    const ssize_t n = ::recv(monitor.fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> order;
  for (const char* cmd : {"\"MULTI\"", "\"ZREMRANGEBYSCORE\"", "\"ZCARD\"", "\"ZADD\"", "\"EXPIRE\"", "\"EXEC\""}) {
    order.push_back(cmd);
  }
  size_t at = 0;
  for (const auto& cmd : order) {
    at = seen.find(cmd, at);
    ASSERT_NE(at, std::string::npos) << cmd << " in " << seen;
  }
  EXPECT_EQ(seen.find("\"ZREM\""), seen.rfind("\"ZREM\""));  // one ZREM: the refused call

  // Entries older than the window leave it: backdate the three entries.
  auto members = ask(inspect, {{"ZRANGE", key, "0", "-1"}});
  ASSERT_EQ(members.size(), 1u);
  for (const auto& m : members[0].elements) ask(inspect, {{"ZINCRBY", key, "-61000000000", m.str}});
  EXPECT_TRUE(*RunTask(b.allow(key)));

  // A window of 0 removes everything at once and lets everything through.
  redisBackend zero(std::make_unique<RedisClient>(*opts), 0s, 0);
  const std::string other = RateLimitKey("192.0.2.7");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*RunTask(zero.allow(other)));
  EXPECT_EQ(ask(inspect, {{"EXISTS", other}})[0].integer, 0);

  // A key of the wrong type: the transaction's error comes back.
  ask(inspect, {{"SET", "brivel:rl:wrongtype", "x"}});
  auto wrong = RunTask(b.allow("brivel:rl:wrongtype"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("WRONGTYPE"), std::string::npos) << wrong.error().message();
}

TEST(RedisClient, PooledConnectionsAreReusedAndReplacedWhenStale) {
  brivel::testing::RedisServer server;
  RedisClient client(*ParseRedisURL(server.url()));
  const auto connections = [&] {
    RedisClient probe(*ParseRedisURL(server.url()));
    auto info = ask(probe, {{"INFO", "stats"}});
    const std::string& text = info.at(0).str;
    const size_t at = text.find("total_connections_received:");
    return std::stoi(text.substr(at + 27));
  };
  // All on one loop, as on a worker: the connection of the first call
  // serves the second.
  auto ping = [&](boost::asio::io_context& ioc) {
    Result<std::vector<RedisReply>> out = Error("not run");
    boost::asio::co_spawn(
        ioc,
        [&]() -> http::Task<void> {
          std::vector<RedisCommand> ping = {{"PING"}};  // built before co_await (GCC 12)
          out = co_await client.Pipeline(std::move(ping), http::Clock::now() + 2s);
        },
        [](std::exception_ptr) {});
    ioc.restart();
    ioc.run();
    return out;
  };
  boost::asio::io_context worker;
  ASSERT_TRUE(ping(worker).ok());
  const int before = connections();
  ASSERT_TRUE(ping(worker).ok());
  EXPECT_EQ(connections(), before + 1);  // only the probe's own connection
  // The server drops every client: the pooled connection is stale, and the
  // call goes through on a new one.
  brivel::testing::RawConn admin(server.port());
  admin.Send("CLIENT KILL TYPE normal\r\n");
  std::string reply;
  char ch;
  while (reply.find("\r\n") == std::string::npos && ::recv(admin.fd(), &ch, 1, 0) == 1) reply += ch;
  ASSERT_EQ(reply.front(), ':') << reply;
  auto again = ping(worker);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->at(0).str, "PONG");
}

TEST(RedisBackend, UnreachableOrSilentServersFailWithinTheDeadline) {
  // Nobody listening.
  auto refused = ParseRedisURL("redis://127.0.0.1:" + std::to_string(brivel::testing::FreePort()));
  redisBackend a(std::make_unique<RedisClient>(*refused), 60s, 2);
  auto r = RunTask(a.allow("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("dial tcp 127.0.0.1:"), std::string::npos) << r.error().message();
  // A listener that never answers: the 250 ms deadline ends the call.
  brivel::testing::BusyPort silent;
  redisBackend b(std::make_unique<RedisClient>(*ParseRedisURL("redis://127.0.0.1:" + std::to_string(silent.port()))),
                 60s, 2);
  r = RunTask(b.allow("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "redis: i/o timeout");
}

TEST(NewRedisRateLimiter, StartUpRecords) {
  CapturedLogs logs;
  auto local = NewRedisRateLimiter("", 1, 60s, 1, &logs.logger);
  EXPECT_EQ(logs.Count("level=INFO msg=\"no Redis URL specified, running with local in-memory WAF rate limiting\""),
            1u);
  EXPECT_TRUE(allow(*local, "a"));
  EXPECT_FALSE(allow(*local, "a"));
  auto bad = NewRedisRateLimiter("redis://user:hunter2@h/notadb", 1, 60s, 1, &logs.logger);
  EXPECT_EQ(logs.Count("level=WARN msg=\"failed to parse Redis URL, falling back to local memory rate limiting\"\n"),
            1u);
  EXPECT_EQ(logs.Count("hunter2"), 0u);
  auto down = NewRedisRateLimiter("redis://127.0.0.1:" + std::to_string(brivel::testing::FreePort()), 1, 60s, 1,
                                  &logs.logger);
  EXPECT_EQ(logs.Count("level=WARN msg=\"failed to ping Redis at startup, using local memory rate limiting until it "
                       "recovers\" error="),
            1u);
  brivel::testing::RedisServer server;
  auto up = NewRedisRateLimiter(server.url(), 1, 60s, 1, &logs.logger);
  EXPECT_EQ(logs.Count("level=INFO msg=\"connected to Redis for distributed WAF rate limiting\""), 1u);
  // Shared through Redis: requests + 1 per window, whoever asks.
  EXPECT_TRUE(allow(*up, "192.0.2.1"));
  EXPECT_TRUE(allow(*up, "192.0.2.1"));
  EXPECT_FALSE(allow(*up, "192.0.2.1"));
  up->Close();
}

}  // namespace
}  // namespace brivel::ratelimit
