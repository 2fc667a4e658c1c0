/*
 * Builds rule sets from YAML text in a temporary directory and judges requests and responses with
 * engines that block at a score of 15. Request evaluation is a coroutine, so a helper runs it to
 * its end on an io_context and hands back the verdict. Checks then read the verdict, the captured
 * log text and the exported counters. Engines from one fixture share its rule set, so loading new
 * rules also changes what the earlier engines apply.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "metrics/metrics.hpp"
#include "support/metrics.hpp"
#include "support/process.hpp"

namespace brivel::engine {
namespace {

using brivel::testing::Sample;
using brivel::testing::TempDir;

// The logger writes into logs, and an engine gets a pointer to the logger. Declare the fixture
// before its engines, so that they are destroyed first.
struct Fixture {
  TempDir dir;
  std::string logs;
  log::Logger logger{log::Level::kDebug, [this](std::string_view l) { logs.append(l); }};
  std::shared_ptr<RuleSet> set = std::make_shared<RuleSet>();

  // Overwrites rules.yaml and loads it into the shared set, so a second call in a test also
  // replaces the rules of the first engine.
  std::unique_ptr<Engine> engine(const std::string& rules, bool failClosed = false) {
    dir.Write("rules.yaml", rules);
    EXPECT_TRUE(set->LoadRulesFromDir(dir.path() + "/rules.yaml", logger).ok());
    return NewEngine(set, 15, 10 << 20, {WithFailClosed(failClosed), WithLogger(&logger)});
  }
};

// The peer address in RemoteAddr differs from the default client, so a test can tell which of the
// two a rule reads.
RequestVerdict evaluate(Engine& e, const std::string& query, const std::string& client = "203.0.113.7") {
  http::Request r;
  r.Method = "GET";
  r.URL.Path = "/";
  r.URL.RawQuery = query;
  r.RemoteAddr = "10.0.0.1:5000";
  r.Body = std::make_unique<http::EmptyBody>();
  boost::asio::io_context ioc;
  RequestVerdict out;
  // co_spawn only queues the coroutine; nothing runs until ioc.run(). An exception from the
  // evaluation is rethrown in the handler, comes out of run() and fails the test.
  boost::asio::co_spawn(ioc, e.EvaluateRequest(r, client), [&](std::exception_ptr ex, RequestVerdict v) {
    if (ex) std::rethrow_exception(ex);
    out = std::move(v);
  });
  ioc.run();
  return out;
}

// Gives one YAML list item, so several can be joined with + into one file. The pattern goes in
// unquoted and must be a plain YAML scalar.
std::string rule(const std::string& id, int severity, const std::string& action = "log",
                 const std::string& pattern = "attack", const std::string& phase = "req_headers") {
  return "- id: " + id + "\n  phase: " + phase + "\n  targets: [args]\n  operator: contains\n  pattern: " + pattern +
         "\n  severity: " + std::to_string(severity) + "\n  action: " + action + "\n  enabled: true\n";
}

TEST(Engine, ScoresThresholdAndBlockAction) {
  Fixture f;
  // a and b match and add up to 10 + 5 = 15, exactly the threshold; c looks for another word, so
  // its 14 stays out of the score.
  auto e = f.engine(rule("a", 10) + rule("b", 5) + rule("c", 14, "log", "other"));
  auto v = evaluate(*e, "q=attack");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.verdict, RulesOutcome::kBlock);
  EXPECT_EQ(v.score, 15);
  EXPECT_EQ(v.rules, (std::vector<std::string>{"a", "b"}));

  auto one = f.engine(rule("blocker", 1, "block"));
  v = evaluate(*one, "q=attack");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.verdict, RulesOutcome::kBlock);
  EXPECT_EQ(v.score, 1);

  auto below = f.engine(rule("near", 14));
  v = evaluate(*below, "q=attack");
  EXPECT_FALSE(v.blocked);
  EXPECT_EQ(v.verdict, RulesOutcome::kAllow);
  EXPECT_EQ(v.rules, std::vector<std::string>{"near"});

  v = evaluate(*below, "q=fine");
  EXPECT_EQ(v.verdict, RulesOutcome::kAllow);
  EXPECT_EQ(v.score, 0);
  EXPECT_TRUE(v.rules.empty());
}

// A rule's free-text severity applies when every value it matched is a
// field's text of three lines or more; a one- or two-line value (an id, a
// value with a command after a line break) and a name score the full
// severity.
TEST(Engine, FreeTextScoresItsOwnSeverity) {
  Fixture f;
  // The helper sends an empty body, yet this req_body rule is still evaluated and reads its
  // arguments from the query.
  auto e = f.engine(
      "- {id: t, phase: req_body, targets: [args, args_names], operator: regex, pattern: attack, severity: 20, "
      "free_text_severity: 4, enabled: true}\n");
  // %0A is a line feed. The blank-line case holds seven of them but only two lines with text, a
  // and attack, so it stays at 20.
  const struct {
    const char* query;
    int64_t score;
  } cases[] = {
      {"q=attack", 20},
      {"q=id%0Aattack", 20},                  // two lines
      {"q=a%0Ab%0Aattack", 4},                // three lines
      {"q=a+attack%0Ab%0Ac", 4},              // wherever it stands in the text
      {"q=%0A%0Aa%0A%0A%0Aattack%0A%0A", 20},  // blank lines do not count
      {"q=a%0D%0Ab%0D%0Aattack", 4},          // a browser's text area
      {"q=a%0Ab%0Aattack&id=attack", 20},     // the same in a scalar as well
      {"q=a%0Ab%0Aattack&id=1", 4},
      {"a%0Ab%0Aattack=1", 20},  // a name is never free text
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(*e, c.query).score, c.score) << c.query;
  // Without one, free text scores the severity.
  auto plain = f.engine(rule("p", 20, "log", "attack", "req_body"));
  EXPECT_EQ(evaluate(*plain, "q=a%0Ab%0Aattack").score, 20);
  // A value that is not a number is a load error, like a bad severity.
  f.dir.Write("bad.yaml", "- {id: b, phase: req_body, targets: [args], operator: contains, pattern: x, "
                          "severity: 20, free_text_severity: high, enabled: true}\n");
  EXPECT_FALSE(LoadRulesFromFile(f.dir.path() + "/bad.yaml").ok());
}

TEST(Engine, ClientAddressIsWhatRemoteAddrRulesSee) {
  Fixture f;
  auto e = f.engine("- id: office\n  phase: req_headers\n  targets: [remote_addr]\n  operator: ip_match\n"
                    "  pattern: 203.0.113.0/24\n  severity: 20\n  enabled: true\n");
  EXPECT_TRUE(evaluate(*e, "", "203.0.113.7").blocked);
  EXPECT_FALSE(evaluate(*e, "", "10.0.0.1").blocked);  // the transport peer is not used
}

TEST(Engine, FailingMatchersAreIsolated) {
  Fixture f;
  auto e = f.engine(rule("boom", 5) + rule("ok", 15));
  // The matcher is a replaceable member of the engine. This one throws for boom and hands other
  // rules to the real Match, so ok alone brings the 15 and boom's 5 is not added.
  e->match = [](const Rule& r, const inspect::RequestData& d) {
    if (r.ID == "boom") throw std::runtime_error("matcher exploded");
    return Match(r, d);
  };
  const auto exposition = [] { return metrics::Exposition(); };
  const double before = Sample(exposition(), "brivel_engine_panics_total{phase=\"request\"}");
  auto v = evaluate(*e, "q=attack");
  EXPECT_TRUE(v.blocked);  // the other rule reached the threshold
  // An evaluation with a failed rule reports kError even when the score blocks it, so blocked and
  // verdict must be read separately.
  EXPECT_EQ(v.verdict, RulesOutcome::kError);
  EXPECT_EQ(v.rules, std::vector<std::string>{"ok"});
  v = evaluate(*e, "q=nothing");
  EXPECT_FALSE(v.blocked);  // fail open
  EXPECT_EQ(v.verdict, RulesOutcome::kError);
  // Both requests made boom throw, so the counter rises by two while the log keeps a single
  // record.
  EXPECT_EQ(Sample(exposition(), "brivel_engine_panics_total{phase=\"request\"}"), before + 2);
  const std::string record = "msg=\"panic recovered during rule evaluation; further panics of this rule are only "
                             "counted\" phase=request rule_id=boom panic_type=error fail_closed=false";
  EXPECT_NE(f.logs.find(record), std::string::npos) << f.logs;
  EXPECT_EQ(f.logs.find(record), f.logs.rfind(record));  // logged once

  // The replaced matcher can match nothing, so the block comes from failing closed. A thrown
  // std::string has its own panic_type, and the new engine logs boom again although the first had
  // already done so.
  auto closed = f.engine(rule("boom", 5), true);
  closed->match = [](const Rule&, const inspect::RequestData&) -> bool { throw std::string("text"); };
  v = evaluate(*closed, "q=x");
  EXPECT_TRUE(v.blocked);
  EXPECT_EQ(v.verdict, RulesOutcome::kError);
  EXPECT_NE(f.logs.find("panic_type=string fail_closed=true"), std::string::npos);
}

TEST(Engine, LogsAtMost1024FailingRules) {
  Fixture f;
  std::string rules;
  for (int i = 0; i < 1025; ++i) rules += rule("r" + std::to_string(i), 0);
  auto e = f.engine(rules);
  e->match = [](const Rule&, const inspect::RequestData&) -> bool { throw 42; };
  evaluate(*e, "q=x");
  size_t logged = 0;
  for (size_t p = f.logs.find("panic recovered"); p != std::string::npos; p = f.logs.find("panic recovered", p + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 1024u);
  EXPECT_NE(f.logs.find("panic_type=other"), std::string::npos);
}

TEST(Engine, PhasesAndResponses) {
  Fixture f;
  // argsresp wants arguments in the response phase, where there are none, so it must not match.
  // never has a phase that neither call evaluates; otherwise its block action would show in the
  // request's verdict.
  auto e = f.engine("- id: resp\n  phase: resp_body\n  targets: [body]\n  operator: contains\n  pattern: secret\n"
                    "  enabled: true\n" +
                    rule("argsresp", 0, "log", "secret", "resp_body") + rule("req", 0, "log", "secret", "req_body") +
                    rule("never", 50, "block", "secret", "request"));
  const std::string metricsText = metrics::Exposition();
  const double respBefore = Sample(metricsText, "brivel_rules_evaluated_total{rule_id=\"resp\"}");
  const double reqBefore = Sample(metricsText, "brivel_rules_evaluated_total{rule_id=\"req\"}");
  const double respMatches = Sample(metricsText, "brivel_rule_matches_total{rule_id=\"resp\"}");
  const double reqMatches = Sample(metricsText, "brivel_rule_matches_total{rule_id=\"req\"}");
  auto v = evaluate(*e, "q=secret");
  EXPECT_EQ(v.rules, std::vector<std::string>{"req"});
  auto resp = e->EvaluateResponse("the SECRET plan");
  EXPECT_TRUE(resp.blocked);  // one match blocks, severity 0 or not
  EXPECT_EQ(resp.rules, std::vector<std::string>{"resp"});
  EXPECT_FALSE(e->EvaluateResponse("nothing here").blocked);
  const std::string after = metrics::Exposition();
  EXPECT_EQ(Sample(after, "brivel_rules_evaluated_total{rule_id=\"resp\"}"), respBefore + 2);
  EXPECT_EQ(Sample(after, "brivel_rules_evaluated_total{rule_id=\"req\"}"), reqBefore + 1);
  EXPECT_EQ(Sample(after, "brivel_rules_evaluated_total{rule_id=\"never\"}"), 0);
  // Matches count apart from evaluations: one each.
  EXPECT_EQ(Sample(after, "brivel_rule_matches_total{rule_id=\"resp\"}"), respMatches + 1);
  EXPECT_EQ(Sample(after, "brivel_rule_matches_total{rule_id=\"req\"}"), reqMatches + 1);
}

// The engine remembers values that matched nothing between requests: once
// the rules are replaced, the same request must be judged by the new ones,
// on the engine already serving and on a new one.
TEST(Engine, ReplacedRulesJudgeValuesTheOldOnesPassed) {
  Fixture f;
  auto e = f.engine(rule("a", 20, "log", "attack"));
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(evaluate(*e, "q=harmless&page=2").blocked) << i;
  // Loads into the set that e uses too, so e has to drop what it remembered without being rebuilt.
  auto fresh = f.engine(rule("b", 20, "log", "harmless"));
  for (Engine* engine : {e.get(), fresh.get()}) {
    const auto v = evaluate(*engine, "q=harmless&page=2");
    EXPECT_TRUE(v.blocked);
    EXPECT_EQ(v.rules, std::vector<std::string>{"b"});
  }
}

}  // namespace
}  // namespace brivel::engine
