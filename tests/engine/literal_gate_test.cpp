#include "engine/literal_gate.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/vector_paths.hpp"
#include "base/strings.hpp"
#include "engine/compiled.hpp"
#include "engine/engine.hpp"
#include "engine/match.hpp"
#include "engine/rule.hpp"
#include "inspect/decoder.hpp"
#include "log/logger.hpp"

namespace brivel::engine {
namespace {

// Whether a POST with this body is blocked.
bool evaluateBody(Engine& e, const std::string& body) {
  http::Request r;
  r.Method = "POST";
  r.URL.Path = "/";
  r.RemoteAddr = "10.0.0.1:5000";
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_unique<http::StringBody>(body);
  boost::asio::io_context ioc;
  bool blocked = false;
  boost::asio::co_spawn(ioc, e.EvaluateRequest(r, "203.0.113.7"), [&](std::exception_ptr ex, RequestVerdict v) {
    if (ex) std::rethrow_exception(ex);
    blocked = v.blocked;
  });
  ioc.run();
  return blocked;
}

TEST(LiteralGate, BuiltOnlyWhereItCanDecide) {
  const struct {
    std::vector<std::string> patterns;
    bool gate;
  } cases[] = {
      {{"union\\s+select"}, true},
      {{"(?:etc/passwd|boot\\.ini)", "sqlstate\\[\\d+\\]"}, true},
      {{"\\d{3,}"}, false},                   // needs no literal: may match anything
      {{"union", "\\w+@\\w+"}, false},        // one such pattern is enough
      {{"caf\xc3\xa9 cr\xc3\xa8me"}, false},  // literals beyond ASCII
      {{"(?:a|b)c"}, false},                  // atoms shorter than three bytes
      {{"(?:zq1|xv3|jk4|fw5|gy6)"}, false},   // more than four anchor pairs would be needed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiteralGate::Build(c.patterns, RuleRegexOptions()) != nullptr, c.gate) << c.patterns[0];
  }
}

TEST(LiteralGate, DecidesLargeBodies) {
  const auto g =
      LiteralGate::Build({"you have an error in your sql syntax", "ora-0(?:0933|1756):"}, RuleRegexOptions());
  ASSERT_NE(g, nullptr);
  std::string page(64 * 1024, 'b');
  EXPECT_FALSE(g->MayMatch(page));
  page.replace(40000, 11, "ora-01756: ");
  EXPECT_TRUE(g->MayMatch(page));
  // A text dense with anchor pairs is handed to the automaton undecided.
  std::string dense;
  while (dense.size() < 64 * 1024) dense += "sql ";
  EXPECT_TRUE(g->MayMatch(dense));
  EXPECT_TRUE(g->MayMatch("you have an error in your sql syntax near"));
  EXPECT_FALSE(g->MayMatch("you have an error in your sq"));  // cut short at the end
}

// The anchored search finds exactly the atoms a plain search finds, wherever
// they stand (text edges, overlapping, repeated).
// With and without the AVX2 search where the processor has it.
class LiteralGateSearch : public testing::VectorPaths {};

TEST_P(LiteralGateSearch, FindsWhatAPlainSearchFinds) {
  const auto g = LiteralGate::Build(
      {"(?:sqlite3::sqlexception|mysql_fetch_array|ora-00933)", "<script", "javascript:", "etc/passwd"},
      RuleRegexOptions());
  ASSERT_NE(g, nullptr);
  const std::vector<std::string>& atoms = g->Atoms();
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    // Up to a few 64-byte blocks, with atoms across their borders.
    std::string text;
    const size_t length = rng() % 400;
    while (text.size() < length) {
      const std::string& a = atoms[rng() % atoms.size()];
      text +=
          rng() % 3 == 0 ? a.substr(0, rng() % (a.size() + 1)) : std::string(1, static_cast<char>('a' + rng() % 26));
      if (rng() % 7 == 0) text += a;
    }
    std::vector<int> want;
    for (size_t i = 0; i < atoms.size(); ++i) {
      if (text.find(atoms[i]) != std::string::npos) want.push_back(static_cast<int>(i));
    }
    auto found = g->FindAtoms(text);
    if (!found) continue;  // anchors too dense to be worth it: the automaton decides
    std::vector<int> got = *found;
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << text;
  }
}

BRIVEL_BOTH_VECTOR_PATHS(LiteralGateSearch);

// Text padded to a body the gate decides, the given text in its middle.
std::string padded(const std::string& text) {
  std::string filler;
  while (filler.size() < 1000) filler += "<p>nothing to see here, move along.</p>\n";
  return filler + text + filler;
}

// RE2 matches U+017F for "s" and U+212A for "k", with or without (?i) in the
// pattern, and the atoms hold the ASCII letter: a large body must be decided
// as a short one is, in either phase, and the gate alone must never answer
// "cannot match" where RE2 matches (U+212A reaches it only where the text was
// not lower-cased beyond ASCII).
TEST(LiteralGate, FoldsAsRE2Does) {
  const struct {
    std::string pattern;
    std::string text;
  } cases[] = {
      {"(?i)internal-secret", "internal-\xc5\xbf" "ecret"},
      {"(?i)private-key", "private-\xe2\x84\xaa" "ey"},
      {"internal-\xc5\xbf" "ecret", "internal-\xc5\xbf" "ecret"},  // no (?i): the atom is still ASCII
      {"(?i)(?:api|private)-[k]ey-[s]tore", "api-\xe2\x84\xaa" "ey-\xc5\xbf" "tore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const RE2 re(c.pattern, RuleRegexOptions());
    ASSERT_TRUE(RE2::PartialMatch(c.text, re));
    const auto g = LiteralGate::Build({c.pattern}, RuleRegexOptions());
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->MayMatch(padded(c.text)));
    const auto bytes = ByteGate::Build({c.pattern}, RuleRegexOptions());
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(bytes->MayMatch(padded(c.text)));
    for (const char* phase : {"resp_body", "req_body"}) {
      Rule r;
      r.ID = "leak";
      r.Phase = phase;
      r.Targets = {"body"};
      r.Operator = "regex";
      r.Pattern = c.pattern;
      r.Action = "block";
      r.Enabled = true;
      ASSERT_TRUE(r.Compile().ok());
      auto set = std::make_shared<RuleSet>();
      set->Install({std::make_shared<const Rule>(std::move(r))});
      const auto e = NewEngine(set, 15, 10 << 20, {});
      for (const std::string& body : {c.text, padded(c.text)}) {
        const bool blocked =
            phase == std::string_view("resp_body") ? e->EvaluateResponse(body).blocked : evaluateBody(*e, body);
        EXPECT_TRUE(blocked) << phase << ", " << body.size() << " bytes";
      }
    }
  }
}

// The folding characters the gate knows are exactly those RE2 matches for
// some ASCII letter under (?i), asked of every code point.
TEST(LiteralGate, KnowsEveryCharacterRE2FoldsOntoASCII) {
  const RE2 ascii("(?i)[\\x00-\\x7f]");
  std::vector<std::pair<std::string, char>> want;
  for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    std::string s;
    AppendRune(s, c);
    if (!RE2::FullMatch(s, ascii)) continue;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      if (RE2::FullMatch(s, RE2(std::string("(?i)") + letter))) want.emplace_back(s, letter);
    }
  }
  std::vector<std::pair<std::string, char>> known;
  for (const auto& f : LiteralGate::kFoldedOntoASCII) known.emplace_back(std::string(f.utf8), f.letter);
  EXPECT_EQ(known, want);
}

