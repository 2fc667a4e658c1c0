#include "engine/rule.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/strings.hpp"
#include "inspect/decoder.hpp"

namespace brivel::engine {
namespace {

namespace fs = std::filesystem;
using yaml::DecodeMapping;
using yaml::Fields;
using yaml::Node;
using yaml::NodePtr;

Result<std::shared_ptr<const RE2>> compileRegex(const std::string& pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return Errorf("error parsing regexp: {}", re->error());
  return re;
}

Result<void> prepare(const std::string& op, const std::string& pattern, std::string& folded,
                     std::shared_ptr<const RE2>& re, std::vector<netip::Prefix>& nets) {
  // Values are compared lower-cased, so "eq" and "contains" patterns are
  // lower-cased once here rather than on every comparison.
  folded = op == "eq" || op == "contains" ? inspect::ToLowerText(pattern) : pattern;
  if (op == "regex") {
    auto r = compileRegex(pattern);
    if (!r) return r.error();
    re = std::move(*r);
  } else if (op == "ip_match") {
    auto n = parseIPNets(pattern);
    if (!n) return n.error();
    nets = std::move(*n);
  }
  return Ok();
}

Result<void> decodeCondition(const Node& n, Condition& c) {
  return DecodeMapping(n, "a condition",
                       Fields().Field("targets", c.Targets).Field("operator", c.Operator).Field("pattern", c.Pattern));
}

Result<void> decodeRule(const Node& n, Rule& r) {
  return DecodeMapping(n, "a rule",
                       Fields()
                           .Field("id", r.ID)
                           .Field("name", r.Name)
                           .Field("description", r.Description)
                           .Field("phase", r.Phase)
                           .Field("targets", r.Targets)
                           .Field("operator", r.Operator)
                           .Field("pattern", r.Pattern)
                           .Add("negate_condition",
                                [&](const NodePtr& v) -> Result<void> {
                                  if (v->IsNull()) return Ok();
                                  Condition c;
                                  if (auto res = decodeCondition(*v, c); !res) return res;
                                  r.NegateCondition = std::move(c);
                                  return Ok();
                                })
                           .Field("action", r.Action)
                           .Field("severity", r.Severity)
                           .Field("tags", r.Tags)
                           .Field("enabled", r.Enabled));
}

}  // namespace

Result<void> Rule::Compile() {
  if (auto r = prepare(Operator, Pattern, foldedPattern, regexPattern, ipNets); !r) return r;
  if (NegateCondition) {
    if (auto r = prepare(NegateCondition->Operator, NegateCondition->Pattern, NegateCondition->foldedPattern,
                         NegateCondition->regexPattern, NegateCondition->ipNets);
        !r) {
      return r;
    }
  }
  return Ok();
}

Result<std::vector<netip::Prefix>> parseIPNets(std::string_view pattern) {
  std::vector<netip::Prefix> out;
  size_t pos = 0;
  while (pos <= pattern.size()) {
    size_t end = pattern.find(',', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string piece(TrimSpace(pattern.substr(pos, end - pos)));
    pos = end + 1;
    if (piece.empty()) continue;
    if (piece.find('/') == std::string::npos) piece += piece.find(':') == std::string::npos ? "/32" : "/128";
    auto p = netip::ParsePrefix(piece);
    if (!p) return p.error();
    out.push_back(p->Masked());
  }
  return out;
}

Result<std::vector<RulePtr>> LoadRulesFromFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto doc = yaml::Parse(*text);
  if (!doc) return Errorf("yaml: {}", doc.error().message());
  const NodePtr root = *doc;
  // A single rule: a mapping with an id.
  if (root && root->kind == yaml::Kind::kMapping) {
    Rule single;
    if (auto r = decodeRule(*root, single); r && !single.ID.empty()) {
      if (auto c = single.Compile(); !c) return c.error();
      return std::vector<RulePtr>{std::make_shared<const Rule>(std::move(single))};
    }
  }
  // Otherwise a list of rules.
  std::vector<RulePtr> rules;
  if (!root || root->IsNull()) return rules;
  if (root->kind != yaml::Kind::kSequence) {
    return Errorf("yaml: {}", yaml::TypeError(*root, "a list of rules").message());
  }
  for (const NodePtr& item : root->items) {
    Rule r;
    if (auto res = decodeRule(*item, r); !res) return Errorf("yaml: {}", res.error().message());
    if (auto c = r.Compile(); !c) return c.error();
    rules.push_back(std::make_shared<const Rule>(std::move(r)));
  }
  return rules;
}

Result<void> RuleSet::LoadRulesFromDir(const std::string& dir, log::Logger& logger) {
  std::vector<RulePtr> collected;
  // Depth first, entries of each directory in lexical order of their names;
  // symbolic links are not followed into directories.
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(dir, ec);
  auto loadFile = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    const bool ruleFile = (name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) ||
                          (name.size() >= 4 && name.compare(name.size() - 4, 4, ".yml") == 0);
    if (!ruleFile) return;
    logger.Debug("loading rules from file", {{"path", p.string()}});
    auto rules = LoadRulesFromFile(p.string());
    if (!rules) {
      logger.Error("failed to load rule file, skipping", {{"path", p.string()}, {"error", rules.error()}});
      return;
    }
    collected.insert(collected.end(), rules->begin(), rules->end());
  };
  std::function<Result<void>(const fs::path&)> walk = [&](const fs::path& d) -> Result<void> {
    std::vector<fs::path> entries;
    std::error_code iec;
    fs::directory_iterator it(d, iec);
    if (iec) {
      if (iec == std::errc::no_such_file_or_directory) return Ok();  // vanished during the walk
      return Errorf("open {}: {}", d.string(), SystemErrorText(iec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(iec)) {
      if (iec) return Errorf("readdirent {}: {}", d.string(), SystemErrorText(iec.value()));
      entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& e : entries) {
      std::error_code sec;
      const fs::file_status st = fs::symlink_status(e, sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (auto r = walk(e); !r) return r;
      } else {
        loadFile(e);
      }
    }
    return Ok();
  };
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) return Errorf("lstat {}: {}", dir, SystemErrorText(ec.value()));
  } else if (fs::is_directory(rootStatus)) {
    if (auto r = walk(dir); !r) return r;
  } else {
    loadFile(dir);
  }
  {
    std::unique_lock lock(mu_);
    rules_ = collected;
  }
  logger.Info("waf rule set updated successfully", {{"count", collected.size()}});
  return Ok();
}

std::vector<RulePtr> RuleSet::GetRules() const {
  std::shared_lock lock(mu_);
  return rules_;
}

}  // namespace brivel::engine
