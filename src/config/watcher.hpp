// Watches the configuration file and reloads it shortly after it was
// written or replaced. Only a configuration that loads and validates is handed to the
// registered callbacks; anything else leaves the one in force untouched.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "log/logger.hpp"

namespace brivel::config {

using ReloadCallback = std::function<void(const Config&)>;

class ConfigWatcher {
 public:
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  void OnReload(ReloadCallback cb);
  // Watches the file from now on, and its directory for a replacement of the
  // file (a rename onto its name, a swapped symbolic link).
  Result<void> Start();
  // Cancels a pending reload and stops watching; a reload already running
  // is not waited for.
  void Stop();
  // Reloads as a write of the file would (SIGHUP): on the reload thread,
  // after any reload already under way.
  void RequestReload();
  Config ActiveConfig() const;

  // Quiet time after the last write before the file is read again.
  static constexpr Duration kDebounce = std::chrono::milliseconds(250);

 private:
  friend Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(const std::string&, Config, log::Logger&);
  struct Impl;
  ConfigWatcher(std::string path, Config cfg, log::Logger& logger);
  void schedule();
  void reload();
  void runCallback(const ReloadCallback& cb, const Config& cfg);

  mutable std::shared_mutex mu_;  // activeConfig_, onReload_
  std::string configPath_;
  Config activeConfig_;
  std::vector<ReloadCallback> onReload_;
  log::Logger& logger_;
  std::mutex reloadMu_;  // one reload at a time; taken before mu_
  std::unique_ptr<Impl> impl_;
};

// Fails when the platform's file notifier cannot be created.
Result<std::unique_ptr<ConfigWatcher>> NewConfigWatcher(const std::string& path, Config cfg, log::Logger& logger);

}  // namespace brivel::config