// Every line of the pack's corpus (attacks and benign requests, the whole
// request line), decoded and lower-cased as inspection sees values.
std::vector<std::string> corePackCorpus() {
  std::vector<std::string> texts;
  for (const auto& f : std::filesystem::directory_iterator(BRIVEL_SOURCE_DIR "/rules/tests")) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);) texts.push_back(inspect::NormalizeText(line));
  }
  return texts;
}

// Each pattern of the pack gated on its own by Gate: no text the pattern
// matches may be called a "cannot match". Counts the patterns gated and the
// matches checked.
template <class Gate>
void expectEachGateKeepsItsMatches(const RuleSet& set, const std::vector<std::string>& texts, size_t& gated,
                                   size_t& matches) {
  for (const auto& rule : set.GetRules()) {
    if (!rule || !rule->compiled.re) continue;
    const RE2& re = *rule->compiled.re;
    const auto g = Gate::Build({re.pattern()}, RuleRegexOptions());
    if (!g) continue;
    ++gated;
    for (const std::string& t : texts) {
      if (!RE2::PartialMatch(t, re)) continue;
      ++matches;
      ASSERT_TRUE(g->MayMatch(t)) << rule->ID << " on " << t;
    }
  }
}

// No false "cannot match": every pattern of the core pack, gated on its own,
// against every line of the pack's corpus.
TEST(LiteralGate, NeverHidesAMatchOfTheCorePack) {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  RuleSet set;
  ASSERT_TRUE(set.LoadRulesFromDir(BRIVEL_SOURCE_DIR "/rules", quiet));
  const std::vector<std::string> texts = corePackCorpus();
  ASSERT_GT(texts.size(), 300u);
  size_t gated = 0;
  size_t matches = 0;
  expectEachGateKeepsItsMatches<LiteralGate>(set, texts, gated, matches);
  EXPECT_GT(gated, 10u);
  EXPECT_GT(matches, 100u);
}

