/*
 * Runs the command's Main in-process on rule and case files written to a temporary directory, then
 * compares its exit status and both output streams with literal text. Status 0 means every case
 * came out as expected, 1 that at least one disagreed, and 2 that the arguments or an input could
 * not be used. The shared rule scores 20, and the expected scores and verdicts below are built on
 * that number. File names and line numbers are part of the expected output, so moving a case
 * within its file changes what the assertions must say.
 */
#include "cmd/brivel-ruletest/ruletest.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/process.hpp"

namespace brivel::ruletest {
namespace {

using brivel::testing::TempDir;

struct Outcome {
  int status;
  std::string out, err;
};

// Gives Main fresh streams on each call, so text from one run can't satisfy an assertion about
// another.
Outcome run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int status = Main(args, out, err);
  return {status, out.str(), err.str()};
}

// The pattern keeps its opening angle bracket, so a plain word such as "scripts" does not match.
// Changing the severity changes the scores expected below.
const char* kRule =
    "- id: no-script\n  phase: req_body\n  targets: [args, body]\n  operator: contains\n  pattern: <script\n"
    "  severity: 20\n  enabled: true\n";

TEST(RuleTest, ReportsPerClassAndDisagreements) {
  TempDir d;
  const std::string rules = d.Write("rules/r.yaml", kRule);
  const std::string cases = d.Write(
      "cases.jsonl",
      "{\"name\": \"query\", \"class\": \"xss\", \"expect\": \"block\", \"uri\": \"/?q=%3Cscript%3E\"}\n"
      "\n"
      "{\"class\": \"xss\", \"expect\": \"block\", \"method\": \"POST\", \"uri\": \"/c\", \"body\": \"a=<SCRIPT>\","
      " \"headers\": {\"Content-Type\": \"application/x-www-form-urlencoded\", \"X-Many\": [\"1\", \"2\"]}}\n"
      "{\"name\": \"benign\", \"class\": \"benign\", \"expect\": \"pass\", \"uri\": \"/?q=scripts\"}\n");
  Outcome ok = run({"-rules", d.path() + "/rules", cases});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("xss"), std::string::npos);
  // Both xss cases are blocked, giving 2/2. The benign one passes, giving 1/1, because "scripts"
  // has no angle bracket before it.
  EXPECT_NE(ok.out.find("2/2 100.0%"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("1/1 100.0%"), std::string::npos) << ok.out;

  // With a threshold above the rule's severity the attacks pass: each is listed with its rules and score.
  Outcome high = run({"-rules", d.path() + "/rules", "-threshold", "50", cases});
  // Both attacks score 20, below the threshold of 50, so two cases disagree with their "block" and
  // the status becomes 1.
  EXPECT_EQ(high.status, 1);
  EXPECT_NE(high.out.find(cases + ":1 query: expected block, passed; rules=[no-script] score=20"), std::string::npos)
      << high.out;
  // This case has no name, so the report labels it with its URI.
  EXPECT_NE(high.out.find(cases + ":3 /c: expected block, passed"), std::string::npos) << high.out;
}

// -json: one object per case with its verdict and where each rule matched;
// the tables: which rules fired on the cases expected to pass.
TEST(RuleTest, JSONLinesAndFalsePositives) {
  TempDir d;
  // The second rule matches the bare "scr" and adds only 5. It therefore fires alone on harmless
  // text with a score of 5, and together with no-script for 20 + 5 = 25.
  const std::string rules = d.Write(
      "r.yaml", std::string(kRule) +
                    "- {id: hint, phase: req_body, targets: [args, cookies], operator: contains, pattern: scr, "
                    "severity: 5, enabled: true}\n");
  // The prose case has two arguments containing "scr", yet its expected score is 5 with a single
  // match at args:a: a rule counts once per request, at the first place it matched.
  const std::string cases = d.Write(
      "c.jsonl",
      "{\"name\": \"q\", \"class\": \"xss\", \"expect\": \"block\", \"uri\": \"/?q=%22%3Cscript%3E\"}\n"
      "{\"name\": \"prose\", \"class\": \"benign\", \"expect\": \"pass\", \"uri\": \"/?a=scripts&b=scrolls\"}\n"
      "{\"name\": \"sid\", \"class\": \"benign\", \"expect\": \"pass\", \"uri\": \"/\", "
      "\"headers\": {\"Cookie\": \"sid=scr0123456789\"}}\n"
      "{\"name\": \"html\", \"class\": \"benign\", \"expect\": \"pass\", \"uri\": \"/?t=%3Cscript\"}\n"
      "{\"class\": \"lfi\", \"expect\": \"block\", \"uri\": \"/a/%zz\"}\n");
  Outcome o = run({"-rules", rules, "-json", cases});
  EXPECT_EQ(o.status, 1) << o.err;  // the html case is blocked
  // The comparison is textual, so key order and spacing matter. In the first excerpt the quote is
  // escaped twice: the excerpt itself holds a backslash and a quote, and JSON then escapes both.
  // The cookie's value is masked as three asterisks. The last literal uses the delimiter j because
  // its text contains a parenthesis followed by a quote, which would end a plain raw string.
  const std::vector<std::string> want = {
      R"({"where":")" + cases + R"(:1","name":"q","class":"xss","expect":"block","verdict":"block","score":25,)"
          R"("matches":[{"rule_id":"no-script","location":"args:q","excerpt":"\\\"<script>"},)"
          R"({"rule_id":"hint","location":"args:q","excerpt":"\\\"<script>"}]})",
      R"({"where":")" + cases + R"(:2","name":"prose","class":"benign","expect":"pass","verdict":"pass","score":5,)"
          R"("matches":[{"rule_id":"hint","location":"args:a","excerpt":"scripts"}]})",
      R"({"where":")" + cases + R"(:3","name":"sid","class":"benign","expect":"pass","verdict":"pass","score":5,)"
          R"("matches":[{"rule_id":"hint","location":"cookie:sid","excerpt":"***"}]})",
      R"({"where":")" + cases + R"(:4","name":"html","class":"benign","expect":"pass","verdict":"block","score":25,)"
          R"("matches":[{"rule_id":"no-script","location":"args:t","excerpt":"<script"},)"
          R"({"rule_id":"hint","location":"args:t","excerpt":"<script"}]})",
      R"({"where":")" + cases + R"(:5","name":"","class":"lfi","expect":"block","verdict":"block","score":0,)"
          R"j("matches":[],"refused":"refused by the HTTP server (400: invalid request target)"})j",
  };
  std::string lines;
  for (const std::string& w : want) lines += w + "\n";
  // Equality over the whole stream also shows that -json prints no tables beside the objects.
  EXPECT_EQ(o.out, lines);

  Outcome text = run({"-rules", rules, cases});
  EXPECT_EQ(text.status, 1);
  // Only cases expected to pass are counted. hint fired on prose, sid and html, and of these just
  // html was blocked, hence 3 and 1. no-script fired on html alone. The q case matches both rules
  // but is expected to be blocked, so it adds nothing.
  EXPECT_NE(text.out.find("rules that fired on cases expected to pass:\n"
                          "rule                                        fired  blocked\n"
                          "hint                                            3        1\n"
                          "no-script                                       1        1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find(":4 html: expected pass, blocked; rules=[no-script hint] score=25 "
                          "where=[no-script at args:t: <script; hint at args:t: <script]"),
            std::string::npos)
      << text.out;
}

