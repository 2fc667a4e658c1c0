/*
 * Takes one HTTP request through a chain of checks and either answers it with an HTML refusal page
 * or passes it to an upstream. ServeHTTP works out the client address once and hands it to each
 * check; a check that refuses counts a verdict, writes a log record and ends the request, and in
 * most cases also reports a security event. Checks whose component is null are skipped. What
 * survives reaches forward, which sets up a reverse proxy through callbacks sharing one upstream
 * and one failure record, then serves it directly or through the inspecting path. NewProxyHandler
 * must have applied the options and built the inspector before the first request.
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
  // The object lives in ServeHTTP's coroutine frame, so the time covers the suspensions too:
  // checks, upstream exchange and sending the answer. The steady clock keeps a change of system
  // time from distorting it.
  RequestScope() : start_(std::chrono::steady_clock::now()) { metrics::M().ActiveConnections.Increment(); }
  ~RequestScope() {
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    metrics::M().RequestDuration.Observe(d.count());
    metrics::M().ActiveConnections.Decrement();
  }
  // A copy would lower the gauge a second time for a single increment.
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Builds the page by appending to one string. The message goes in as markup, exactly as given; the
// callers here pass the fixed kMsg texts.
std::string getBlockPageHTML(int status, std::string_view message) {
  std::string html;
  html.reserve(2048);
  html += "<!DOCTYPE html>\n<html>\n<head>\n";
  html += "    <title>Security Block - Orlisk Brivel</title>\n";
  html += "    <meta charset=\"utf-8\">\n";
  html += "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "    <style>\n";
  html += "        body { background: #002b36; color: #839496; font-family: -apple-system, BlinkMacSystemFont, "
          "\"Segoe UI\", Roboto, sans-serif; display: flex; align-items: center; justify-content: center; height: "
          "100vh; margin: 0; }\n";
  html += "        .card { background: #073642; padding: 40px; border-radius: 12px; max-width: 500px; box-shadow: 0 "
          "10px 30px rgba(0,0,0,0.5); text-align: center; border: 1px solid #586e75; }\n";
  html += "        h1 { color: #cb4b16; margin-top: 0; font-size: 24px; font-weight: bold; }\n";
  html += "        p { line-height: 1.6; }\n";
  html += "        .badge { background: #b58900; color: #002b36; font-family: monospace; padding: 4px 8px; "
          "border-radius: 4px; font-weight: bold; }\n";
  html += "        .footer { font-size: 12px; color: #586e75; margin-top: 30px; }\n";
  html += "    </style>\n</head>\n<body>\n    <div class=\"card\">\n";
  html += "        <h1>[ SECURITY EVENT BLOCK ]</h1>\n";
  html += "        <p>Your connection has been intercepted and blocked by <strong>Orlisk Brivel WAF</strong>.</p>\n";
  html += "        <p><span class=\"badge\">REASON:</span> ";
  html += message;
  html += "</p>\n";
  html += "        <p class=\"footer\">HTTP Status Code: ";
  html += http::StatusText(status);
  html += " | Brivel Node</p>\n";
  html += "    </div>\n</body>\n</html>";
  return html;
}

// The headers have to be set before WriteHeader, which sends them off with the status. Headers a
// caller set earlier, such as Connection: close, go out with the page.
http::Task<void> serveBlockPage(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // Kept in a local so the bytes stay alive while the write is suspended. The result of the write
  // is dropped: the status is already out, so no other answer could be given.
  const std::string page = getBlockPageHTML(status, message);
  (void)co_await w.Write(page);
}

// Cuts at 256 bytes, then copies rune by rune so that a character split by the cut leaves no
// broken bytes behind. A value of 256 bytes or less is returned as it came.
std::string truncateUA(std::string_view ua) {
  if (ua.size() <= 256) return std::string(ua);
  const std::string_view cut = ua.substr(0, 256);
  std::string out;
  // 259 is the 256 bytes kept at most plus the three dots.
  out.reserve(259);
  for (size_t i = 0; i < cut.size();) {
    const auto [r, width] = DecodeRune(cut, i);
    // An undecodable byte shows as kRuneError with width 1 and is dropped. A replacement character
    // really present in the input is wider than one byte and is kept.
    if (!(r == kRuneError && width == 1)) out.append(cut.substr(i, width));
    i += width;
  }
  return out + "...";
}

// Each option captures its setting by value, so it can outlive the caller's variables until
// NewProxyHandler runs it.
HandlerOption WithTrustedProxies(TrustedProxies t) {
  return [t = std::move(t)](ProxyHandler& h) { h.trusted_ = t; };
}

// Has to take effect before the ResponseInspector is built, because that is constructed from dlp_.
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

HandlerOption WithSlowReaderGrace(Duration grace) {
  return [grace](ProxyHandler& h) { h.slowReaderGrace_ = grace; };
}

// Assembles the handler in a fixed order: components, engine settings, options, and last the
// inspector, which depends on all of them. Any component pointer may be null, which turns its step
// off; a null pool makes forward answer 502.
std::shared_ptr<ProxyHandler> NewProxyHandler(UpstreamPool* pool, std::shared_ptr<WafEngine> engine,
                                              std::shared_ptr<RateLimiter> limiter, std::shared_ptr<GeoBlocker> geo,
                                              std::shared_ptr<BotDetector> bot, std::shared_ptr<Reporter> reporter,
                                              const config::EngineConfig& engineCfg, log::Logger& logger,
                                              std::vector<HandlerOption> options) {
  // The constructor is private and open only to friends, so std::make_shared could not call it.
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
  // Creates the series of each detector up front, so it is exported as zero before anything has
  // been masked.
  for (const std::string& name : DLPDetectorNames()) metrics::M().DLPMasked.Add({{"detector", name}});
  registerWebSocketSeries();
  // Options run in the order given, so of two that set the same field the later one wins.
  for (auto& opt : options) opt(*h);
  std::function<bool()> responseRules;
  // The raw pointer stays valid because engine_ is declared before inspector_ and is therefore
  // destroyed after it. Replacing engine_ later would leave this callback dangling. Without an
  // engine the function stays empty.
  if (h->engine_) responseRules = [engine = h->engine_.get()] { return engine->HasResponseRules(); };
  h->inspector_ = std::make_unique<ResponseInspector>(h->dlp_, engineCfg.DLPMaxBufferedBytes, std::move(responseRules),
                                                      h->slowReaderGrace_);
  return h;
}

// Without configured proxies a default-constructed TrustedProxies decides, the same fallback
// forward uses for the forwarding headers, so both follow one rule.
std::string ProxyHandler::GetClientIP(const http::Request& r) const {
  return trusted_ ? trusted_->ClientIP(r) : TrustedProxies().ClientIP(r);
}

// Puts "engine-error" in front of the rules that matched before the engine failed: a result with
// rule "a" is reported as "engine-error", "a".
void ProxyHandler::reportEngineErrorBlock(const http::Request& r, const std::string& ip, const WafResult& res) {
  std::vector<std::string> matched{"engine-error"};
  matched.insert(matched.end(), res.rules.begin(), res.rules.end());
  reportRefusal(r, ip, "blocked", std::move(matched), res.score, res.matches);
}

// The rules are optional so that a refusal made without rules (geo, bot, rate limit) stays
// distinct from an evaluation whose rule list is empty.
void ProxyHandler::reportRefusal(const http::Request& r, const std::string& ip, std::string_view verdict,
                                 std::optional<std::vector<std::string>> rules, int64_t score,
                                 std::vector<reporting::MatchedRule> matches) {
  if (!reporter_) return;
  reporting::SecurityEvent e;
  e.Timestamp = std::chrono::system_clock::now();
  e.SourceIP = ip;
  e.Method = r.Method;
  e.Host = r.Host;
  e.Path = r.URL.Path;
  e.QueryString = r.URL.RawQuery;
  // Bounds the size of this client-supplied field in the event.
  e.UserAgent = truncateUA(r.Header.Get("User-Agent"));
  e.Verdict = verdict;
  e.MatchedRules = std::move(rules);
  e.Matches = std::move(matches);
  e.AnomalyScore = score;
  reporter_->ReportEvent(e);
}

// Returns true when the request has been answered and must not be forwarded, false when it may go
// on. The unreadable body is handled before judgeWAF, so it is refused in detect-only mode as
// well.
http::Task<bool> ProxyHandler::applyWAF(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  const WafResult res = co_await engine_->EvaluateRequest(r, ip);
  if (res.bodyUnreadable) {
    // Whatever part of the body was read is gone: forwarding the rest would
    // hand the upstream a request it never sent, judged without its body.
    metrics::CountVerdict("client_cancel");
    logger_.Debug("request body could not be read", {{"ip", ip}, {"path", r.URL.Path}});
    w.Header().Set("Connection", "close");
    co_await serveBlockPage(w, 400, kMsgBadBody);
    co_return true;
  }
  const std::optional<wafRefusal> refusal = judgeWAF(r, res, ip);
  if (!refusal) co_return false;
  metrics::CountVerdict("block_waf");
  logger_.Warn(refusal->why, {{"ip", ip},
                              {"path", r.URL.Path},
                              {"score", res.score},
                              {"rules", res.rules},
                              {"matches", reporting::MatchLines(res.matches)}});
  // An enforced engine error has already been reported by judgeWAF; reporting here too would give
  // two events for one request.
  if (res.verdict != "error") reportRefusal(r, ip, "block_waf", res.rules, res.score, res.matches);
  // Set when part of the body stays unread: those bytes would otherwise be taken for the start of
  // the next request on this connection.
  if (refusal->close) w.Header().Set("Connection", "close");
  co_await serveBlockPage(w, refusal->status, refusal->message);
  co_return true;
}

// Decides without answering; applyWAF sends the result. In mode "block", a blocked result gives
// 400 if bodyRefused is set and 403 otherwise, while one that is not blocked but over the limit
// gives 413 under kReject. In another mode nothing is refused here.
std::optional<ProxyHandler::wafRefusal> ProxyHandler::judgeWAF(const http::Request& r, const WafResult& res,
                                                               const std::string& ip) {
  // The engine's decision alone refuses nothing; the mode has to agree.
  const bool enforce = res.blocked && mode_ == "block";
  // An error is not a refusal in itself: res.blocked says whether the engine wants the request
  // stopped. If not, it is counted and logged, and goes on to the checks below.
  if (res.verdict == "error") {
    metrics::CountVerdict("waf_error");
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
  // Does not need res.blocked: the inspected part may have matched nothing. It comes after the
  // enforced cases, so a match found within the limit is answered as a match.
  if (res.bodyOverLimit && mode_ == "block" && onBodyLimit_ == config::BodyLimitAction::kReject) {
    return wafRefusal{413, kMsgBodyLimit, "request blocked: body exceeds the inspection limit", true};
  }
  // Reached only by requests that are let through, so a refused one is not logged twice.
  if (!res.rules.empty()) {
    // In block mode such a match scored below the threshold.
    logger_.Info(mode_ == "block" ? "WAF match below the anomaly threshold" : "WAF match detected in detect-only mode",
                 {{"ip", ip},
                  {"path", r.URL.Path},
                  {"score", res.score},
                  {"rules", res.rules},
                  {"verdict", res.verdict},
                  {"matches", reporting::MatchLines(res.matches)}});
  }
  return std::nullopt;
}

// The order decides what later steps see: a request stopped by geo or bot checks, or given a
// challenge, never reaches the limiter, and a rate-limited one is not evaluated by the engine.
http::Task<void> ProxyHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  RequestScope scope;
  const std::string ip = GetClientIP(r);

  if (geo_) {
    const GeoVerdict g = geo_->IsBlocked(ip);
    if (g.blocked) {
      metrics::CountVerdict("block_geo");
      logger_.Warn("request blocked by geo policy", {{"ip", ip}, {"country", g.country}, {"asn", g.asn}});
      reportRefusal(r, ip, "block_geo");
      co_await serveBlockPage(w, 403, kMsgGeo);
      co_return;
    }
  }
  if (bot_) {
    if (bot_->IsBot(r, ip)) {
      metrics::CountVerdict("block_bot");
      logger_.Warn("request blocked by bot detector user-agent matching",
                   {{"ip", ip}, {"ua", truncateUA(r.Header.Get("User-Agent"))}});
      reportRefusal(r, ip, "block_bot");
      co_await serveBlockPage(w, 403, kMsgBot);
      co_return;
    }
    // A missing or invalid cookie is not a refusal: the client gets the challenge in place of its
    // answer, and no security event is reported.
    if (!bot_->VerifyChallengeCookie(r)) {
      metrics::CountVerdict("challenge_bot");
      logger_.Info("serving JavaScript proof-of-work challenge page", {{"ip", ip}});
      co_await bot_->ServeChallenge(w, r);
      co_return;
    }
  }
  if (limiter_) {
    const Result<bool> allowed = co_await limiter_->Allow(r, ip);
    // Two levels: an empty Result means the limiter itself failed and the request continues, while
    // a held false means the client is over its limit and gets 429.
    if (!allowed) {
      logger_.Error("rate limit evaluation failed, allowing traffic", {{"error", allowed.error()}});
    } else if (!*allowed) {
      metrics::M().RateLimited.Increment();
      metrics::CountVerdict("rate_limited");
      logger_.Warn("request rate limited", {{"ip", ip}, {"path", r.URL.Path}});
      reportRefusal(r, ip, "rate_limited");
      co_await serveBlockPage(w, 429, kMsgRate);
      co_return;
    }
  }
  // The engine test comes first because applyWAF dereferences engine_ unchecked.
  if (engine_ && co_await applyWAF(w, r, ip)) co_return;
  co_await forward(w, r, ip);
}

// Configures a reverse proxy for this one request. Its callbacks capture locals by reference,
// which holds because rp and those locals live in the same coroutine frame until the exchange
// ends.
http::Task<void> ProxyHandler::forward(http::ResponseWriter& w, http::Request& r, const std::string& ip) {
  const bool webSocket = websocket_.Enabled && http::ws::IsWebSocketUpgrade(r.Header);
  // Done before an upstream is chosen, so a handshake refused here takes no turn in the pool.
  if (webSocket && co_await refuseWebSocketHandshake(w, r, ip)) co_return;
  // A missing pool becomes an error Result, so it shares the 502 answer below with a pool that has
  // nothing to offer.
  auto next = pool_ != nullptr ? pool_->Next() : Result<std::shared_ptr<Upstream>>(Error("no upstreams configured"));
  if (!next) {
    metrics::M().UpstreamErrors.Increment();
    metrics::CountVerdict("bad_gateway");
    logger_.Error("failed to select upstream server", {{"error", next.error()}});
    co_await serveBlockPage(w, 502, kMsgNoUpstream);
    co_return;
  }
  // The shared pointer keeps the upstream alive for the whole exchange, even if the pool lets go
  // of it meanwhile.
  const std::shared_ptr<Upstream> upstream = *next;
  // Written by ErrorHandler, and read afterwards here or by serveInspected to learn how the
  // exchange ended.
  proxyFailure failure;

  http::ReverseProxy rp;
  rp.transport = transport_.get();
  rp.Rewrite = [&](const http::Request& in, http::ClientRequest& out) {
    const boost::urls::url& t = upstream->TargetURL;
    out.Scheme = std::string(t.scheme());
    out.Host = std::string(t.encoded_host_and_port());
    // The target's host goes to the upstream, unless it serves by the name
    // the client used.
    out.HostHeader = upstream->preserveHost ? in.Host : std::string();
    const std::string targetPath(t.encoded_path());
    // The escaped form is used so that an encoded slash in the client's path is not turned into a
    // separator.
    const std::string reqPath = in.URL.EscapedPath();
    // A target path of "/api/" and a request for "/users" give "/api/users", with one slash at the
    // joint.
    std::string path = targetPath.empty() ? reqPath : http::SingleJoiningSlash(targetPath, reqPath);
    const std::string targetQuery(t.encoded_query());
    const std::string reqQuery = http::CleanQueryParams(in.URL.RawQuery);
    // With one side empty, plain concatenation yields the other without a stray "&"; "a=1" and
    // "b=2" become "a=1&b=2".
    std::string query = targetQuery.empty() || reqQuery.empty() ? targetQuery + reqQuery : targetQuery + "&" + reqQuery;
    // A request line needs a target, so an empty path is sent as "/".
    out.Target = path.empty() ? "/" : path;
    if (!query.empty()) out.Target += "?" + query;
    // "OPTIONS *" asks about the server as a whole: it has no path to join.
    if (in.URL.Path == "*") out.Target = "*";
    out.ResponseHeaderTimeout = upstream->responseHeaderTimeout;
    out.BodyIdleTimeout = upstream->responseIdleTimeout;
    (trusted_ ? *trusted_ : TrustedProxies()).ApplyForwardHeaders(in, out.Header);
  };
  if (rewriteRedirects_) {
    // The client's origin is passed as a callback, so it is worked out from the original request
    // only if the rewriting asks for it.
    rp.ModifyResponse = [&](http::ClientResponse& res) -> Result<void> {
      RewriteUpstreamOrigin(res.Header, upstream->TargetURL,
                            [&] { return (trusted_ ? *trusted_ : TrustedProxies()).OriginOf(r); });
      return Ok();
    };
  }
  // Tests the causes from the most specific to the general one, and sets failure.kind in each
  // branch before answering, so the exchange is not counted as allowed later.
  rp.ErrorHandler = [&](http::ResponseWriter& ew, http::Request& er, const Error& err) -> http::Task<void> {
    if (err.Is(errUpstreamUpgrade)) {
      failure.kind = failUpgrade;
      metrics::CountVerdict("block_dlp_upgrade");
      logger_.Warn("upstream switched protocols on the DLP path; connection closed",
                   {{"upstream", upstream->Name}, {"path", er.URL.Path}});
      co_await serveBlockPage(ew, 501, kMsgUpgrade);
      co_return;
    }
    // Tested before the upstream branch because a client that leaves also breaks the upstream
    // exchange; this keeps it out of UpstreamErrors.
    if (er.Cancel && er.Cancel->Cancelled()) {
      failure.kind = failClientCancel;
      metrics::CountVerdict("client_cancel");
      logger_.Debug("client cancelled the request before the upstream answered",
                    {{"upstream", upstream->Name}, {"path", er.URL.Path}});
      // A bare status is enough, as the client is no longer waiting for a page.
      ew.WriteHeader(502);
      co_return;
    }
    failure.kind = failUpstream;
    metrics::M().UpstreamErrors.Increment();
    if (err.Is(http::ErrResponseHeaderTimeout)) {
      // Replaces the default 502 in the shared record, so the buffered path gives the same 504.
      failure.status = 504;
      failure.message = kMsgUpstreamTimeout;
      metrics::CountVerdict("gateway_timeout");
      logger_.Error("upstream did not answer in time",
                    {{"upstream", upstream->Name}, {"path", er.URL.Path}, {"error", err}});
    } else {
      metrics::CountVerdict("bad_gateway");
      logger_.Error("reverse proxy failed to forward request", {{"upstream", upstream->Name}, {"error", err}});
    }
    co_await serveBlockPage(ew, failure.status, failure.message);
  };
  // Has to happen before rp serves, since it changes how rp treats the protocol switch.
  if (webSocket) prepareWebSocket(rp, r, ip, *upstream);
  // An engine is enough to take the inspecting path, even with no active detector, because it may
  // hold response rules. With neither, the answer goes straight through rp.
  if (engine_ || dlp_.Active()) {
    co_await serveInspected(w, r, rp, ip, failure);
    co_return;
  }
  const http::ProxyOutcome outcome = co_await rp.ServeHTTP(w, r);
  // An exchange that broke off after the status was sent is counted nowhere.
  if (outcome == http::ProxyOutcome::kServed && failure.kind == failNone) metrics::CountVerdict("allow");
}

}  // namespace brivel::proxy
