/*
 * Sends real HTTP requests through a ProxyHandler and checks what comes out at its edges: the
 * response, the log records, the security events and the metric counters. Pipeline joins two local
 * servers, a front that passes requests to the handler and an origin behind it, and puts fakes in
 * the screening phases between them. A test sets a fake's answer, calls get(), then looks at the
 * results. The counters outlive a Pipeline, so they are mostly compared with a value read just
 * before the request, while logs, events and call counts start fresh with a new Pipeline.
 */
#include "proxy/handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <fstream>
#include <sstream>

#include "metrics/metrics.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/origin.hpp"

namespace brivel::proxy {
namespace {

using brivel::testing::Origin;
using brivel::testing::RawConn;
using brivel::testing::Sample;

// Opened in binary mode so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string, so the mistake shows up as a failed comparison in the caller and
// not here.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(BRIVEL_SOURCE_DIR) + "/tests/proxy/golden/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads the current total, not an increase. Callers take it once before the request and once
// after, and compare the two.
double verdict(const std::string& v) { return Sample(metrics::Exposition(), brivel::testing::VerdictSeries(v)); }

// The pages are compared byte for byte, so a change to the markup, even in whitespace, needs the
// golden files changed with it.
TEST(BlockPage, ExactBytes) {
  EXPECT_EQ(getBlockPageHTML(403, "Blocked by WAF security policy due to malicious payload signature."),
            golden("block_403.html"));
  EXPECT_EQ(getBlockPageHTML(429, "Rate Limit Exceeded. Please slow down your requests."), golden("block_429.html"));
  EXPECT_EQ(getBlockPageHTML(501, "Protocol upgrades (WebSocket) are not supported while Data Leak Prevention "
                                  "inspects responses."),
            golden("block_501.html"));
  EXPECT_EQ(getBlockPageHTML(502, "Bad Gateway: Connection refused on origin server."), golden("block_502.html"));
}

TEST(TruncateUA, CutsAtByteLimitAndDropsBrokenCharacters) {
  EXPECT_EQ(truncateUA(std::string(256, 'a')), std::string(256, 'a'));
  // The limit applies to the text before the marker: 257 bytes are cut to 256 and "..." is added,
  // so the result is 259 bytes long.
  EXPECT_EQ(truncateUA(std::string(257, 'a')), std::string(256, 'a') + "...");
  // A two-byte character split by the cut disappears whole.
  EXPECT_EQ(truncateUA(std::string(255, 'a') + "\xc3\xa9zz"), std::string(255, 'a') + "...");
  // The cut comes first and the broken byte is dropped afterwards, without refilling: of 301 bytes
  // the first 256 are 100 a, the 0xff and 155 b, which leaves 255 bytes before the marker.
  EXPECT_EQ(truncateUA(std::string(100, 'a') + "\xff" + std::string(200, 'b')),
            std::string(100, 'a') + std::string(155, 'b') + "...");
}

// Fakes of the screening components, each answering as the test says.
struct FakeGeo : GeoBlocker {
  bool block = false;
  // Country and ASN are filled in even when nothing is blocked; the log check for the geo refusal
  // expects these same two values.
  GeoVerdict IsBlocked(const std::string&) override { return {block, "DE", 3320}; }
};
struct FakeBot : BotDetector {
  // The defaults let a request pass: not a bot, and the challenge cookie counts as valid.
  bool bot = false, cookie = true;
  bool IsBot(const http::Request&, const std::string&) override { return bot; }
  bool VerifyChallengeCookie(const http::Request&) override { return cookie; }
  // Writes a whole answer of its own, so a test can tell from the body that the challenge was
  // served and the origin was not reached.
  http::Task<void> ServeChallenge(http::ResponseWriter& w, http::Request&) override {
    w.WriteHeader(200);
    co_await w.Write("challenge");
  }
};
struct FakeLimiter : RateLimiter {
  // Has three outcomes: true lets the request on, false refuses it, and an Error stands for a
  // limiter that could not decide.
  Result<bool> answer = true;
  int calls = 0;
  http::Task<Result<bool>> Allow(http::Request&, const std::string&) override {
    ++calls;
    co_return answer;
  }
};
// A default WafResult lets the request through. The result stays set after a call, so a test that
// sends several requests must replace it or clear it between them.
struct FakeEngine : WafEngine {
  WafResult result;
  int calls = 0;
  http::Task<WafResult> EvaluateRequest(http::Request&, const std::string&) override {
    ++calls;
    co_return result;
  }
  std::pair<bool, std::vector<std::string>> EvaluateResponse(std::string_view) override { return {false, {}}; }
};
// Keeps events in the order they were reported, which lets a test compare the sequence of refusals
// as well as their content.
struct FakeReporter : Reporter {
  std::vector<reporting::SecurityEvent> events;
  bool discards = false;  // nothing would read an event
  int discarded = 0;
  void ReportEvent(const reporting::SecurityEvent& e) override { events.push_back(e); }
  bool Discards() override {
    // Counts only the questions answered with true, so the number tells how many events the
    // handler was about to report and then dropped.
    discarded += discards ? 1 : 0;
    return discards;
  }
};

// The order of the members matters. They are built from top to bottom and destroyed in reverse, so
// front goes first, then the handler it calls, then the pool the handler points to, and the origin
// after them. The lambdas hold this, so the object must stay where it was built.
struct Pipeline {
  std::shared_ptr<FakeGeo> geo = std::make_shared<FakeGeo>();
  std::shared_ptr<FakeBot> bot = std::make_shared<FakeBot>();
  std::shared_ptr<FakeLimiter> limiter = std::make_shared<FakeLimiter>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  brivel::testing::CapturedLogs logs;
  // Refers into logs, which must therefore be declared above it.
  log::Logger& logger = logs.logger;
  // Atomic because the test thread changes it while the origin may be reading it to serve a
  // request.
  std::atomic<bool> silentUpstream{false};  // answers only once the proxy gives up
  Origin upstream{[this](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Waits in steps of 10 ms and stops when the flag is cleared or the proxy cancels the request.
    // The bound of 1000 rounds, about 10 seconds, keeps a cancellation that never arrives from
    // hanging the test.
    for (int i = 0; i < 1000 && silentUpstream && !r.Cancel->Cancelled(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_await w.Write("from origin");
  }};
  std::unique_ptr<UpstreamPool> pool;
  std::shared_ptr<ProxyHandler> handler;
  std::unique_ptr<Origin> front;

  explicit Pipeline(std::string mode = "block") {
    config::UpstreamConfig u{"origin", upstream.url(), {"/", std::chrono::hours(1), std::chrono::seconds(1), 1, 100}};
    // The timeout tests wait this limit out. It has to stay well below the roughly 10 seconds the
    // silent origin holds on, or the origin would answer first.
    u.ResponseHeaderTimeout = std::chrono::seconds(1);
    pool = std::move(NewUpstreamPool({u}, logger)).value();
    config::EngineConfig e;
    e.Mode = mode;
    // The handler gets a plain pointer to the pool; ownership stays with the Pipeline. The fakes
    // are shared, so a test can change their answers after the handler is built.
    handler = NewProxyHandler(pool.get(), engine, limiter, geo, bot, reporter, e, logger, {});
    // The handler in place at the time of each request (a test may rebuild it).
    front = std::make_unique<Origin>([this](http::ResponseWriter& w, http::Request& r) {
      return handler->ServeHTTP(w, r);
    });
  }
  // Opens a new connection per call. The text in extra must be complete header lines, each with
  // its own CRLF, because the blank line that ends the header follows directly. Method, path, host
  // and user agent are the values the log and event checks look for.
  brivel::testing::RawResponse get(const std::string& extra = "") {
    RawConn c(front->port());
    c.Send("GET /p HTTP/1.1\r\nHost: h\r\nUser-Agent: test\r\n" + extra + "\r\n");
    return c.Read();
  }
  bool logged(const std::string& s) { return logs.Has(s); }
};

// One Pipeline walks through the phases in the order they run: each block clears the refusal of
// the block before, so the request gets one phase further.
TEST(ProxyHandler, EveryExitOfThePipeline) {
  Pipeline p;
  // Geo first: a geo-blocked bot is counted once, as block_geo.
  p.geo->block = true;
  p.bot->bot = true;
  double before = verdict("block_geo");
  auto r = p.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("Blocked by Geo-IP Access Control Policy"), std::string::npos);
  EXPECT_EQ(verdict("block_geo"), before + 1);
  // The bot fake would have refused this request too, so a zero here shows that the geo refusal
  // ended it.
  EXPECT_EQ(verdict("block_bot"), 0);
  EXPECT_TRUE(p.logged("level=WARN msg=\"request blocked by geo policy\" ip=127.0.0.1 country=DE asn=3320"));

  // A bot user agent is refused even with a valid cookie.
  p.geo->block = false;
  r = p.get();
  EXPECT_NE(r.body.find("Blocked by Automated Bot Protection"), std::string::npos);
  EXPECT_TRUE(p.logged("msg=\"request blocked by bot detector user-agent matching\" ip=127.0.0.1 ua=test"));

  // Without a valid cookie: the challenge.
  p.bot->bot = false;
  p.bot->cookie = false;
  before = verdict("challenge_bot");
  EXPECT_EQ(p.get().body, "challenge");
  EXPECT_EQ(verdict("challenge_bot"), before + 1);

  // Rate limit: refused with 429; an error fails open even when "not allowed".
  p.bot->cookie = true;
  p.limiter->answer = false;
  // A rate limit refusal has a counter of its own beside the verdict series.
  const double limited = Sample(metrics::Exposition(), "brivel_rate_limited_total");
  r = p.get();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(Sample(metrics::Exposition(), "brivel_rate_limited_total"), limited + 1);
  EXPECT_TRUE(p.logged("level=WARN msg=\"request rate limited\" ip=127.0.0.1 path=/p"));
  // The four requests so far were all refused or challenged before the rule engine, so the single
  // call counted after the next request belongs to that request alone.
  EXPECT_EQ(p.engine->calls, 0);
  p.limiter->answer = Error("redis down");
  r = p.get();
  EXPECT_EQ(r.body, "from origin");
  EXPECT_EQ(p.engine->calls, 1);
  EXPECT_TRUE(p.logged("level=ERROR msg=\"rate limit evaluation failed, allowing traffic\" error=\"redis down\""));

  // WAF: block in mode block; an enforced engine error counts twice and is reported.
  p.limiter->answer = true;
  // The fields are, in order, the block flag, the engine's verdict, the matched rules and the
  // anomaly score.
  p.engine->result = {true, "block", {"sqli-1", "sqli-2"}, 20};
  before = verdict("block_waf");
  r = p.get();
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Blocked by WAF security policy due to malicious payload signature."), std::string::npos);
  EXPECT_EQ(verdict("block_waf"), before + 1);
  // A list of two rules contains a space and is therefore logged in quotes; a list of one, as in
  // the detect mode test, is not.
  EXPECT_TRUE(p.logged("msg=\"request blocked by WAF rule engine\" ip=127.0.0.1 path=/p score=20 rules=\"[sqli-1 sqli-2]\""));
  // The verdict "error" with the block flag set is an engine failure that is enforced: one request
  // raises both waf_error and block_waf.
  p.engine->result = {true, "error", {"r1"}, 5};
  const double errors = verdict("waf_error");
  before = verdict("block_waf");
  EXPECT_EQ(p.get().status, 403);
  EXPECT_EQ(verdict("waf_error"), errors + 1);
  EXPECT_EQ(verdict("block_waf"), before + 1);
  // One security event per refusal (the challenge is none), in order.
  const auto& ev = p.reporter->events;
  std::vector<std::string> verdicts;
  for (const auto& e : ev) verdicts.push_back(e.Verdict);
  // Seven requests gave five events: the challenge and the request let through on the limiter's
  // error add none. The engine error is reported as "blocked", although its counter is block_waf.
  EXPECT_EQ(verdicts, (std::vector<std::string>{"block_geo", "block_bot", "rate_limited", "block_waf", "blocked"}));
  // Stops the test on a wrong count, since the checks below index up to ev[4].
  ASSERT_EQ(ev.size(), 5u);
  for (const auto& e : ev) {
    EXPECT_EQ(e.SourceIP, "127.0.0.1");
    EXPECT_EQ(e.Method, "GET");
    EXPECT_EQ(e.Host, "h");
    EXPECT_EQ(e.Path, "/p");
    EXPECT_EQ(e.UserAgent, "test");
  }
  // A refusal made before the engine ran has no rule list at all, which is distinct from an empty
  // one.
  EXPECT_FALSE(ev[0].MatchedRules.has_value());
  EXPECT_EQ(*ev[3].MatchedRules, (std::vector<std::string>{"sqli-1", "sqli-2"}));
  EXPECT_EQ(ev[3].AnomalyScore, 20);
  // The handler puts "engine-error" in front of the rules the engine returned, so {"r1"} becomes
  // two entries while the score stays 5.
  EXPECT_EQ(*ev[4].MatchedRules, (std::vector<std::string>{"engine-error", "r1"}));
  EXPECT_EQ(ev[4].AnomalyScore, 5);

  // Forwarded requests are counted "allow".
  p.engine->result = {};
  before = verdict("allow");
  EXPECT_EQ(p.get().body, "from origin");
  EXPECT_EQ(verdict("allow"), before + 1);
}

// A body past the inspection limit is refused in mode "block" unless the
// operator chose to forward it; a body that cannot be read is never forwarded.
TEST(ProxyHandler, BodiesThatCannotBeInspected) {
  Pipeline p;
  // The fake engine reads no body. The flag alone drives the handler, so a GET without a body is
  // enough here.
  p.engine->result.bodyOverLimit = true;
  const double before = verdict("block_waf");
  auto r = p.get();
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("Request body exceeds the inspection limit"), std::string::npos);
  // Part of a refused body may still be unread on the connection, where the next request would be
  // looked for, so the connection is not reused.
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(verdict("block_waf"), before + 1);

