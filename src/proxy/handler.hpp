// The request pipeline: client address, geo, bot, challenge, rate limit and
// rule engine, in this order; refusals answered here, everything admitted
// forwarded to an upstream.
//
// Built once at start-up and only read afterwards; ServeHTTP runs for many
// requests at once, and every component must be safe for that.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "http/client.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"
#include "proxy/clientip.hpp"
#include "proxy/dlp_config.hpp"
#include "proxy/upstream.hpp"
#include "reporting/event.hpp"

namespace brivel::proxy {

struct WafResult {
  bool blocked = false;
  std::string verdict = "allow";  // "allow", "block" or "error"
  std::vector<std::string> rules;
  int64_t score = 0;
};

class WafEngine {
 public:
  virtual ~WafEngine() = default;
  // May read (and put back) the request body.
  virtual http::Task<WafResult> EvaluateRequest(http::Request& r, const std::string& ip) = 0;
  virtual std::pair<bool, std::vector<std::string>> EvaluateResponse(std::string_view body) = 0;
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
};

class ProxyHandler;
using HandlerOption = std::function<void(ProxyHandler&)>;
HandlerOption WithTrustedProxies(TrustedProxies t);
HandlerOption WithDLPConfig(DLPConfig c);

class ProxyHandler : public http::Handler {
 public:
  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
  std::string GetClientIP(const http::Request& r) const;

 private:
  friend std::shared_ptr<ProxyHandler> NewProxyHandler(UpstreamPool*, std::shared_ptr<WafEngine>,
                                                       std::shared_ptr<RateLimiter>, std::shared_ptr<GeoBlocker>,
                                                       std::shared_ptr<BotDetector>, std::shared_ptr<Reporter>,
                                                       const config::EngineConfig&, log::Logger&,
                                                       std::vector<HandlerOption>);
  friend HandlerOption WithTrustedProxies(TrustedProxies t);
  friend HandlerOption WithDLPConfig(DLPConfig c);
  explicit ProxyHandler(log::Logger& logger) : logger_(logger) {}

  http::Task<bool> applyWAF(http::ResponseWriter& w, http::Request& r, const std::string& ip);
  void reportEngineErrorBlock(const http::Request& r, const std::string& ip, const std::vector<std::string>& rules,
                              int64_t score);
  http::Task<void> forward(http::ResponseWriter& w, http::Request& r, const std::string& ip);

  UpstreamPool* pool_ = nullptr;
  std::shared_ptr<WafEngine> engine_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<GeoBlocker> geo_;
  std::shared_ptr<BotDetector> bot_;
  std::shared_ptr<Reporter> reporter_;
  log::Logger& logger_;
  std::string mode_;
  std::optional<TrustedProxies> trusted_;
  int64_t maxResponseBytes_ = 0;
  int64_t dlpBudgetLimit_ = 0;
  Duration dlpWriteTimeout_{0};
  DLPConfig dlp_ = DefaultDLPConfig();
  int64_t dlpScanSlots_ = kDefaultMaxConcurrentScans;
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
