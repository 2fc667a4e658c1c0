/*
 * Checks how rules get from YAML into a RuleSet and how readers see the set change. Files written
 * to a temporary directory go through LoadRulesFromFile or LoadRulesFromDir, and the ids read back
 * show which rules were kept and in what order. Skipped files and unknown words don't fail a
 * directory load, so those tests read the captured log as well. The last test bypasses files: it
 * installs rules built in memory and compares snapshots within one thread and across several.
 */
#include "engine/rule.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/compiled.hpp"
#include "support/process.hpp"

namespace brivel::engine {
namespace {

using brivel::testing::TempDir;

// The logger's callback holds this object's address, so a Captured must stay where it was built; a
// copy's logger would still write into the original's text.
struct Captured {
  std::string text;
  log::Logger logger{log::Level::kDebug, [this](std::string_view l) { text.append(l); }};
};

// The first rule sets nearly every field, including a negated condition with its own targets; the
// second has no id. The raw literal and YAML's unquoted scalar both keep the backslash, so the
// regex receives \s as written.
const char* const kListFile = R"(- id: sqli-001
  name: SQL injection keywords
  phase: req_headers
  targets: [args, uri]
  operator: regex
  pattern: union\s+select
  severity: 5
  action: block
  enabled: true
  negate_condition:
    targets: [remote_addr]
    operator: ip_match
    pattern: 10.0.0.0/8, 192.168.1.7
- phase: req_body
  targets: [body]
  operator: contains
  pattern: "<script"
  enabled: true
)";

// Keeps the rules' order, so comparing with a list checks the load order as well as which rules
// are there.
std::vector<std::string> ids(const std::vector<RulePtr>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r->ID);
  return out;
}

TEST(LoadRulesFromFile, ListAndSingleForms) {
  TempDir d;
  auto list = LoadRulesFromFile(d.Write("l.yaml", kListFile));
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const Rule& r = *(*list)[0];
  EXPECT_EQ(r.ID, "sqli-001");
  EXPECT_EQ(r.Targets, (std::vector<std::string>{"args", "uri"}));
  EXPECT_EQ(r.Severity, 5);
  EXPECT_TRUE(r.Enabled);
  ASSERT_TRUE(r.compiled.re);
  // The match may start anywhere in the text, and the two spaces are taken by \s+.
  EXPECT_TRUE(RE2::PartialMatch("1 union  select 2", *r.compiled.re));
  ASSERT_TRUE(r.NegateCondition.has_value());
  // One network and one bare address in the pattern give two entries.
  EXPECT_EQ(r.NegateCondition->compiled.nets.size(), 2u);
  EXPECT_EQ((*list)[1]->ID, "");  // an empty id is fine in a list

  // A mapping at the top of a file is a single rule when it has an id, without the list dash.
  auto single = LoadRulesFromFile(d.Write("s.yaml", "id: r1\noperator: eq\npattern: x\n"));
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(ids(*single), std::vector<std::string>{"r1"});

  // A mapping without an id is a file of sections (rules, exclusions), and
  // nothing else.
  EXPECT_FALSE(LoadRulesFromFile(d.Write("noid.yaml", "operator: eq\npattern: x\n")).ok());
  auto wrapped = LoadRulesFromFile(d.Write("wrapped.yaml", "rules:\n  - id: a\n"));
  ASSERT_TRUE(wrapped.ok()) << wrapped.error().message();
  EXPECT_EQ(ids(*wrapped), std::vector<std::string>{"a"});
  // One bad rule rejects the whole file.
  auto bad = LoadRulesFromFile(d.Write("bad.yaml", "- id: ok\n  operator: eq\n- id: broken\n  operator: regex\n  pattern: \"(\"\n"));
  ASSERT_FALSE(bad.ok());
  // The wording is RE2's own, so the loader has to pass the regex error on instead of replacing
  // it.
  EXPECT_NE(bad.error().message().find("missing )"), std::string::npos) << bad.error().message();
  // A severity must be a number; a word fails the file rather than falling back to a default.
  EXPECT_FALSE(LoadRulesFromFile(d.Write("type.yaml", "- id: a\n  severity: high\n")).ok());
  EXPECT_FALSE(LoadRulesFromFile(d.path() + "/absent.yaml").ok());
}

