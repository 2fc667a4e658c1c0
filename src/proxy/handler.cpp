/*
 * Screens each HTTP request through the phases in kPhases and either answers a refusal or proxies
 * the request to an upstream from the pool. A phase that refuses fills one Refusal; refuse then
 * counts, logs and optionally reports it before writing a block page, a challenge or a bare
 * status. Requests that pass go to forward, whose hooks rewrite the outgoing request and turn
 * proxy errors into Refusals too, so both kinds of failure leave by the same route.
 * NewProxyHandler must apply its options before it builds the response inspector, which takes
 * settings they may change.
 */
#include "proxy/handler.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "base/strings.hpp"
#include "base/url.hpp"
#include "http/reverse_proxy.hpp"
#include "metrics/metrics.hpp"
#include "proxy/messages.hpp"
#include "proxy/redirects.hpp"
#include "proxy/websocket_relay.hpp"

namespace brivel::proxy {

namespace {

// Observes the duration and lowers the gauge on every way out.
class RequestScope {
 public:
  // Durations are measured on the steady clock, so an adjustment of the system time cannot make
  // one negative.
  RequestScope() : start_(std::chrono::steady_clock::now()) { metrics::RequestStarted(); }
  ~RequestScope() { metrics::RequestEnded(std::chrono::steady_clock::now() - start_); }
  // A copy would run the destructor a second time and lower the gauge twice for a single start.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

namespace {

// The block page around its two variable parts, the reason and the status.
constexpr std::string_view kBlockPageHead =
    "<!DOCTYPE html>\n<html>\n<head>\n"
    "    <title>Security Block - Orlisk Brivel</title>\n"
    "    <meta charset=\"utf-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "    <style>\n"
    "        body { background: #002b36; color: #839496; font-family: -apple-system, BlinkMacSystemFont, "
    "\"Segoe UI\", Roboto, sans-serif; display: flex; align-items: center; justify-content: center; height: "
    "100vh; margin: 0; }\n"
    "        .card { background: #073642; padding: 40px; border-radius: 12px; max-width: 500px; box-shadow: 0 "
    "10px 30px rgba(0,0,0,0.5); text-align: center; border: 1px solid #586e75; }\n"
    "        h1 { color: #cb4b16; margin-top: 0; font-size: 24px; font-weight: bold; }\n"
    "        p { line-height: 1.6; }\n"
    "        .badge { background: #b58900; color: #002b36; font-family: monospace; padding: 4px 8px; "
    "border-radius: 4px; font-weight: bold; }\n"
    "        .footer { font-size: 12px; color: #586e75; margin-top: 30px; }\n"
    "    </style>\n</head>\n<body>\n    <div class=\"card\">\n"
    "        <h1>[ SECURITY EVENT BLOCK ]</h1>\n"
    "        <p>Your connection has been intercepted and blocked by <strong>Orlisk Brivel WAF</strong>.</p>\n"
    "        <p><span class=\"badge\">REASON:</span> ";
constexpr std::string_view kBlockPageMiddle = "</p>\n        <p class=\"footer\">HTTP Status Code: ";
constexpr std::string_view kBlockPageTail = " | Brivel Node</p>\n    </div>\n</body>\n</html>";

}  // namespace

// Reserves the exact sum of the five pieces, so none of the appends has to reallocate.
std::string getBlockPageHTML(int status, std::string_view message) {
  const std::string_view code = http::StatusText(status);
  std::string html;
  html.reserve(kBlockPageHead.size() + message.size() + kBlockPageMiddle.size() + code.size() + kBlockPageTail.size());
  html += kBlockPageHead;
  html += message;
  html += kBlockPageMiddle;
  html += code;
  html += kBlockPageTail;
  return html;
}

// The headers are set before WriteHeader sends the status, as later changes would come too late
// for the client. The page is a named local because it then lives in the coroutine frame for as
// long as Write is suspended. The result of the write is dropped: with the status already sent, no
// other answer could replace this one.
http::Task<void> serveBlockPage(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  const std::string page = getBlockPageHTML(status, message);
  (void)co_await w.Write(page);
}

// Bounds the client-supplied string for logs and events to 259 bytes: 256 of input plus the three
// dots. A string of 256 bytes or fewer comes back unchanged, even if it holds invalid UTF-8.
std::string truncateUA(std::string_view ua) {
  if (ua.size() <= 256) return std::string(ua);
  const std::string_view cut = ua.substr(0, 256);
  std::string out;
  out.reserve(259);
  for (size_t i = 0; i < cut.size();) {
    // An error of width 1 marks a byte that is not valid UTF-8, which is dropped. This also tidies
    // the cut: if a two-byte character starts at offset 255, its lone first byte is dropped and
    // the result is 255 + 3 = 258 bytes. A replacement character that was really in the input is
    // wider than one byte, so it is kept.
    const auto [r, width] = DecodeRune(cut, i);
    if (!(r == kRuneError && width == 1)) out.append(cut.substr(i, width));
    i += width;
  }
  return out + "...";
}

// Without this option trusted_ stays unset, and its users here fall back to a default-constructed
// TrustedProxies.
HandlerOption WithTrustedProxies(TrustedProxies t) {
  return [t = std::move(t)](ProxyHandler& h) { h.trusted_ = t; };
}

// Besides being handed to the inspector, this configuration decides in forward whether responses
// are inspected when there is no engine.
HandlerOption WithDLPConfig(DLPConfig c) {
  return [c = std::move(c)](ProxyHandler& h) { h.dlp_ = c; };
}

HandlerOption WithRedirectRewriting(bool on) {
  return [on](ProxyHandler& h) { h.rewriteRedirects_ = on; };
}

HandlerOption WithCompression(config::CompressionConfig c) {
  return [c = std::move(c)](ProxyHandler& h) { h.compression_ = std::move(c); };
}

HandlerOption WithWebSocket(config::WebSocketConfig c) {
  return [c = std::move(c)](ProxyHandler& h) { h.websocket_ = std::move(c); };
}

// Takes effect through the ResponseInspector, which receives the value when it is constructed;
// setting it on a finished handler would not reach that constructor argument.
HandlerOption WithSlowReaderGrace(Duration grace) {
  return [grace](ProxyHandler& h) { h.slowReaderGrace_ = grace; };
}

// Any of engine, limiter, geo, bot and reporter may be null, which switches off its phase or, for
// the reporter, the events. The pool may be null as well, but then each request that gets as far
// as upstream selection is answered with 502. The pool is a plain pointer that the handler does
// not own, so it has to outlive the handler.
std::shared_ptr<ProxyHandler> NewProxyHandler(UpstreamPool* pool, std::shared_ptr<WafEngine> engine,
                                              std::shared_ptr<RateLimiter> limiter, std::shared_ptr<GeoBlocker> geo,
                                              std::shared_ptr<BotDetector> bot, std::shared_ptr<Reporter> reporter,
                                              const config::EngineConfig& engineCfg, log::Logger& logger,
                                              std::vector<HandlerOption> options) {
  std::shared_ptr<ProxyHandler> h(new ProxyHandler(logger));
  h->pool_ = pool;
  h->engine_ = std::move(engine);
  h->limiter_ = std::move(limiter);
  h->geo_ = std::move(geo);
  h->bot_ = std::move(bot);
  h->reporter_ = std::move(reporter);
  h->mode_ = engineCfg.Mode;
  h->onBodyLimit_ = engineCfg.OnBodyLimit;
  h->maxResponseBytes_ = engineCfg.DLPMaxResponseBytes;
  h->dlpWriteTimeout_ = engineCfg.DLPWriteTimeout;
  // Adding a series creates it at zero, so each detector shows up in the metrics before it has
  // masked anything.
  for (const std::string& name : DLPDetectorNames()) metrics::M().DLPMasked.Add({{"detector", name}});
  registerWebSocketSeries();
  // Runs after the engine settings are copied and before the inspector is built: the inspector is
  // given dlp_ and slowReaderGrace_, which would still hold their defaults if this loop came
  // later.
  for (auto& opt : options) opt(*h);
  std::function<bool()> responseRules;
  // The raw pointer relies on the handler, which owns both the inspector and a shared reference to
  // the engine. The question is put to the engine at each call, not answered once here. Without an
  // engine the function stays empty.
  if (h->engine_) responseRules = [engine = h->engine_.get()] { return engine->HasResponseRules(); };
  h->inspector_ = std::make_unique<ResponseInspector>(h->dlp_, engineCfg.DLPMaxBufferedBytes, std::move(responseRules),
                                                      h->slowReaderGrace_);
  return h;
}

std::string ProxyHandler::GetClientIP(const http::Request& r) const {
  return trusted_ ? trusted_->ClientIP(r) : TrustedProxies().ClientIP(r);
}

// Puts the marker "engine-error" ahead of the rules that matched, so rules {"a", "b"} are reported
// as {"engine-error", "a", "b"}. It sends the event but counts nothing; judgeWAF has already
// counted the error.
void ProxyHandler::reportEngineErrorBlock(const http::Request& r, const std::string& ip, const WafResult& res) {
  std::vector<std::string> matched{"engine-error"};
  matched.insert(matched.end(), res.rules.begin(), res.rules.end());
  reportRefusal(r, ip, metrics::Verdict::kBlockedOnEngineError, std::move(matched), res.score, res.matches);
}

// Only builds and sends the event; counting and logging belong to noteRefusal. The rules and
// matches come by value so that noteRefusal can move them in while reportEngineErrorBlock passes a
// copy of the matches from a result still in use.
void ProxyHandler::reportRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                                 std::optional<std::vector<std::string>> rules, int64_t score,
                                 std::vector<reporting::MatchedRule> matches) {
  // Tested first so that no strings are copied for an event that would be thrown away.
  if (!reporter_ || reporter_->Discards()) return;
  reporting::SecurityEvent e;
  e.Timestamp = std::chrono::system_clock::now();
  e.SourceIP = ip;
  e.Method = r.Method;
  e.Host = r.Host;
  e.Path = r.URL.Path;
  e.QueryString = r.URL.RawQuery;
  e.UserAgent = truncateUA(r.Header.Get("User-Agent"));
  e.Verdict = metrics::VerdictWord(verdict);
  e.MatchedRules = std::move(rules);
  e.Matches = std::move(matches);
  e.AnomalyScore = score;
  reporter_->ReportEvent(e);
}

// Counts and logs each refusal, whether or not it is reported. Reporting moves the rules and
// matches out of f, so a Refusal can be noted once; the fields that refuse reads afterwards are
// untouched.
void ProxyHandler::noteRefusal(const http::Request& r, const std::string& ip, Refusal& f) {
  metrics::CountVerdict(f.verdict);
  logger_.Log(f.level, f.why, f.attrs);
  if (f.report) reportRefusal(r, ip, f.verdict, std::move(f.rules), f.score, std::move(f.matches));
}

// The one way out for refusals, from the phases and from the proxy's error handler alike. f is
// held by reference across suspensions, so the caller must keep it alive until the await
// completes.
http::Task<void> ProxyHandler::refuse(http::ResponseWriter& w, http::Request& r, const std::string& ip, Refusal& f) {
  noteRefusal(r, ip, f);
  // Clearing has to come before the two Set calls, or it would wipe out the field and the
  // Connection header they add.
  if (f.freshHeader) w.Header().Clear();
  if (!f.field.empty()) w.Header().Set(f.field, f.fieldValue);
  if (f.close) w.Header().Set("Connection", "close");
  switch (f.answer) {
    case Refusal::Answer::kPage:
      co_await serveBlockPage(w, f.status, f.message);
      break;
    case Refusal::Answer::kChallenge:
      // bot_ needs no null check: this answer is chosen in screenBot, which returns early when
      // there is no detector.
      co_await bot_->ServeChallenge(w, r);
      break;
    case Refusal::Answer::kStatus:
      w.WriteHeader(f.status);
      break;
    // Writes nothing to the client; the refusal has still been counted and logged, and the header
    // changes above still apply.
    case Refusal::Answer::kNone:
      break;
  }
}

bool ProxyHandler::screenGeo(const std::string& ip, Refusal& out) {
  if (!geo_) return false;
  const GeoVerdict g = geo_->IsBlocked(ip);
  if (!g.blocked) return false;
  // The assignment replaces the whole Refusal, and members not named here take their defaults.
  // That is where the status and the kind of answer come from in this case.
  out = {.verdict = metrics::Verdict::kBlockGeo,
         .why = "request blocked by geo policy",
         .attrs = {{"ip", ip}, {"country", g.country}, {"asn", g.asn}},
         .report = true,
         .message = kMsgGeo};
  return true;
}

// Has three outcomes: a recognised bot is blocked, a client with a valid challenge cookie passes,
// and anyone else gets the challenge. The bot test comes first, so a valid cookie does not exempt
// a client that the detector recognises.
bool ProxyHandler::screenBot(const http::Request& r, const std::string& ip, Refusal& out) {
  if (!bot_) return false;
  if (bot_->IsBot(r, ip)) {
    out = {.verdict = metrics::Verdict::kBlockBot,
           .why = "request blocked by bot detector user-agent matching",
           .attrs = {{"ip", ip}, {"ua", truncateUA(r.Header.Get("User-Agent"))}},
           .report = true,
           .message = kMsgBot};
    return true;
  }
  if (bot_->VerifyChallengeCookie(r)) return false;
  out = {.verdict = metrics::Verdict::kChallengeBot,
         .level = log::Level::kInfo,
         .why = "serving JavaScript proof-of-work challenge page",
         .attrs = {{"ip", ip}},
         .answer = Refusal::Answer::kChallenge};
  return true;
}

// Judges an answer that ServeHTTP has already awaited. An error from the limiter is logged and
// lets the request through, so a limiter outage does not stop traffic; only a successful answer of
// false is refused, with 429.
bool ProxyHandler::screenRateLimit(const Result<bool>& allowed, const http::Request& r, const std::string& ip,
                                   Refusal& out) {
  // Tests whether the result holds an error, not whether the request is allowed; the decision
  // itself is read by *allowed below, once a value is known to be there.
  if (!allowed) {
    logger_.Error("rate limit evaluation failed, allowing traffic", {{"error", allowed.error()}});
    return false;
  }
  if (*allowed) return false;
  out = {.verdict = metrics::Verdict::kRateLimited,
         .why = "request rate limited",
         .attrs = {{"ip", ip}, {"path", r.URL.Path}},
         .report = true,
         .status = 429,
         .message = kMsgRate};
  return true;
}

// Takes the result as an rvalue because a refusal moves its rules and matches out; the caller must
// not use them afterwards. The unreadable-body case comes before the engine mode is looked at, so
// it is refused with 400 in detect-only mode too.
bool ProxyHandler::screenRules(WafResult&& res, const http::Request& r, const std::string& ip, Refusal& out) {
  if (res.bodyUnreadable) {
    // Whatever part of the body was read is gone: forwarding the rest would
    // hand the upstream a request it never sent, judged without its body.
    out = {.verdict = metrics::Verdict::kClientCancel,
           .level = log::Level::kDebug,
           .why = "request body could not be read",
           .attrs = {{"ip", ip}, {"path", r.URL.Path}},
           .status = 400,
           .message = kMsgBadBody,
           .close = true};
    return true;
  }
  // Does more than return a decision: it also counts and logs engine errors and logs matches that
  // are let through, so it should be called once per result.
  const std::optional<wafRefusal> refusal = judgeWAF(r, res, ip);
  if (!refusal) return false;
  // Braced initialisers run in the order written, so attrs copies the rules and matches before the
  // later members move them out. Moving .rules or .matches ahead of .attrs would leave the log
  // record without them.
  out = {.verdict = metrics::Verdict::kBlockWaf,
         .why = refusal->why,
         // The record's fields (copies of the rules and their match lines)
         // only when the level lets it out.
         .attrs = logger_.Enabled(log::Level::kWarn) ? std::vector<log::Attr>{{"ip", ip},
                                                                              {"path", r.URL.Path},
                                                                              {"score", res.score},
                                                                              {"rules", res.rules},
                                                                              {"matches", reporting::MatchLines(res.matches)}}
                                                     : std::vector<log::Attr>{},
         // An engine error was reported as such.
         .report = res.verdict != RulesOutcome::kError,
         .rules = std::move(res.rules),
         .score = res.score,
         .matches = std::move(res.matches),
         .status = refusal->status,
         .message = refusal->message,
         .close = refusal->close};
  return true;
}

// Returns the refusal to send, or nullopt to let the request pass. Enforcement needs both a
// blocking result and block mode: with res.blocked set in detect-only mode, enforce is false, the
// matched rules are logged at info level and the request goes on.
std::optional<ProxyHandler::wafRefusal> ProxyHandler::judgeWAF(const http::Request& r, const WafResult& res,
                                                               const std::string& ip) {
  const bool blockMode = mode_ == config::EngineModeKind::kBlock;
  const bool enforce = res.blocked && blockMode;
  // Handled apart from the decision below, so an engine error is counted and logged in either
  // mode. If it is also enforced, the event goes out here, and screenRules then turns reporting
  // off to avoid a second one. The refusal itself is counted as well, so such a request adds to
  // both kWafError and kBlockWaf.
  if (res.verdict == RulesOutcome::kError) {
    metrics::CountVerdict(metrics::Verdict::kWafError);
    logger_.Warn("WAF engine error during request evaluation", {{"ip", ip},
                                                                {"path", r.URL.Path},
                                                                {"blocked", enforce},
                                                                {"score", res.score},
                                                                {"rules", res.rules},
                                                                {"matches", reporting::MatchLines(res.matches)}});
    if (enforce) reportEngineErrorBlock(r, ip, res);
  }
  // A body that does not parse as its declared type is malformed, not an
  // attack (400); a match is refused (403); a body longer than the
  // inspection limit would hide any payload after it (413; the rest is not
  // read).
  if (enforce && !res.bodyRefused.empty()) {
    return wafRefusal{400, kMsgBadBody, "request refused: body does not parse as its declared type", false};
  }
  if (enforce) return wafRefusal{403, kMsgWAF, "request blocked by WAF rule engine", false};
  // Reached when the result is not enforced, so a blocking match in an oversized body gets 403,
  // not 413. With any other onBodyLimit_ setting the oversized request is let through.
  if (res.bodyOverLimit && blockMode && onBodyLimit_ == config::BodyLimitAction::kReject) {
    // The final true asks for the connection to be closed. On a kept-alive HTTP/1.1 connection,
    // the unread rest of the body would otherwise sit where the next request is expected.
    return wafRefusal{413, kMsgBodyLimit, "request blocked: body exceeds the inspection limit", true};
  }
  if (!res.rules.empty()) {
    // In block mode such a match scored below the threshold.
    logger_.Info(blockMode ? "WAF match below the anomaly threshold" : "WAF match detected in detect-only mode",
                 {{"ip", ip},
                  {"path", r.URL.Path},
                  {"score", res.score},
                  {"rules", res.rules},
                  {"verdict", res.verdict.word()},
                  {"matches", reporting::MatchLines(res.matches)}});
  }
  return std::nullopt;
}

http::Task<void> ProxyHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Lives in the coroutine frame, so the measured time includes each suspension below, up to the
  // end of the refusal or of the forwarded exchange.
  RequestScope scope;
  const std::string ip = GetClientIP(r);
  // Stays empty, and costs nothing, unless a phase refuses.
  Refusal refusal;
  // The first refusal ends the loop, so the components of later phases are not consulted for that
  // request and their counters and limits do not see it.
  for (const Phase phase : kPhases) {
    bool refused = false;
    // The components that answer later are awaited here, and their answer
    // judged by a plain call: a phase adds no coroutine of its own.
    switch (phase) {
      case Phase::kGeo:
        refused = screenGeo(ip, refusal);
        break;
      case Phase::kBot:
        refused = screenBot(r, ip, refusal);
        break;
      case Phase::kRateLimit:
        // Without a limiter, refused keeps its initial false and the phase passes, just as the geo
        // and bot screens do without their component.
        if (limiter_) {
          const Result<bool> allowed = co_await limiter_->Allow(r, ip);
          refused = screenRateLimit(allowed, r, ip, refusal);
        }
        break;
      case Phase::kRules:
        if (engine_) {
          // May read (and put back) the request body.
          WafResult res = co_await engine_->EvaluateRequest(r, ip);
          refused = screenRules(std::move(res), r, ip, refusal);
        }
        break;
    }
    if (refused) {
      co_await refuse(w, r, ip, refusal);
      co_return;
    }
  }
  co_await forward(w, r, ip);
}

// Picks an upstream, sets up the proxy's hooks and runs the exchange, with or without response
// inspection. The hooks refer to locals of this coroutine, so it must not finish before the proxy
// has; awaiting both serving calls ensures that.
http::Task<void> ProxyHandler::forward(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  const bool webSocket = websocket_.Enabled && http::ws::IsWebSocketUpgrade(r.Header);
  // A true result ends the request before an upstream is selected, so a refused handshake takes no
  // turn in the pool.
  if (webSocket && co_await refuseWebSocketHandshake(w, r, ip)) co_return;
  // A missing pool is turned into the same error type that Next returns, so both cases share the
  // 502 answer below.
  auto next = pool_ != nullptr ? pool_->Next() : Result<std::shared_ptr<Upstream>>(Error("no upstreams configured"));
  if (!next) {
    Refusal f{.verdict = metrics::Verdict::kBadGateway,
              .level = log::Level::kError,
              .why = "failed to select upstream server",
              .attrs = {{"error", next.error()}},
              .status = 502,
              .message = kMsgNoUpstream};
    co_await refuse(w, r, ip, f);
    co_return;
  }
  // This copy of the shared pointer keeps the upstream alive for the whole exchange, even if the
  // pool lets go of it meanwhile.
  const std::shared_ptr<Upstream> upstream = *next;
  // Written by ErrorHandler and read once the exchange is over, to tell an answer from the
  // upstream apart from an error page produced here.
  proxyFailure failure;
  // What the hooks below refer to, reached through one reference: a hook
  // that captures two words at most is held inside its std::function, one
  // that captures more costs an allocation per request.
  struct {
    const std::shared_ptr<Upstream>& upstream;
    proxyFailure& failure;
    const std::string& ip;
    const http::Request& r;
  } x{upstream, failure, ip, r};

  http::ReverseProxy rp;
  rp.transport = transport_.get();
  // Builds the outgoing target by putting the upstream's path and query before the client's. With
  // a target of path /api and query v=1, a request for /users?id=2 goes out as
  // /api/users?v=1&id=2.
  rp.Rewrite = [this, &upstream](const http::Request& in, http::ClientRequest& out) {
    const boost::urls::url& t = upstream->TargetURL;
    out.Scheme = std::string(t.scheme());
    out.Host = std::string(t.encoded_host_and_port());
    // The target's host goes to the upstream, unless it serves by the name
    // the client used.
    out.HostHeader = upstream->preserveHost ? in.Host : std::string();
    const std::string targetPath(t.encoded_path());
    // The escaped form is joined, not the decoded one, so that an encoded slash or question mark
    // in a path segment is not sent on as a separator.
    const std::string reqPath = in.URL.EscapedPath();
    std::string path = targetPath.empty() ? reqPath : http::SingleJoiningSlash(targetPath, reqPath);
    const std::string targetQuery(t.encoded_query());
    const std::string reqQuery = http::CleanQueryParams(in.URL.RawQuery);
    // If either side is empty, plain concatenation yields the other one without a stray "&"; if
    // both are empty, the result is empty and no "?" is added below.
    std::string query = targetQuery.empty() || reqQuery.empty() ? targetQuery + reqQuery : targetQuery + "&" + reqQuery;
    out.Target = path.empty() ? "/" : path;
    if (!query.empty()) out.Target += "?" + query;
    // "OPTIONS *" asks about the server as a whole: it has no path to join.
    if (in.URL.Path == "*") out.Target = "*";
    out.ResponseHeaderTimeout = upstream->responseHeaderTimeout;
    out.BodyIdleTimeout = upstream->responseIdleTimeout;
    (trusted_ ? *trusted_ : TrustedProxies()).ApplyForwardHeaders(in, out.Header);
  };
  if (rewriteRedirects_) {
    // The origin is passed as a callable, so the client-facing origin is worked out when
    // RewriteUpstreamOrigin asks for it. The hook itself reports success in each case and so does
    // not turn a response into an error.
    rp.ModifyResponse = [this, &x](http::ClientResponse& res) -> Result<void> {
      RewriteUpstreamOrigin(res.Header, x.upstream->TargetURL,
                            [&] { return (trusted_ ? *trusted_ : TrustedProxies()).OriginOf(x.r); });
      return Ok();
    };
  }
  // The order of the branches matters: a cancelled request may surface as any transport error, so
  // cancellation is tested before the timeout and general cases, which would blame the upstream.
  // As a coroutine lambda it reaches this and x through its closure, so rp, which holds the
  // closure, must stay alive until the handler finishes.
  rp.ErrorHandler = [this, &x](http::ResponseWriter& ew, http::Request& er, const Error& err) -> http::Task<void> {
    Refusal f;
    if (err.Is(errUpstreamUpgrade)) {
      x.failure.kind = failUpgrade;
      f = {.verdict = metrics::Verdict::kBlockDLPUpgrade,
           .why = "upstream switched protocols on the DLP path; connection closed",
           .attrs = {{"upstream", x.upstream->Name}, {"path", er.URL.Path}},
           .status = 501,
           .message = kMsgUpgrade};
    } else if (er.Cancel && er.Cancel->Cancelled()) {
      x.failure.kind = failClientCancel;
      // The client is gone, so the answer is a bare status without a page, and the log entry stays
      // at debug level.
      f = {.verdict = metrics::Verdict::kClientCancel,
           .level = log::Level::kDebug,
           .why = "client cancelled the request before the upstream answered",
           .attrs = {{"upstream", x.upstream->Name}, {"path", er.URL.Path}},
           .answer = Refusal::Answer::kStatus,
           .status = 502};
    } else if (x.failure.kind = failUpstream; err.Is(http::ErrResponseHeaderTimeout)) {
      // The initialiser in the condition above runs before the test, so kind is already
      // failUpstream here and in the last branch. This branch then replaces the status and message
      // kept in failure with those of a timeout; the last branch uses the ones failure started
      // with.
      x.failure.status = 504;
      x.failure.message = kMsgUpstreamTimeout;
      f = {.verdict = metrics::Verdict::kGatewayTimeout,
           .level = log::Level::kError,
           .why = "upstream did not answer in time",
           .attrs = {{"upstream", x.upstream->Name}, {"path", er.URL.Path}, {"error", err}},
           .status = x.failure.status,
           .message = x.failure.message};
    } else {
      f = {.verdict = metrics::Verdict::kBadGateway,
           .level = log::Level::kError,
           .why = "reverse proxy failed to forward request",
           .attrs = {{"upstream", x.upstream->Name}, {"error", err}},
           .status = x.failure.status,
           .message = x.failure.message};
    }
    co_await refuse(ew, er, x.ip, f);
  };
  if (webSocket) prepareWebSocket(rp, r, ip, *upstream);
  // Either an engine or active DLP is enough to choose the inspected path. It receives failure by
  // reference, and so can see what ErrorHandler recorded during the exchange.
  if (engine_ || dlp_.Active()) {
    co_await serveInspected(w, r, rp, ip, failure);
    co_return;
  }
  // Counting as allowed needs both conditions. A request answered by ErrorHandler was already
  // counted under its own verdict through refuse, and the check on kind keeps it from being
  // counted again as allowed.
  const http::ProxyOutcome outcome = co_await rp.ServeHTTP(w, r);
  // An exchange that broke off after the status was sent is counted nowhere.
  if (outcome == http::ProxyOutcome::kServed && failure.kind == failNone) metrics::CountVerdict(metrics::Verdict::kAllow);
}

}  // namespace brivel::proxy
