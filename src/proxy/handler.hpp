// The request pipeline: the client address, then the screening phases (geo,
// bot and challenge, rate limit, rules) in this order; a refusal by any of
// them, or on the way to and back from the upstream, goes through one step
// that counts, logs, reports and answers it. Everything admitted is forwarded
// to an upstream.
//
// Built once at start-up and only read afterwards; ServeHTTP runs for many
// requests at once, and every component must be safe for that.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/names.hpp"
#include "config/config.hpp"
#include "engine/outcome.hpp"
#include "http/client.hpp"
#include "http/http.hpp"
#include "http/reverse_proxy.hpp"
#include "http/websocket.hpp"
#include "log/logger.hpp"
#include "metrics/verdict.hpp"
#include "proxy/clientip.hpp"
#include "proxy/dlp_config.hpp"
#include "proxy/messages.hpp"
#include "proxy/response_buffer.hpp"
#include "proxy/response_inspector.hpp"
#include "proxy/upstream.hpp"
#include "reporting/event.hpp"

namespace brivel::proxy {

using engine::kRulesOutcomeWords;
using engine::RulesOutcome;

struct WafResult {
  bool blocked = false;
  Named<RulesOutcome, kRulesOutcomeWords> verdict = RulesOutcome::kAllow;
  std::vector<std::string> rules;
  int64_t score = 0;
  bool bodyOverLimit = false;   // only the body's first limit bytes were inspected
  bool bodyUnreadable = false;  // the body could not be read: nothing may be forwarded
  // Non-empty: the body does not parse as its declared type (why, for the
  // log); refused as malformed in mode block.
  std::string_view bodyRefused = {};
  std::vector<reporting::MatchedRule> matches = {};  // the rules again, with where each matched
};

class WafEngine {
 public:
  virtual ~WafEngine() = default;
  // May read (and put back) the request body.
  virtual http::Task<WafResult> EvaluateRequest(http::Request& r, const std::string& ip) = 0;
  virtual std::pair<bool, std::vector<std::string>> EvaluateResponse(std::string_view body) = 0;
  // Whether response rules are installed now: without them (and without an
  // active detector) no response needs to be read.
  virtual bool HasResponseRules() const { return true; }
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  virtual http::Task<Result<bool>> Allow(http::Request& r, const std::string& ip) = 0;
};

struct GeoVerdict {
  bool blocked = false;
  std::string country;
  int64_t asn = 0;
};

class GeoBlocker {
 public:
  virtual ~GeoBlocker() = default;
  virtual GeoVerdict IsBlocked(const std::string& ip) = 0;
};

class BotDetector {
 public:
  virtual ~BotDetector() = default;
  virtual bool IsBot(const http::Request& r, const std::string& ip) = 0;
  virtual bool VerifyChallengeCookie(const http::Request& r) = 0;
  virtual http::Task<void> ServeChallenge(http::ResponseWriter& w, http::Request& r) = 0;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void ReportEvent(const reporting::SecurityEvent& e) = 0;
  // True when nothing would read an event: the reporter counts one and the
  // caller builds none.
  virtual bool Discards() { return false; }
};

// How forwarding one request failed; set only by the reverse proxy's error
// handler.
enum failKind : int { failNone = 0, failUpstream = 1, failClientCancel = 2, failUpgrade = 3 };
struct proxyFailure {
  failKind kind = failNone;
  // The answer for failUpstream: the buffered path gives it too.
  int status = 502;
  std::string_view message = kMsgUpstreamFailed;
};

// The answer of the response check on the buffered path to a 101.
extern const Error errUpstreamUpgrade;

// What a captured response turned out to be.
enum class bufferClass {
  bufScannable,
  bufOversize,
  bufBudgetExhausted,
  bufUpstreamFailed,
  bufInterrupted,
  bufClientCancelled,
  bufUpgrade,
  bufEncoded,
  bufPartial,
};

// The request asks for a protocol switch (Upgrade set, Connection naming it).
bool isUpgradeRequest(const http::Header& h);
// The hooks prepareDLPProxy wraps, kept where the wrappers reach them by one
// reference (a wrapper holding a copy would cost an allocation per request).
struct dlpProxyHooks {
  std::function<void(const http::Request&, http::ClientRequest&)> rewrite;
  std::function<Result<void>(http::ClientResponse&)> modify;
  const bool* whole = nullptr;
  bool relayed = false;
};
// Asks the upstream for an uncoded representation, and for the whole one
// (no Range, no If-Range) while *whole is set; refuses a protocol switch
// unless rp has a relay for it. rp's own hooks move into hooks, which must
// outlive rp's use.
void prepareDLPProxy(http::ReverseProxy& rp, dlpProxyHooks& hooks, const bool* whole);
bufferClass classifyBuffered(const http::Request& r, const responseBuffer& b, const proxyFailure& f, bool abandoned);
// "name:total" per detector, names in byte order.
std::vector<std::string> findingSummary(const std::vector<dlp::Finding>& findings);

// Masking is routine on a site that shows card numbers to their owners: each
// masked response is a debug record, and one INFO record a minute at most
// sums up what was masked since the last one. Thread-safe.
class maskSummary {
 public:
  struct Summary {
    int64_t responses = 0;
    std::vector<std::string> detectors;  // "name:total", names in byte order
  };
  // Adds one masked response; returns the summary to log when the last one
  // is a minute old (at once for the first masked response).
  std::optional<Summary> Add(const std::vector<dlp::Finding>& masked, http::Clock::time_point now);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> totals_;  // per detector since the last summary
  int64_t responses_ = 0;
  std::optional<http::Clock::time_point> last_;
};

// The phases that screen every request before it is forwarded, in order.
enum class Phase : uint8_t { kGeo, kBot, kRateLimit, kRules };
inline constexpr std::array<Phase, 4> kPhases{Phase::kGeo, Phase::kBot, Phase::kRateLimit, Phase::kRules};

// One refusal, by a phase or on the way to and back from the upstream: what
// ProxyHandler::refuse counts, logs, reports and answers.
struct Refusal {
  metrics::Verdict verdict = metrics::Verdict::kAllow;
  // The log record.
  log::Level level = log::Level::kWarn;
  std::string_view why;
  std::vector<log::Attr> attrs = {};
  // The security event, under the verdict's word; only when reported.
  bool report = false;
  std::optional<std::vector<std::string>> rules = std::nullopt;  // JSON null when absent
  int64_t score = 0;
  std::vector<reporting::MatchedRule> matches = {};
  // The answer.
  enum class Answer : uint8_t {
    kPage,       // the block page with this status and message
    kChallenge,  // the bot detector's challenge page
    kStatus,     // the status alone: the client is gone
    kNone,       // answered by the caller (a WebSocket message: a close code)
  };
  Answer answer = Answer::kPage;
  int status = 403;
  std::string_view message = {};
  bool freshHeader = false;  // fields the upstream's answer left are cleared first
  bool close = false;        // Connection: close
  // One more header field of the answer, when named.
  std::string_view field = {};
  std::string_view fieldValue = {};
};

class ProxyHandler;
using HandlerOption = std::function<void(ProxyHandler&)>;
HandlerOption WithTrustedProxies(TrustedProxies t);
HandlerOption WithDLPConfig(DLPConfig c);
// How long a committed response may go without its client taking any of it
// before it is cut when the DLP budget runs short (5 s by default).
HandlerOption WithSlowReaderGrace(Duration grace);
// Whether redirects and cookies naming an upstream's origin are rewritten to
// the client's (on by default).
HandlerOption WithRedirectRewriting(bool on);
// Compression towards the client of inspected responses (none without it).
HandlerOption WithCompression(config::CompressionConfig c);
// WebSocket connections relayed frame by frame (refused without it).
HandlerOption WithWebSocket(config::WebSocketConfig c);

class ProxyHandler : public http::Handler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  std::string GetClientIP(const http::Request& r) const;

