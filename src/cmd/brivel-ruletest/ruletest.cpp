/*
 * Runs labelled requests from JSON Lines files through the rule engine and compares each verdict
 * with the expected one. Main checks the flags, reads all cases and loads the rules before it
 * evaluates anything, so bad input stops the run before any result is printed. For each case, run
 * evaluates the request that BuildRequest made and returns an Outcome, from which Main updates the
 * class tally, the false positive counts and the list of disagreements. The results come out as
 * JSON lines during the loop or as tables after it.
 */
#include "cmd/brivel-ruletest/ruletest.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "cmd/brivel-proxy/flags.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"

namespace brivel::ruletest {
namespace {

namespace json = boost::json;

// An absent optional key gives an empty string, so callers cannot tell it from an empty value. A
// key that is present must hold a string: null or a number is an error even when the key is
// optional.
Result<std::string> text(const json::object& o, std::string_view key, bool required) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) {
    if (required) return Errorf("missing \"{}\"", key);
    return std::string();
  }
  if (!v->is_string()) return Errorf("\"{}\" must be a string", key);
  return std::string(v->get_string());
}

// A list adds one entry per item under the same name: {"X-A": ["1", "2"]} becomes two X-A headers.
// Repeating the key in the JSON would not do this, since a parsed object keeps one value per key.
Result<void> readHeaders(const json::object& o, Case& c) {
  const json::value* h = o.if_contains("headers");
  if (h == nullptr) return Ok();
  if (!h->is_object()) return Error("\"headers\" must be an object");
  for (const auto& [name, value] : h->get_object()) {
    if (value.is_string()) {
      c.headers.emplace_back(std::string(name), std::string(value.get_string()));
      continue;
    }
    if (!value.is_array()) return Errorf("header \"{}\" must be a string or a list of strings", std::string(name));
    for (const json::value& item : value.get_array()) {
      if (!item.is_string()) return Errorf("header \"{}\" must be a string or a list of strings", std::string(name));
      c.headers.emplace_back(std::string(name), std::string(item.get_string()));
    }
  }
  return Ok();
}

// Fills everything except where, which ReadCases adds because it knows the file and line.
Result<Case> parseCase(std::string_view line) {
  json::error_code ec;
  const json::value v = json::parse(line, ec);
  if (ec) return Errorf("not JSON: {}", ec.message());
  if (!v.is_object()) return Error("a case is a JSON object");
  const json::object& o = v.get_object();
  Case c;
  auto name = text(o, "name", false), cls = text(o, "class", true), expect = text(o, "expect", true),
       method = text(o, "method", false), uri = text(o, "uri", true), body = text(o, "body", false);
  // All six results must pass here before the code below dereferences them; the first failure in
  // this order is the one reported.
  for (const auto* r : {&name, &cls, &expect, &method, &uri, &body}) {
    if (!*r) return r->error();
  }
  if (*expect != "block" && *expect != "pass") return Errorf("\"expect\" is {}, not \"block\" or \"pass\"", *expect);
  c.name = *name;
  c.cls = *cls;
  c.expect = *expect == "block" ? Expect::kBlock : Expect::kPass;
  // An absent or empty method keeps the GET that Case starts with.
  if (!method->empty()) c.method = *method;
  c.uri = *uri;
  c.body = *body;
  if (auto r = readHeaders(o, c); !r) return r.error();
  return c;
}

}  // namespace

// The first malformed case fails the whole file, so no partial list is returned. A file with only
// blank lines gives an empty list.
Result<std::vector<Case>> ReadCases(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("{}: cannot read the file", path);
  std::vector<Case> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // getline leaves the \r of a CRLF line end in place, so it has to count as blank here.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto c = parseCase(line);
    if (!c) return Errorf("{}:{}: {}", path, n, c.error().message());
    c->where = fmt::format("{}:{}", path, n);
    out.push_back(std::move(*c));
  }
  // getline stops the loop both at the end of the file and on a read error; bad() tells the two
  // apart.
  if (in.bad()) return Errorf("{}: read error", path);
  return out;
}

Result<http::Request> BuildRequest(const Case& c) {
  http::Request r;
  r.Method = c.method;
  r.RequestURI = c.uri;
  std::string host;
  if (!http::ParseRequestTarget(r.Method, r.RequestURI, r.URL, host)) return Error("invalid request target");
  r.Host = host;
  r.RemoteAddr = "198.51.100.7:40000";
  for (const auto& [k, v] : c.headers) {
    // Host is kept out of r.Header. It sets r.Host only if the request target named no host, and
    // the last of several wins.
    if (!http::EqualFold(k, "Host")) {
      r.Header.Add(k, v);
    } else if (host.empty()) {
      r.Host = v;
    }
  }
  // Checked after the headers, since the host can come from the target or from them.
  if (!http::ValidHost(r.Host)) return Error("invalid Host");
  // The length is that of the case's body; a Content-Length header in the case only lands in
  // r.Header.
  r.ContentLength = static_cast<int64_t>(c.body.size());
  r.Body = std::make_unique<http::StringBody>(c.body);
  return r;
}

