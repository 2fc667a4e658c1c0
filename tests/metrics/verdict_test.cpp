// The verdict table: one word per verdict, each counted in its own series,
// and the words that dashboards, alerts and the operator's guide name are
// words of the table.
#include "metrics/verdict.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/strings.hpp"
#include "metrics/metrics.hpp"
#include "support/metrics.hpp"

namespace brivel::metrics {
namespace {

using brivel::testing::Sample;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (const char c : s) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::vector<Verdict> allVerdicts() {
  std::vector<Verdict> out;
  for (size_t i = 0; i < kVerdictWords.size(); ++i) out.push_back(static_cast<Verdict>(i));
  return out;
}

std::set<std::string> countedWords() {
  std::set<std::string> out;
  for (const Verdict v : allVerdicts()) {
    if (Counted(v)) out.emplace(VerdictWord(v));
  }
  return out;
}

// Every series of brivel_requests_total in the exposition, by verdict.
std::map<std::string, double> requestSeries() {
  std::map<std::string, double> out;
  std::istringstream in(Exposition());
  const std::regex line(R"re(^brivel_requests_total\{verdict="([^"]*)"\} (\S+)$)re");
  std::smatch m;
  for (std::string l; std::getline(in, l);) {
    if (std::regex_match(l, m, line)) out[m[1]] = std::stod(m[2]);
  }
  return out;
}

TEST(Verdict, EveryVerdictHasOneWordThatReadsBack) {
  std::set<std::string_view> seen;
  for (const Verdict v : allVerdicts()) {
    const std::string_view w = VerdictWord(v);
    EXPECT_FALSE(w.empty()) << static_cast<int>(v);
    EXPECT_TRUE(seen.insert(w).second) << w;
    EXPECT_EQ(kVerdictWords.find(w), v) << w;
  }
  EXPECT_FALSE(kVerdictWords.find("block-waf").has_value());
  EXPECT_FALSE(kVerdictWords.find("").has_value());
  // Only the event-only verdict is counted nowhere.
  EXPECT_EQ(countedWords().size(), kVerdictWords.size() - 1);
  EXPECT_FALSE(Counted(Verdict::kBlockedOnEngineError));
  EXPECT_EQ(VerdictWord(Verdict::kBlockedOnEngineError), "blocked");
}

// Each counted verdict has its series from the start (at 0, before anything
// was counted), and counting one moves that series alone, plus the counter
// of its own that a verdict has.
TEST(Verdict, EachIsCountedInItsOwnSeriesOnly) {
  const std::map<std::string, double> start = requestSeries();
  std::set<std::string> names;
  for (const auto& [name, value] : start) {
    names.insert(name);
    EXPECT_EQ(value, 0) << name;
  }
  EXPECT_EQ(names, countedWords());

  for (const Verdict v : allVerdicts()) {
    const std::string word(VerdictWord(v));
    const std::map<std::string, double> before = requestSeries();
    const double limited = Sample(Exposition(), "brivel_rate_limited_total");
    const double upstream = Sample(Exposition(), "brivel_upstream_errors_total");
    CountVerdict(v);
    const std::map<std::string, double> after = requestSeries();
    for (const auto& [name, value] : after) {
      EXPECT_EQ(value - before.at(name), name == word ? 1 : 0) << "counting " << word << " moved " << name;
    }
    EXPECT_EQ(Sample(Exposition(), "brivel_rate_limited_total") - limited, v == Verdict::kRateLimited ? 1 : 0)
        << word;
    const bool upstreamError = v == Verdict::kBadGateway || v == Verdict::kGatewayTimeout;
    EXPECT_EQ(Sample(Exposition(), "brivel_upstream_errors_total") - upstream, upstreamError ? 1 : 0) << word;
  }
}

// The verdict matchers of the alerts, the dashboard and the alerts' unit
// tests: an exact word is a counted verdict, and every alternative of a
// regular expression matches at least one (a misspelt one would match
// nothing, silently).
TEST(Verdict, DeployedQueriesNameRealVerdicts) {
  const std::set<std::string> counted = countedWords();
  int matchers = 0;
  for (const char* file : {"/deploy/prometheus/alerts.yml", "/deploy/grafana/dashboard.json",
                           "/tests/deploy/alerts_test.yml"}) {
    auto text = ReadFile(std::string(BRIVEL_SOURCE_DIR) + file);
    ASSERT_TRUE(text.ok()) << file;
    // The JSON file escapes its quotes.
    const std::string t = std::regex_replace(*text, std::regex(R"(\\")"), "\"");
    const std::regex matcher(R"re(verdict\s*(=~|=)\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), matcher); it != std::sregex_iterator(); ++it) {
      ++matchers;
      const std::string op = (*it)[1], value = (*it)[2];
      if (op == "=") {
        EXPECT_TRUE(counted.count(value)) << value << " in " << file;
        continue;
      }
      for (const std::string& alt : split(value, '|')) {
        const std::regex re(alt);
        bool any = false;
        for (const std::string& w : counted) any = any || std::regex_match(w, re);
        EXPECT_TRUE(any) << alt << " in " << file << " matches no verdict";
      }
    }
  }
  EXPECT_GT(matchers, 8);
}

// The operator's guide lists every verdict in the row of
// brivel_requests_total, by its word or under a "prefix*" entry.
TEST(Verdict, TheOperatorsGuideListsEveryVerdict) {
  auto doc = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/docs/operations.md");
  ASSERT_TRUE(doc.ok());
  const size_t row = doc->find("| `brivel_requests_total{verdict}` |");
  ASSERT_NE(row, std::string::npos);
  const std::string line = doc->substr(row, doc->find('\n', row) - row);
  std::set<std::string> listed, prefixes;
  const std::regex code("`([a-z_]+)(\\*?)`");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), code); it != std::sregex_iterator(); ++it) {
    ((*it)[2] == "*" ? prefixes : listed).insert((*it)[1]);
  }
  for (const std::string& w : countedWords()) {
    bool found = listed.count(w) > 0;
    for (const std::string& p : prefixes) found = found || w.rfind(p, 0) == 0;
    EXPECT_TRUE(found) << w << " is not in the guide";
  }
}

}  // namespace
}  // namespace brivel::metrics