TEST(ByteGate, BuiltOnlyWhereItCanDecide) {
  const struct {
    std::vector<std::string> patterns;
    bool gate;
  } cases[] = {
      {{"union\\s+select"}, true},
      {{"%[\\w.-]+;\\s*\\]\\s*>"}, true},        // literals of one byte: no pair gate
      {{"(?:zq1|xv3|jk4|fw5|gy6)", "<!entity"}, true},  // more literals than four pairs find
      {{"union", "\\w+@\\w+"}, true},
      {{"\\d{3,}"}, true},    // one of ten digits
      {{"[^x]{3,}"}, false},  // needs no byte in particular
      {{"union", "\\w+"}, false},
      {{"caf\xc3\xa9 cr\xc3\xa8me"}, false},  // literals beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ByteGate::Build(c.patterns, RuleRegexOptions()) != nullptr, c.gate) << c.patterns[0];
  }
}

// The coarser gate decides by the bytes a text holds, wherever they stand.
TEST(ByteGate, DecidesBodiesByTheBytesTheyHold) {
  const auto g = ByteGate::Build({"%[\\w.-]+;\\s*\\]\\s*>", "<!entity\\b", "\"@type\"\\s*:"}, RuleRegexOptions());
  ASSERT_NE(g, nullptr);
  std::string form;
  while (form.size() < 2048) form += "comment=great product, fast delivery&rating=5&name=jane doe&";
  EXPECT_FALSE(g->MayMatch(form));
  EXPECT_FALSE(g->MayMatch(""));
  for (std::string_view inside : {"%ext;]>", "<!entity", "{\"@type\": 1}", "% ; ] >", "<!doctype x [<!entity"}) {
    std::string body = form;
    body.insert(1000, inside);
    EXPECT_TRUE(g->MayMatch(body)) << inside;
  }
  // Bytes of every pattern's literals, scattered: "may match" (the price of
  // deciding by bytes), decided early in a long text.
  std::string scattered = "% ; ] > < ! e n t i y \" @ t y p : " + std::string(64 * 1024, 'b');
  EXPECT_TRUE(g->MayMatch(scattered));
  // Without one byte of each pattern ("%", "<", "@"): cannot match.
  EXPECT_FALSE(g->MayMatch(form + "; ] > !entity \"type\" :"));
}

// Whatever a rule's body pattern is, a large body that matches it is caught
// when only the byte gate can be built for the body's rules.
TEST(ByteGate, LargeBodiesMatchAsShortOnesDo) {
  Rule r;
  r.ID = "entity";
  r.Phase = "req_body";
  r.Targets = {"body"};
  r.Operator = "regex";
  r.Pattern = "%[\\w.-]+;\\s*\\]\\s*>";
  r.Action = "block";
  r.Enabled = true;
  ASSERT_TRUE(r.Compile().ok());
  ASSERT_EQ(LiteralGate::Build({r.Pattern}, RuleRegexOptions()), nullptr);
  auto set = std::make_shared<RuleSet>();
  set->Install({std::make_shared<const Rule>(std::move(r))});
  const auto e = NewEngine(set, 15, 10 << 20, {});
  EXPECT_TRUE(evaluateBody(*e, padded("<!doctype x [%ext;]>")));
  EXPECT_TRUE(evaluateBody(*e, padded("<!doctype x [%25ext;]>")));  // found once decoded
  EXPECT_FALSE(evaluateBody(*e, padded("<!doctype x [ext;]>")));
}