// A bare address becomes a network of full length, /32 or /128. Host bits under a prefix are
// cleared, so an address ending in 7.9 with /16 ends in 0.0. Blanks around pieces are trimmed and
// empty pieces skipped, such as the one after the last comma.
TEST(ParseIPNets, Pieces) {
  auto nets = parseIPNets("10.0.0.1, 2001:db8::1 ,192.168.7.9/16,");
  ASSERT_TRUE(nets.ok());
  ASSERT_EQ(nets->size(), 3u);
  EXPECT_EQ((*nets)[0].String(), "10.0.0.1/32");
  EXPECT_EQ((*nets)[1].String(), "2001:db8::1/128");
  EXPECT_EQ((*nets)[2].String(), "192.168.0.0/16");
  EXPECT_TRUE(parseIPNets(" , ,")->empty());
  auto bad = parseIPNets("10.0.0.1, 10.0.0.300");
  ASSERT_FALSE(bad.ok());
  // The message shows the piece after the default prefix was added, hence the /32 that the input
  // doesn't have.
  EXPECT_NE(bad.error().message().find("10.0.0.300/32"), std::string::npos);
}

TEST(RuleSet, DirectoryWalkOrderAndFailures) {
  TempDir d;
  const std::string root = d.path() + "/rules";
  std::filesystem::create_directories(root + "/b");
  d.Write("rules/a.yaml", "id: a\n");
  d.Write("rules/b/x.yml", "- id: x\n");
  d.Write("rules/c.yaml", "id: c\n");
  // The extension is compared with case, so this file is passed over, as is the JSON one.
  d.Write("rules/d.YAML", "id: upper\n");
  d.Write("rules/e.json", "id: json\n");
  d.Write("rules/f.yaml", "operator: eq\n");  // no id: skipped with a record
  Captured log;
  RuleSet set;
  ASSERT_TRUE(set.LoadRulesFromDir(root, log.logger).ok());
  // Subdirectory b is walked at its place in name order, between a.yaml and c.yaml, so x comes
  // second. The load succeeds although f.yaml was rejected.
  EXPECT_EQ(ids(set.GetRules()), (std::vector<std::string>{"a", "x", "c"}));
  EXPECT_NE(log.text.find("level=ERROR msg=\"failed to load rule file, skipping\" path=" + root + "/f.yaml"),
            std::string::npos);
  // Counts the rules installed, not the files seen: three out of six.
  EXPECT_NE(log.text.find("msg=\"waf rule set updated successfully\" count=3"), std::string::npos);

  // A snapshot keeps its rules across a reload.
  const auto snapshot = set.GetRules();
  std::filesystem::remove(root + "/a.yaml");
  ASSERT_TRUE(set.LoadRulesFromDir(root, log.logger).ok());
  // A load replaces the whole set and doesn't merge, so a rule disappears with its file.
  EXPECT_EQ(ids(set.GetRules()), (std::vector<std::string>{"x", "c"}));
  EXPECT_EQ(ids(snapshot), (std::vector<std::string>{"a", "x", "c"}));

  // An unreadable subdirectory: an error, and the rules stay.
  if (::geteuid() != 0) {  // root reads everything
    ::chmod((root + "/b").c_str(), 0);
    // Unlike a bad file, which is skipped, a directory that can't be walked fails the load. The
    // mode is put back right after so that the directory can be read and removed again.
    EXPECT_FALSE(set.LoadRulesFromDir(root, log.logger).ok());
    ::chmod((root + "/b").c_str(), 0755);
    // Still x and c from the load before.
    EXPECT_EQ(set.GetRules().size(), 2u);
  }
  // A missing directory installs an empty set; a single file loads alone.
  ASSERT_TRUE(set.LoadRulesFromDir(d.path() + "/nowhere", log.logger).ok());
  // Success therefore doesn't mean that any rule was found.
  EXPECT_TRUE(set.GetRules().empty());
  ASSERT_TRUE(set.LoadRulesFromDir(root + "/c.yaml", log.logger).ok());
  EXPECT_EQ(ids(set.GetRules()), std::vector<std::string>{"c"});
}