TEST(RuleTest, RequestsTheServerRefusesCountAsBlocked) {
  TempDir d;
  const std::string rules = d.Write("r.yaml", kRule);
  // Neither request gets as far as the rules: the first has a broken percent escape in its path,
  // the second a Host value that is refused.
  const std::string cases = d.Write("c.jsonl",
                                    "{\"class\": \"lfi\", \"expect\": \"block\", \"uri\": \"/a/%zz\"}\n"
                                    "{\"class\": \"x\", \"expect\": \"block\", \"uri\": \"/\", \"headers\": {\"Host\": \"a@b\"}}\n");
  // Status 0 shows that a refusal satisfies "block" although no rule matched.
  EXPECT_EQ(run({"-rules", rules, cases}).status, 0);
}

TEST(RuleTest, UsageAndInputErrors) {
  TempDir d;
  const std::string rules = d.Write("r.yaml", kRule);
  // Each row pairs an argument list with a fragment of the expected message. The Write calls run
  // while the table is being built, so all the files exist before the first run, and each row uses
  // its own file name to avoid overwriting another's input.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "usage: brivel-ruletest -rules DIR [-threshold N] [-json] FILE..."},
      {{"-rules", rules}, "usage:"},
      {{"-rules", rules, "-threshold", "x", "f"}, "-threshold must be a positive integer"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-rules", rules, d.path() + "/missing.jsonl"}, "missing.jsonl: cannot read the file"},
      {{"-rules", rules, d.Write("bad.jsonl", "{\"class\": \"a\", \"expect\": \"block\", \"uri\": \"/\"}\n{nope\n")},
       "bad.jsonl:2: not JSON"},
      {{"-rules", rules, d.Write("noexp.jsonl", "{\"class\": \"a\", \"uri\": \"/\"}\n")}, "noexp.jsonl:1: missing \"expect\""},
      {{"-rules", rules, d.Write("word.jsonl", "{\"class\": \"a\", \"expect\": \"maybe\", \"uri\": \"/\"}\n")},
       "word.jsonl:1: \"expect\" is maybe"},
      {{"-rules", rules, d.Write("hdr.jsonl", "{\"class\": \"a\", \"expect\": \"pass\", \"uri\": \"/\", \"headers\": {\"A\": 1}}\n")},
       "hdr.jsonl:1: header \"A\" must be a string or a list of strings"},
      {{"-rules", d.Write("broken.yaml", "- id: x\n  operator: regex\n  pattern: \"(\"\n"),
        d.Write("ok.jsonl", "{\"class\": \"a\", \"expect\": \"pass\", \"uri\": \"/\"}\n")},
       "cannot load the rules"},
      {{"-rules", d.path() + "/nowhere", d.Write("ok2.jsonl", "{\"class\": \"a\", \"expect\": \"pass\", \"uri\": \"/\"}\n")},
       "nowhere: no such file or directory"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    // The expected fragment is printed on failure to tell which row of the table went wrong.
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace brivel::ruletest
