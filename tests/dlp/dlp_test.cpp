#include "dlp/dlp.hpp"

#include <gtest/gtest.h>

#include "support/vector_paths.hpp"

namespace brivel::dlp {
namespace {

ApplyOptions options(std::string action, std::vector<Pattern> patterns = DefaultPatterns()) {
  ApplyOptions o;
  o.Action = std::move(action);
  o.Patterns = std::move(patterns);
  return o;
}

std::string mask(std::string_view body, std::vector<Pattern> patterns = DefaultPatterns()) {
  return std::string(Apply(body, options("mask", std::move(patterns))).Body());
}

// Every match a scanner reports over the whole text, as substrings.
std::vector<std::string> scan(NextFunc next, std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const Match m = next(text, start);
    if (!m.found) break;
    out.emplace_back(text.substr(m.s, m.e - m.s));
    start = m.e;
  }
  return out;
}

using Strings = std::vector<std::string>;

const std::string kKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1x\n-----END RSA PRIVATE KEY-----";
const std::string kVisa = "4111111111111111";  // Luhn-valid test number

TEST(Boundary, WordBytesAroundPosition) {
  EXPECT_TRUE(boundary("abc", 0));
  EXPECT_TRUE(boundary("abc", 3));
  EXPECT_FALSE(boundary("abc", 1));
  EXPECT_FALSE(boundary("", 0));
  EXPECT_TRUE(boundary("a-", 1));
  EXPECT_FALSE(boundary("--", 1));
  EXPECT_FALSE(boundary("a_b", 1));
  EXPECT_FALSE(boundary("\xc3\xa9", 1));  // bytes above 0x7F are not word bytes
}

// The scanners' vectorised searches, with and without AVX2 where the
// processor has it.
class ScannerPaths : public testing::VectorPaths {};
BRIVEL_BOTH_VECTOR_PATHS(ScannerPaths);

TEST_P(ScannerPaths, Table) {
  const struct {
    NextFunc next;
    std::string text;
    Strings want;
  } cases[] = {
      // Social security numbers need word boundaries on both sides.
      {nextSSN, "ssn 123-45-6789.", {"123-45-6789"}},
      {nextSSN, "123-45-6789", {"123-45-6789"}},
      {nextSSN, "x123-45-6789 1123-45-6789 123-45-67890 _123-45-6789 123-45-6789_", {}},
      {nextSSN, "12-345-6789 123-456-789 123 45 6789", {}},
      {nextSSN, "(123-45-6789)(987-65-4321)", {"123-45-6789", "987-65-4321"}},
      // AWS access key IDs: AKIA or ASIA and 16 digits or capitals, exactly.
      {nextAWS, "key=AKIAIOSFODNN7EXAMPLE;", {"AKIAIOSFODNN7EXAMPLE"}},
      {nextAWS, "ASIA1234567890ABCDEF", {"ASIA1234567890ABCDEF"}},
      {nextAWS, "AKIAIOSFODNN7EXAMPLEX AKIAIOSFODNN7EXAMPL AKIAIOSFODNN7exAMPLE xAKIAIOSFODNN7EXAMPLE", {}},
      {nextAWS, "ABIAIOSFODNN7EXAMPLE AKIBIOSFODNN7EXAMPLE", {}},
      // GitHub tokens: gh[oprsu]_ and at least 36 alphanumerics, the whole run.
      {nextGitHub, "t=ghp_" + std::string(36, 'a') + "!", {"ghp_" + std::string(36, 'a')}},
      {nextGitHub, "ghs_" + std::string(50, 'Z'), {"ghs_" + std::string(50, 'Z')}},
      {nextGitHub, "ghp_" + std::string(35, 'a'), {}},
      {nextGitHub, "ghx_" + std::string(40, 'a') + " xghp_" + std::string(40, 'a'), {}},
      {nextGitHub, "ghp_" + std::string(40, 'a') + "_", {}},
      // Slack tokens: xox[abprs]- then token characters; trailing hyphens trimmed.
      {nextSlack, "xoxb-1234567890-abc", {"xoxb-1234567890-abc"}},
      {nextSlack, "xoxp-123456789012--- next", {"xoxp-123456789012"}},
      {nextSlack, "xoxb-12345 xoxb-1234567890", {"xoxb-1234567890"}},
      {nextSlack, "xoxb-1234567890", {"xoxb-1234567890"}},
      {nextSlack, "xoxb-123456789", {}},  // 14 bytes
      {nextSlack, "axoxb-1234567890 xoxc-1234567890", {}},
      {nextSlack, "xoxb-1234567890_", {}},
      // Payment cards: 13-19 digits, grouped by single spaces or hyphens, Luhn-valid.
      {nextCard, "card " + kVisa + " end", {kVisa}},
      {nextCard, "4111 1111 1111 1111", {"4111 1111 1111 1111"}},
      {nextCard, "4111-1111 1111-1111", {"4111-1111 1111-1111"}},
      {nextCard, "abc4111111111111111xyz", {kVisa}},
      {nextCard, "4111111111111112", {}},
      {nextCard, "411111111116", {}},  // 12 digits, Luhn-valid
      {nextCard, "4111  1111 1111 1111", {}},
      {nextCard, "4111111111111111 123", {kVisa}},
      {nextCard, "4111111111111111003", {"4111111111111111003"}},  // 19 digits, Luhn-valid
      {nextCard, "41111111111111111110", {}},                      // 20 digits
      {nextCard, "4111111111111111 9", {kVisa}},
      {nextCard, "18 4111111111111111", {"18 4111111111111111"}},  // all 18 digits pass
      {nextCard, "12 4111111111111111", {"4111111111111111"}},  // they do not: the next group starts afresh
      {nextCard, "5500-0000-0000-0004-", {"5500-0000-0000-0004"}},
      // Decimals are fractions, whatever their digits: an inline SVG filter's
      // value, a coordinate. A full stop after a word still ends a sentence.
      {nextCard, "tableValues=\"0 0.27843137254902\"", {}},
      {nextCard, "0." + kVisa, {}},
      {nextCard, "No." + kVisa, {kVisa}},
      {nextCard, "<feFuncG type=\"table\" tableValues=\"0 0.27843137254902\"/> and then " + kVisa + " in a long page",
       {kVisa}},
      // Private key blocks, begin to end line; other blocks are not keys.
      {nextPrivateKey, "x" + kKey + "y", {kKey}},
      {nextPrivateKey, "-----BEGIN PRIVATE KEY-----\nabc", {"-----BEGIN PRIVATE KEY-----\nabc"}},
      {nextPrivateKey, "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----", {}},
      {nextPrivateKey, "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----", {}},
      {nextPrivateKey, "-----BEGIN EC PRIVATE KEY-----a-----END CERTIFICATE-----b-----END OPENSSH PRIVATE KEY-----c",
       {"-----BEGIN EC PRIVATE KEY-----a-----END CERTIFICATE-----b-----END OPENSSH PRIVATE KEY-----"}},
      {nextPrivateKey, "-----BEGIN rsa PRIVATE KEY-----\n", {}},
      {nextPrivateKey, "-----BEGIN PRIVATE KEY----", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.next, c.text), c.want) << c.text;
}

TEST(Scanners, AnswerTheLeftmostCandidateAtOrAfterStart) {
  const std::string text = "a 123-45-6789 b 987-65-4321";
  const Match m = nextSSN(text, 3);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(text.substr(m.s, m.e - m.s), "987-65-4321");
  // A card candidate may start at `start` even inside a digit run.
  const std::string run = "9" + kVisa;
  const Match c = nextCard(run, 1);
  ASSERT_TRUE(c.found);
  EXPECT_EQ(c.s, 1u);
}

TEST(Masks, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"ssn 123-45-6789.", "ssn ***-**-6789."},
      {"4111 1111 1111 1111", "**** **** **** 1111"},
      {"4111-1111-1111-1111", "****-****-****-1111"},
      {"x4111111111111111y", "x************1111y"},
      {"4111111111111111 123", "************1111 123"},
      {kKey + "\ntail", "[REDACTED PRIVATE KEY]\ntail"},
      {"-----BEGIN PRIVATE KEY-----\nabc\ndef", "[REDACTED PRIVATE KEY]"},
      {"id AKIAIOSFODNN7EXAMPLE", "id [REDACTED]"},
      {"ghp_" + std::string(40, 'a') + " and xoxb-1234567890-abc--", "[REDACTED] and [REDACTED]--"},
      {"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.in), c.want) << c.in;
}

TEST(Apply, MaskPassMergesByPositionAndPriority) {
  // An SSN inside a key block is swallowed by the block when masking...
  const std::string body = "-----BEGIN PRIVATE KEY-----\n123-45-6789\n-----END PRIVATE KEY----- 987-65-4321";
  ApplyResult r = Apply(body, options("mask"));
  EXPECT_EQ(r.Body(), "[REDACTED PRIVATE KEY] ***-**-4321");
  EXPECT_EQ(r.Findings, (std::vector<Finding>{{"private_key", 1}, {"ssn", 1}}));
  // ...while a log pass counts both.
  ApplyResult logged = Apply(body, options("log"));
  EXPECT_EQ(logged.Findings, (std::vector<Finding>{{"private_key", 1}, {"ssn", 2}}));
  EXPECT_FALSE(logged.Masked());
  EXPECT_EQ(logged.Body().data(), body.data());

  // Two patterns at the same position: the earlier one masks.
  Pattern first{"first", [](std::string_view d, size_t s) { return s < d.size() ? Match{s, d.size(), true} : Match{}; },
                nullptr, [](std::string& dst, std::string_view) { dst += "1"; }};
  Pattern second = first;
  second.Name = "second";
  second.Mask = [](std::string& dst, std::string_view) { dst += "2"; };
  EXPECT_EQ(mask("abc", {second, first}), "2");
  EXPECT_EQ(mask("abc", {first, second}), "1");
}

TEST(Apply, NothingMaskedHandsBackTheInput) {
  const std::string body = "plain text, nothing secret";
  ApplyResult r = Apply(body, options("mask"));
  EXPECT_FALSE(r.Masked());
  EXPECT_EQ(r.Body().data(), body.data());
  EXPECT_TRUE(r.Findings.empty());
  ApplyResult none = Apply(body, options("mask", {}));
  EXPECT_EQ(none.Body().data(), body.data());
  EXPECT_TRUE(none.Findings.empty());
}

TEST(Apply, CountsCapAndBlockStopsAtFirst) {
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "123-45-6789; ";
  EXPECT_EQ(Apply(body, options("log")).Findings, (std::vector<Finding>{{"ssn", 1000}}));
  ApplyResult blocked = Apply(body, options("block"));
  EXPECT_EQ(blocked.Findings, (std::vector<Finding>{{"ssn", 1}}));
  EXPECT_TRUE(blocked.Blocked);
  ApplyResult masked = Apply(body, options("mask"));
  EXPECT_EQ(masked.Findings, (std::vector<Finding>{{"ssn", 1500}}));
  EXPECT_EQ(masked.Body().substr(0, 26), "***-**-6789; ***-**-6789; ");
  // Any other action word blocks.
  EXPECT_TRUE(Apply(body, options("off")).Blocked);
  EXPECT_FALSE(Apply("clean", options("block")).Blocked);
}

TEST(Apply, MaxBytes) {
  const std::string body(100, 'x');
  for (const auto& [action, blocked] : std::vector<std::pair<std::string, bool>>{{"log", false}, {"mask", true}, {"block", true}}) {
    ApplyOptions o = options(action);
    o.MaxBytes = 99;
    ApplyResult r = Apply(body, o);
    EXPECT_TRUE(r.Oversize);
    EXPECT_EQ(r.Blocked, blocked) << action;
    EXPECT_TRUE(r.Findings.empty());
  }
  const std::string big(kDefaultMaxBytes + 1, 'x');
  EXPECT_TRUE(Apply(big, options("log")).Oversize);
  EXPECT_FALSE(Apply(std::string_view(big).substr(0, kDefaultMaxBytes), options("log")).Oversize);
}

TEST(Apply, StopReserveAndEnlargement) {
  std::string body;
  for (int i = 0; i < 600; ++i) body += "123-45-6789; ";
  // Stop is polled before each pattern...
  int polls = 0;
  ApplyOptions o = options("log");
  o.Stop = [&] { return ++polls == 3; };
  ApplyResult r = Apply(body + kKey, o);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(r.Findings, (std::vector<Finding>{{"private_key", 1}}));  // the first pattern finished
  // ...and every 256 replacements while masking.
  polls = 0;
  o = options("mask");
  o.Stop = [&] { return ++polls > 6; };
  r = Apply(body, o);
  EXPECT_TRUE(r.Cancelled);
  EXPECT_EQ(polls, 7);  // six patterns, then before the 256th replacement
  EXPECT_FALSE(r.Masked());
  EXPECT_TRUE(r.Findings.empty());

  int asked = 0;
  o = options("mask");
  o.Reserve = [&](int64_t n) {
    ++asked;
    EXPECT_EQ(n, static_cast<int64_t>(body.size()));
    return false;
  };
  r = Apply(body, o);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(r.BudgetExhausted);
  EXPECT_EQ(r.Findings, (std::vector<Finding>{{"ssn", 1}}));
  EXPECT_EQ(r.Body().data(), body.data());

  Pattern grow{"grow", nextSSN, nullptr, [](std::string& dst, std::string_view m) { dst.append(m).append("!"); }};
  r = Apply("123-45-6789", options("mask", {grow}));
  EXPECT_TRUE(r.Enlarged);
  EXPECT_TRUE(r.Blocked);
  EXPECT_EQ(r.Findings, (std::vector<Finding>{{"grow", 1}}));
  EXPECT_EQ(r.Body(), "123-45-6789");
}

TEST(NextValid, ValidatorAndMisbehavingScanners) {
  Pattern onlyEven{"even", nextSSN, [](std::string_view m) { return (m.back() - '0') % 2 == 0; }, nullptr};
  const std::string text = "123-45-6789 123-45-6788";
  const Match m = nextValid(onlyEven, text, 0);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.s, 12u);
  Pattern backwards{"back", [](std::string_view, size_t) { return Match{0, 1, true}; }, nullptr, nullptr};
  EXPECT_FALSE(nextValid(backwards, "abc", 1).found);
  Pattern beyond{"beyond", [](std::string_view d, size_t) { return Match{0, d.size() + 1, true}; }, nullptr, nullptr};
  EXPECT_FALSE(nextValid(beyond, "abc", 0).found);
  Pattern empty{"empty", [](std::string_view, size_t s) { return Match{s, s, true}; }, nullptr, nullptr};
  EXPECT_FALSE(nextValid(empty, "abc", 0).found);
  // Only the first answer of `backwards` (at start 0) is a real match.
  EXPECT_EQ(Apply("abc", options("log", {backwards, beyond, empty, Pattern{"none"}})).Findings,
            (std::vector<Finding>{{"back", 1}}));
}

