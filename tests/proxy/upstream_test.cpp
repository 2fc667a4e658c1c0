#include "proxy/upstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/logs.hpp"
#include "support/origin.hpp"

namespace brivel::proxy {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;

using namespace std::chrono_literals;
using brivel::testing::Origin;

// An origin whose health endpoint answers with a status the test sets.
class HealthOrigin {
 public:
  HealthOrigin()
      : origin_([this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
          probes_++;
          if (r.URL.Path == "/moved") {
            w.Header().Set("Location", "/healthz");
            w.WriteHeader(302);
            co_return;
          }
          if (r.URL.Path == "/slow") {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 2s);
            co_await t.async_wait(boost::asio::use_awaitable);
          }
          w.WriteHeader(status_.load());
          co_await w.Write("ok");
        }) {}
  void SetStatus(int s) { status_ = s; }
  std::string url(const std::string& p = "") const { return origin_.url(p); }
  int probes() const { return probes_; }

 private:
  std::atomic<int> status_{200};
  std::atomic<int> probes_{0};
  Origin origin_;
};

config::UpstreamConfig up(std::string name, std::string url, std::string path = "/healthz",
                          Duration interval = 20ms, int64_t unhealthy = 1, int64_t healthy = 1) {
  config::UpstreamConfig c;
  c.Name = std::move(name);
  c.URL = std::move(url);
  c.HealthCheck = {std::move(path), interval, 500ms, healthy, unhealthy};
  return c;
}

std::string nextName(UpstreamPool& p) { return (*p.Next())->Name; }

TEST(UpstreamPool, RoundRobinSkipsUnhealthy) {
  HealthOrigin a, b, c;
  CapturedLogs log;
  auto pool = NewUpstreamPool({up("A", a.url()), up("B", b.url()), up("C", c.url())}, log.logger);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  UpstreamPool& p = **pool;
  EXPECT_EQ(nextName(p), "A");
  EXPECT_EQ(nextName(p), "B");
  EXPECT_EQ(nextName(p), "C");
  EXPECT_EQ(nextName(p), "A");
  b.SetStatus(500);
  auto members = p.Next();  // counter now at B
  ASSERT_TRUE(Eventually([&] { return log.Has("msg=\"upstream marked unhealthy\" upstream=B"); }));
  EXPECT_TRUE(log.Has("reason=\"status code Internal Server Error\""));
  std::string seq;
  for (int i = 0; i < 6; ++i) seq += nextName(p);
  EXPECT_TRUE(seq == "ACACAC" || seq == "CACACA") << seq;
  // All unhealthy: the first member, with a warning each time.
  a.SetStatus(404);
  c.SetStatus(503);
  ASSERT_TRUE(Eventually([&] { return log.Has("upstream=C") && log.Has("reason=\"status code Service Unavailable\""); }));
  ASSERT_TRUE(Eventually([&] { return log.Has("reason=\"status code Not Found\""); }));
  EXPECT_EQ(nextName(p), "A");
  EXPECT_TRUE(log.Has("level=WARN msg=\"all upstreams are marked unhealthy, falling back to first configured\""));
  // Recovery after the healthy threshold.
  b.SetStatus(200);
  ASSERT_TRUE(Eventually([&] { return log.Has("msg=\"upstream recovered and marked healthy\" upstream=B"); }));
  EXPECT_EQ(nextName(p), "B");
  EXPECT_EQ(nextName(p), "B");
}

// Each worker keeps its own turn, and a worker that has not used the pool
// yet starts one member after the one before it: with many workers and few
// requests, the first request of each must not all go to the first member.
TEST(UpstreamPool, WorkersStartTheirTurnsAtSuccessiveMembers) {
  HealthOrigin a, b, c;
  CapturedLogs log;
  auto pool = NewUpstreamPool({up("A", a.url()), up("B", b.url()), up("C", c.url())}, log.logger);
  ASSERT_TRUE(pool.ok()) << pool.error().message();
  std::string firsts;
  for (int i = 0; i < 6; ++i) {
    std::thread([&] { firsts += nextName(**pool); }).join();  // one after another: a fresh worker each
  }
  EXPECT_EQ(firsts, "ABCABC");
}

