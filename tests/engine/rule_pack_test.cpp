// The starter rule pack in examples/rules: every rule stops its attack and
// lets the matching harmless request through.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/engine.hpp"

namespace brivel::engine {
namespace {

// Empty fields fall back in evaluate: no path means "/", no body means GET. Only the listed
// headers are sent, so the form-style bodies below travel without a Content-Type.
struct Sample {
  std::string path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The caller's engine is used for each sample, from the same client address, so a harmless request
// also has to pass right after an attack from that client.
RequestVerdict evaluate(Engine& e, const Sample& s) {
  http::Request r;
  r.Method = s.body.empty() ? "GET" : "POST";
  r.URL.Path = s.path.empty() ? "/" : s.path;
  r.URL.RawQuery = s.query;
  r.RemoteAddr = "198.51.100.4:1234";
  for (const auto& [k, v] : s.headers) r.Header.Add(k, v);
  r.ContentLength = static_cast<int64_t>(s.body.size());
  r.Body = std::make_unique<http::StringBody>(s.body);
  boost::asio::io_context ioc;
  RequestVerdict out;
  boost::asio::co_spawn(ioc, e.EvaluateRequest(r, "198.51.100.4"), [&](std::exception_ptr ex, RequestVerdict v) {
    if (ex) std::rethrow_exception(ex);
    out = std::move(v);
  });
  ioc.run();
  return out;
}

TEST(RulePack, EachRuleBlocksItsAttackAndPassesTheHarmless) {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  auto set = std::make_shared<RuleSet>();
  ASSERT_TRUE(set->LoadRulesFromDir(std::string(BRIVEL_SOURCE_DIR) + "/examples/rules", quiet).ok());
  // The table below names eight rules and the response check at the end needs one as well. The
  // count also exposes files that were skipped while loading.
  ASSERT_GE(set->GetRules().size(), 9u);
  auto e = NewEngine(set, 15, 10 << 20, {WithFailClosed(true)});
  // Each id must match the rule's ID in the pack exactly. Several harmless samples are near
  // misses: "european union trade" has union without select, and o'neil has a quote but no
  // condition after it.
  const struct {
    std::string id;
    Sample attack;
    Sample harmless;
  } cases[] = {
      {"sqli-union-select", {"/items", "id=1%20UNION%20ALL%20SELECT%20password%20FROM%20users", "", {}},
       {"/items", "q=european+union+trade", "", {}}},
      {"sqli-tautology", {"/login", "", "user=admin%27%20OR%20%271%27%3D%271&pass=x", {}},
       {"/login", "", "user=o'neil&pass=secret", {}}},
      {"xss-script-tag", {"/search", "q=%3CScRiPt%3Ealert(1)%3C/script%3E", "", {}},
       {"/search", "q=javascript+tutorial+for+beginners", "", {}}},
      {"xss-event-handler", {"/comment", "", "text=<img src=x onerror=alert(1)>", {}},
       {"/comment", "", "text=the+error+was+fixed", {}}},
      {"lfi-dot-dot-slash", {"/download", "file=..%2F..%2Fetc%2Fhosts", "", {}},
       {"/download", "file=report-2026.pdf", "", {}}},
      {"lfi-sensitive-file", {"/static", "f=/etc/passwd", "", {}}, {"/static", "f=/etc/hosts.txt", "", {}}},
      {"rce-shell-chain", {"/ping", "host=127.0.0.1%3Bcat%20/etc/hosts", "", {}},
       {"/ping", "host=example.com", "", {}}},
      {"scanner-user-agent", {"/", "", "", {{"User-Agent", "sqlmap/1.7.2#stable (https://sqlmap.org)"}}},
       {"/", "", "", {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/130.0"}}}},
  };
  for (const auto& c : cases) {
    const RequestVerdict bad = evaluate(*e, c.attack);
    EXPECT_TRUE(bad.blocked) << c.id;
    // Being blocked is not proof enough, since another rule could have done it; the named rule has
    // to be among those reported. Further matches are allowed.
    EXPECT_NE(std::find(bad.rules.begin(), bad.rules.end(), c.id), bad.rules.end()) << c.id;
    const RequestVerdict good = evaluate(*e, c.harmless);
    // The first matching rule is printed as a hint. The empty check comes first because indexing
    // an empty vector is undefined.
    EXPECT_FALSE(good.blocked) << c.id << " " << (good.rules.empty() ? "" : good.rules[0]);
    EXPECT_TRUE(good.rules.empty()) << c.id << " " << (good.rules.empty() ? "" : good.rules[0]);
  }
  // Response text goes through a separate, synchronous call: a database error message is stopped
  // and an ordinary page is not.
  EXPECT_TRUE(e->EvaluateResponse("Error: You have an error in your SQL syntax near ''").blocked);
  EXPECT_FALSE(e->EvaluateResponse("<html><body>Welcome back</body></html>").blocked);
}

}  // namespace
}  // namespace brivel::engine
