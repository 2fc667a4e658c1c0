#include "reporting/reporter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "metrics/metrics.hpp"
#include "support/collector.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/origin.hpp"
#include "support/process.hpp"

namespace brivel::reporting {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;

using namespace std::chrono_literals;
using brivel::testing::Collector;

std::chrono::system_clock::time_point at(int64_t ns) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(ns)));
}

TEST(EncodeEvents, EveryKeyInOrder) {
  SecurityEvent e;
  e.Timestamp = at(1765881600123456700);
  e.SourceIP = "203.0.113.9";
  e.Method = "GET";
  e.Host = "shop.example";
  e.Path = "/search<script>&";
  e.UserAgent = "ua \"quoted\"\n\x01\xff";
  e.Verdict = "blocked";
  e.MatchedRules = std::vector<std::string>{"engine-error", "r1"};
  e.Matches = {{"r1", "args:q", "1' <b>"}};
  e.AnomalyScore = 15;
  EXPECT_EQ(EncodeEvents({e}),
            "[{\"id\":\"\",\"timestamp\":\"2025-12-16T10:40:00.1234567Z\",\"source_ip\":\"203.0.113.9\","
            "\"source_country\":\"\",\"source_asn\":0,\"method\":\"GET\",\"host\":\"shop.example\","
            "\"path\":\"/search\\u003cscript\\u003e\\u0026\",\"query_string\":\"\","
            "\"user_agent\":\"ua \\\"quoted\\\"\\n\\u0001\\ufffd\",\"verdict\":\"blocked\","
            "\"matched_rules\":[\"engine-error\",\"r1\"],"
            "\"matches\":[{\"rule_id\":\"r1\",\"location\":\"args:q\",\"excerpt\":\"1' \\u003cb\\u003e\"}],"
            "\"anomaly_score\":15,\"upstream_status\":0,"
            "\"response_time_ms\":0,\"request_snippet\":\"\"}]");
  SecurityEvent bare;
  bare.Timestamp = at(1765881600000000000);
  bare.ResponseTimeMS = 12.5;
  const std::string json = EncodeEvents({bare, bare});
  EXPECT_NE(json.find("\"timestamp\":\"2025-12-16T10:40:00Z\""), std::string::npos);
  EXPECT_NE(json.find("\"matched_rules\":null,\"matches\":[],"), std::string::npos);
  EXPECT_NE(json.find("\"response_time_ms\":12.5,"), std::string::npos);
  EXPECT_EQ(json.front(), '[');
  EXPECT_NE(json.find("},{"), std::string::npos);
  EXPECT_EQ(EncodeEvents({}), "[]");
  bare.ResponseTimeMS = 1e-7;
  EXPECT_NE(EncodeEvents({bare}).find("\"response_time_ms\":1e-7,"), std::string::npos);
}

SecurityEvent event(int i) {
  SecurityEvent e;
  e.ID = "e" + std::to_string(i);
  return e;
}

// The ids in a posted batch, in order.
std::vector<std::string> ids(const std::string& json) {
  std::vector<std::string> out;
  for (size_t p = json.find("\"id\":\""); p != std::string::npos; p = json.find("\"id\":\"", p + 1)) {
    const size_t start = p + 6;
    out.push_back(json.substr(start, json.find('"', start) - start));
  }
  return out;
}

