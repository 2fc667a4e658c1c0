// serve: builds every component in a fixed order, serves until SIGINT or
// SIGTERM, then shuts down and runs the clean-ups in reverse order.
#include <signal.h>
#include <unistd.h>

#include <prometheus/gauge.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "bot/bot.hpp"
#include "cmd/brivel-proxy/build_info.hpp"
#include "cmd/brivel-proxy/cli.hpp"
#include "cmd/brivel-proxy/flags.hpp"
#include "cmd/brivel-proxy/reload.hpp"
#include "config/config.hpp"
#include "config/watcher.hpp"
#include "engine/compiled.hpp"
#include "engine/engine.hpp"
#include "geo/geoip.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/metrics.hpp"
#include "proxy/clientip.hpp"
#include "proxy/dlp_config.hpp"
#include "proxy/handler.hpp"
#include "proxy/tls.hpp"
#include "proxy/upstream.hpp"
#include "ratelimit/limiter.hpp"
#include "reporting/reporter.hpp"

namespace brivel::cmd {
namespace {

// A fatal start-up condition: the record, then exit status 1 with no clean-up.
[[noreturn]] void fatal(log::Logger& logger, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  logger.Error(msg, attrs);
  std::cout.flush();
  std::_Exit(1);
}

constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// "/healthz" and "/readyz": 200 "OK" to any method, as long as the metrics
// listener runs.
http::Task<void> probe(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(200);
  co_await w.Write("OK");
}

// The exposition, with the gauges that are read from their owners at scrape
// time rather than kept up to date on every request.
http::HandlerFunc exposition(proxy::UpstreamPool& pool, const proxy::ProxyHandler& handler) {
  return [&pool, &handler](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    metrics::SetUpstreamHealth(pool.Health());
    metrics::M().DLPBufferedBytes.Set(static_cast<double>(handler.dlpBudget().inUse()));
    w.Header().Set("Content-Type", metrics::kExpositionContentType);
    co_await w.Write(metrics::Exposition());
  };
}

// The rule engine as the pipeline sees it.
class EngineStep : public proxy::WafEngine {
 public:
  EngineStep(std::unique_ptr<engine::Engine> e, std::shared_ptr<engine::RuleSet> rules)
      : e_(std::move(e)), rules_(std::move(rules)) {}
  http::Task<proxy::WafResult> EvaluateRequest(http::Request& r, const std::string& ip) override {
    engine::RequestVerdict v = co_await e_->EvaluateRequest(r, ip);
    const std::string_view refused =
        v.bodyRefused == inspect::BodyError::kNone ? std::string_view() : inspect::BodyErrorName(v.bodyRefused);
    const proxy::RulesOutcome outcome = v.verdict;
    co_return proxy::WafResult{v.blocked,       outcome,          std::move(v.rules), v.score,
                               v.bodyOverLimit, v.bodyUnreadable, refused,            std::move(v.matches)};
  }
  std::pair<bool, std::vector<std::string>> EvaluateResponse(std::string_view body) override {
    engine::ResponseVerdict v = e_->EvaluateResponse(body);
    return {v.blocked, std::move(v.rules)};
  }
  bool HasResponseRules() const override { return rules_->HasResponseRules(); }

 private:
  std::unique_ptr<engine::Engine> e_;
  std::shared_ptr<engine::RuleSet> rules_;
};

// The geo policy as the pipeline sees it.
class GeoStep : public proxy::GeoBlocker {
 public:
  explicit GeoStep(std::unique_ptr<geo::GeoBlockerImpl> b) : b_(std::move(b)) {}
  proxy::GeoVerdict IsBlocked(const std::string& ip) override {
    geo::GeoDecision d = b_->IsBlocked(ip);
    return {d.blocked, std::move(d.country), d.asn};
  }

 private:
  std::unique_ptr<geo::GeoBlockerImpl> b_;
};

// The bot detector as the pipeline sees it.
class BotStep : public proxy::BotDetector {
 public:
  explicit BotStep(std::unique_ptr<bot::BotDetectorImpl> d) : d_(std::move(d)) {}
  bool IsBot(const http::Request& r, const std::string& ip) override { return d_->IsBot(r, ip); }
  bool VerifyChallengeCookie(const http::Request& r) override { return d_->VerifyChallengeCookie(r); }
  http::Task<void> ServeChallenge(http::ResponseWriter& w, http::Request& r) override {
    return d_->ServeChallenge(w, r);
  }

 private:
  std::unique_ptr<bot::BotDetectorImpl> d_;
};

// The rate limiter as the pipeline sees it.
class RateLimitStep : public proxy::RateLimiter {
 public:
  explicit RateLimitStep(std::unique_ptr<ratelimit::RedisRateLimiter> l) : l_(std::move(l)) {}
  http::Task<Result<bool>> Allow(http::Request& r, const std::string& ip) override { return l_->Allow(r, ip); }
  void Close() { l_->Close(); }

