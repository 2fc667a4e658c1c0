// What a configuration reload changes in the running proxy: the rules and
// the upstreams. Everything else keeps its start-up value until a restart;
// a changed trusted-proxy list is only warned about.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/watcher.hpp"
#include "engine/rule.hpp"
#include "log/logger.hpp"
#include "proxy/upstream.hpp"

namespace brivel::cmd {

// Warns on every reload whose trusted-proxy list differs (entry by entry,
// in order) from the one the proxy started with.
config::ReloadCallback trustedProxyCheck(std::vector<std::string> startup, log::Logger& logger);
// Reloads the rule directory named by the new configuration into the set
// the engine reads.
config::ReloadCallback ruleReload(std::shared_ptr<engine::RuleSet> rules, log::Logger& logger);

// Hands the upstream list of each new configuration to the pool.
class upstreamApplier {
 public:
  upstreamApplier(proxy::UpstreamPool& pool, std::vector<config::UpstreamConfig> desired, log::Logger& logger)
      : pool_(pool), desired_(std::move(desired)), logger_(logger) {}
  void onReload(const config::Config& cfg);

 private:
  void applyLocked();

  std::mutex mu_;
  proxy::UpstreamPool& pool_;
  std::vector<config::UpstreamConfig> desired_;
  log::Logger& logger_;
};

}  // namespace brivel::cmd
