/*
 * Exercises the User-Agent match, the rules for secrets, and a proof-of-work challenge that ends
 * in a signed cookie. ServeChallenge writes a page with a timestamp, a nonce and a MAC over both
 * and the client's host; the client looks for a counter that powOK accepts and sends back
 * timestamp, nonce, counter and MAC joined by colons for VerifyChallengeCookie to check. The tests
 * play the client, either solving in C++ or running the page's script in Node. Logs are captured
 * because some rejections must be logged and others stay silent; Take also empties the log, so
 * each check sees only what came since the last.
 */
#include "bot/bot.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/strings.hpp"
#include "support/logs.hpp"
#include "support/process.hpp"
#include "support/recorder.hpp"

namespace brivel::bot {
namespace {

using brivel::testing::CapturedLogs;
using brivel::testing::Eventually;

using namespace std::chrono_literals;

const std::string kSecret(40, 's');
const std::string kOldSecret = "an-older-secret-that-is-long-enough-to-use";

// An empty cookie or ua leaves its header out altogether instead of sending it empty.
http::Request request(const std::string& remote, const std::string& cookie = "", const std::string& ua = "") {
  http::Request r;
  r.RemoteAddr = remote;
  if (!cookie.empty()) r.Header.Add("Cookie", cookie);
  if (!ua.empty()) r.Header.Add("User-Agent", ua);
  return r;
}

std::string hexOf(const std::array<unsigned char, 32>& b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Tries counters from 0 upwards until powOK accepts one. The MAC is the puzzle's input, so a
// solution belongs to one timestamp, nonce and host.
std::string solve(const std::string& mac) {
  for (int counter = 0;; ++counter) {
    if (powOK(mac, std::to_string(counter))) return std::to_string(counter);
  }
}

// A cookie value as a browser would send it after solving the challenge.
std::string cookieFor(const std::string& key, const std::string& host, int64_t ts) {
  const std::string nonce(32, 'a');
  // Signing here with a chosen key and time gives cookies of any age, or from a retired secret,
  // without going through ServeChallenge.
  const std::string mac = hexOf(challengeMAC(key, host, std::to_string(ts), nonce));
  return std::to_string(ts) + ":" + nonce + ":" + solve(mac) + ":" + mac;
}

// The value between `const name = "` and the next quote in the page.
std::string constant(const std::string& page, const std::string& name) {
  const std::string marker = "const " + name + " = \"";
  const size_t at = page.find(marker);
  // A missing constant gives an empty string, which the caller's size checks on nonce and mac then
  // catch.
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

TEST(MatchSignature, KnownToolsByUserAgent) {
  // The last row covers a client without a User-Agent, since request then adds no header; that is
  // not a match.
  for (auto [ua, bot] : std::vector<std::pair<std::string, bool>>{
           {"Mozilla/5.0 (compatible; AhrefsBot/7.0)", true},
           {"sqlmap/1.7", true},
           {"Hydrangea/1.0", true},
           {"NMAP scripting engine", true},
           {"curl/8.0", false},
           {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", false},
           {"", false}}) {
    EXPECT_EQ(MatchSignature(request("1.2.3.4:1", "", ua)), bot) << ua;
  }
}

TEST(NewChallengeManager, SecretsAreChecked) {
  CapturedLogs logs;
  struct Case {
    std::string secret;
    std::vector<std::string> previous;
    std::string error;
  };
  // The default check wins over the length check: "brivel-default-secret" has only 21 bytes, yet
  // it is reported as a default. A secret of exactly 32 bytes passes. The index in a message is
  // the position among the previous secrets, so an empty second one is reported as [1].
  for (const Case& c : std::vector<Case>{
           {"", {}, "bot.secret: empty"},
           {std::string(31, 'x'), {}, "bot.secret: shorter than 32 bytes"},
           {"brivel-default-secret", {}, "bot.secret: is a well-known default"},
           {"please-change-this-default-secret", {}, "bot.secret: is a well-known default"},
           {kSecret, {kOldSecret, ""}, "bot.previous_secrets[1]: empty"},
           {kSecret, {"short"}, "bot.previous_secrets[0]: shorter than 32 bytes"},
           {std::string(32, 'x'), {kOldSecret}, ""}}) {
    auto m = NewChallengeManager(c.secret, c.previous, &logs.logger);
    EXPECT_EQ(m.ok() ? "" : m.error().message(), c.error) << c.secret;
  }
}

// Cookies are bound to the host, so every spelling of one client must give the same text. The port
// goes because it changes between connections, and a mapped address becomes plain IPv4. Text that
// is no address is kept, less a port if it has one.
TEST(ClientHost, CanonicalAddressWithoutPort) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"203.0.113.5:80", "203.0.113.5"},
           {"[::ffff:203.0.113.5]:5555", "203.0.113.5"},
           {"[2001:DB8:0:0::1]:443", "2001:db8::1"},
           {"203.0.113.5", "203.0.113.5"},
           {"fe80::1%eth0", "fe80::1%eth0"},
           {"proxy.local:8080", "proxy.local"},
           {"not an address", "not an address"}}) {
    EXPECT_EQ(clientHost(in), out) << in;
  }
}

TEST(Challenge, IssuedSolvedAndVerified) {
  CapturedLogs logs;
  auto m = NewChallengeManager(kSecret, {}, &logs.logger);
  ASSERT_TRUE(m.ok());
  ChallengeManager& cm = **m;
  brivel::testing::Recorder w;
  const http::Request first = request("203.0.113.5:40000");
  brivel::testing::RunTask(cm.ServeChallenge(w, first));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  // Each page carries its own timestamp and nonce, so a stored copy would offer a stale challenge.
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");
  EXPECT_NE(w.body.find("<title>Browser Verification - Orlisk Brivel</title>"), std::string::npos);
  EXPECT_NE(w.body.find("<h2>Verifying your browser...</h2>"), std::string::npos);
  const std::string ts = constant(w.body, "ts"), nonce = constant(w.body, "nonce"), mac = constant(w.body, "mac");
  ASSERT_EQ(nonce.size(), 32u);
  // The 32 bytes of the MAC in hexadecimal.
  ASSERT_EQ(mac.size(), 64u);
  const std::string value = ts + ":" + nonce + ":" + solve(mac) + ":" + mac;
  // The other cookie in front shows that the challenge is found by name within the header.
  const std::string cookie = "theme=dark; brivel_challenge=" + value;

  // A new port, then the mapped form of the address: both come down to the host that was signed,
  // so one solution serves later connections.
  EXPECT_TRUE(cm.VerifyChallengeCookie(request("203.0.113.5:40001", cookie)));
  EXPECT_TRUE(cm.VerifyChallengeCookie(request("[::ffff:203.0.113.5]:5555", cookie)));
  // The hexadecimal digits of the signature in either case.
  std::string upper = value;
  // The signature is the last 64 characters of the value. The counter was solved for the
  // lower-case text, so the puzzle has to be checked against that form, not against the cookie's
  // own spelling.
  for (size_t i = upper.size() - 64; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(cm.VerifyChallengeCookie(request("203.0.113.5:1", "brivel_challenge=" + upper)));
  EXPECT_EQ(logs.Take(), "");
  // Another address: the signature does not hold.
  EXPECT_FALSE(cm.VerifyChallengeCookie(request("203.0.113.6:40001", cookie)));
  EXPECT_NE(logs.Take().find("level=DEBUG msg=\"challenge cookie rejected: bad signature\""), std::string::npos);
  // A counter that does not solve the puzzle.
  int wrong = 0;
  while (powOK(mac, std::to_string(wrong))) ++wrong;
  // The MAC does not cover the counter, so the signature still holds here and only the proof of
  // work fails.
  const std::string unsolved = ts + ":" + nonce + ":" + std::to_string(wrong) + ":" + mac;
  EXPECT_FALSE(cm.VerifyChallengeCookie(request("203.0.113.5:1", "brivel_challenge=" + unsolved)));
  EXPECT_NE(logs.Take().find("msg=\"challenge cookie rejected: proof of work not satisfied\""), std::string::npos);
  // No cookie at all: challenged again, silently.
  EXPECT_FALSE(cm.VerifyChallengeCookie(request("203.0.113.5:1")));
  EXPECT_EQ(logs.Take(), "");
}

TEST(Challenge, AgeLimitsAndSecretRotation) {
  CapturedLogs logs;
  auto m = NewChallengeManager(kSecret, {kOldSecret}, &logs.logger);
  ASSERT_TRUE(m.ok());
  ChallengeManager& cm = **m;
  const int64_t now = 1800000000;
  // A fixed clock makes the limits exact to the second; with real time a tick between signing and
  // checking could change the outcome.
  cm.now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  for (auto [ts, ok] : std::vector<std::pair<int64_t, bool>>{
           {now - 3600, true}, {now - 3601, false}, {now + 30, true}, {now + 31, false}}) {
    // Both limits are inclusive: a cookie is good from 3600 seconds old up to 30 seconds ahead of
    // the clock. Each cookie is properly signed and solved, so age alone decides.
    EXPECT_EQ(cm.VerifyChallengeCookie(request("198.51.100.1:9", "brivel_challenge=" + cookieFor(kSecret, "198.51.100.1", ts))),
              ok)
        << ts - now;
  }
  EXPECT_NE(logs.Take().find("msg=\"challenge cookie rejected: expired or from the future\""), std::string::npos);
  // Signed with the previous secret: still good; once that secret is gone, not.
  const std::string old = "brivel_challenge=" + cookieFor(kOldSecret, "198.51.100.1", now);
  EXPECT_TRUE(cm.VerifyChallengeCookie(request("198.51.100.1:9", old)));
  // The second manager gets the same clock, so the old cookie fails for its secret and not for its
  // age.
  auto rotated = NewChallengeManager(kSecret, {}, &logs.logger);
  (*rotated)->now = cm.now;
  EXPECT_FALSE((*rotated)->VerifyChallengeCookie(request("198.51.100.1:9", old)));
}

// Each value breaks the shape of the cookie: too few or too many fields, a wrong length, a digit
// that is not hexadecimal, a signed, overflowing or empty timestamp, or an overlong counter.
TEST(Challenge, MalformedCookiesAreRejectedQuietly) {
  CapturedLogs logs;
  auto m = NewChallengeManager(kSecret, {}, &logs.logger);
  ASSERT_TRUE(m.ok());
  // Only its last 64 characters, a well-formed MAC, are used in the rows below.
  const std::string good = cookieFor(kSecret, "198.51.100.1", 1800000000);
  const std::string ts = "1800000000", nonce(32, 'a'), mac = good.substr(good.size() - 64);
  for (const std::string& v : std::vector<std::string>{
           ts + ":" + nonce + ":1",
           ts + ":" + nonce + ":1:" + mac + ":x",
           ts + ":" + nonce + "a:1:" + mac,
           ts + ":" + nonce + ":1:" + mac.substr(1),
           ts + ":" + nonce + ":1:" + std::string(63, 'a') + "g",
           "+1800000000:" + nonce + ":1:" + mac,
           "99999999999999999999:" + nonce + ":1:" + mac,
           ts + ":" + nonce + ":" + std::string(100, '1') + ":" + mac,
           ":" + nonce + ":1:" + mac}) {
    EXPECT_FALSE((*m)->VerifyChallengeCookie(request("198.51.100.1:9", "brivel_challenge=" + v))) << v;
  }
  // Rejections for age, signature or proof of work write a log line, so an empty log shows that
  // the shape check stopped every value. It also keeps the result independent of the real clock,
  // which this manager uses.
  EXPECT_EQ(logs.Take(), "");
}

// Without random bytes there is no nonce, so the client gets a plain 503 instead of a page with a
// guessable one.
TEST(Challenge, RandomSourceFailureAnswers503) {
  CapturedLogs logs;
  auto m = NewChallengeManager(kSecret, {}, &logs.logger);
  ASSERT_TRUE(m.ok());
  (*m)->random = [](unsigned char*, size_t) { return false; };
  brivel::testing::Recorder w;
  brivel::testing::RunTask((*m)->ServeChallenge(w, request("1.2.3.4:5")));
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "challenge unavailable");
  EXPECT_NE(logs.Take().find("level=ERROR msg=\"challenge nonce generation failed\""), std::string::npos);
}

TEST(Challenge, ThePageSolvesItselfInABrowserEngine) {
  // The page's own script, run by Node with the Web Crypto API, must set a
  // cookie this manager accepts.
  CapturedLogs logs;
  auto m = NewChallengeManager(kSecret, {}, &logs.logger);
  ASSERT_TRUE(m.ok());
  brivel::testing::Recorder w;
  brivel::testing::RunTask((*m)->ServeChallenge(w, request("192.0.2.44:1000")));
  brivel::testing::TempDir dir;
  const std::string page = dir.Write("challenge.html", w.body);
  // The same page runs under both protocols because its script adds Secure only for https;
  // browsers refuse to store a Secure cookie set over plain http.
  for (const std::string protocol : {"http:", "https:"}) {
    auto r = brivel::testing::RunToEnd(
        {"/usr/bin/node", std::string(BRIVEL_SOURCE_DIR) + "/tests/bot/run_challenge.js", page, protocol});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string set = std::string(TrimSpace(r.out));
    const std::string attrs = protocol == "https:" ? "; path=/; max-age=3600; SameSite=Lax; Secure"
                                                   : "; path=/; max-age=3600; SameSite=Lax";
    // Requiring more than the attributes' length means the pair cut off below cannot be empty.
    ASSERT_TRUE(set.size() > attrs.size() && set.ends_with(attrs)) << set;
    const std::string pair = set.substr(0, set.size() - attrs.size());
    EXPECT_TRUE(pair.starts_with("brivel_challenge="));
    // Checked against the real clock: the page was made moments ago, well within the 3600 seconds
    // a cookie lasts.
    EXPECT_TRUE((*m)->VerifyChallengeCookie(request("192.0.2.44:2000", pair))) << pair;
  }
}

}  // namespace
}  // namespace brivel::bot
