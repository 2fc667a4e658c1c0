// The rule engine: decomposes each request, runs the request-phase rules,
// sums severities into an anomaly score and decides; runs the response-phase
// rules over response bodies. Every rule runs in isolation: an exception
// escaping a matcher is caught, counted, logged once, and the evaluation goes
// on. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/compiled.hpp"
#include "engine/match.hpp"
#include "engine/outcome.hpp"
#include "engine/rule.hpp"
#include "http/http.hpp"
#include "inspect/request.hpp"
#include "log/logger.hpp"
#include "reporting/event.hpp"

namespace brivel::engine {

struct RequestVerdict {
  bool blocked = false;
  RulesOutcome verdict = RulesOutcome::kAllow;
  std::vector<std::string> rules;
  // The same matches, in the same order, with where each matched.
  std::vector<reporting::MatchedRule> matches;
  int64_t score = 0;
  bool bodyOverLimit = false;   // the body went on past the inspection limit
  bool bodyUnreadable = false;  // the body could not be read (broken framing)
  // The body does not parse as its declared type: it counts as a blocking
  // match of kBodyUnparsableRule (so mode detect reports it), and mode block
  // refuses it as malformed rather than as an attack.
  inspect::BodyError bodyRefused = inspect::BodyError::kNone;
};

// The rule id under which an unparsable body is reported.
inline constexpr std::string_view kBodyUnparsableRule = "request-body-unparsable";

struct ResponseVerdict {
  bool blocked = false;
  std::vector<std::string> rules;
};

class Engine;
using EngineOption = std::function<void(Engine&)>;
EngineOption WithFailClosed(bool failClosed);
EngineOption WithLogger(log::Logger* logger);
// How deep and how many fields a parsed request body may hold.
EngineOption WithBodyLimits(inspect::BodyLimits limits);

class Engine {
 public:
  // The client address is taken by value: the evaluation may outlive the
  // caller's expression (a coroutine keeps its parameters, not what they refer to).
  http::Task<RequestVerdict> EvaluateRequest(http::Request& r, std::string clientIP);
  ResponseVerdict EvaluateResponse(std::string_view body);
  bool FailClosed() const { return failClosed_; }

  // A matcher every rule goes through instead of the compiled path (its
  // prefilter); for tests that need a failing rule.
  std::function<bool(const Rule&, const inspect::RequestData&)> match;

 private:
  friend std::unique_ptr<Engine> NewEngine(std::shared_ptr<RuleSet>, int64_t, int64_t, std::vector<EngineOption>);
  friend EngineOption WithFailClosed(bool);
  friend EngineOption WithLogger(log::Logger*);
  friend EngineOption WithBodyLimits(inspect::BodyLimits);
  Engine() = default;

  // (matched, failed); covered/hits as for MatchWithHits.
  std::pair<bool, bool> safeMatch(std::string_view phase, const Rule& r, const inspect::RequestData& d,
                                  uint16_t covered, uint16_t hits);
  // Runs one phase's rules over the record, in order, isolating each, and
  // leaves out what the exclusions say. onMatch gets each matched rule, the
  // severity it scores (its free-text one when it matched free text only) and,
  // when `place` (or an exclusion needed it), where it matched.
  template <typename OnMatch>
  bool runPhase(std::string_view phase, const std::vector<const Rule*>& rules, const Prefilter& filter,
                metrics::ShardedCounter& runs, const inspect::RequestData& d, const ActiveExclusions& excluded,
                bool place, OnMatch&& onMatch);
  void recovered(std::string_view phase, const std::string& ruleID, std::string_view panicType);
  bool firstPanic(std::string_view phase, const std::string& ruleID);
  void skipNilRule(std::string_view phase);

  std::shared_ptr<RuleSet> rules_;
  int64_t anomalyThreshold_ = 0;
  int64_t maxBodySize_ = 0;
  inspect::BodyLimits bodyLimits_;
  bool failClosed_ = false;
  log::Logger* logger_ = nullptr;
  std::once_flag nilRuleOnce_;
  std::mutex panicLogMu_;
  std::unordered_set<std::string> panicLogged_;
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<RuleSet> rules, int64_t anomalyThreshold, int64_t maxBodySize,
                                  std::vector<EngineOption> options);

}  // namespace brivel::engine