namespace {

// blocked is also true for a request refused without a rule blocking it; refused then says why.
struct Outcome {
  bool blocked = false;
  std::string why;      // rules and score, or the server's refusal
  std::string refused;  // the server's or the proxy's refusal before any rule, if any
  engine::RequestVerdict v;
};

Outcome run(engine::Engine& e, const Case& c) {
  auto r = BuildRequest(c);
  if (!r) {
    const std::string why = "refused by the HTTP server (400: " + r.error().message() + ")";
    // A refusal counts as a block: it satisfies a case that expects one and is a disagreement for
    // a case that should pass.
    return {true, why, why, {}};
  }
  boost::asio::io_context ioc;
  engine::RequestVerdict v;
  boost::asio::co_spawn(ioc, e.EvaluateRequest(*r, "198.51.100.7"), [&](std::exception_ptr ex, engine::RequestVerdict got) {
    // An engine exception leaves through ioc.run() instead of passing for a verdict.
    if (ex) std::rethrow_exception(ex);
    v = std::move(got);
  });
  // The coroutine runs inside this call, which returns once it has finished, so v holds the
  // verdict only from here on.
  ioc.run();
  std::string rules;
  for (const auto& id : v.rules) rules += (rules.empty() ? "" : " ") + id;
  std::string why = fmt::format("rules=[{}] score={}", rules, v.score);
  if (!v.matches.empty()) why += " where=[" + Join(reporting::MatchLines(v.matches), "; ") + "]";
  // An oversized body is a block whatever v.blocked says, while v keeps its rules and score for
  // the report.
  if (v.bodyOverLimit) {
    return {true, why + " (body over the inspection limit: 413)", "body over the inspection limit (413)", std::move(v)};
  }
  const bool blocked = v.blocked;
  return {blocked, std::move(why), "", std::move(v)};
}

// One case's result as one line of JSON.
std::string caseJSON(const Case& c, const Outcome& o) {
  json::array matches;
  for (const reporting::MatchedRule& m : o.v.matches) {
    matches.push_back(json::object{{"rule_id", m.RuleID}, {"location", m.Location}, {"excerpt", m.Excerpt}});
  }
  json::object line{{"where", c.where},
                    {"name", c.name},
                    {"class", c.cls},
                    {"expect", c.expect == Expect::kBlock ? "block" : "pass"},
                    {"verdict", o.blocked ? "block" : "pass"},
                    {"score", o.v.score},
                    {"matches", std::move(matches)}};
  if (!o.refused.empty()) line["refused"] = o.refused;
  return json::serialize(line);
}

// blocked counts only among attacks and passed only among benign, so attacks - blocked is the
// number missed.
struct Tally {
  int attacks = 0, blocked = 0, benign = 0, passed = 0;
};

// What one rule did on the cases expected to pass.
struct FalsePositives {
  int fired = 0;    // cases it matched
  int blocked = 0;  // of which blocked
};

// 3 of 8 gives "37.5%"; a class without such cases gives "-" instead of dividing by zero.
std::string percent(int n, int of) { return of == 0 ? "-" : fmt::format("{:.1f}%", 100.0 * n / of); }

// The total is computed from summed counts, not averaged percentages: 1/1 and 1/3 give 2/4, 50.0%.
void report(const std::map<std::string, Tally>& classes, std::ostream& out) {
  Tally total;
  out << fmt::format("{:<14} {:>22} {:>22}\n", "class", "attacks blocked", "benign passed");
  auto line = [&](const std::string& name, const Tally& t) {
    out << fmt::format("{:<14} {:>22} {:>22}\n", name,
                       fmt::format("{}/{} {}", t.blocked, t.attacks, percent(t.blocked, t.attacks)),
                       fmt::format("{}/{} {}", t.passed, t.benign, percent(t.passed, t.benign)));
  };
  for (const auto& [name, t] : classes) {
    line(name, t);
    total.attacks += t.attacks;
    total.blocked += t.blocked;
    total.benign += t.benign;
    total.passed += t.passed;
  }
  line("total", total);
}

// The rules that fired on cases expected to pass, most often first.
void reportFalsePositives(const std::map<std::string, FalsePositives>& rules, std::ostream& out) {
  if (rules.empty()) return;
  std::vector<std::pair<std::string, FalsePositives>> rows(rules.begin(), rules.end());
  // The rows arrive in id order from the map, and the stable sort keeps that order among rules
  // that fired equally often.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.fired > b.second.fired; });
  out << fmt::format("\nrules that fired on cases expected to pass:\n{:<40} {:>8} {:>8}\n", "rule", "fired", "blocked");
  for (const auto& [id, fp] : rows) out << fmt::format("{:<40} {:>8} {:>8}\n", id, fp.fired, fp.blocked);
}

}  // namespace

