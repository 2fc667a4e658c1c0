#include "metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.hpp"
#include "support/metrics.hpp"
#include "support/process.hpp"

namespace brivel::metrics {
namespace {

using brivel::testing::Sample;

// Threads counting at once lose nothing: every exposition shows the exact
// sum, and what a counter holds when it goes away still reaches its series.
TEST(ShardedCounter, ExactUnderConcurrencyAndWhenReleased) {
  const std::string series = "brivel_rules_evaluated_total{rule_id=\"sharded-test\"}";
  auto counter = std::make_unique<ShardedCounter>();
  counter->Bind(M().RulesEvaluated.Add({{"rule_id", "sharded-test"}}));
  counter->Bind(M().RulesEvaluated.Add({{"rule_id", "other"}}));  // the first binding stays
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {  // more threads than shards
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counter->Increment();
    });
  }
  // Scrapes while the threads count never see more than was counted.
  double last = 0;
  for (int i = 0; i < 20; ++i) {
    const double now = Sample(Exposition(), series);
    EXPECT_GE(now, last);
    EXPECT_LE(now, 120000);
    last = now;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Sample(Exposition(), series), 120000);
  EXPECT_EQ(Sample(Exposition(), "brivel_rules_evaluated_total{rule_id=\"other\"}"), 0);
  for (int i = 0; i < 5; ++i) counter->Increment();
  counter.reset();
  EXPECT_EQ(Sample(Exposition(), series), 120005);
}

// One counter feeding several series: each sees every increment, on
// exposition and when the counter goes away.
TEST(ShardedCounter, FeedsEverySeriesItIsBoundTo) {
  const auto series = [](const char* id) { return std::string("brivel_rules_evaluated_total{rule_id=\"") + id + "\"}"; };
  auto counter = std::make_unique<ShardedCounter>();
  counter->BindEach({&M().RulesEvaluated.Add({{"rule_id", "each-a"}}), &M().RulesEvaluated.Add({{"rule_id", "each-b"}})});
  for (int i = 0; i < 3; ++i) counter->Increment();
  EXPECT_EQ(Sample(Exposition(), series("each-a")), 3);
  EXPECT_EQ(Sample(Exposition(), series("each-b")), 3);
  counter->Increment();
  counter.reset();
  EXPECT_EQ(Sample(Exposition(), series("each-a")), 4);
  EXPECT_EQ(Sample(Exposition(), series("each-b")), 4);
}

// The names of the catalogue's families: those with series from the
// registry, and the labeled ones (no series until a label is first used).
std::set<std::string> catalogue() {
  std::set<std::string> names;
  for (const auto& family : Registry()->Collect()) names.insert(family.name);
  const Catalogue& m = M();
  for (const auto* f : {&m.RequestsTotal, &m.RulesEvaluated, &m.RuleMatches, &m.EnginePanics, &m.EngineNilRules,
                        &m.EventsDropped}) {
    names.insert(f->GetName());
  }
  names.insert(m.UpstreamHealthy.GetName());
  return names;
}

// Every metric an expression names, with a histogram's series suffixes
// taken off.
std::set<std::string> metricsIn(const std::string& text) {
  std::set<std::string> out;
  const std::regex name("brivel_[a-z_]+");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    std::string n = it->str();
    for (const char* suffix : {"_bucket", "_count", "_sum"}) {
      if (n.size() > std::strlen(suffix) && n.ends_with(suffix) && !catalogue().count(n)) {
        n.resize(n.size() - std::strlen(suffix));
      }
    }
    out.insert(n);
  }
  return out;
}

