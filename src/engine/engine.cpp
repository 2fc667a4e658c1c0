#include "engine/engine.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "inspect/decoder.hpp"
#include "metrics/metrics.hpp"

namespace brivel::engine {
namespace {

// Several threads may bind at once; the family hands them all the same
// series and only the first binding counts.
void count(metrics::ShardedCounter& c, prometheus::Family<prometheus::Counter>& family, const Rule& rule) {
  // The check spares later matches the label map and the lookup in the family.
  if (!c.Bound()) c.Bind(family.Add({{"rule_id", rule.ID}}));
  c.Increment();
}

// One evaluation of a phase, counted for each of its rules (the series are
// found on the first evaluation, like those of matches).
void countEvaluation(metrics::ShardedCounter& runs, const std::vector<const Rule*>& rules) {
  if (!runs.Bound()) {
    std::vector<prometheus::Counter*> series;
    series.reserve(rules.size());
    for (const Rule* r : rules) series.push_back(&metrics::M().RulesEvaluated.Add({{"rule_id", r->ID}}));
    runs.BindEach(series);
  }
  runs.Increment();
}

// Caps the memory of panicLogged_: once it holds this many keys, a new failing rule is still
// counted but no longer logged.
constexpr size_t kMaxPanicKeys = 1024;

// The kind of what a failing matcher threw, for the log.
std::string_view panicTypeOf(std::exception_ptr e) {
  // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null,
  // which both kinds of caller ensure: they are inside a handler or have tested it.
  try {
    std::rethrow_exception(e);
  } catch (const std::string&) {
    return "string";
  } catch (const char*) {
    return "string";
  } catch (const std::exception&) {
    return "error";
  } catch (...) {
    return "other";
  }
}

// A logger that drops everything, for engines built without one.
log::Logger& silentLogger() {
  // A function-local static is initialised once even under concurrent calls and lives until the
  // program exits, so engines can keep a plain pointer to it.
  static log::Logger l(log::Level::kError, [](std::string_view) {});
  return l;
}

}  // namespace

EngineOption WithFailClosed(bool failClosed) {
  return [failClosed](Engine& e) { e.failClosed_ = failClosed; };
}

// A null logger leaves the silent one in place, so logger_ can be used without a test. The engine
// does not own the logger, which must outlive it.
EngineOption WithLogger(log::Logger* logger) {
  return [logger](Engine& e) {
    if (logger != nullptr) e.logger_ = logger;
  };
}

EngineOption WithBodyLimits(inspect::BodyLimits limits) {
  return [limits](Engine& e) { e.bodyLimits_ = limits; };
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<RuleSet> rules, int64_t anomalyThreshold, int64_t maxBodySize,
                                  std::vector<EngineOption> options) {
  std::unique_ptr<Engine> e(new Engine());
  e->rules_ = std::move(rules);
  e->anomalyThreshold_ = anomalyThreshold;
  e->maxBodySize_ = maxBodySize;
  e->logger_ = &silentLogger();
  // Options run last so that they override the defaults set above, and in list order, so the later
  // of two for the same setting wins.
  for (auto& o : options) o(*e);
  return e;
}

bool Engine::firstPanic(std::string_view phase, const std::string& ruleID) {
  std::string key(phase);
  key += '\0';
  key += ruleID;
  std::lock_guard lock(panicLogMu_);
  // Lookup and insertion share one lock, so of several threads failing on the same rule at once
  // just one gets true and logs.
  if (panicLogged_.count(key) != 0 || panicLogged_.size() >= kMaxPanicKeys) return false;
  panicLogged_.insert(std::move(key));
  return true;
}

void Engine::recovered(std::string_view phase, const std::string& ruleID, std::string_view panicType) {
  metrics::M().EnginePanics.Add({{"phase", std::string(phase)}}).Increment();
  if (!firstPanic(phase, ruleID)) return;
  logger_->Error("panic recovered during rule evaluation; further panics of this rule are only counted",
                 {{"phase", phase}, {"rule_id", ruleID}, {"panic_type", panicType}, {"fail_closed", failClosed_}});
}

void Engine::skipNilRule(std::string_view phase) {
  metrics::M().EngineNilRules.Add({{"phase", std::string(phase)}}).Increment();
  // One flag serves both phases: after a nil rule was logged for requests, one in the response
  // list is only counted.
  std::call_once(nilRuleOnce_, [&] {
    logger_->Error("nil rule in rule set skipped; further occurrences are only counted", {{"phase", phase}});
  });
}

std::pair<bool, bool> Engine::safeMatch(std::string_view phase, const Rule& r, const inspect::RequestData& d,
                                        uint16_t covered, uint16_t hits) {
  try {
    return {match ? match(r, d) : MatchWithHits(r, d, covered, hits), false};
  } catch (...) {
    recovered(phase, r.ID, panicTypeOf(std::current_exception()));
    return {false, true};
  }
}

template <typename OnMatch>
bool Engine::runPhase(std::string_view phase, const std::vector<const Rule*>& rules, const Prefilter& filter,
                      metrics::ShardedCounter& runs, const inspect::RequestData& d, const ActiveExclusions& excluded,
                      bool place, OnMatch&& onMatch) {
  countEvaluation(runs, rules);  // every rule of the phase is evaluated
  std::vector<uint16_t> hits(rules.size(), 0);
  if (!match) filter.Run(d, hits);
  bool failed = false;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!match && hits[i] == 0 && filter.Complete(i)) continue;  // decided by the prefilter: no match
    if (excluded.Skips(i)) continue;
    const Rule& rule = *rules[i];
    const auto [matched, fail] = safeMatch(phase, rule, d, filter.Covered(i), hits[i]);
    if (fail) {
      failed = true;
      continue;
    }
    if (!matched) continue;
    Hit hit;
    const Hit* at = nullptr;
    const bool limited = excluded.Limits(i);
    if (place || limited) {
      const Placed p = Locate(rule, d, match ? 0 : filter.Covered(i), hits[i],
                              [&](const Location& where) { return limited && excluded.Excludes(i, where); }, hit);
      // Every value it matched is in a location left out for it.
      if (p == Placed::kExcludedOnly) continue;
      if (p == Placed::kFound) at = &hit;
    }
    // Scored as free text when no value it matched is anything else.
    int64_t severity = rule.Severity;
    if (rule.FreeTextSeverity && !match &&
        !MatchesBeyondFreeText(rule, d, filter.Covered(i), hits[i],
                               [&](const Location& where) { return limited && excluded.Excludes(i, where); })) {
      severity = *rule.FreeTextSeverity;
    }
    count(rule.matched, metrics::M().RuleMatches, rule);
    onMatch(rule, severity, at);
  }
  return failed;
}

