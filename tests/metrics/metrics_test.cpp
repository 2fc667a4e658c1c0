#include "metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/metrics.hpp"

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

}  // namespace
}  // namespace brivel::metrics