// The dashboard's queries: every metric they name exists, and each is valid
// PromQL (promtool checks them as recording rules, Grafana's variables
// replaced).
// Requests counted per thread reach both series exactly at each exposition:
// the gauge shows those in progress, each duration lands in the bucket
// Observe would put it in (the first bound at or above it), the sum adds up.
TEST(RequestMetrics, ExactAcrossThreadsAtExposition) {
  const struct {
    std::chrono::nanoseconds took;
    const char* bucket;  // the smallest bound that counts it
  } cases[] = {
      {std::chrono::microseconds(20), "0.005"},  {std::chrono::milliseconds(5), "0.005"},
      {std::chrono::microseconds(5001), "0.01"}, {std::chrono::milliseconds(300), "0.5"},
      {std::chrono::seconds(10), "10"},          {std::chrono::seconds(11), "+Inf"},
  };
  const std::string before = Exposition();
  const double count0 = Sample(before, "brivel_request_duration_seconds_count");
  const double sum0 = Sample(before, "brivel_request_duration_seconds_sum");
  const double active0 = Sample(before, "brivel_active_connections");
  constexpr int kThreads = 12;  // more than the shards
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        RequestStarted();
        RequestEnded(std::chrono::microseconds(20));
      }
      RequestStarted();  // one left in progress per thread
    });
  }
  for (auto& th : threads) th.join();
  std::string text = Exposition();
  EXPECT_EQ(Sample(text, "brivel_active_connections"), active0 + kThreads);
  EXPECT_EQ(Sample(text, "brivel_request_duration_seconds_count"), count0 + kThreads * kEach);
  EXPECT_NEAR(Sample(text, "brivel_request_duration_seconds_sum"), sum0 + kThreads * kEach * 20e-6, 1e-9);
  for (int t = 0; t < kThreads; ++t) RequestEnded(std::chrono::nanoseconds(0));
  EXPECT_EQ(Sample(Exposition(), "brivel_active_connections"), active0);

  const std::vector<std::string> bounds = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                           "0.5",   "1",    "2.5",   "5",    "10",  "+Inf"};
  const auto bucket = [](const std::string& le) { return "brivel_request_duration_seconds_bucket{le=\"" + le + "\"}"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bucket);
    const auto it = std::find(bounds.begin(), bounds.end(), c.bucket);
    ASSERT_NE(it, bounds.end());
    const std::string a = Exposition();
    RequestStarted();
    RequestEnded(c.took);
    const std::string b = Exposition();
    // The buckets are cumulative: counted from its own bound on, not below.
    EXPECT_EQ(Sample(b, bucket(*it)), Sample(a, bucket(*it)) + 1);
    if (it != bounds.begin()) {
      EXPECT_EQ(Sample(b, bucket(*(it - 1))), Sample(a, bucket(*(it - 1))));
    }
    EXPECT_NEAR(Sample(b, "brivel_request_duration_seconds_sum") - Sample(a, "brivel_request_duration_seconds_sum"),
                std::chrono::duration<double>(c.took).count(), 1e-9);
  }
}

// Anomaly scores are counted per thread too: exact at exposition, each in
// the bucket the histogram itself would put it in.
TEST(RequestMetrics, AnomalyScoresExactAcrossThreads) {
  const struct {
    int64_t score;
    const char* bucket;
    const char* below;  // the bound under it, which must not count it
  } cases[] = {{0, "0", nullptr}, {1, "2", "0"}, {2, "2", "0"}, {3, "5", "2"}, {100, "100", "50"}, {101, "+Inf", "100"}};
  const auto bucket = [](const std::string& le) { return "brivel_anomaly_score_bucket{le=\"" + le + "\"}"; };
  const std::string before = Exposition();
  constexpr int kThreads = 12;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) ObserveAnomalyScore(3);
    });
  }
  for (auto& th : threads) th.join();
  const std::string after = Exposition();
  EXPECT_EQ(Sample(after, "brivel_anomaly_score_count"), Sample(before, "brivel_anomaly_score_count") + kThreads * kEach);
  EXPECT_EQ(Sample(after, "brivel_anomaly_score_sum"), Sample(before, "brivel_anomaly_score_sum") + 3 * kThreads * kEach);
  EXPECT_EQ(Sample(after, bucket("5")), Sample(before, bucket("5")) + kThreads * kEach);
  EXPECT_EQ(Sample(after, bucket("2")), Sample(before, bucket("2")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    const std::string a = Exposition();
    ObserveAnomalyScore(c.score);
    const std::string b = Exposition();
    EXPECT_EQ(Sample(b, bucket(c.bucket)), Sample(a, bucket(c.bucket)) + 1);
    if (c.below != nullptr) {
      EXPECT_EQ(Sample(b, bucket(c.below)), Sample(a, bucket(c.below)));
    }
    EXPECT_EQ(Sample(b, "brivel_anomaly_score_sum") - Sample(a, "brivel_anomaly_score_sum"), static_cast<double>(c.score));
  }
}