TEST(EventBuffer, BatchesByCountThenOnStop) {
  Collector c;
  CapturedLogs logs;
  EventBuffer b(std::make_unique<HTTPEventReporter>(c.url(), 10s), 100, 1h, logs.logger);
  auto root = std::make_shared<http::CancelSignal>();
  b.Start(root);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(b.Enqueue(event(i)));
  ASSERT_TRUE(Eventually([&] { return c.Batches().size() == 2; }));
  // Cancelling the parent scope ends the task after a last flush.
  root->Cancel();
  ASSERT_TRUE(Eventually([&] { return c.Batches().size() == 3; }));
  b.Stop();
  const auto batches = c.Batches();
  ASSERT_EQ(batches.size(), 3u);
  std::vector<std::string> all;
  for (const auto& json : batches) {
    const auto got = ids(json);
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(all[i], "e" + std::to_string(i));
  EXPECT_EQ(ids(batches[0]).size(), 100u);
  EXPECT_EQ(ids(batches[2]).size(), 50u);
  EXPECT_EQ(c.Header(), "application/json");
  EXPECT_EQ(logs.Count("level=INFO msg=\"flushing security events batch\" count=100"), 2u);
  EXPECT_EQ(logs.Count("msg=\"flushing security events batch\" count=50"), 1u);
}

TEST(EventBuffer, KeepsFailedBatchesUntilTheCollectorAccepts) {
  Collector c;
  CapturedLogs logs;
  c.status = 500;
  EventBuffer b(std::make_unique<HTTPEventReporter>(c.url(), 10s), 100, 50ms, logs.logger);
  b.Start(std::make_shared<http::CancelSignal>());
  for (int i = 0; i < 3; ++i) b.Enqueue(event(i));
  ASSERT_TRUE(Eventually([&] {
    return logs.Count("level=ERROR msg=\"failed to send security events batch\" "
                      "error=\"unexpected status code from reporting server: 500\"") >= 1;
  }));
  c.status = 302;  // a redirect is not an acceptance either
  b.Enqueue(event(3));
  ASSERT_TRUE(Eventually([&] { return logs.Count("reporting server: 302") >= 1; }));
  c.status = 202;
  b.Enqueue(event(4));
  ASSERT_TRUE(Eventually([&] {
    const auto batches = c.Batches();
    return !batches.empty() && ids(batches.back()).size() == 5;
  }));
  EXPECT_EQ(ids(c.Batches().back()), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  // Nothing left: later ticks send and log nothing.
  const size_t flushes = logs.Count("flushing security events batch");
  const size_t posts = c.Batches().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs.Count("flushing security events batch"), flushes);
  EXPECT_EQ(c.Batches().size(), posts);
  b.Stop();
}

double retentionDrops() {
  return testing::Sample(metrics::Exposition(), "brivel_security_events_dropped_total{reason=\"retention\"}");
}

// A sender that fails until told otherwise, without a network.
class FlakySender : public EventReporter {
 public:
  std::atomic<bool> up{false};
  std::atomic<size_t> lastSize{0};
  std::string firstID;  // of the last accepted batch; read after Stop
  http::Task<Result<void>> SendBatch(const std::vector<SecurityEvent>& events) override {
    if (!up) co_return Error("collector down");
    firstID = events.front().ID;
    lastSize = events.size();
    co_return Ok();
  }
};

TEST(EventBuffer, KeptBatchIsBoundedDroppingTheOldest) {
  CapturedLogs logs;
  auto sender = std::make_unique<FlakySender>();
  FlakySender& s = *sender;
  // Batches large enough that only ticks send: the kept batch grows with
  // every event while the collector is down.
  EventBuffer b(std::move(sender), 100000, 20ms, logs.logger);
  b.Start(std::make_shared<http::CancelSignal>());
  const double before = retentionDrops();
  const int total = static_cast<int>(EventBuffer::kMaxKeptEvents) + 500;
  for (int i = 0; i < total; ++i) {
    while (!b.Enqueue(event(i))) std::this_thread::yield();  // the queue drains into the batch
  }
  ASSERT_TRUE(Eventually([&] {
    return retentionDrops() - before >= 500;
  }));
  EXPECT_EQ(retentionDrops() - before, 500);
  EXPECT_TRUE(logs.Has("level=WARN msg=\"dropped the oldest security events: the collector is unreachable\""));
  s.up = true;
  ASSERT_TRUE(Eventually([&] { return s.lastSize.load() != 0; }));
  b.Stop();
  EXPECT_EQ(s.lastSize.load(), EventBuffer::kMaxKeptEvents);
  EXPECT_EQ(s.firstID, "e500");  // the newest are kept
}

TEST(EventBuffer, StopSendsWhatIsPending) {
  Collector c;
  CapturedLogs logs;
  EventBuffer b(std::make_unique<HTTPEventReporter>(c.url(), 10s), 100, 1h, logs.logger);
  b.Start(std::make_shared<http::CancelSignal>());
  for (int i = 0; i < 3; ++i) b.Enqueue(event(i));
  b.Stop();
  ASSERT_EQ(c.Batches().size(), 1u);
  EXPECT_EQ(ids(c.Batches()[0]), (std::vector<std::string>{"e0", "e1", "e2"}));
}

// Without a sender nothing would read an event: it is counted, not built,
// and the flush logs the count as it logged the queued batch; with a sender
// every event is queued as before.
TEST(EventBuffer, WithoutASenderEventsAreOnlyCounted) {
  CapturedLogs logs;
  EventBuffer none(nullptr, 100, 1h, logs.logger);
  none.Start(std::make_shared<http::CancelSignal>());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(none.Discard());
  none.Stop();
  EXPECT_EQ(logs.Count("level=INFO msg=\"flushing security events batch\" count=7"), 1u);

  Collector c;
  EventBuffer sending(std::make_unique<HTTPEventReporter>(c.url(), 10s), 100, 1h, logs.logger);
  sending.Start(std::make_shared<http::CancelSignal>());
  EXPECT_FALSE(sending.Discard());
  ASSERT_TRUE(sending.Enqueue(event(0)));
  sending.Stop();
  ASSERT_EQ(c.Batches().size(), 1u);
  EXPECT_EQ(ids(c.Batches()[0]), (std::vector<std::string>{"e0"}));
  EXPECT_EQ(logs.Count("msg=\"flushing security events batch\" count=1"), 1u);
}

TEST(HTTPEventReporter, FailuresAndTheEmptyEndpoint) {
  CapturedLogs logs;
  // No endpoint: counted as sent, nothing posted.
  EventBuffer quiet(std::make_unique<HTTPEventReporter>("", 10s), 1, 1h, logs.logger);
  quiet.Start(std::make_shared<http::CancelSignal>());
  quiet.Enqueue(event(1));
  quiet.Stop();
  EXPECT_EQ(logs.Count("failed"), 0u);

  // A collector that never answers: the client's own time limit ends it.
  Collector slow;
  slow.hang = true;
  EventBuffer b(std::make_unique<HTTPEventReporter>(slow.url(), 200ms), 1, 1h, logs.logger);
  b.Start(std::make_shared<http::CancelSignal>());
  b.Enqueue(event(1));
  ASSERT_TRUE(Eventually([&] { return logs.Count("failed to send security events batch") == 1; }));
  EXPECT_EQ(logs.Count("Client.Timeout exceeded"), 1u);
  // Nobody listening at all.
  EventBuffer gone(std::make_unique<HTTPEventReporter>(
                       "http://127.0.0.1:" + std::to_string(brivel::testing::FreePort()) + "/events", 10s),
                   1, 1h, logs.logger);
  gone.Start(std::make_shared<http::CancelSignal>());
  gone.Enqueue(event(1));
  ASSERT_TRUE(Eventually([&] { return logs.Count("failed to send security events batch") == 2; }));
  slow.hang = false;
  gone.Stop();
  b.Stop();
}

}  // namespace
}  // namespace brivel::reporting