// Results go to out and diagnostics, including log records, to err, so JSON output is not mixed
// with messages.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  cmd::FlagSet flags("brivel-ruletest");
  const std::string* rulesDir = flags.String("rules", "", "rule directory (or a single rule file)");
  const std::string* thresholdText = flags.String("threshold", std::to_string(config::kDefaultAnomalyThreshold), "anomaly score that blocks a request");
  const bool* jsonLines = flags.Bool("json", "one JSON object per case instead of the tables");
  switch (flags.Parse(args, err)) {
    case cmd::FlagSet::Outcome::kHelp: return 0;
    case cmd::FlagSet::Outcome::kError: return 2;
    case cmd::FlagSet::Outcome::kOk: break;
  }
  int64_t threshold = 0;
  const auto [ptr, ec] = std::from_chars(thresholdText->data(), thresholdText->data() + thresholdText->size(), threshold);
  // from_chars stops at the first character it cannot use without reporting an error, so "5x" is
  // caught by the ptr check. An empty or too large number sets ec, and "0" or "-3" fails the last
  // test.
  if (ec != std::errc() || ptr != thresholdText->data() + thresholdText->size() || threshold <= 0) {
    err << "brivel-ruletest: -threshold must be a positive integer, not \"" << *thresholdText << "\"\n";
    return 2;
  }
  if (rulesDir->empty() || flags.Args().empty()) {
    err << "usage: brivel-ruletest -rules DIR [-threshold N] [-json] FILE...\n";
    return 2;
  }
  std::vector<Case> cases;
  for (const std::string& file : flags.Args()) {
    auto got = ReadCases(file);
    if (!got) {
      err << "brivel-ruletest: " << got.error().message() << '\n';
      return 2;
    }
    cases.insert(cases.end(), got->begin(), got->end());
  }
  // A missing directory or a file that fails to load would silently test
  // less: refuse both.
  std::error_code missing;
  if (!std::filesystem::exists(*rulesDir, missing)) {
    err << "brivel-ruletest: " << *rulesDir << ": no such file or directory\n";
    return 2;
  }
  bool loadFailed = false;
  // Loading can succeed even though a file was skipped, so the callback watches for ERROR records.
  // Warnings are printed but do not stop the run.
  log::Logger logger(log::Level::kWarn, [&](std::string_view l) {
    err << l;
    loadFailed = loadFailed || l.find("level=ERROR") != std::string_view::npos;
  });
  auto set = std::make_shared<engine::RuleSet>();
  if (auto r = set->LoadRulesFromDir(*rulesDir, logger); !r || loadFailed) {
    err << "brivel-ruletest: cannot load the rules in " << *rulesDir << (r ? "" : ": " + r.error().message()) << '\n';
    return 2;
  }
  auto e = engine::NewEngine(set, threshold, 0, {engine::WithLogger(&logger)});
  std::map<std::string, Tally> classes;
  std::map<std::string, FalsePositives> falsePositives;
  std::vector<std::string> disagreements;
  for (const Case& c : cases) {
    const Outcome o = run(*e, c);
    // The first case of a class creates its row with zero counts.
    Tally& t = classes[c.cls];
    const bool wantBlock = c.expect == Expect::kBlock;
    (wantBlock ? t.attacks : t.benign) += 1;
    (wantBlock ? t.blocked : t.passed) += o.blocked == wantBlock ? 1 : 0;
    if (!wantBlock) {
      // A rule is counted even if the case passed, as when the score stays below the threshold.
      // One blocked case adds to blocked for each rule listed, so that column can exceed the
      // number of blocked cases.
      for (const std::string& id : o.v.rules) {
        FalsePositives& fp = falsePositives[id];
        ++fp.fired;
        fp.blocked += o.blocked ? 1 : 0;
      }
    }
    if (*jsonLines) out << caseJSON(c, o) << '\n';
    if (o.blocked != wantBlock) {
      disagreements.push_back(fmt::format("{} {}: expected {}, {}; {}", c.where, c.name.empty() ? c.uri : c.name,
                                          wantBlock ? "block" : "pass", o.blocked ? "blocked" : "passed", o.why));
    }
  }
  // JSON mode ends without tables; disagreements show in the expect and verdict fields and in the
  // status.
  if (*jsonLines) return disagreements.empty() ? 0 : 1;
  report(classes, out);
  reportFalsePositives(falsePositives, out);
  if (!disagreements.empty()) {
    out << "\n" << disagreements.size() << " case(s) disagreed with their expectation:\n";
    for (const auto& d : disagreements) out << "  " << d << '\n';
    return 1;
  }
  // Also reached when the files held no cases; the class table then has only a total row of 0/0.
  return 0;
}

}  // namespace brivel::ruletest
