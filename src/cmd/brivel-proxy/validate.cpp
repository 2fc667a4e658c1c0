// validate: checks a configuration file the way serve loads it and prints the
// effective settings. Writes only to standard output; starts nothing.
#include <filesystem>
#include <iostream>

#include "base/duration.hpp"
#include "base/strings.hpp"
#include "cmd/brivel-proxy/cli.hpp"
#include "cmd/brivel-proxy/flags.hpp"
#include "config/config.hpp"
#include "engine/compiled.hpp"
#include "engine/rule.hpp"
#include "proxy/dlp_config.hpp"

namespace brivel::cmd {
namespace {

// Loads the rule directory as serve would and prints what loading
// reports: rules that use unknown words, exclusions naming unknown rules or
// tags (warnings), files that fail to load (serve would skip them: 1). A
// directory that does not exist is not checked (serve starts without rules).
int validateRules(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::exists(dir, ec)) return 0;
  int errors = 0;
  std::vector<std::string> notes;
  log::Logger logger(log::Level::kWarn, [&](std::string_view line) {
    // The record without its time: "level=WARN msg=... path=... word=...".
    const size_t at = line.find("level=");
    std::string_view rest = at == std::string_view::npos ? line : line.substr(at);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    errors += rest.rfind("level=ERROR", 0) == 0 ? 1 : 0;
    notes.emplace_back(rest);
  });
  engine::RuleSet set;
  if (auto r = set.LoadRulesFromDir(dir, logger); !r) {
    std::cout << "[FAIL] Rules in " << Quote(dir) << " cannot be read: " << r.error().message() << '\n';
    return 1;
  }
  const auto rules = set.Snapshot();
  std::cout << " - Rules: " << rules->all.size() << " rules, " << rules->allExclusions.size() << " exclusions from "
            << Quote(dir) << '\n';
  for (const std::string& n : notes) std::cout << " - Rules: " << n << '\n';
  if (errors == 0) return 0;
  std::cout << "[FAIL] " << errors << " rule file(s) fail to load; serve would skip them\n";
  return 1;
}

}  // namespace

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
  return validateRules(b.Engine.RulesDir);
}

}  // namespace brivel::cmd