TEST(Deploy, DashboardQueriesNameRealMetricsAndParse) {
  auto text = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/deploy/grafana/dashboard.json");
  ASSERT_TRUE(text.ok());
  const boost::json::value dash = boost::json::parse(*text);
  std::vector<std::string> exprs;
  for (const auto& panel : dash.at("panels").as_array()) {
    if (!panel.as_object().contains("targets")) continue;
    for (const auto& t : panel.at("targets").as_array()) exprs.emplace_back(t.at("expr").as_string());
  }
  ASSERT_GT(exprs.size(), 10u);
  const std::set<std::string> known = catalogue();
  std::set<std::string> named;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (size_t i = 0; i < exprs.size(); ++i) {
    for (const std::string& m : metricsIn(exprs[i])) {
      named.insert(m);
      EXPECT_TRUE(known.count(m)) << m << " in " << exprs[i];
    }
    std::string e = std::regex_replace(exprs[i], std::regex("\\$__rate_interval"), "5m");
    e = std::regex_replace(e, std::regex("\\$instance"), ".*");
    rules += "      - record: dashboard:q" + std::to_string(i) + "\n        expr: " + Quote(e) + "\n";
  }
  // Verdicts, latency, upstream health, the limiter and its breaker, DLP and
  // its budget, rule matches: each is on the dashboard.
  for (const char* m : {"brivel_requests_total", "brivel_request_duration_seconds", "brivel_upstream_healthy",
                        "brivel_ratelimit_redis_breaker_open", "brivel_rate_limited_total", "brivel_dlp_buffered_bytes",
                        "brivel_rule_matches_total"}) {
    EXPECT_TRUE(named.count(m)) << m;
  }
  testing::TempDir dir;
  const std::string file = dir.Write("dashboard_rules.yml", rules);
  const auto check = testing::RunToEnd({"/usr/bin/promtool", "check", "rules", file});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST(Deploy, AlertRulesNameRealMetricsAndPassTheirTests) {
  auto text = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/deploy/prometheus/alerts.yml");
  ASSERT_TRUE(text.ok());
  const std::set<std::string> known = catalogue();
  const std::set<std::string> named = metricsIn(*text);
  ASSERT_GT(named.size(), 4u);
  for (const std::string& m : named) EXPECT_TRUE(known.count(m)) << m;
  const auto check =
      testing::RunToEnd({"/usr/bin/promtool", "check", "rules", std::string(BRIVEL_SOURCE_DIR) + "/deploy/prometheus/alerts.yml"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  const auto unit =
      testing::RunToEnd({"/usr/bin/promtool", "test", "rules", std::string(BRIVEL_SOURCE_DIR) + "/tests/deploy/alerts_test.yml"});
  EXPECT_EQ(unit.status, 0) << unit.out << unit.err;
}

// The unit file passes systemd's own checks, and its sandbox keeps the
// exposure score low.
TEST(Deploy, SystemdUnitVerifiesAndIsSandboxed) {
  auto unit = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/deploy/systemd/brivel-proxy.service");
  ASSERT_TRUE(unit.ok());
  for (const char* line : {"User=brivel\n", "NoNewPrivileges=yes\n", "ProtectSystem=strict\n",
                           "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n", "LimitNOFILE=65536\n",
                           "ExecReload=/bin/kill -HUP $MAINPID\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
  // verify checks that the programs exist: point them at the built one.
  testing::TempDir dir;
  const std::string local = std::regex_replace(*unit, std::regex("/usr/local/bin/brivel-proxy"), BRIVEL_BINARY);
  const std::string file = dir.Write("brivel-proxy.service", local);
  const auto verify = testing::RunToEnd({"/usr/bin/systemd-analyze", "verify", file});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  // Warnings (an unknown or misplaced directive) are failures too.
  EXPECT_EQ((verify.out + verify.err).find("brivel-proxy.service:"), std::string::npos) << verify.out << verify.err;
  // The exposure level out of 100 (systemd prints it divided by ten).
  const auto security =
      testing::RunToEnd({"/usr/bin/systemd-analyze", "security", "--offline=true", "--threshold=25", "--no-pager", file});
  EXPECT_EQ(security.status, 0) << security.out << security.err;
}

}  // namespace
}  // namespace brivel::metrics
