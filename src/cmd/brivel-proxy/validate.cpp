// validate: checks a configuration file the way serve loads it and prints the
// effective settings. Writes only to standard output; starts nothing.
#include <iostream>

#include "base/duration.hpp"
#include "base/strings.hpp"
#include "cmd/brivel-proxy/cli.hpp"
#include "cmd/brivel-proxy/flags.hpp"
#include "config/config.hpp"
#include "proxy/dlp_config.hpp"

namespace brivel::cmd {

int validateCmd(const std::vector<std::string>& args) {
  FlagSet flags("validate");
  const std::string* configPath = flags.String("config", "./config.yaml", "Path to Brivel configuration file");
  switch (flags.Parse(args, std::cerr)) {
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
    case FlagSet::Outcome::kOk: break;
  }
  auto loaded = config::LoadConfig(*configPath);
  if (!loaded) {
    std::cout << "[FAIL] Configuration validation failed: " << loaded.error().message() << '\n';
    return 1;
  }
  const config::BrivelConfig& b = loaded->Brivel;
  auto dlpConfig = proxy::ParseDLPConfig(b.DLP);
  if (!dlpConfig) {
    std::cout << "[FAIL] Configuration validation failed: " << dlpConfig.error().message() << '\n';
    return 1;
  }
  std::cout << "[OK] Configuration at " << Quote(*configPath) << " parses successfully!\n"
            << " - Listen Address: " << b.ListenAddr << '\n'
            << " - Anomaly Threshold: " << b.Engine.AnomalyThreshold << '\n'
            << " - Engine Mode: " << b.Engine.Mode
            << " (fail closed on rule error: " << (b.Engine.FailClosedEnabled() ? "true" : "false") << ")\n"
            << " - DLP Max Response Bytes: " << b.Engine.DLPMaxResponseBytes << '\n'
            << " - DLP Max Buffered Bytes: " << b.Engine.DLPMaxBufferedBytes << '\n'
            << " - DLP Write Timeout: " << FormatDuration(b.Engine.DLPWriteTimeout) << '\n'
            << " - DLP Detectors: " << Join(dlpConfig->Summary(), ", ") << " (max concurrent scans "
            << dlpConfig->MaxConcurrentScans() << ")\n"
            << " - Loaded Upstream Count: " << b.Upstreams.size() << '\n'
            << " - Geo Policy: " << b.Geo.Describe() << (b.Geo.Enabled ? "" : " (geo disabled)") << '\n';
  for (const config::KeyNote& k : loaded->UnknownKeys) {
    std::cout << " - Warning: unknown key " << k.Key << " (line " << k.Line << ") is ignored\n";
  }
  for (const config::KeyNote& k : loaded->InertKeys) {
    std::cout << " - Warning: " << k.Key << " (line " << k.Line << ") is accepted but has no effect\n";
  }
  return 0;
}

}  // namespace brivel::cmd