 private:
  std::unique_ptr<ratelimit::RedisRateLimiter> l_;
};

// Security events as the pipeline hands them over: completed with an
// identifier and the client's country and ASN, then queued for the sender.
class EventStep : public proxy::Reporter {
 public:
  EventStep(reporting::EventBuffer& events, const geo::GeoIPLookup* lookup) : events_(events), lookup_(lookup) {}
  void ReportEvent(const reporting::SecurityEvent& e) override {
    reporting::SecurityEvent out = e;
    out.ID = reporting::NewEventID();
    if (lookup_ != nullptr && lookup_->HasDatabase()) {  // never the fixed table's invented answers
      if (auto where = lookup_->Lookup(e.SourceIP); where) {
        out.SourceCountry = where->country;
        out.SourceASN = where->asn;
      }
    }
    (void)events_.Enqueue(std::move(out));  // a full queue counts the drop
  }
  bool Discards() override { return events_.Discard(); }

 private:
  reporting::EventBuffer& events_;
  const geo::GeoIPLookup* lookup_;
};

// Logs what the file sets that does nothing, and the keys it does not know.
void warnAboutKeys(const config::Config& cfg, log::Logger& logger) {
  for (const config::KeyNote& k : cfg.UnknownKeys) {
    logger.Warn("unknown configuration key is ignored", {{"key", k.Key}, {"line", k.Line}});
  }
  for (const config::KeyNote& k : cfg.InertKeys) {
    logger.Warn("configuration key is accepted but has no effect", {{"key", k.Key}, {"line", k.Line}});
  }
}

// The geo lookup and policy, or nothing when geo is off. A configured policy
// needs real data: a database that cannot be opened ends the start-up.
std::pair<std::shared_ptr<geo::GeoIPLookup>, std::shared_ptr<GeoStep>> buildGeo(const config::GeoConfig& g,
                                                                                log::Logger& logger) {
  if (!g.Enabled || g.GeoIPDB.empty()) {
    if (g.HasPolicy()) logger.Warn("a geo policy is set but geo is not enabled: nobody is refused by country or ASN");
    return {};
  }
  std::shared_ptr<geo::GeoIPLookup> lookup;
  if (g.HasPolicy()) {
    auto l = geo::OpenGeoIPLookup(g.GeoIPDB, g.ASNDB, logger);
    if (!l) fatal(logger, "failed to open GeoIP database for the geo policy", {{"error", l.error()}});
    lookup = std::move(*l);
  } else if (auto l = geo::NewGeoIPLookup(g.GeoIPDB, logger); l) {
    lookup = std::move(*l);
  } else {
    return {};
  }
  const bool allow = g.Mode == config::GeoMode::kAllow;
  logger.Info("geo policy", {{"policy", g.Describe()}});
  return {lookup, std::make_shared<GeoStep>(geo::NewGeoBlocker(lookup.get(), g.Countries, g.ASNs, allow, logger))};
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}

}  // namespace

int serveCmd(const std::vector<std::string>& args) {
  // Block the signals before any thread exists, so every thread inherits the
  // mask and only the waiting main thread receives them. SIGHUP reloads (its
  // default action would end the process on `systemctl reload` or a log
  // rotation).
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGINT);
  sigaddset(&shutdownSignals, SIGTERM);
  sigaddset(&shutdownSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &shutdownSignals, nullptr);