TEST(SortFindings, StableByRuleWithMerging) {
  EXPECT_TRUE(sortFindings({}).empty());
  EXPECT_EQ(sortFindings({{"ssn", 2}, {"aws", 1}, {"ssn", 3}}), (std::vector<Finding>{{"aws", 1}, {"ssn", 5}}));
}

TEST(Scanners, HostileInputsStayLinear) {
  // Long runs that almost match must not be rescanned for every candidate.
  std::string slack = "xoxb-";
  for (int i = 0; i < 200000; ++i) slack += "xoxb-";
  slack += "_";
  EXPECT_EQ(scan(nextSlack, slack).size(), 1u);
  std::string digits(1 << 20, '7');
  EXPECT_TRUE(scan(nextCard, digits).empty());
  std::string begins;
  for (int i = 0; i < 100000; ++i) begins += "-----BEGIN ABC";
  EXPECT_TRUE(scan(nextPrivateKey, begins).empty());
}

TEST(DLPApply, PatternsGivenApartAreTheOnesRun) {
  // opts.Patterns is not read when the patterns come apart: it names a
  // detector none of these bodies hold, the patterns given find theirs.
  const std::vector<Pattern>& all = DefaultPatterns();
  const std::vector<Pattern> cards{all[1]}, cardsAndSSNs{all[1], all[2]};
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----";
  const std::string bodies[] = {
      "",
      "nothing here",
      "card 4111 1111 1111 1111 and 5500-0000-0000-0004, ssn 123-45-6789",
      key + " 4111111111111111",
  };
  for (const char* action : {"log", "mask", "block"}) {
    for (const std::vector<Pattern>* patterns : {&cards, &cardsAndSSNs}) {
      for (const std::string& body : bodies) {
        const ApplyResult want = Apply(body, options(action, *patterns));
        ApplyOptions other = options(action, {all[5]});
        const ApplyResult got = Apply(body, *patterns, other);
        EXPECT_EQ(got.Findings, want.Findings) << action << " " << body;
        EXPECT_EQ(got.Blocked, want.Blocked) << action << " " << body;
        EXPECT_EQ(got.Masked(), want.Masked()) << action << " " << body;
        EXPECT_EQ(got.Body(), want.Body()) << action << " " << body;
      }
    }
  }
  // And they do find: a card is counted, masked or blocks.
  const std::string body = bodies[2];
  EXPECT_EQ(Apply(body, cards, options("log", {})).Findings, (std::vector<Finding>{{"payment_card", 2}}));
  EXPECT_TRUE(Apply(body, cards, options("block", {})).Blocked);
  EXPECT_EQ(Apply(body, cardsAndSSNs, options("mask", {})).Body().find("4111 1111 1111 1111"), std::string_view::npos);
}

}  // namespace
}  // namespace brivel::dlp