// No false "cannot match": every pattern of the core pack on its own, and
// the request body patterns together, against every line of the pack's
// corpus as inspection sees it.
TEST(ByteGate, NeverHidesAMatchOfTheCorePack) {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  RuleSet set;
  ASSERT_TRUE(set.LoadRulesFromDir(BRIVEL_SOURCE_DIR "/rules", quiet));
  const std::vector<std::string> texts = corePackCorpus();
  ASSERT_GT(texts.size(), 300u);
  size_t gated = 0;
  size_t matches = 0;
  expectEachGateKeepsItsMatches<ByteGate>(set, texts, gated, matches);
  std::vector<std::string> bodyPatterns;
  for (const auto& rule : set.GetRules()) {
    if (rule && rule->compiled.re && rule->phase == Phase::kRequest &&
        std::find(rule->compiled.targets.begin(), rule->compiled.targets.end(), Target::kBody) !=
            rule->compiled.targets.end()) {
      bodyPatterns.push_back(rule->compiled.re->pattern());
    }
  }
  EXPECT_GT(gated, 50u);
  EXPECT_GT(matches, 300u);
  ASSERT_FALSE(bodyPatterns.empty());
  const auto body = ByteGate::Build(bodyPatterns, RuleRegexOptions());
  ASSERT_NE(body, nullptr);
  for (const std::string& t : texts) {
    bool any = false;
    for (const std::string& p : bodyPatterns) any = any || RE2::PartialMatch(t, RE2(p, RuleRegexOptions()));
    if (any) {
      EXPECT_TRUE(body->MayMatch(t)) << t;
    }
  }
}

// A response rule on the body.
RulePtr responseRule(std::string id, std::string op, std::string pattern) {
  Rule r;
  r.ID = std::move(id);
  r.Phase = "resp_body";
  r.Targets = {"body"};
  r.Operator = std::move(op);
  r.Pattern = std::move(pattern);
  r.Action = "block";
  r.Enabled = true;
  EXPECT_TRUE(r.Compile().ok()) << r.ID;
  return std::make_shared<const Rule>(std::move(r));
}

// Pages as sites answer them: markup, links with "&amp;", "+" in phone
// numbers, "100%", non-ASCII names; and prose with its "&lt;" and "&gt;".
std::string orderPage() {
  std::string page;
  for (int n = 1; page.size() < 64 * 1024; ++n) {
    const std::string id = std::to_string(n);
    page += "<div class=\"order-row\" data-id=\"" + id + "\"><a href=\"/orders/view?id=" + id +
            "&amp;tab=items\">Order #" + id + "</a><span style=\"width:100%\">Shipped</span><p>Delivered to "
            "M\xc3\xbcller GmbH, Hauptstra\xc3\x9f" "e " + id + ". Questions? Call +49 30 1234 " + id + ".</p></div>\n";
  }
  return page;
}

std::string prosePage() {
  std::string page = "<html><body>\n";
  while (page.size() < 64 * 1024) {
    page += "<p>THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND &mdash; see &lt;https://example.org/"
            "licenses/&gt; for the terms &amp; conditions. You may convey verbatim copies of the Program's source "
            "code as you receive it, in any medium.</p>\n";
  }
  return page + "</body></html>";
}