TEST(UpstreamPool, ProbeOutcomes) {
  HealthOrigin o;
  CapturedLogs log;
  auto pool = NewUpstreamPool({up("redirect", o.url(), "/moved"), up("slow", o.url(), "/slow"),
                               up("refused", "http://127.0.0.1:1"), up("secret", "http://u:pw@127.0.0.1:1/x")},
                              log.logger);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(Eventually([&] { return log.Has("upstream=slow") && log.Has("upstream=refused"); }));
  EXPECT_TRUE(log.Has("upstream=slow url=" + o.url() + " reason=\"request failed\""));
  EXPECT_TRUE(log.Has("upstream=refused url=http://127.0.0.1:1 reason=\"request failed\""));
  ASSERT_TRUE(Eventually([&] { return log.Has("upstream=secret"); }));
  EXPECT_TRUE(log.Has("url=http://u:xxxxx@127.0.0.1:1/x"));
  EXPECT_FALSE(log.Has("pw@"));
  EXPECT_FALSE(log.Has("upstream=redirect"));  // 302 then 200 is healthy
}

TEST(UpstreamPool, ReloadKeepsUnchangedMembers) {
  HealthOrigin a, b;
  CapturedLogs log;
  auto pool = NewUpstreamPool({up("api", a.url()), up("web", b.url())}, log.logger);
  ASSERT_TRUE(pool.ok());
  UpstreamPool& p = **pool;
  b.SetStatus(500);
  ASSERT_TRUE(Eventually([&] { return log.Has("upstream=web"); }));
  const std::shared_ptr<Upstream> api = *p.Next();
  // The same list keeps every member and its health.
  ASSERT_TRUE(p.Reload({up("api", a.url()), up("web", b.url())}).ok());
  EXPECT_EQ(p.Next()->get(), api.get());
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"api", "web"}));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(nextName(p), "api");  // web is still unhealthy
  // A changed URL replaces the member with a healthy one.
  HealthOrigin b2;
  ASSERT_TRUE(p.Reload({up("api", a.url()), up("web", b2.url())}).ok());
  bool sawWeb = false;
  for (int i = 0; i < 4; ++i) sawWeb = sawWeb || nextName(p) == "web";
  EXPECT_TRUE(sawWeb);
  EXPECT_TRUE(Eventually([&] { return b2.probes() > 0; }));
  // A failing reload changes nothing.
  EXPECT_EQ(p.Reload({up("api", a.url()), up("new", "http://[::1")}).error().message(),
            "upstream \"new\": url cannot be parsed");
  EXPECT_EQ(p.Reload({}).error().message(), "upstream pool cannot be empty");
  EXPECT_EQ(p.Reload({up("x", "%zz"), up("x", a.url())}).error().message(), "duplicate or empty upstream name");
  EXPECT_EQ(p.Names(), (std::vector<std::string>{"api", "web"}));
  const auto serving = p.Serving();
  ASSERT_EQ(serving.size(), 2u);
  EXPECT_EQ(serving[1].URL, b2.url());
  EXPECT_EQ(serving[1].HealthCheck.Interval, Duration::zero());
}

TEST(UpstreamPool, CloseFreezesHealth) {
  HealthOrigin a;
  CapturedLogs log;
  auto pool = NewUpstreamPool({up("A", a.url())}, log.logger);
  ASSERT_TRUE(pool.ok());
  ASSERT_TRUE(Eventually([&] { return a.probes() > 1; }));
  (*pool)->Close();
  // Close returns once the probe loops have ended: a failing upstream is
  // no longer noticed.
  a.SetStatus(500);
  std::this_thread::sleep_for(200ms);  // ten probe intervals: none may happen
  EXPECT_FALSE(log.Has("marked unhealthy"));
  EXPECT_EQ(nextName(**pool), "A");
}

TEST(NewUpstreamPool, Errors) {
  CapturedLogs log;
  EXPECT_EQ(NewUpstreamPool({}, log.logger).error().message(), "upstream pool cannot be empty");
  EXPECT_EQ(NewUpstreamPool({up("a", "http://a"), up("a", "http://b")}, log.logger).error().message(),
            "duplicate or empty upstream name");
  EXPECT_EQ(NewUpstreamPool({up("", "http://a")}, log.logger).error().message(), "duplicate or empty upstream name");
  EXPECT_EQ(NewUpstreamPool({up("x", "%zz"), up("x", "%zz")}, log.logger).error().message(),
            "duplicate or empty upstream name");
  EXPECT_EQ(NewUpstreamPool({up("api", "http://[::1")}, log.logger).error().message(),
            "upstream \"api\": url cannot be parsed");
}

}  // namespace
}  // namespace brivel::proxy