  Pipeline detect("detect");
  detect.engine->result.bodyOverLimit = true;
  EXPECT_EQ(detect.get().body, "from origin");

  Pipeline forward;
  config::EngineConfig e;
  e.Mode = "block";
  e.OnBodyLimit = config::BodyLimitAction::kForward;
  // The Pipeline constructor takes only a mode, so the handler is built again with the same fakes
  // and pool. The front server picks it up at the next request.
  forward.handler = NewProxyHandler(forward.pool.get(), forward.engine, forward.limiter, forward.geo, forward.bot,
                                    forward.reporter, e, forward.logger, {});
  forward.engine->result.bodyOverLimit = true;
  EXPECT_EQ(forward.get().body, "from origin");

  // Cleared first, so that the unreadable body is the one condition left and not the limit set
  // above.
  p.engine->result = {};
  p.engine->result.bodyUnreadable = true;
  r = p.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Malformed request body"), std::string::npos);

  // A body that does not parse as its declared type: malformed in mode
  // block (counted, logged and reported as a WAF refusal), forwarded and
  // logged in mode detect.
  p.engine->result = {true, "block", {"request-body-unparsable"}, 15};
  // With the flag and verdict alone this result would be answered with 403; a reason in
  // bodyRefused turns it into 400 and the page for a malformed body.
  p.engine->result.bodyRefused = "unterminated";
  const double refused = verdict("block_waf");
  const size_t events = p.reporter->events.size();
  r = p.get();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Malformed request body"), std::string::npos);
  EXPECT_EQ(verdict("block_waf"), refused + 1);
  EXPECT_TRUE(p.logged("msg=\"request refused: body does not parse as its declared type\" ip=127.0.0.1 path=/p "
                       "score=15 rules=[request-body-unparsable]"));
  ASSERT_EQ(p.reporter->events.size(), events + 1);
  EXPECT_EQ(p.reporter->events.back().Verdict, "block_waf");
  detect.engine->result = p.engine->result;
  EXPECT_EQ(detect.get().body, "from origin");
  EXPECT_TRUE(detect.logged("msg=\"WAF match detected in detect-only mode\""));
}

// Thousands of Connection tokens and repeated forwarding headers are removed
// in linear time: the request is answered, not stalled for many seconds.
TEST(ProxyHandler, ManyHopByHopAndForwardingFieldsStayCheap) {
  Pipeline p;
  std::string many;
  // Makes 32,000 header lines, about 736 KB. If removing one field moved all those after it,
  // clearing them would take up to half a billion moves.
  for (int i = 0; i < 16000; ++i) many += "Connection: d\r\nX-Forwarded-For: 198.51.100.1\r\n";
  auto r = p.get(many);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from origin");
}

// An upstream that does not start its answer within its limit: 504, on the
// inspected path and on the plain one.
TEST(ProxyHandler, AnUpstreamThatDoesNotAnswerInTimeGets504) {
  for (const bool inspected : {true, false}) {
    Pipeline p;
    if (!inspected) {
      // Without an engine the request takes the plain path; the other phases stay in place.
      p.handler = NewProxyHandler(p.pool.get(), nullptr, p.limiter, p.geo, p.bot, p.reporter, {}, p.logger, {});
    }
    p.silentUpstream = true;
    const double before = verdict("gateway_timeout");
    auto r = p.get();
    EXPECT_EQ(r.status, 504) << inspected;
    EXPECT_NE(r.body.find("Gateway Timeout: The origin server did not answer in time."), std::string::npos);
    EXPECT_EQ(verdict("gateway_timeout"), before + 1);
    EXPECT_TRUE(p.logged("msg=\"upstream did not answer in time\" upstream=origin path=/p"));
    // The same handler and pool must serve the next request, so a timeout may not leave the
    // upstream unusable.
    p.silentUpstream = false;
    EXPECT_EQ(p.get().body, "from origin");
  }
}

// The upstream gets its own URL's host unless it is to see the client's.
TEST(ProxyHandler, PreserveHostSendsTheClientsHost) {
  // Answers with the Host it received, which makes the forwarded header visible in the response
  // body.
  Origin upstream([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> { co_await w.Write(r.Host); });
  for (const bool preserve : {false, true}) {
    brivel::testing::CapturedLogs logs;
    config::UpstreamConfig u{"origin", upstream.url(), {"/", std::chrono::hours(1), std::chrono::seconds(1), 1, 100}};
    u.PreserveHost = preserve;
    auto pool = std::move(NewUpstreamPool({u}, logs.logger)).value();
    // Phases given as null are skipped, so the pool alone is enough to forward a request.
    auto handler = NewProxyHandler(pool.get(), nullptr, nullptr, nullptr, nullptr, nullptr, {}, logs.logger, {});
    // Holds the handler by reference and is declared after it, so the server is gone before the
    // handler and the pool are.
    Origin front([&](http::ResponseWriter& w, http::Request& r) { return handler->ServeHTTP(w, r); });
    RawConn c(front.port());
    c.Send("GET / HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    EXPECT_EQ(c.Read().body, preserve ? "shop.example" : "127.0.0.1:" + std::to_string(upstream.port()));
  }
}

TEST(ProxyHandler, DetectModeOnlyLogs) {
  Pipeline p("detect");
  // The same kind of result is refused with 403 in block mode. Here the record still says
  // verdict=block, the engine's view, although the request was forwarded.
  p.engine->result = {true, "block", {"xss-1"}, 30};
  EXPECT_EQ(p.get().body, "from origin");
  EXPECT_TRUE(p.logged("level=INFO msg=\"WAF match detected in detect-only mode\" ip=127.0.0.1 path=/p score=30 "
                       "rules=[xss-1] verdict=block"));
  EXPECT_FALSE(p.logged("request blocked by WAF"));
  // In block mode a match under the threshold is not called detect-only.
  Pipeline below;
  below.engine->result = {false, "allow", {"xss-1"}, 5};
  EXPECT_EQ(below.get().body, "from origin");
  EXPECT_TRUE(below.logged("level=INFO msg=\"WAF match below the anomaly threshold\" ip=127.0.0.1 path=/p score=5 "
                           "rules=[xss-1] verdict=allow"));
  EXPECT_FALSE(below.logged("detect-only"));
}

// Every series of brivel_requests_total, by verdict.
std::map<std::string, double> verdictSeries() {
  std::map<std::string, double> out;
  for (size_t i = 0; i < metrics::kCountedVerdicts; ++i) {
    const std::string word(metrics::kVerdictWords.words[i]);
    out[word] = verdict(word);
  }
  return out;
}

// Each phase's refusal goes through the one refusal step: counted once under
// its verdict and under no other, logged once, reported once (or not at all
// where the refusal is no attack), answered with its status; the phases after
// it do not run.
TEST(ProxyHandler, EachPhaseRefusalIsCountedLoggedAndReportedOnce) {
  const struct {
    const char* name;
    // A function and not a ready Pipeline, because it is applied to two of them: one with a
    // reporter that keeps events and one that discards them.
    std::function<void(Pipeline&)> arrange;
    std::string verdict;
    int status;
    std::string record;  // the start of its one log record
    // Empty where the refusal is not reported as an event: the challenge and the body that could
    // not be read.
    std::optional<std::string> event;
    // The two call counts show where the request stopped: 0 and 0 before the limiter, 1 and 0 at
    // the limiter, 1 and 1 at the engine.
    int limiterCalls;
    int engineCalls;
  } cases[] = {
      {"geo", [](Pipeline& p) { p.geo->block = true; }, "block_geo", 403,
       "level=WARN msg=\"request blocked by geo policy\" ip=127.0.0.1", "block_geo", 0, 0},
      {"bot", [](Pipeline& p) { p.bot->bot = true; }, "block_bot", 403,
       "level=WARN msg=\"request blocked by bot detector user-agent matching\" ip=127.0.0.1", "block_bot", 0, 0},
      {"challenge", [](Pipeline& p) { p.bot->cookie = false; }, "challenge_bot", 200,
       "level=INFO msg=\"serving JavaScript proof-of-work challenge page\" ip=127.0.0.1", std::nullopt, 0, 0},
      {"rate limit", [](Pipeline& p) { p.limiter->answer = false; }, "rate_limited", 429,
       "level=WARN msg=\"request rate limited\" ip=127.0.0.1 path=/p", "rate_limited", 1, 0},
      {"rules", [](Pipeline& p) { p.engine->result = {true, "block", {"sqli-1"}, 20}; }, "block_waf", 403,
       "level=WARN msg=\"request blocked by WAF rule engine\" ip=127.0.0.1 path=/p score=20", "block_waf", 1, 1},
      {"body over the limit", [](Pipeline& p) { p.engine->result.bodyOverLimit = true; }, "block_waf", 413,
       "level=WARN msg=\"request blocked: body exceeds the inspection limit\"", "block_waf", 1, 1},
      {"unparsable body",
       [](Pipeline& p) {
         p.engine->result = {true, "block", {"request-body-unparsable"}, 15};
         // Must follow the assignment above, which replaces the whole result and would wipe the
         // reason.
         p.engine->result.bodyRefused = "unterminated";
       },
       "block_waf", 400, "level=WARN msg=\"request refused: body does not parse as its declared type\"", "block_waf",
       1, 1},
      {"unreadable body", [](Pipeline& p) { p.engine->result.bodyUnreadable = true; }, "client_cancel", 400,
       "level=DEBUG msg=\"request body could not be read\" ip=127.0.0.1 path=/p", std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    c.arrange(p);
    const std::map<std::string, double> before = verdictSeries();
    const double limited = Sample(metrics::Exposition(), "brivel_rate_limited_total");
    const auto r = p.get();
    EXPECT_EQ(r.status, c.status);
    // Compares all the series, so a refusal counted a second time under another verdict fails as
    // well.
    for (const auto& [word, n] : verdictSeries()) {
      EXPECT_EQ(n - before.at(word), word == c.verdict ? 1 : 0) << word;
    }
    EXPECT_EQ(Sample(metrics::Exposition(), "brivel_rate_limited_total") - limited, c.verdict == "rate_limited" ? 1 : 0);
    EXPECT_EQ(p.logs.Count(c.record), 1u) << p.logs.Take();
    if (c.event) {
      ASSERT_EQ(p.reporter->events.size(), 1u);
      EXPECT_EQ(p.reporter->events[0].Verdict, *c.event);
    } else {
      EXPECT_TRUE(p.reporter->events.empty());
    }
    EXPECT_EQ(p.limiter->calls, c.limiterCalls);
    EXPECT_EQ(p.engine->calls, c.engineCalls);

    // A reporter that would drop the event gets none, and only counts it:
    // the answer, the record and the verdict stay the same.
    Pipeline q;
    q.reporter->discards = true;
    c.arrange(q);
    // Read again because the request through p has already raised the same counters.
    const std::map<std::string, double> ahead = verdictSeries();
    const auto quiet = q.get();
    EXPECT_EQ(quiet.status, r.status);
    EXPECT_EQ(quiet.body, r.body);
    EXPECT_EQ(verdictSeries().at(c.verdict) - ahead.at(c.verdict), 1);
    EXPECT_EQ(q.logs.Count(c.record), 1u) << q.logs.Take();
    EXPECT_TRUE(q.reporter->events.empty());
    // The reporter is asked once per refusal that would make an event, so nothing is dropped for a
    // refusal that is not reported.
    EXPECT_EQ(q.reporter->discarded, c.event ? 1 : 0);
  }
}

}  // namespace
}  // namespace brivel::proxy
