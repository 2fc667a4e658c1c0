// serve: builds every component in a fixed order, serves until SIGINT or
// SIGTERM, then shuts down and runs the clean-ups in reverse order.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include "cmd/brivel-proxy/build_info.hpp"
#include "cmd/brivel-proxy/cli.hpp"
#include "cmd/brivel-proxy/flags.hpp"
#include "config/config.hpp"
#include "proxy/dlp_config.hpp"

namespace brivel::cmd {
namespace {

// A fatal start-up condition: the record, then exit status 1 with no clean-up.
[[noreturn]] void fatal(log::Logger& logger, std::string_view msg, std::initializer_list<log::Attr> attrs) {
  logger.Error(msg, attrs);
  std::cout.flush();
  std::_Exit(1);
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

int serveCmd(const std::vector<std::string>& args) {
  // Block the shutdown signals before any thread exists, so every thread
  // inherits the mask and only the waiting main thread receives them.
  sigset_t shutdownSignals;
  sigemptyset(&shutdownSignals);
  sigaddset(&shutdownSignals, SIGINT);
  sigaddset(&shutdownSignals, SIGTERM);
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
  logger->Info("starting Orlisk Brivel WAF data plane", {{"version", kVersion}, {"git_sha", kGitSHA}});

  auto loaded = config::LoadConfig(*configPath);
  if (!loaded) fatal(*logger, "failed to load configuration", {{"path", *configPath}, {"error", loaded.error()}});
  const config::Config cfg = std::move(loaded).value();

  // Clean-ups run in reverse order of registration after a graceful shutdown.
  std::vector<std::function<void()>> cleanups;

  auto dlpConfig = proxy::ParseDLPConfig(cfg.Brivel.DLP);
  if (!dlpConfig) fatal(*logger, "invalid brivel.dlp configuration", {{"error", dlpConfig.error()}});
  logger->Info("DLP response detectors enabled",
               {{"detectors", dlpConfig->Summary()}, {"max_concurrent_scans", dlpConfig->MaxConcurrentScans()}});

  int sig = 0;
  while (sigwait(&shutdownSignals, &sig) != 0) {
  }
  logger->Info("received shutdown signal, shutting down gracefully...", {{"signal", signalName(sig)}});
  logger->Info("Brivel WAF shut down cleanly");
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  return 0;
}

}  // namespace brivel::cmd