TEST(RuleSet, UnknownWordsAreLoadedButReported) {
  TempDir d;
  // Rule t1 has five unknown words, among them Regex, which differs from a known operator only in
  // case. The second rule uses known words only.
  const std::string path = d.Write("typo.yaml",
                                   "- id: t1\n  phase: request\n  targets: [args, query]\n  operator: Regex\n"
                                   "  pattern: x\n  action: blok\n  enabled: true\n"
                                   "  negate_condition: {targets: [remote_adr], operator: ip_match, pattern: 10.0.0.1}\n"
                                   "- id: fine\n  phase: req_body\n  targets: [args_names]\n  operator: contains\n"
                                   "  action: log\n");
  Captured log;
  RuleSet set;
  ASSERT_TRUE(set.LoadRulesFromDir(path, log.logger).ok());
  EXPECT_EQ(set.GetRules().size(), 2u);
  // Each word gets its own record. The last field name contains a space and so is quoted in the
  // log.
  for (const char* want : {"field=phase word=request", "field=target word=query", "field=operator word=Regex",
                           "field=action word=blok", "field=\"negate_condition target\" word=remote_adr"}) {
    EXPECT_NE(log.text.find("level=WARN msg=\"rule uses an unknown word and will not match as written\" path=" + path +
                            " rule_id=t1 " + want),
              std::string::npos)
        << want << "\n"
        << log.text;
  }
  EXPECT_EQ(log.text.find("rule_id=fine"), std::string::npos);
}

}  // namespace
// Builds a rule without the loader, so it must call Compile() itself, and do so before the rule
// becomes const. The check is an EXPECT because gtest's ASSERT macros work only in functions
// returning void.
RulePtr compiledRule(const std::string& id, const std::string& phase) {
  Rule r;
  r.ID = id;
  r.Phase = phase;
  r.Targets = {"body"};
  r.Operator = "contains";
  r.Pattern = "x";
  r.Action = "block";
  r.Enabled = true;
  EXPECT_TRUE(r.Compile().ok());
  return std::make_shared<const Rule>(std::move(r));
}

// A thread keeps the set it took last: every install must be seen at once,
// by the thread that made it and by others, two sets on one thread must not
// answer for each other, and a snapshot taken before a load keeps its rules.
TEST(RuleSet, SnapshotsFollowEveryInstall) {
  RuleSet a;
  RuleSet b;
  // A set that never loaded anything still gives a snapshot that can be dereferenced, with an
  // empty list.
  EXPECT_TRUE(a.Snapshot()->all.empty());
  EXPECT_FALSE(a.HasResponseRules());
  const auto before = a.Snapshot();
  a.Install({compiledRule("one", "req_body")});
  b.Install({compiledRule("two", "resp_body"), compiledRule("three", "req_body")});
  EXPECT_TRUE(before->all.empty());
  EXPECT_EQ(ids(a.Snapshot()->all), std::vector<std::string>{"one"});
  EXPECT_EQ(ids(b.Snapshot()->all), (std::vector<std::string>{"two", "three"}));
  // Asked again after b on the same thread: a kept snapshot not tied to its own set would answer
  // with two and three here.
  EXPECT_EQ(ids(a.Snapshot()->all), std::vector<std::string>{"one"});
  EXPECT_FALSE(a.HasResponseRules());
  EXPECT_TRUE(b.HasResponseRules());

  std::vector<std::string> seen;
  std::thread other([&] { seen = ids(a.Snapshot()->all); });
  // Joining first makes the other thread's write to seen visible here and keeps the read from
  // racing with it.
  other.join();
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  a.Install({compiledRule("four", "resp_body")});
  EXPECT_EQ(ids(a.Snapshot()->all), std::vector<std::string>{"four"});
  EXPECT_TRUE(a.HasResponseRules());
  std::thread again([&] { seen = ids(a.Snapshot()->all); });
  again.join();
  EXPECT_EQ(seen, std::vector<std::string>{"four"});

  // Readers on other threads while loads replace the set: each snapshot is
  // one whole installed set.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto s = a.Snapshot();
        // The set always holds one rule while the readers run, and four, even and odds all have
        // four letters, so the check holds from the first read on. Anything else counts as a mixed
        // or half-built set.
        if (s->all.size() != 1 || s->all[0]->ID.size() != 4) torn.fetch_add(1);
      }
    });
  }
  // The last pass has i = 199, which is odd, so the set ends up holding odds.
  for (int i = 0; i < 200; ++i) a.Install({compiledRule(i % 2 == 0 ? "even" : "odds", "req_body")});
  stop = true;
  // The readers use locals by reference, so they must have ended before torn is judged and before
  // the test returns.
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(ids(a.Snapshot()->all), std::vector<std::string>{"odds"});
}

}  // namespace brivel::engine
