#include "engine/match.hpp"

#include "engine/compiled.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace brivel::engine {
namespace {

// Compiles after all fields are set, so a caller that changes the rule afterwards must compile it
// again. Unknown targets and operators pass through here too: they compile without error and
// simply match nothing. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
Rule rule(std::vector<std::string> targets, std::string op, std::string pattern, bool enabled = true) {
  Rule r;
  r.ID = "t";
  r.Targets = std::move(targets);
  r.Operator = std::move(op);
  r.Pattern = std::move(pattern);
  r.Enabled = enabled;
  EXPECT_TRUE(r.Compile().ok());
  return r;
}

inspect::RequestData data(inspect::FieldList args = {}, std::string remote = "8.8.8.8") {
  inspect::RequestData d;
  d.URI = "/admin/x";
  d.Method = "get";
  d.Args = std::move(args);
  // Each name is stored as the value too, since rules on args_names search the value. The list is
  // built once from the arguments given here; replacing Args later would leave it unchanged.
  for (const inspect::Field& a : d.Args) d.ArgNames.push_back({a.name, a.name});
  d.Headers = {{"user-agent", "sqlmap/1.7 (https://sqlmap.org)"}, {"accept", "text/html"}};
  d.RemoteAddr = std::move(remote);
  return d;
}

// Checks each rule as the engine decides it against rule-by-rule matching:
// a rule the prefilter covers whole and did not hit is not tested further.
// Counts the rules that matched and those that did not, so that a table of
// cases can show it tried both.
void expectPrefilterAgrees(const Prefilter& filter, const std::vector<const Rule*>& list,
                           const inspect::RequestData& d, const std::string& label, size_t& matched, size_t& missed) {
  std::vector<uint16_t> hits(list.size(), 0);
  filter.Run(d, hits);
  for (size_t i = 0; i < list.size(); ++i) {
    const bool want = Match(*list[i], d);
    (want ? matched : missed) += 1;
    const bool got = !(filter.Complete(i) && hits[i] == 0) && MatchWithHits(*list[i], d, filter.Covered(i), hits[i]);
    EXPECT_EQ(got, want) << label << ": rule " << i << " on " << fmt::format("{}", fmt::join(list[i]->Targets, ","))
                         << " " << list[i]->Operator << " " << list[i]->Pattern;
  }
}

// For gt both sides must be whole numbers: 10 exceeds 9 although it sorts before it as text, while
// an empty value, a leading space, an exponent or twenty digits count as no match rather than an
// error. Patterns are matched whatever their case, as SQLMap and GET show against lower-case data,
// but target and operator names are case-sensitive.
TEST(Match, OperatorsAndTargets) {
  const struct {
    const char* name;
    Rule r;
    inspect::RequestData d;
    bool want;
  } cases[] = {
      {"disabled", rule({"uri"}, "contains", "", false), data(), false},
      {"headers contains any case", rule({"headers"}, "contains", "SQLMap"), data(), true},
      {"gt 101", rule({"args"}, "gt", "100"), data({{"n", "101"}}), true},
      {"gt equal", rule({"args"}, "gt", "100"), data({{"n", "100"}}), false},
      {"gt text", rule({"args"}, "gt", "100"), data({{"n", "abc"}}), false},
      {"gt exponent", rule({"args"}, "gt", "100"), data({{"n", "1e3"}}), false},
      {"gt empty", rule({"args"}, "gt", "100"), data({{"n", ""}}), false},
      {"gt negative", rule({"args"}, "gt", "-10"), data({{"n", "-5"}}), true},
      {"gt space", rule({"args"}, "gt", "100"), data({{"n", " 101"}}), false},
      {"gt numbers not texts", rule({"args"}, "gt", "9"), data({{"n", "10"}}), true},
      {"gt overflow", rule({"args"}, "gt", "1"), data({{"n", "99999999999999999999"}}), false},
      {"ip in net", rule({"remote_addr"}, "ip_match", "10.0.0.0/8"), data({}, "10.1.2.3"), true},
      {"ip outside", rule({"remote_addr"}, "ip_match", "10.0.0.0/8"), data({}, "11.0.0.1"), false},
      {"ip mapped", rule({"remote_addr"}, "ip_match", "10.0.0.0/8"), data({}, "::ffff:10.1.2.3"), true},
      {"ip garbage", rule({"remote_addr"}, "ip_match", "10.0.0.0/8"), data({}, "nope"), false},
      {"eq method", rule({"method"}, "eq", "GET"), data(), true},
      {"regex anchored", rule({"uri"}, "regex", "^/admin"), data(), true},
      {"regex not at start", rule({"uri"}, "regex", "^/x"), data(), false},
      {"unknown target", rule({"Args", "query"}, "contains", ""), data({{"a", "b"}}), false},
      {"unknown operator", rule({"uri"}, "Regex", "admin"), data(), false},
      {"empty contains on empty body", rule({"body"}, "contains", ""), data(), true},
      {"empty args", rule({"args"}, "contains", ""), data(), false},
      {"no targets", rule({}, "contains", ""), data(), false},
      {"every value of a name", rule({"args"}, "eq", "attack"), data({{"q", "1"}, {"q", "attack"}}), true},
      {"argument names", rule({"args_names"}, "contains", "__proto__"), data({{"__proto__[x]", "1"}}), true},
      {"names are not values", rule({"args"}, "contains", "__proto__"), data({{"__proto__[x]", "1"}}), false},
      {"file names", rule({"files"}, "contains", ".php"), [] {
         // The same request serves both file rows: the name sits only in Files, so a rule on files
         // finds it and one on args does not.
         auto d = data();
         d.Files = {{"avatar", "shell.php", inspect::Source::kFile}};
         return d;
       }(), true},
      {"file names are not values", rule({"args"}, "contains", ".php"), [] {
         auto d = data();
         d.Files = {{"avatar", "shell.php", inspect::Source::kFile}};
         return d;
       }(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Match(c.r, c.d), c.want) << c.name;
}

TEST(Match, NegateCondition) {
  Rule r = rule({"args"}, "contains", "union select");
  r.NegateCondition = Condition{{"remote_addr"}, "ip_match", "192.168.0.0/16", {}};
  // The condition was added after rule() had compiled, so its network pattern needs this second
  // compilation.
  ASSERT_TRUE(r.Compile().ok());
  EXPECT_FALSE(Match(r, data({{"q", "1 union select 2"}}, "192.168.1.1")));
  EXPECT_TRUE(Match(r, data({{"q", "1 union select 2"}}, "8.8.8.8")));
  EXPECT_FALSE(Match(r, data({{"q", "harmless"}}, "8.8.8.8")));
  Rule empty = rule({"args"}, "contains", "x");
  empty.NegateCondition = Condition{};
  EXPECT_TRUE(Match(empty, data({{"q", "x"}})));  // no condition targets: never vetoes
}

// The prefilter's hits are per target: one text in several targets (or in
// one only, repeated or not) must decide every rule as the rule-by-rule
// matcher does, including rules reading a single one of those targets. (A
// prefilter that shares its scans between targets must still hand each rule
// only the hits of the targets it reads.)
TEST(Match, PrefilterDecidesTextsSharedAcrossTargetsLikeRuleByRule) {
  const std::vector<std::vector<std::string>> targetSets = {
      {"args"},    {"args_names"}, {"cookies"}, {"headers"},         {"uri"},  {"files"},
      {"method"},  {"body"},       {"args", "args_names"},           {"cookies", "headers", "uri"},
      {"args", "body"},            {"args_names", "files", "cookies", "headers", "uri", "args", "method", "body"},
  };
  std::vector<Rule> rules;
  for (const auto& ts : targetSets) {
    for (const auto& [op, pattern] : std::vector<std::pair<std::string, std::string>>{
             {"contains", "evil"}, {"eq", "evil"}, {"regex", "^ev[i]l$"}, {"regex", "post"}, {"gt", "5"}}) {
      rules.push_back(rule(ts, op, pattern));
    }
  }
  std::vector<const Rule*> list;
  for (const Rule& r : rules) list.push_back(&r);
  const Prefilter filter(list);

  using inspect::Field;
  const struct {
    const char* name;
    inspect::RequestData d;
  } cases[] = {
      {"nowhere", data({{"q", "fine"}})},
      {"value only", data({{"q", "evil"}})},
      {"name only", [] {
         auto d = data({{"q", "1"}});
         d.ArgNames = {{"evil", "evil"}};
         return d;
       }()},
      {"name and value", data({{"evil", "evil"}})},
      {"cookie and header, not args", [] {
         auto d = data({{"q", "fine"}});
         d.Cookies = {{"c", "evil"}};
         d.Headers.push_back({"x", "an evil one"});
         return d;
       }()},
      {"file name and uri", [] {
         auto d = data();
         d.Files = {{"f", "evil", inspect::Source::kFile}};
         d.URI = "evil";
         return d;
       }()},
      {"body only", [] {
         auto d = data();
         d.Body = "q=evil&n=9";
         return d;
       }()},
      {"method", [] {
         auto d = data({{"m", "get"}});
         d.Method = "post";
         return d;
       }()},
      {"repeated across and within targets", [] {
         auto d = data({{"a", "evil"}, {"b", "evil"}, {"c", "7"}});
         d.Cookies = {{"c", "evil"}, {"d", "7"}};
         d.Body = "evil";
         return d;
       }()},
  };
  size_t matched = 0, missed = 0;
  for (const auto& c : cases) expectPrefilterAgrees(filter, list, c.d, c.name, matched, missed);
  EXPECT_GT(matched, 50u);  // both answers are compared, not only "no"
  EXPECT_GT(missed, 50u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(filter.Complete(i), list[i]->Operator != "gt") << i;  // every set operand is taken
  }
}

// Targets of many values, scanned value by value once per distinct text:
// the answer must be the one each value alone gives, for anchors (at each
// value's ends, not at a newline inside it), nothing across two values,
// line breaks, empty, repeated and long values, and many values.
TEST(Match, PrefilterDecidesManyValuesLikeRuleByRule) {
  std::vector<Rule> rules;
  for (const auto& [op, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"regex", "^evil$"},
           {"regex", "^ev"},
           {"regex", "il$"},
           {"regex", "\\bevil\\b"},
           {"regex", "evil\\s+twin"},
           {"regex", "a[^z]*b"},
           {"regex", "[\\r\\n]\\s*id\\s*$"},
           {"regex", "(?:;|\\n)\\s*ls\\b"},
           {"regex", "--[^\\n]*\\n"},
           {"regex", "\\Aevil"},
           {"regex", "(?-m:^evil)"},
           {"regex", "^$"},
           {"eq", "evil"},
           {"eq", ""},
           {"contains", "il\nev"},
           {"contains", "twin"},
       }) {
    rules.push_back(rule({"args", "headers"}, op, pattern));
  }
  std::vector<const Rule*> list;
  for (const Rule& r : rules) list.push_back(&r);
  const Prefilter filter(list);

  auto args = [](std::vector<std::string> values) {
    inspect::FieldList l;
    for (std::string& v : values) l.push_back({"f", std::move(v)});
    return l;
  };
  std::vector<std::string> manyValues;  // more than a few KiB of them
  for (int i = 0; i < 3000; ++i) manyValues.push_back("v" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::string> values;
  } cases[] = {
      {"one value", {"evil"}},
      {"two values that match only together", {"evil", "twin"}},
      {"anchored in the second value", {"a", "evil"}},
      {"a newline inside a value", {"x\nevil", "b"}},
      {"a value that is a command word", {"id", "ls", "x"}},
      {"the word after a line break inside a value", {"x\nid", "y"}},
      {"comment and newline inside", {"1 --c\nx"}},
      {"across values", {"1 --c", "x"}},
      {"empty value", {"", "evil"}},
      {"no empty value", {"x", "y"}},
      {"repeated", {"evil", "evil", "fine", "evil"}},
      {"long values", {"fine", std::string(300, 'q') + " evil twin", std::string(20000, 'q') + " evil twin"}},
      {"many values", [&] {
         auto v = manyValues;
         v.push_back("evil");
         v.push_back("x;ls");
         return v;
       }()},
      {"nothing", {"fine", "good"}},
  };
  size_t matched = 0, missed = 0;
  for (const auto& c : cases) {
    for (const bool inHeaders : {false, true}) {
      inspect::RequestData d = data();
      if (inHeaders) {
        d.Headers = args(c.values);
      } else {
        d.Args = args(c.values);
      }
      expectPrefilterAgrees(filter, list, d, std::string(c.name) + (inHeaders ? " (headers)" : " (args)"), matched,
                            missed);
    }
  }
  EXPECT_GT(matched, 40u);
  EXPECT_GT(missed, 100u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(filter.Complete(i)) << i;
}

// The prefilter remembers, per thread, the short values a set matched
// nothing in. A remembered answer must never stand for another text (one
// that differs in its last byte, a longer one, one of the longest lengths
// kept or just beyond), another target's patterns, or another rule set's
// (a value passed under one set is judged afresh under its replacement);
// and more distinct values than are kept (a flood) must leave every answer
// as the values alone give it. Each check is made twice, the second time
// with the first answers remembered.
TEST(Match, PrefilterRemembersOnlyWhatTheSameSetSaidOfTheSameText) {
  const std::string longest(160, 'q');  // the longest text remembered
  std::vector<Rule> rulesA = [&] {
    std::vector<Rule> r;
    r.push_back(rule({"args"}, "regex", "evil$"));
    r.push_back(rule({"headers"}, "contains", "probe"));
    r.push_back(rule({"args"}, "regex", longest + "x"));
    r.push_back(rule({"args"}, "regex", "^" + longest + "$"));
    r.push_back(rule({"args"}, "regex", "^v[0-9]*7$"));
    return r;
  }();
  // The same targets and operators, other patterns: a rule set that
  // replaced the first.
  std::vector<Rule> rulesB = [&] {
    std::vector<Rule> r;
    r.push_back(rule({"args"}, "regex", "harmless"));
    r.push_back(rule({"headers"}, "contains", "text/html"));
    return r;
  }();
  auto listOf = [](const std::vector<Rule>& rules) {
    std::vector<const Rule*> l;
    for (const Rule& r : rules) l.push_back(&r);
    return l;
  };
  const std::vector<const Rule*> listA = listOf(rulesA), listB = listOf(rulesB);
  auto filterA = std::make_unique<Prefilter>(listA);

  std::vector<std::string> flood;  // more distinct values than are kept
  for (int i = 0; i < 5000; ++i) flood.push_back("v" + std::to_string(i));
  const struct {
    const char* name;
    inspect::RequestData d;
  } cases[] = {
      {"harmless", data({{"q", "harmless"}, {"p", "probe"}})},
      {"the last byte differs", data({{"q", "evi"}, {"q", "evil"}, {"q", "evim"}})},
      {"a prefix, then the whole", data({{"q", "harmless ev"}, {"q", "harmless evil"}})},
      {"the text of a header in args", [] {
         auto d = data({{"q", "probe"}});
         d.Headers.push_back({"x", "probe"});
         return d;
       }()},
      {"the longest kept and one beyond", data({{"q", longest}, {"q", longest + "x"}})},
      {"one beyond the longest, the longest", data({{"q", longest + "y"}, {"q", longest}})},
      {"a flood", [&] {
         inspect::FieldList l;
         for (const std::string& v : flood) l.push_back({"f", v});
         return data(std::move(l));
       }()},
  };
  size_t matched = 0, missed = 0;
  auto check = [&](const Prefilter& filter, const std::vector<const Rule*>& list, const char* round) {
    for (const auto& c : cases) {
      expectPrefilterAgrees(filter, list, c.d, std::string(round) + ", " + c.name, matched, missed);
    }
  };
  check(*filterA, listA, "first");
  check(*filterA, listA, "again");
  // The first set is gone and another takes its place (maybe at its address).
  filterA.reset();
  const Prefilter filterB(listB);
  check(filterB, listB, "replaced");
  check(filterB, listB, "replaced, again");
  EXPECT_GT(matched, 20u);
  EXPECT_GT(missed, 20u);
}

// Bodies from a few hundred bytes on pass the literal gate before the
// automaton: around that size and above, one holding a match anywhere (at
// its start, at its end, across the middle) is found, and one without is
// passed, as rule by rule.
TEST(Match, PrefilterDecidesBodiesOfEverySizeLikeRuleByRule) {
  std::vector<Rule> rules;
  rules.push_back(rule({"body"}, "contains", "secret"));
  rules.push_back(rule({"body"}, "regex", "api[_-]?key\\s*[:=]\\s*['\"]?[a-z0-9]{8,}"));
  rules.push_back(rule({"body"}, "regex", "-----begin [a-z ]*private key-----"));
  std::vector<const Rule*> list;
  for (const Rule& r : rules) list.push_back(&r);
  const Prefilter filter(list);
  size_t matched = 0, missed = 0;
  for (const size_t size : {size_t{100}, size_t{255}, size_t{256}, size_t{257}, size_t{700}, size_t{1023}, size_t{1024},
                            size_t{5000}}) {
    const std::string filler = [&] {
      std::string f;
      while (f.size() < size) f += "<p>an order of 3 items, shipped on monday; the key is on the mat.</p>\n";
      return f.substr(0, size);
    }();
    const std::string mid = filler.substr(0, size / 2);
    for (const std::string& body : {filler, "secret" + filler, filler + "secret", mid + "api_key = 'abcd1234ef'" + mid,
                                    filler + "-----begin rsa private key-----", mid + "secre" + mid}) {
      inspect::RequestData d = data();
      d.Body = body;
      expectPrefilterAgrees(filter, list, d, std::to_string(body.size()) + " bytes", matched, missed);
    }
  }
  EXPECT_GT(matched, 20u);
  EXPECT_GT(missed, 80u);
}

}  // namespace
}  // namespace brivel::engine
