#include "dlp/stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace brivel::dlp {
namespace {

const std::string kKey =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA1x\n-----END RSA PRIVATE KEY-----";
const std::string kVisa = "4111111111111111";  // Luhn-valid test number

// What a scan hands on: the bytes sent and the verdict.
struct Outcome {
  std::string sent;
  std::vector<Finding> findings;
  bool blocked = false;
  bool enlarged = false;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "blocked=" << o.blocked << " enlarged=" << o.enlarged << " findings={";
  for (const Finding& f : o.findings) os << f.Rule << ":" << f.Count << " ";
  return os << "} sent=" << o.sent.size() << " bytes";
}

// Apply on the whole body; for a block scan, what was sent is checked apart.
Outcome whole(const std::string& action, const std::vector<Pattern>& patterns, std::string_view body) {
  ApplyOptions o;
  o.Action = action;
  o.Patterns = patterns;
  o.MaxBytes = static_cast<int64_t>(body.size()) + 1;
  const ApplyResult r = Apply(body, o);
  return {std::string(r.Body()), r.Findings, r.Blocked, r.Enlarged};
}

// The body fed in pieces ending at `cuts` (ascending), then Finish. Checks
// on the way that the bytes held stay within the window.
Outcome streamed(const std::string& action, const std::vector<Pattern>& patterns, std::string_view body,
                 const std::vector<size_t>& cuts) {
  StreamScanner sc(action, patterns);
  Outcome o;
  size_t from = 0;
  auto check = [&] {
    if (!sc.Blocked()) {
      EXPECT_LE(sc.Held(), sc.Window());
    }
  };
  for (size_t cut : cuts) {
    o.sent.append(sc.Feed(body.substr(from, cut - from)));
    check();
    from = cut;
  }
  o.sent.append(sc.Feed(body.substr(from)));
  check();
  o.sent.append(sc.Finish());
  EXPECT_EQ(sc.Held(), sc.Blocked() ? sc.Held() : 0u);
  o.findings = sc.Findings();
  o.blocked = sc.Blocked();
  o.enlarged = sc.Enlarged();
  return o;
}

// Where the first match of any pattern starts in the whole body.
size_t firstMatch(const std::vector<Pattern>& patterns, std::string_view body) {
  size_t first = body.size();
  for (const Pattern& p : patterns) {
    if (p.Next == nullptr) continue;
    const Match m = nextValid(p, body, 0);
    if (m.found) first = std::min(first, m.s);
  }
  return first;
}

// The streamed scan against Apply for one way of splitting the body.
void expectSame(const std::string& action, const std::vector<Pattern>& patterns, std::string_view body,
                const std::vector<size_t>& cuts, const std::string& label) {
  const Outcome want = whole(action, patterns, body);
  const Outcome got = streamed(action, patterns, body, cuts);
  std::string where = label + " action=" + action + " cuts=";
  for (size_t c : cuts) where += std::to_string(c) + ",";
  ASSERT_EQ(got.findings, want.findings) << where << "\n got " << got << "\nwant " << want;
  ASSERT_EQ(got.blocked, want.blocked) << where;
  ASSERT_EQ(got.enlarged, want.enlarged) << where;
  if (want.blocked) {
    // Bytes go out while no match can touch them: a prefix, never a secret.
    ASSERT_EQ(body.substr(0, got.sent.size()), got.sent) << where;
    ASSERT_LE(got.sent.size(), firstMatch(patterns, body)) << where;
  } else {
    ASSERT_EQ(got.sent, want.sent) << where;
  }
}

// Every single cut, 1-byte pieces and a few random splits (for long bodies,
// cuts every `step` bytes instead of every one).
void expectSameForEverySplit(const std::vector<Pattern>& patterns, const std::string& body, const std::string& label,
                             size_t step = 1) {
  std::mt19937 rng(static_cast<uint32_t>(body.size()) * 7919u + 17u);
  for (const std::string action : {"log", "mask", "block"}) {
    for (size_t cut = 0; cut <= body.size(); cut += step) {
      expectSame(action, patterns, body, {cut}, label);
      if (testing::Test::HasFatalFailure()) return;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i < body.size(); ++i) bytes.push_back(i);
    expectSame(action, patterns, body, bytes, label + " (1-byte pieces)");
    for (int round = 0; round < 8; ++round) {
      std::vector<size_t> cuts;
      const size_t pieces = 2 + rng() % 12;
      for (size_t k = 0; k < pieces && !body.empty(); ++k) cuts.push_back(rng() % body.size());
      std::sort(cuts.begin(), cuts.end());
      expectSame(action, patterns, body, cuts, label);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

std::string noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Secrets, near misses and filler in a long mixed body.
std::string longBody(size_t size, uint32_t seed) {
  static const char* const kPieces[] = {
      "4111 1111 1111 1111", "5500-0000-0000-0004", "4111111111111112", "123-45-6789", "x123-45-6789",
      "AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLEX", "xoxb-1234567890-abc--", "xoxb-12345", "12 4111111111111111",
      "18 4111111111111111", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB_",
      "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----", "9999999999999999999999999",
  };
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) {
    switch (rng() % 6) {
      case 0:
        out += noise(rng() % 64, rng());
        break;
      case 1:
        out += kKey;
        break;
      default:
        out += kPieces[rng() % std::size(kPieces)];
    }
    out += " ,;-_\n"[rng() % 6];
  }
  return out;
}

std::vector<Pattern> only(std::initializer_list<size_t> which) {
  std::vector<Pattern> out;
  for (size_t i : which) out.push_back(DefaultPatterns()[i]);
  return out;
}

TEST(StreamScanner, SameAsApplyForEverySplitPoint) {
  const std::string token40 = "ghp_" + std::string(36, 'a');
  // The longest matches the streamed scan is sure to find exactly.
  const std::string token256 = "ghs_" + std::string(252, 'Z');
  const std::string slack256 = "xoxb-" + std::string(250, '1') + "-a";
  const std::vector<std::string> bodies = {
      "",
      "plain text, nothing secret at all",
      // Cards: grouped, at the start and end, adjacent, 19 and 20 digits, Luhn failures.
      "card " + kVisa + " end",
      "4111 1111 1111 1111",
      "4111-1111 1111-1111 and 5500-0000-0000-0004-",
      "18 4111111111111111 12 4111111111111111",
      "4111111111111111 123 4111111111111111003 41111111111111111110",
      "4111111111111112 411111111116 4111  1111 1111 1111",
      kVisa + " " + kVisa + "-" + kVisa + kVisa,
      "abc4111111111111111xyz" + std::string(60, '7') + "4111111111111111",
      // A fraction is no card; a cut between the decimal point and its digits
      // must not make one.
      "values=\"0 0.27843137254902 1.4111111111111111\" No." + kVisa,
      // Digit runs too long to be a card hold cards from their middle on.
      std::string(45, '9') + kVisa + " 5" + kVisa + " " + std::string(80, '3') + "-" + kVisa,
      // Social security numbers and their boundaries.
      "ssn 123-45-6789.",
      "(123-45-6789)(987-65-4321)123-45-6789",
      "x123-45-6789 1123-45-6789 123-45-67890 _123-45-6789 123-45-6789_ 12-345-6789",
      // Keys and tokens, and near misses.
      "key=AKIAIOSFODNN7EXAMPLE;ASIA1234567890ABCDEF AKIAIOSFODNN7EXAMPLEX AKIAIOSFODNN7exAMPLE",
      "t=" + token40 + "! " + token40 + "_ ghp_" + std::string(35, 'a') + " xghp_" + std::string(40, 'a'),
      token256 + " " + token256 + "_ " + token256,
      "xoxb-1234567890-abc xoxp-123456789012--- next xoxb-12345 xoxb-1234567890_ xoxb-1234567890-abc_",
      slack256 + "--. " + slack256,
      // Key blocks: whole, inside text, unterminated, and with other matches inside.
      kKey,
      "x" + kKey + "y" + kKey,
      "-----BEGIN PRIVATE KEY-----\n123-45-6789\n-----END PRIVATE KEY----- 987-65-4321",
      "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE----- 123-45-6789 -----BEGIN EC PRIVATE KEY-----\n" +
          kVisa + "\nAKIAIOSFODNN7EXAMPLE\n-----END CERTIFICATE-----b-----END OPENSSH PRIVATE KEY-----c",
      "-----BEGIN PRIVATE KEY-----\nabc 123-45-6789 " + kVisa,
      "-----BEGIN rsa PRIVATE KEY-----\n123-45-6789 -----BEGIN PRIVATE KEY----",
      // Binary noise with secrets in it.
      noise(300, 1) + "123-45-6789" + noise(40, 2) + kVisa + noise(100, 3) + kKey + noise(20, 4),
  };
  const std::vector<std::vector<Pattern>> patternSets = {DefaultPatterns(), only({1}), only({2, 0}),
                                                         only({5, 4, 3, 2, 1, 0})};
  for (const auto& patterns : patternSets) {
    for (size_t i = 0; i < bodies.size(); ++i) {
      expectSameForEverySplit(patterns, bodies[i], "body " + std::to_string(i));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(StreamScanner, SameAsApplyOnLongBodies) {
  // Long enough for every pattern to move through many views, the key
  // detector's 32 KiB ones included; many matches, so the log pass reaches
  // its cap of 1000 per pattern.
  for (uint32_t seed : {1u, 2u}) {
    const std::string body = longBody(80 * 1024, seed);
    expectSameForEverySplit(DefaultPatterns(), body, "long body " + std::to_string(seed), 4093);
    if (HasFatalFailure()) return;
  }
  // A key block close to the bound, with matches before, inside and after it.
  std::string big = "123-45-6789 -----BEGIN PRIVATE KEY-----\n";
  while (big.size() < kKeyReach - 100) big += "MIIEowIBAAKCAQEA1x+/ 123-45-6789\n";
  big += "-----END PRIVATE KEY----- " + kVisa + " " + longBody(40000, 3);
  expectSameForEverySplit(DefaultPatterns(), big, "key block near the bound", 997);
}

TEST(StreamScanner, CustomPatternsValidatorsAndEnlargingMasks) {
  // Two patterns matching at the same place: the earlier one masks.
  Pattern first{"first", nextSSN, nullptr, [](std::string& dst, std::string_view) { dst += "1"; }, kSSNReach, true};
  Pattern second = first;
  second.Name = "second";
  second.Mask = [](std::string& dst, std::string_view) { dst += "2"; };
  Pattern even{"even", nextSSN, [](std::string_view m) { return (m.back() - '0') % 2 == 0; }, nullptr, kSSNReach,
               true};
  Pattern grow{"grow", nextSSN, nullptr, [](std::string& dst, std::string_view m) { dst.append(m).append("!"); },
               kSSNReach, true};
  const std::string body = "a 123-45-6789 b 123-45-6788 c 987-65-4320";
  expectSameForEverySplit({second, first}, body, "priority");
  expectSameForEverySplit({first, second, even}, body, "validator");
  expectSameForEverySplit({grow}, "123-45-6789", "enlarging");
  // A slow pattern (judged in wide views) whose match starts inside a match
  // already certain: that match waits, since the slow one is searched again
  // from its end.
  Pattern pair{"pair",
               [](std::string_view d, size_t start) {
                 const size_t at = d.find("45", start);
                 return at == std::string_view::npos ? Match{} : Match{at, at + 2, true};
               },
               nullptr, [](std::string& dst, std::string_view) { dst += "**"; }};
  const std::string padded = "123-45-6789 " + std::string(3 * kDefaultReach, '.') + " 45 123-45-6789";
  expectSameForEverySplit({first, pair}, padded, "slow pattern inside a certain match", 101);
  // A pattern that does not state its reach gets kDefaultReach.
  Pattern unknown{"unknown", nextSlack, nullptr, nullptr};
  expectSameForEverySplit({unknown, DefaultPatterns()[1]}, "xoxb-1234567890-abc " + kVisa, "no reach");
}

// Past the bound of a pattern that has none, the answer no longer follows
// Apply but still does not depend on how the body was split, and the match
// is still counted and masked up to where its view ends.
TEST(StreamScanner, OverLongMatchesAreCutTheSameWayForEverySplit) {
  std::string unterminated = "x-----BEGIN PRIVATE KEY-----\n";
  while (unterminated.size() < 5 * kKeyReach) unterminated += "MIIEowIBAAKCAQEA1x+/\n";
  std::string endedFar = unterminated + "-----END PRIVATE KEY----- 123-45-6789";
  const std::string longToken = "a ghp_" + std::string(12000, 'q') + "_ 123-45-6789";
  const struct {
    std::string body;
    size_t start;   // where the over-long match starts
    size_t reach;
    std::string mask;
    std::vector<Finding> logged;
  } cases[] = {
      {unterminated, 1, kKeyReach, "[REDACTED PRIVATE KEY]", {{"private_key", 1}}},
      {endedFar, 1, kKeyReach, "[REDACTED PRIVATE KEY]", {{"private_key", 1}, {"ssn", 1}}},
      // Apply finds no token here (the run ends in '_'); the streamed scan
      // counts one, which errs on the side of the secret.
      {longToken, 2, kTokenReach, "[REDACTED]", {{"github_token", 1}, {"ssn", 1}}},
  };
  for (const auto& c : cases) {
    const Outcome one = streamed("mask", DefaultPatterns(), c.body, {});
    ASSERT_EQ(one.sent.substr(0, c.start + c.mask.size()), c.body.substr(0, c.start) + c.mask);
    // The rest is scanned afresh from a cut between reach and reach + step bytes on.
    const std::string rest = one.sent.substr(c.start + c.mask.size());
    const size_t cut = c.body.size() - rest.size();
    EXPECT_GE(cut, c.start + c.reach);
    EXPECT_LE(cut, c.start + c.reach + std::max(c.reach, kMinStep));
    EXPECT_EQ(rest, whole("mask", DefaultPatterns(), c.body.substr(cut)).sent);
    EXPECT_EQ(streamed("log", DefaultPatterns(), c.body, {}).findings, c.logged);
    EXPECT_TRUE(streamed("block", DefaultPatterns(), c.body, {}).blocked);
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
      std::vector<size_t> cuts;
      const size_t step = round == 0 ? 1 : 1 + rng() % 20000;
      for (size_t at = step; at < c.body.size(); at += step) cuts.push_back(at);
      for (const std::string action : {"log", "mask"}) {
        const Outcome whole = streamed(action, DefaultPatterns(), c.body, {});
        const Outcome split = streamed(action, DefaultPatterns(), c.body, cuts);
        ASSERT_EQ(split.sent, whole.sent) << action << " step " << step;
        ASSERT_EQ(split.findings, whole.findings) << action << " step " << step;
      }
    }
  }
}

TEST(StreamScanner, BlocksAsSoonAsTheMatchIsCertain) {
  // A bounded pattern is certain once its reach has arrived; nothing of the
  // match has been sent by then.
  const std::string head(40000, '.');
  const std::string body = head + "123-45-6789" + std::string(5000, '.');
  StreamScanner sc("block", DefaultPatterns());
  std::string sent;
  size_t fed = 0;
  for (; fed < body.size() && !sc.Blocked(); ++fed) sent += sc.Feed(body.substr(fed, 1));
  EXPECT_EQ(fed, head.size() + kSSNReach);
  EXPECT_EQ(sent, body.substr(0, sent.size()));
  EXPECT_LE(sent.size(), head.size());
  EXPECT_GE(sent.size(), head.size() - 2 * kKeyReach);
  EXPECT_TRUE(sc.Feed("more").empty());
  EXPECT_TRUE(sc.Finish().empty());
  EXPECT_EQ(sc.Findings(), (std::vector<Finding>{{"ssn", 1}}));

  // A key block is certain once its END line has come and its view is whole.
  StreamScanner key("block", DefaultPatterns());
  EXPECT_TRUE(key.Feed(kKey).empty());
  EXPECT_FALSE(key.Blocked());
  key.Feed(std::string(2 * kKeyReach, ' '));
  EXPECT_TRUE(key.Blocked());
}

TEST(StreamScanner, LogPassesEveryChunkOnAtOnce) {
  StreamScanner sc("log", DefaultPatterns());
  const std::string chunk = "ssn 123-45-6789 and " + kVisa;
  const std::string_view back = sc.Feed(chunk);
  EXPECT_EQ(back.data(), chunk.data());
  EXPECT_EQ(back.size(), chunk.size());
  EXPECT_EQ(sc.Held(), 0u);
  EXPECT_TRUE(sc.Finish().empty());
  EXPECT_EQ(sc.Findings(), (std::vector<Finding>{{"payment_card", 1}, {"ssn", 1}}));
}

// Hostile bodies: endless, trickled a byte at a time, or made of near misses
// that keep candidates open. Memory stays within the window.
TEST(StreamScanner, MemoryStaysWithinTheWindow) {
  const struct {
    std::string unit;
    size_t chunk;
  } cases[] = {
      {std::string(4096, '7'), 65536},                // one endless digit run
      {"4111 1111 1111 1112 ", 65536},                // card-shaped, Luhn-invalid
      {"xoxb-" + std::string(59, '1'), 16384},        // one endless slack-token run
      {"ghp_" + std::string(60, 'a'), 16384},          // one endless GitHub-token run
      {"-----BEGIN PRIVATE KEY-----\n", 65536},       // begin lines without an end
      {"-----BEGIN PRIVATE KEY-----\nxx-----END ", 1},  // end markers without a label, a byte at a time
      {"123-45-6789 ", 1},                            // a match every 12 bytes, a byte at a time
  };
  for (const auto& c : cases) {
    for (const std::string action : {"log", "mask", "block"}) {
      StreamScanner sc(action, DefaultPatterns());
      std::string body;
      while (body.size() < std::max<size_t>(c.chunk + c.unit.size(), 1 << 18)) body += c.unit;
      const size_t total = c.chunk == 1 ? (1 << 18) : (2u << 20);
      size_t maxBuffered = 0;
      uint64_t sentBytes = 0;
      for (size_t fed = 0; fed < total && !sc.Blocked();) {
        const size_t n = std::min(c.chunk, total - fed);
        const size_t at = fed % c.unit.size();
        sentBytes += sc.Feed(std::string_view(body).substr(at, n)).size();
        fed += n;
        maxBuffered = std::max(maxBuffered, sc.Buffered());
        ASSERT_LE(sc.Held(), sc.Window()) << c.unit.substr(0, 30) << " " << action;
      }
      sentBytes += sc.Finish().size();
      EXPECT_LE(maxBuffered, 2 * sc.Window() + c.chunk) << c.unit.substr(0, 30) << " " << action;
      if (action == "mask") {
        EXPECT_GT(sentBytes, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace brivel::dlp