http::Task<RequestVerdict> Engine::EvaluateRequest(http::Request& r, std::string clientIP) {
  RequestVerdict v;
  bool block = false;
  bool failed = false;
  std::exception_ptr outer;
  try {
    const auto rules = rules_->Snapshot();
    // Matched against the request once; nothing at all without exclusions.
    const ActiveExclusions excluded(rules->exclusions, rules->request.size(), r);
    // A replaced matcher may look at anything.
    const inspect::Parts parts = match ? inspect::Parts{} : rules->requestParts;
    inspect::RequestData d = co_await inspect::DecomposeRequest(r, maxBodySize_, parts, bodyLimits_);
    d.RemoteAddr = clientIP;
    v.bodyOverLimit = d.BodyOverLimit;
    v.bodyUnreadable = d.BodyUnreadable;
    if (d.BodyRefused != inspect::BodyError::kNone) {
      v.bodyRefused = d.BodyRefused;
      v.rules.emplace_back(kBodyUnparsableRule);
      v.matches.push_back({std::string(kBodyUnparsableRule), "body", ""});
      logger_->Debug("request body does not parse as its declared type",
                     {{"reason", inspect::BodyErrorName(d.BodyRefused)},
                      {"content_type", r.Header.Get("Content-Type")}});
      v.score += anomalyThreshold_;
      block = true;
    }
    for (size_t i = 0; i < rules->nilCount; ++i) skipNilRule("request");
    failed = runPhase("request", rules->request, rules->requestFilter, rules->requestRuns, d, excluded, true,
                      [&](const Rule& rule, int64_t severity, const Hit* at) {
                        v.score += severity;
                        v.rules.push_back(rule.ID);
                        reporting::MatchedRule& m = v.matches.emplace_back();
                        m.RuleID = rule.ID;
                        if (at != nullptr) {
                          m.Location = LocationText(at->where);
                          m.Excerpt = Excerpt(at->where, at->value, at->begin, at->end);
                        }
                        block = block || rule.blocks;
                      });
    metrics::ObserveAnomalyScore(v.score);
  } catch (...) {
    outer = std::current_exception();
  }
  const bool bad = v.score >= anomalyThreshold_ || block;
  if (outer) {
    recovered("request", "", panicTypeOf(outer));
    v.blocked = bad || failClosed_;
    v.verdict = RulesOutcome::kError;
    co_return v;
  }
  if (failed) {
    v.blocked = bad || failClosed_;
    v.verdict = RulesOutcome::kError;
  } else {
    v.blocked = bad;
    v.verdict = bad ? RulesOutcome::kBlock : RulesOutcome::kAllow;
  }
  co_return v;
}

ResponseVerdict Engine::EvaluateResponse(std::string_view body) {
  ResponseVerdict v;
  bool failed = false;
  try {
    // Nothing here suspends or takes another snapshot.
    const CompiledRules& rules = rules_->Current();
    for (size_t i = 0; i < rules.nilCount; ++i) skipNilRule("response");
    // Normalising a large body costs more than anything else here, and
    // without a response rule nobody would look at the result.
    if (rules.response.empty()) return v;
    // Most pages hold none of the literals the rules need even as they
    // came, escapes and all: then they are not normalised at all.
    if (!match && rules.responseFilter.RulesOutUndecodedBody(body)) {
      countEvaluation(rules.responseRuns, rules.response);
      return v;
    }
    inspect::RequestData d;
    d.Body = inspect::NormalizeText(body);
    failed = runPhase("response", rules.response, rules.responseFilter, rules.responseRuns, d, ActiveExclusions(),
                      false, [&](const Rule& rule, int64_t, const Hit*) { v.rules.push_back(rule.ID); });
  } catch (...) {
    recovered("response", "", panicTypeOf(std::current_exception()));
    v.blocked = !v.rules.empty() || failClosed_;
    return v;
  }
  v.blocked = !v.rules.empty() || (failed && failClosed_);
  return v;
}

}  // namespace brivel::engine
