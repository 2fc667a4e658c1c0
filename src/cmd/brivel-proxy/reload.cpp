/*
 * Builds the callbacks that carry a reloaded configuration into the running proxy. They hold the
 * logger by reference, so it must outlive them.
 */
#include "cmd/brivel-proxy/reload.hpp"

namespace brivel::cmd {

config::ReloadCallback trustedProxyCheck(std::vector<std::string> startup, log::Logger& logger) {
  return [startup = std::move(startup), &logger](const config::Config& cfg) {
    if (cfg.Brivel.Proxy.TrustedProxies != startup) {
      logger.Warn("brivel.proxy.trusted_proxies changed on reload; restart Brivel to apply it");
    }
  };
}

config::ReloadCallback ruleReload(std::shared_ptr<engine::RuleSet> rules, log::Logger& logger) {
  // Shared ownership keeps the set alive as long as the callback exists.
  return [rules = std::move(rules), &logger](const config::Config& cfg) {
    const std::string& dir = cfg.Brivel.Engine.RulesDir;
    logger.Info("hot-reloading custom rule directory...", {{"dir", dir}});
    // A walk that fails keeps the rules in force; the set reports it.
    (void)rules->LoadRulesFromDir(dir, logger);
  };
}

void upstreamApplier::onReload(const config::Config& cfg) {
  // Held across both steps, so concurrent reloads cannot replace the list while the pool is
  // reading it.
  std::lock_guard lock(mu_);
  desired_ = cfg.Brivel.Upstreams;
  applyLocked();
}

void upstreamApplier::applyLocked() {
  // Needs mu_ held. After a failure desired_ still holds the new list.
  if (auto r = pool_.Reload(desired_); !r) {
    logger_.Error("upstream reload failed; keeping current upstreams", {{"error", r.error()}});
  }
}

}  // namespace brivel::cmd
