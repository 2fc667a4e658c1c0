// The compiled path (one multi-pattern pass per target) must decide every
// rule exactly as the rule-by-rule matcher does: checked over the pack's
// corpus with the core pack and with rules written to stress the translation
// of substrings and equalities into the sets.
#include "engine/compiled.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "cmd/brivel-ruletest/ruletest.hpp"
#include "inspect/decoder.hpp"
#include "support/process.hpp"

namespace brivel::engine {
namespace {

inspect::RequestData decompose(http::Request& r) {
  boost::asio::io_context ioc;
  inspect::RequestData out;
  boost::asio::co_spawn(ioc, inspect::DecomposeRequest(r, 0), [&](std::exception_ptr e, inspect::RequestData d) {
    if (e) std::rethrow_exception(e);
    out = std::move(d);
  });
  ioc.run();
  return out;
}

// Rules whose patterns are awkward as set members: metacharacters, empty
// patterns, anchors, non-ASCII, disabled and negated rules, unknown words.
const char* kAwkward = R"(- {id: a1, phase: req_body, targets: [args, body, headers], operator: contains, pattern: "a.b*c(", enabled: true}
- {id: a2, phase: req_body, targets: [args], operator: contains, pattern: "", enabled: true}
- {id: a3, phase: req_body, targets: [method], operator: eq, pattern: "POST", enabled: true}
- {id: a4, phase: req_body, targets: [args, cookies], operator: eq, pattern: "1", enabled: true}
- {id: a5, phase: req_body, targets: [uri], operator: regex, pattern: "^/api/", enabled: true}
- {id: a6, phase: req_body, targets: [body], operator: regex, pattern: "(?i)SELECT.*FROM$", enabled: true}
- {id: a7, phase: req_body, targets: [args, body], operator: contains, pattern: "ÉCOLE", enabled: true}
- {id: a8, phase: req_body, targets: [args], operator: contains, pattern: "script", enabled: false}
- {id: a9, phase: req_body, targets: [args, body], operator: contains, pattern: "script",
   negate_condition: {targets: [method], operator: eq, pattern: post}, enabled: true}
- {id: a10, phase: req_body, targets: [args, query], operator: Contains, pattern: "x", enabled: true}
- {id: a11, phase: req_body, targets: [args], operator: gt, pattern: "5", enabled: true}
- {id: a12, phase: req_body, targets: [remote_addr], operator: ip_match, pattern: "198.51.100.0/24", enabled: true}
- {id: a13, phase: req_body, targets: [args_names, headers], operator: eq, pattern: "q", enabled: true}
- {id: a14, phase: req_body, targets: [body], operator: contains, pattern: "\\u00", enabled: true}
- {id: r1, phase: resp_body, targets: [body], operator: contains, pattern: "<script", enabled: true}
- {id: r2, phase: resp_body, targets: [body], operator: regex, pattern: "^<!doctype", enabled: true}
)";

TEST(Prefilter, DecidesEveryRuleAsTheRuleByRuleMatcher) {
  brivel::testing::TempDir dir;
  dir.Write("rules/awkward.yaml", kAwkward);
  std::filesystem::copy(std::string(BRIVEL_SOURCE_DIR) + "/rules", dir.path() + "/rules/core",
                        std::filesystem::copy_options::recursive);
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  RuleSet set;
  ASSERT_TRUE(set.LoadRulesFromDir(dir.path() + "/rules", quiet).ok());
  const auto snap = set.Snapshot();
  ASSERT_GT(snap->request.size(), 80u);

  size_t cases = 0, matches = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BRIVEL_SOURCE_DIR) + "/rules/tests")) {
    auto all = ruletest::ReadCases(entry.path().string());
    ASSERT_TRUE(all.ok()) << all.error().message();
    for (const ruletest::Case& c : *all) {
      auto r = ruletest::BuildRequest(c);
      if (!r) continue;
      ++cases;
      inspect::RequestData d = decompose(*r);
      d.RemoteAddr = "198.51.100.7";
      std::vector<uint16_t> hits(snap->request.size(), 0);
      snap->requestFilter.Run(d, hits);
      for (size_t i = 0; i < snap->request.size(); ++i) {
        const Rule& rule = *snap->request[i];
        const bool want = Match(rule, d);
        matches += want ? 1 : 0;
        EXPECT_EQ(MatchWithHits(rule, d, snap->requestFilter.Covered(i), hits[i]), want) << rule.ID << " " << c.where;
      }
      // The same bodies as responses.
      inspect::RequestData resp;
      resp.Body = inspect::NormalizeText(c.body.empty() ? c.uri : c.body);
      std::vector<uint16_t> rhits(snap->response.size(), 0);
      snap->responseFilter.Run(resp, rhits);
      for (size_t i = 0; i < snap->response.size(); ++i) {
        const Rule& rule = *snap->response[i];
        EXPECT_EQ(MatchWithHits(rule, resp, snap->responseFilter.Covered(i), rhits[i]), Match(rule, resp))
            << rule.ID << " " << c.where;
      }
    }
  }
  EXPECT_GT(cases, 500u);
  EXPECT_GT(matches, 500u);  // the comparison is not between two "no"s
}

}  // namespace
}  // namespace brivel::engine