  FlagSet flags("serve");
  const std::string* configPath = flags.String("config", "./config.yaml", "Path to Brivel configuration file");
  const std::string* logLevel = flags.String("log-level", "info", "Log level: debug, info, warn, error");
  switch (flags.Parse(args, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  auto logger = newLogger(*logLevel);
  // The file decides the format of every record, the first one included.
  auto loaded = config::LoadConfig(*configPath);
  if (loaded && loaded->Brivel.Logging.Format == config::LogFormat::kJSON) logger->SetFormat(log::Format::kJSON);
  logger->Info("starting Orlisk Brivel WAF data plane", {{"version", kVersion}, {"git_sha", kGitSHA}});
  if (!loaded) fatal(*logger, "failed to load configuration", {{"path", *configPath}, {"error", loaded.error()}});
  const config::Config cfg = std::move(loaded).value();
  warnAboutKeys(cfg, *logger);

  // Clean-ups run in reverse order of registration after a graceful shutdown,
  // within what is left of its deadline.
  std::vector<std::function<void()>> cleanups;
  http::Clock::time_point shutdownDeadline = http::Clock::time_point::max();

  auto watcher = config::NewConfigWatcher(*configPath, cfg, *logger);
  if (!watcher) fatal(*logger, "failed to initialize config watcher", {{"error", watcher.error()}});
  cleanups.push_back([w = watcher->get()] { w->Stop(); });

  auto [geoLookup, geoBlocker] = buildGeo(cfg.Brivel.Geo, *logger);
  if (geoLookup) cleanups.push_back([l = geoLookup] { l->Close(); });

  auto trusted = proxy::ParseTrustedProxies(cfg.Brivel.Proxy.TrustedProxies);
  if (!trusted) fatal(*logger, "invalid brivel.proxy.trusted_proxies", {{"error", trusted.error()}});
  if (trusted->Empty()) logger->Info("no trusted proxies configured: X-Forwarded-For and X-Real-IP are ignored");

  std::shared_ptr<BotStep> botDetector;
  if (cfg.Brivel.Bot.Enabled) {
    auto d = bot::NewBotDetector(cfg.Brivel.Bot.Secret, cfg.Brivel.Bot.PreviousSecrets, logger.get(),
                                 {bot::WithClientIP([t = *trusted](const http::Request& r) { return t.ClientIP(r); })});
    if (!d) fatal(*logger, "bot detection is enabled but its signing secret is unusable", {{"error", d.error()}});
    botDetector = std::make_shared<BotStep>(std::move(*d));
  }

  std::shared_ptr<RateLimitStep> limiter;
  if (cfg.Brivel.RateLimit.Enabled) {
    const config::RateLimitConfig& rl = cfg.Brivel.RateLimit;
    limiter = std::make_shared<RateLimitStep>(ratelimit::NewRedisRateLimiter(
        rl.RedisURL, rl.DefaultZone.Requests, rl.DefaultZone.Window, rl.DefaultZone.Burst, logger.get()));
    cleanups.push_back([limiter] { limiter->Close(); });
  }

  // Rules: a directory that cannot be walked is logged, not fatal.
  const config::EngineConfig& engineCfg = cfg.Brivel.Engine;
  auto ruleSet = std::make_shared<engine::RuleSet>();
  if (auto r = ruleSet->LoadRulesFromDir(engineCfg.RulesDir, *logger); !r) {
    logger->Error("failed to load custom WAF rules directory", {{"dir", engineCfg.RulesDir}, {"error", r.error()}});
  }
  (*watcher)->OnReload(cmd::trustedProxyCheck(cfg.Brivel.Proxy.TrustedProxies, *logger));
  (*watcher)->OnReload(cmd::ruleReload(ruleSet, *logger));

  const bool failClosed = engineCfg.FailClosedEnabled();
  inspect::BodyLimits bodyLimits;
  if (engineCfg.MaxBodyFields > 0) bodyLimits.maxFields = static_cast<size_t>(engineCfg.MaxBodyFields);
  if (engineCfg.MaxBodyDepth > 0) bodyLimits.maxDepth = static_cast<size_t>(engineCfg.MaxBodyDepth);
  auto wafEngine = std::make_shared<EngineStep>(
      engine::NewEngine(ruleSet, engineCfg.AnomalyThreshold, engineCfg.MaxBodyBytes,
                        {engine::WithFailClosed(failClosed), engine::WithLogger(logger.get()),
                         engine::WithBodyLimits(bodyLimits)}),
      ruleSet);
  logger->Info("WAF engine failure policy", {{"mode", engineCfg.Mode.word()},
                                             {"fail_closed", failClosed},
                                             {"explicit", engineCfg.FailClosed.has_value()},
                                             {"dlp_max_response_bytes", engineCfg.DLPMaxResponseBytes},
                                             {"dlp_max_buffered_bytes", engineCfg.DLPMaxBufferedBytes},
                                             {"dlp_write_timeout", engineCfg.DLPWriteTimeout}});

  // Security events: the buffer always runs; batches go out only with a
  // collector configured.
  const config::ReportingConfig& rep = cfg.Brivel.Reporting;
  std::unique_ptr<reporting::EventReporter> sender;
  if (!rep.GRPCEndpoint.empty()) {
    sender = std::make_unique<reporting::HTTPEventReporter>(rep.GRPCEndpoint, std::chrono::seconds(10));
  }
  reporting::EventBuffer events(std::move(sender), rep.BatchSize, rep.FlushInterval, *logger);
  auto reporter = std::make_shared<EventStep>(events, geoLookup.get());
  auto root = std::make_shared<http::CancelSignal>();
  cleanups.push_back([root] { root->Cancel(); });
  events.Start(root);
  cleanups.push_back([&events, &shutdownDeadline] { events.Stop(shutdownDeadline); });

  auto pool = proxy::NewUpstreamPool(cfg.Brivel.Upstreams, *logger);
  if (!pool) fatal(*logger, "failed to initialize upstream pool", {{"error", pool.error()}});
  cleanups.push_back([p = pool->get()] { p->Close(); });
  auto applier = std::make_shared<cmd::upstreamApplier>(**pool, cfg.Brivel.Upstreams, *logger);
  (*watcher)->OnReload([applier](const config::Config& c) { applier->onReload(c); });

  auto dlpConfig = proxy::ParseDLPConfig(cfg.Brivel.DLP);
  if (!dlpConfig) fatal(*logger, "invalid brivel.dlp configuration", {{"error", dlpConfig.error()}});
  logger->Info("DLP response detectors enabled",
               {{"detectors", dlpConfig->Summary()}, {"max_concurrent_scans", dlpConfig->MaxConcurrentScans()}});

  auto handler = proxy::NewProxyHandler(pool->get(), wafEngine, limiter, geoBlocker, botDetector, reporter, cfg.Brivel.Engine,
                                        *logger,
                                        {proxy::WithTrustedProxies(*trusted), proxy::WithDLPConfig(*dlpConfig),
                                         proxy::WithRedirectRewriting(cfg.Brivel.Proxy.RewriteRedirects),
                                         proxy::WithCompression(cfg.Brivel.Compression),
                                         proxy::WithWebSocket(cfg.Brivel.WebSocket)});

  if (auto started = (*watcher)->Start(); !started) {
    logger->Error("failed to start configuration file watcher", {{"error", started.error()}});
  }

  const config::BrivelConfig& b = cfg.Brivel;

  // Metrics listener: its failure to serve is logged and the proxy goes on.
  std::unique_ptr<http::Server> metricsServer;
  std::thread metricsThread;
  if (b.Metrics.Enabled) {
    const std::string& addr = b.Metrics.ListenAddr;
    const std::string& path = b.Metrics.Path;
    auto router = std::make_shared<http::Router>();
    (void)router->Handle(path, http::MakeHandler(exposition(**pool, *handler)));
    (void)router->Handle("/healthz", http::MakeHandler(probe));
    (void)router->Handle("/readyz", http::MakeHandler(probe));
    metricsServer = std::make_unique<http::Server>(http::ServerOptions{addr, router, kHeaderTimeout, 1 << 20, 1, nullptr});
    metricsThread = std::thread([&logger, &metricsServer, addr, path] {
      logger->Info("starting Prometheus metrics server", {{"addr", addr}, {"path", path}});
      auto r = metricsServer->Serve();
      if (!r && !r.error().Is(http::ErrServerClosed)) logger->Error("metrics server failed to start", {{"error", r.error()}});
    });
  }

  // Main listener: a failure to serve ends the process, even after start-up.
  http::ServerOptions mainOpts{b.ListenAddr, handler, kHeaderTimeout, 1 << 20, 0, nullptr};
  if (b.TLS.Enabled) {
    auto tls = proxy::ConfigureTLS(b.TLS.Enabled, b.TLS.CertFile, b.TLS.KeyFile, b.TLS.ACME.Enabled, b.TLS.ACME.Domains);
    if (!tls) fatal(*logger, "failed to load TLS certificates", {{"error", tls.error()}});
    mainOpts.TLS = *tls;
  }
  http::Server mainServer(mainOpts);
  logger->Info("Brivel WAF listening and proxying",
               {{"addr", b.ListenAddr}, {"tls", b.TLS.Enabled}, {"workers", mainServer.Workers()}});
  std::thread mainThread([&logger, &mainServer] {
    auto r = mainServer.Serve();
    if (!r && !r.error().Is(http::ErrServerClosed)) fatal(*logger, "http server failed", {{"error", r.error()}});
  });

  // Only the first signal is acted on; later ones stay pending and change
  // nothing about the shutdown under way.
  int sig = 0;
  while (sigwait(&shutdownSignals, &sig) != 0 || sig == SIGHUP) {
    if (sig == SIGHUP) {
      logger->Info("received reload signal", {{"signal", signalName(sig)}});
      (*watcher)->RequestReload();
      sig = 0;
    }
  }
  logger->Info("received shutdown signal, shutting down gracefully...", {{"signal", signalName(sig)}});
  shutdownDeadline = http::Clock::now() + kShutdownGrace;
  const bool drained = mainServer.Shutdown(shutdownDeadline).ok();
  if (metricsServer) (void)metricsServer->Shutdown(shutdownDeadline);
  mainThread.join();
  if (metricsThread.joinable()) metricsThread.join();
  if (!drained) logger->Warn("shutdown deadline passed: requests still in flight were cut");
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  // A reload that was already running uses the pool and the rules: the
  // watcher goes first, waiting for it, before they are destroyed.
  watcher->reset();
  // The last record, written once everything has stopped.
  logger->Info("Brivel WAF shut down cleanly");
  return 0;
}

}  // namespace brivel::cmd