// Bodies that no rule matches are judged from their undecoded bytes, and the
// verdict must be the one of the normalised body in every case: the rules
// (the pack's response rule among them) against pages, and against bodies
// whose literals only decoding makes, each as it stands and inside a page.
TEST(LiteralGate, ResponseVerdictsAsIfNormalised) {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  RuleSet pack;
  ASSERT_TRUE(pack.LoadRulesFromDir(BRIVEL_SOURCE_DIR "/rules", quiet));
  std::vector<RulePtr> rules;
  for (const auto& r : pack.GetRules()) {
    if (r && r->phase == Phase::kResponse) rules.push_back(r);
  }
  ASSERT_FALSE(rules.empty());
  const auto packOnly = CompileRules(rules);
  rules.push_back(responseRule("union", "contains", "union select"));
  rules.push_back(responseRule("script", "regex", "<script\\b"));
  rules.push_back(responseRule("key", "regex", "(?i)private-key"));
  const std::string made[] = {
      "union+select", "UNION%20SELECT", "&#117;nion select", "un&#x69;on sel&#101;ct", "\\u0075nion select",
      "%2575nion select", "&amp;#117;nion select", "union&#32;select", "&lt;script&gt;",
      "%3Cscript%3E", "&amp;lt;script", "\\u003cscript>", "%26lt;script>", "private-\xe2\x84\xaa" "ey",
      "private&#x2d;key", "private-&#75;ey", "You have an error in your SQL syntax; check the manual",
      "<p>You+have+an+error+in+your+SQL+syntax&#59; near &#39;x&#39; at line 1</p>",
      "sqlstate&#91;42000]: syntax error", "unclosed quotation mark after the character string &#39;a&#39;"};
  const std::string order = orderPage();
  const std::string prose = prosePage();
  // And near misses: a no-break space is no space.
  std::vector<std::string> bodies = {order, prose, "union&nbsp;select" + order, "&lt;scripted" + prose};
  for (const std::string& m : made) {
    bodies.push_back(m);
    bodies.push_back(m + order);
    bodies.push_back(prose.substr(0, 4000) + m + prose.substr(4000));
  }
  auto set = std::make_shared<RuleSet>();
  set->Install(rules);
  const auto fast = NewEngine(set, 15, 10 << 20, {});
  const auto reference = NewEngine(set, 15, 10 << 20, {});
  reference->match = [](const Rule& r, const inspect::RequestData& d) { return Match(r, d); };
  size_t blocked = 0;
  for (const std::string& body : bodies) {
    const auto want = reference->EvaluateResponse(body);
    const auto got = fast->EvaluateResponse(body);
    EXPECT_EQ(got.blocked, want.blocked) << body.substr(0, 200);
    EXPECT_EQ(got.rules, want.rules) << body.substr(0, 200);
    blocked += want.blocked ? 1 : 0;
  }
  EXPECT_GE(blocked, std::size(made) * 2);
  // And bodies pieced together from escapes, words and their parts, after a
  // page's first bytes (so that they are large enough for the gate).
  const std::string pieces[] = {"union", "UNION", " ", "+", "select", "sel", "ect", "%20", "%2B", "%25", "%75",
                                "%", "&", "&amp;", "&#117;", "&#32;", "&lt;", "&#x3c;", "script", "&nbsp;", "\\u",
                                "\\u0075", "\\u003c", "<", ">", "#", ";", "private-", "\xe2\x84\xaa", "ey",
                                "&#75;", "\xc5\xbf", "sql syntax", "you have an error in your ", "&#59;"};
  std::mt19937 rng(29);
  const std::string head = order.substr(0, 1100);
  for (int round = 0; round < 3000; ++round) {
    std::string body = head;
    for (size_t k = rng() % 10; k > 0; --k) body += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(fast->EvaluateResponse(body).rules, reference->EvaluateResponse(body).rules) << body.substr(1100);
  }
  // And every line of the pack's corpora (attacks, held-out attacks, benign
  // requests, JSON-escaped as they are stored) as a body, alone and ahead of
  // a page.
  size_t lines = 0;
  for (const char* dir : {"/rules/tests", "/rules/heldout"}) {
    for (const auto& f : std::filesystem::directory_iterator(std::string(BRIVEL_SOURCE_DIR) + dir)) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        ++lines;
        for (const std::string& body : {line, line + head}) {
          ASSERT_EQ(fast->EvaluateResponse(body).rules, reference->EvaluateResponse(body).rules) << line;
        }
      }
    }
  }
  EXPECT_GT(lines, 1000u);
  // The pages themselves skip normalising under the pack; none of the made
  // literals does.
  EXPECT_TRUE(packOnly->responseFilter.RulesOutUndecodedBody(order));
  EXPECT_TRUE(packOnly->responseFilter.RulesOutUndecodedBody(prose));
  const auto compiled = CompileRules(rules);
  EXPECT_TRUE(compiled->responseFilter.RulesOutUndecodedBody(order));
  for (const std::string& m : made) {
    EXPECT_FALSE(compiled->responseFilter.RulesOutUndecodedBody(m + order)) << m;
  }
}

}  // namespace
}  // namespace brivel::engine