  const byteBudget& dlpBudget() const { return inspector_->budget(); }
  ResponseInspector& inspector() { return *inspector_; }

 private:
  friend std::shared_ptr<ProxyHandler> NewProxyHandler(UpstreamPool*, std::shared_ptr<WafEngine>,
                                                       std::shared_ptr<RateLimiter>, std::shared_ptr<GeoBlocker>,
                                                       std::shared_ptr<BotDetector>, std::shared_ptr<Reporter>,
                                                       const config::EngineConfig&, log::Logger&,
                                                       std::vector<HandlerOption>);
  friend HandlerOption WithTrustedProxies(TrustedProxies t);
  friend HandlerOption WithDLPConfig(DLPConfig c);
  friend HandlerOption WithSlowReaderGrace(Duration grace);
  friend HandlerOption WithRedirectRewriting(bool on);
  friend HandlerOption WithCompression(config::CompressionConfig c);
  friend HandlerOption WithWebSocket(config::WebSocketConfig c);
  explicit ProxyHandler(log::Logger& logger) : logger_(logger) {}

  // The phases, each true when it refuses the request (then out says how);
  // the rate limit and the rules judge what their component answered.
  bool screenGeo(const std::string& ip, Refusal& out);
  bool screenBot(const http::Request& r, const std::string& ip, Refusal& out);
  bool screenRateLimit(const Result<bool>& allowed, const http::Request& r, const std::string& ip, Refusal& out);
  bool screenRules(WafResult&& res, const http::Request& r, const std::string& ip, Refusal& out);
  // What mode block refuses of an evaluated request, each answered the same
  // way but for its status.
  struct wafRefusal {
    int status;
    std::string_view message;
    std::string_view why;
    bool close;
  };
  // The refusal of an evaluation, if any; logs (and reports) an engine
  // error, and a match that is not refused.
  std::optional<wafRefusal> judgeWAF(const http::Request& r, const WafResult& res, const std::string& ip);
  void reportEngineErrorBlock(const http::Request& r, const std::string& ip, const WafResult& res);
  // The refusal step: counts, logs and reports the refusal (noteRefusal),
  // then answers it.
  http::Task<void> refuse(http::ResponseWriter& w, http::Request& r, const std::string& ip, Refusal& f);
  void noteRefusal(const http::Request& r, const std::string& ip, Refusal& f);
  // One security event for a refusal, under the verdict's word; nothing
  // without a reporter.
  void reportRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                     std::optional<std::vector<std::string>> rules = std::nullopt, int64_t score = 0,
                     std::vector<reporting::MatchedRule> matches = {});
  http::Task<void> forward(http::ResponseWriter& w, http::Request& r, const std::string& ip);

  // WebSocket: refuses a malformed opening handshake (true when answered).
  http::Task<bool> refuseWebSocketHandshake(http::ResponseWriter& w, http::Request& r, const std::string& ip);
  // Asks the upstream for a WebSocket without extensions, checks its 101
  // and relays the connection frame by frame.
  void prepareWebSocket(http::ReverseProxy& rp, const http::Request& r, const std::string& ip,
                        const Upstream& upstream);
  // Scores one client text message with the request rules, as the
  // arguments of a request to the handshake's path.
  http::Task<std::optional<http::ws::CloseCode>> judgeMessage(const http::Request& handshake, const std::string& ip,
                                                              const std::string& text);

  // The inspecting path: each answer is routed as it arrives; an inspected
  // one is captured, classified, judged, scanned and committed.
  http::Task<void> serveInspected(http::ResponseWriter& w, http::Request& r, http::ReverseProxy& rp,
                                  const std::string& ip, proxyFailure& failure);
  // An answer captured for inspection: refused, or judged, scanned and sent.
  http::Task<void> serveCaptured(http::ResponseWriter& w, http::Request& r, responseBuffer& buf, bool abandoned,
                                 const std::string& ip, const proxyFailure& failure);
  http::Task<void> answerUnscanned(http::ResponseWriter& w, http::Request& r, bufferClass c, const proxyFailure& f,
                                   const std::string& ip, responseBuffer& b);
  http::Task<void> commitScanned(http::ResponseWriter& w, responseBuffer& b);
  // Codes the judged body for the client in coding (not identity: the
  // caller asked clientCoding, which the type and the client's
  // Accept-Encoding allowed); the scanners always saw the identity body.
  http::Task<void> encodeForClient(responseBuffer& b, compress::Coding coding);
  // The coding of the answer for this client (identity: none); sets Vary on
  // every answer whose coding could depend on Accept-Encoding.
  compress::Coding clientCoding(const http::Request& r, int status, http::Header& h,
                                std::optional<int64_t> length) const;
  // The coder of a streamed answer, its header made to describe the coded
  // body; null when it goes out as it is.
  std::unique_ptr<compress::Encoder> streamCoder(const http::Request& r, int status, http::Header& h) const;
  // A body the upstream coded although it was asked not to: decoded for
  // the scanners within the buffer's limit and the decoding limits (a bomb
  // gets the oversize answer); a coding that cannot be read, or a corrupt
  // body, keeps the refusal of a coded body.
  bufferClass decodeFromUpstream(responseBuffer& b);
  // Under budget pressure: cuts the sends whose clients stopped reading.
  void cutStalledSends();
  // (masked, answered)
  http::Task<std::pair<bool, bool>> applyDetectors(http::ResponseWriter& w, http::Request& r, responseBuffer& b,
                                                   const std::string& ip);
  http::Task<void> answerBusy(http::ResponseWriter& w, http::Request& r, const std::string& ip, responseBuffer& b,
                              metrics::Verdict verdict, std::string_view message, std::vector<log::Attr> attrs);
  http::Task<void> blockByDetector(http::ResponseWriter& w, http::Request& r, responseBuffer& b, const std::string& ip,
                                   std::string_view message, const std::vector<dlp::Finding>& findings);
  // Counts, logs and reports a refusal by the detectors.
  void noteDetectorRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                           std::string_view message, const std::vector<dlp::Finding>& findings);
  // A refusal by the detectors, reported with what they found.
  Refusal detectorRefusal(const http::Request& r, const std::string& ip, metrics::Verdict verdict,
                          std::string_view message, const std::vector<dlp::Finding>& findings);
  // A block by the response rules: 500, counted, logged and reported.
  http::Task<void> blockByRules(http::ResponseWriter& w, http::Request& r, responseBuffer& b, const std::string& ip,
                                const std::vector<std::string>& rules);
  // Logs the findings of the log-only passes (log, and mask where the type
  // is not masked).
  void logFindings(const http::Request& r, const std::string& ip, std::string_view contentType,
                   const scanOutcome& out);
  // Counts and logs the masks applied to one response.
  void countMasks(const http::Request& r, const std::string& ip, const std::vector<dlp::Finding>& masked);
  // An inspected answer over the buffer limit with oversize_action: stream.
  class oversizeStream;
  // The detectors over the held body, on the calling thread.
  scanOutcome scanBody(const http::Request& r, responseBuffer& b) const;
  // scanBody on a thread of the scan pool, for a large body.
  http::Task<scanOutcome> scanOffWorker(const http::Request& r, responseBuffer& b) const;

  UpstreamPool* pool_ = nullptr;
  std::shared_ptr<WafEngine> engine_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<GeoBlocker> geo_;
  std::shared_ptr<BotDetector> bot_;
  std::shared_ptr<Reporter> reporter_;
  log::Logger& logger_;
  config::EngineMode mode_;
  config::BodyLimitAction onBodyLimit_ = config::BodyLimitAction::kReject;
  std::optional<TrustedProxies> trusted_;
  bool rewriteRedirects_ = true;
  std::optional<config::CompressionConfig> compression_;
  config::WebSocketConfig websocket_;  // disabled unless given
  int64_t maxResponseBytes_ = 0;
  maskSummary masks_;
  Duration slowReaderGrace_ = std::chrono::seconds(5);
  Duration dlpWriteTimeout_{0};
  DLPConfig dlp_;  // no detector runs without a DLP configuration
  // Built from the settings above once the options are applied; owns the
  // configuration the response path reads from then on.
  std::unique_ptr<ResponseInspector> inspector_;
  std::shared_ptr<http::Transport> transport_ = std::make_shared<http::Transport>();
};

std::shared_ptr<ProxyHandler> NewProxyHandler(UpstreamPool* pool, std::shared_ptr<WafEngine> engine,
                                              std::shared_ptr<RateLimiter> limiter, std::shared_ptr<GeoBlocker> geo,
                                              std::shared_ptr<BotDetector> bot, std::shared_ptr<Reporter> reporter,
                                              const config::EngineConfig& engineCfg, log::Logger& logger,
                                              std::vector<HandlerOption> options);

// The HTML refusal page; exposed for tests.
std::string getBlockPageHTML(int status, std::string_view message);
http::Task<void> serveBlockPage(http::ResponseWriter& w, int status, std::string_view message);
// A User-Agent for the logs: at most 256 bytes of valid UTF-8, then "...".
std::string truncateUA(std::string_view ua);

}  // namespace brivel::proxy