namespace brivel::dlp {
namespace {

// Straightforward byte-at-a-time versions of two scanners, written from
// their definitions; the fast scanners must agree with them everywhere.
bool refDigit(char c) { return c >= '0' && c <= '9'; }

Match refCard(std::string_view d, size_t start) {
  for (size_t i = start; i < d.size(); ++i) {
    if (!refDigit(d[i]) || (i != start && refDigit(d[i - 1]))) continue;
    if (i >= 2 && d[i - 1] == '.' && refDigit(d[i - 2])) continue;  // a decimal's fraction
    int n = 0, a = 0, b = 0;
    size_t k = i, best = 0;
    bool found = false, stop = false;
    while (!stop) {
      while (k < d.size() && refDigit(d[k])) {
        if (n == 19) {
          stop = true;
          break;
        }
        const int v = d[k] - '0';
        const int dbl = 2 * v > 9 ? 2 * v - 9 : 2 * v;
        (n % 2 == 0 ? a : b) += dbl;
        (n % 2 == 0 ? b : a) += v;
        ++n;
        ++k;
      }
      if (stop) break;
      if (n >= 13 && (n % 2 ? b : a) % 10 == 0) {
        best = k;
        found = true;
      }
      if (k + 1 < d.size() && (d[k] == ' ' || d[k] == '-') && refDigit(d[k + 1])) {
        ++k;
      } else {
        break;
      }
    }
    if (found) return {i, best, true};
  }
  return {};
}

Match refSSN(std::string_view d, size_t start) {
  for (size_t a = start; a + 11 <= d.size(); ++a) {
    const char* f = "ddd-dd-dddd";
    bool ok = true;
    for (int k = 0; k < 11 && ok; ++k) ok = f[k] == 'd' ? refDigit(d[a + k]) : d[a + k] == '-';
    if (ok && boundary(d, a) && boundary(d, a + 11)) return {a, a + 11, true};
  }
  return {};
}

TEST_P(ScannerPaths, AgreeWithByteAtATimeDefinitions) {
  uint32_t x = 2463534242u;
  auto rnd = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const std::string alphabet = "0123456789012345678901234567890123456789 - -a_x.";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rnd() % 200, ' ');
    for (char& c : text) c = alphabet[rnd() % alphabet.size()];
    for (size_t start : {size_t{0}, size_t{1}, text.size() / 2}) {
      const Match a = nextCard(text, start), b = refCard(text, start);
      ASSERT_EQ(a.found, b.found) << text << " @" << start;
      if (a.found) {
        ASSERT_EQ(std::make_pair(a.s, a.e), std::make_pair(b.s, b.e)) << text;
      }
      const Match c = nextSSN(text, start), e = refSSN(text, start);
      ASSERT_EQ(c.found, e.found) << text;
      if (c.found) {
        ASSERT_EQ(c.s, e.s) << text;
      }
    }
  }
}

}  // namespace
}  // namespace brivel::dlp
