/*
 * Builds the DLP settings from a YAML node and runs the detectors over bodies. ParseDLPConfig
 * starts from the default detectors and lays the configured keys over them; each error carries its
 * line and wraps ErrInvalidDLPConfig. Detectors are then grouped by action into block, log and
 * mask passes, those that are off joining none. A whole body goes through dlpPasses::scan; a
 * streamed one goes through DLPStreamScan, fed chunk by chunk, then finished, then asked for its
 * Outcome. In both, a block ends the work and leaves only the blocking findings.
 */
#include "proxy/dlp_config.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/strings.hpp"
#include "compress/coding.hpp"
#include "http/header.hpp"

namespace brivel::proxy {

const Error ErrInvalidDLPConfig("invalid brivel.dlp configuration");

namespace {

Error dlpError(int line, std::string_view detail) {
  return Error::Wrap(fmt::format("{}: line {}: {}", ErrInvalidDLPConfig.message(), line, detail), ErrInvalidDLPConfig);
}

Result<DLPAction> parseDLPAction(const yaml::Node& n) {
  // The tag is not consulted: quoted and plain words behave alike.
  if (n.kind == yaml::Kind::kScalar) {
    if (const std::optional<DetectorAction> a = kDetectorActionWords.find(n.value)) return DLPAction(*a);
  }
  std::string words;
  // The list of words comes from the lookup table itself, so a new action shows up in the message
  // without a change here.
  for (std::string_view w : kDetectorActionWords.words) words += (words.empty() ? "" : ", ") + std::string(w);
  return dlpError(n.line, "action must be one of " + words);
}

// The pass that runs the detectors of an action (none runs those that are
// off).
constexpr dlp::PassMode passOf(DetectorAction a) {
  // kOff shares the final return only so that every value has a result; scan and startStreamScan
  // ask for block, log and mask alone.
  switch (a) {
    case DetectorAction::kLog:
      return dlp::PassMode::kLog;
    case DetectorAction::kMask:
      return dlp::PassMode::kMask;
    case DetectorAction::kBlock:
    case DetectorAction::kOff:
      break;
  }
  return dlp::PassMode::kBlock;
}

Result<int64_t> parseMaxScans(const yaml::Node& n) {
  auto bad = [&] {
    return dlpError(n.line, fmt::format("max_concurrent_scans must be an integer from 1 to {}", kMaxConcurrentScansLimit));
  };
  if (n.kind != yaml::Kind::kScalar) return bad();
  // A decimal integer with an optional sign; quoting does not matter.
  std::string_view s = n.value;
  const bool negative = !s.empty() && s[0] == '-';
  // from_chars takes no plus sign, and no minus for an unsigned type, so one sign is removed by
  // hand. In "+-5" the second sign remains and fails the parse; "-0" parses but is refused as
  // negative.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The end pointer catches trailing text such as "12x", and ec catches a number too large for 64
  // bits.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return bad();
  if (negative || v < 1 || v > static_cast<uint64_t>(kMaxConcurrentScansLimit)) return bad();
  return static_cast<int64_t>(v);
}

// "text/html", "application/*" or "+json", lower-cased.
Result<MediaTypes> parseMediaTypes(const yaml::Node& n, std::string_view key, std::string_view noun) {
  if (n.kind != yaml::Kind::kSequence) return dlpError(n.line, fmt::format("{} must be a list of media types", key));
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    const bool ok = item->kind == yaml::Kind::kScalar && !item->value.empty() &&
                    std::all_of(item->value.begin(), item->value.end(), [](char c) {
                      return http::IsTokenChar(c) || c == '/';
                    }) &&
                    (item->value.front() == '+' ? item->value.size() > 1 && item->value.find('/') == std::string::npos
                                                : std::count(item->value.begin(), item->value.end(), '/') == 1 &&
                                                      item->value.front() != '/' && item->value.back() != '/');
    if (!ok) {
      return dlpError(item->line, fmt::format("{} is \"type/subtype\", \"type/*\" or \"+suffix\"", noun));
    }
    out.push_back(ToLowerASCII(item->value));
  }
  // An empty sequence is accepted and gives an empty list, which then replaces the defaults rather
  // than adding to them.
  return MediaTypes(std::move(out));
}

Result<std::vector<std::string>> parsePathPrefixes(const yaml::Node& n, std::string_view key) {
  if (n.kind != yaml::Kind::kSequence) return dlpError(n.line, fmt::format("{} must be a list of path prefixes", key));
  std::vector<std::string> out;
  for (const auto& item : n.items) {
    // Blanks and control characters are refused along with entries lacking the leading slash, so
    // an empty string fails here too.
    if (item->kind != yaml::Kind::kScalar || !item->value.starts_with('/') ||
        std::any_of(item->value.begin(), item->value.end(), [](char c) { return c <= ' ' || c == 0x7f; })) {
      return dlpError(item->line, fmt::format("{} entries are paths beginning with \"/\"", key));
    }
    out.push_back(item->value);
  }
  return out;
}

Result<OversizeAction> parseOversizeAction(const yaml::Node& n) {
  if (n.kind == yaml::Kind::kScalar && n.value == "block") return OversizeAction::kBlock;
  if (n.kind == yaml::Kind::kScalar && n.value == "stream") return OversizeAction::kStream;
  return dlpError(n.line, "oversize_action must be one of block, stream");
}

// Changes cfg entry by entry, so an error can leave it half applied; ParseDLPConfig then returns
// the error and drops that cfg.
Result<void> applyOverrides(DLPConfig& cfg, const yaml::Node& n) {
  if (n.kind != yaml::Kind::kMapping) {
    return dlpError(n.line, "brivel.dlp.detectors must be a mapping of detector to action");
  }
  std::unordered_set<std::string_view> seen;
  for (const auto& [k, v] : n.pairs) {
    // The set holds views into the YAML keys, which outlive it. A repeated name is an error, so
    // the result cannot depend on which of two entries comes last.
    if (!seen.insert(k->value).second) return dlpError(k->line, "duplicate detector");
    const int i = cfg.index(k->value);
    if (i < 0) return dlpError(k->line, fmt::format("unknown detector (known: {})", Join(DLPDetectorNames(), ", ")));
    auto action = parseDLPAction(*v);
    if (!action) return action.error();
    cfg.detectors[static_cast<size_t>(i)].action = *action;
  }
  return Ok();
}

}  // namespace

const std::vector<std::string>& DLPDetectorNames() {
  // Built once, on first use, and kept for the life of the process, so the returned reference
  // stays valid. The order is that of DefaultPatterns.
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const dlp::Pattern& p : dlp::DefaultPatterns()) names.push_back(p.Name);
    return names;
  }();
  return kNames;
}

DLPConfig DefaultDLPConfig() {
  DLPConfig cfg;
  // Each detector starts by logging, so a configuration without a brivel.dlp section still reports
  // findings but blocks and masks nothing.
  for (const dlp::Pattern& p : dlp::DefaultPatterns()) cfg.detectors.push_back({p, "log"});
  cfg.maxScans = kDefaultMaxConcurrentScans;
  return cfg;
}

bool DLPConfig::Active() const {
  for (const auto& d : detectors) {
    if (d.action != DetectorAction::kOff) return true;
  }
  return false;
}

// Narrower than Active: a configuration that only logs is active but not enforcing, as no finding
// can then block or alter a body.
bool DLPConfig::enforcing() const {
  for (const auto& d : detectors) {
    if (d.action == DetectorAction::kMask || d.action == DetectorAction::kBlock) return true;
  }
  return false;
}

std::vector<std::string> DLPConfig::Summary() const {
  std::vector<std::string> out;
  out.reserve(detectors.size());
  for (const auto& d : detectors) out.push_back(d.pattern.Name + "=" + std::string(d.action.word()));
  return out;
}

int DLPConfig::index(std::string_view name) const {
  for (size_t i = 0; i < detectors.size(); ++i) {
    if (detectors[i].pattern.Name == name) return static_cast<int>(i);
  }
  return -1;
}

// Returns copies in the detectors' order, so the passes built from them do not depend on this
// configuration staying alive.
std::vector<dlp::Pattern> DLPConfig::patterns(DLPAction action) const {
  std::vector<dlp::Pattern> out;
  for (const auto& d : detectors) {
    if (d.action == action) out.push_back(d.pattern);
  }
  return out;
}

const std::vector<std::string>& DefaultMaskContentTypes() {
  static const std::vector<std::string> kTypes = {"text/html", "text/plain", "application/xhtml+xml",
                                                  "application/json", "+json", "application/xml", "text/xml"};
  return kTypes;
}

const std::vector<std::string>& DefaultInspectContentTypes() {
  static const std::vector<std::string> kTypes = {
      "text/*",          "application/json",       "+json",
      "application/xml", "+xml",                   "application/javascript",
      "application/ecmascript", "application/x-www-form-urlencoded"};
  return kTypes;
}

std::string_view mediaTypeOf(std::string_view contentType) {
  // With no semicolon, find returns npos and substr keeps the whole string. "text/html;
  // charset=utf-8" gives "text/html"; a header holding only parameters gives an empty type, which
  // masks and inspects treat as no type.
  return TrimSpace(contentType.substr(0, contentType.find(';')));
}

bool looksLikeText(std::string_view body) {
  const std::string_view head = body.substr(0, kSniffBytes);
  return std::none_of(head.begin(), head.end(), [](char c) {
    // The cast matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass
    // for a control character. Tab through carriage return are allowed; an empty body counts as
    // text.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x09 || (b > 0x0D && b < 0x20) || b == 0x7F;
  });
}

bool MediaTypes::contains(std::string_view contentType) const {
  return compress::MatchesMediaType(entries_, contentType);
}

bool DLPConfig::maskExempt(std::string_view path) const {
  // A plain text comparison: "/api" also exempts "/apix", whereas "/api/" covers only what lies
  // below it.
  return std::any_of(maskExemptPaths.begin(), maskExemptPaths.end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

bool DLPConfig::masks(std::string_view contentType, std::string_view body) const {
  // No type: the first bytes tell text from a binary format.
  return mediaTypeOf(contentType).empty() ? looksLikeText(body) : maskTypes.contains(contentType);
}

bool DLPConfig::inspects(std::string_view contentType, std::string_view body) const {
  return mediaTypeOf(contentType).empty() ? looksLikeText(body) : inspectTypes.contains(contentType);
}

dlpPasses::dlpPasses(const DLPConfig& cfg)
    : block(cfg.patterns(DetectorAction::kBlock)),
      log(cfg.patterns(DetectorAction::kLog)),
      mask(cfg.patterns(DetectorAction::kMask)) {}

scanOutcome DLPConfig::scan(std::string_view body, const std::function<bool()>& stop,
                           const std::function<bool(int64_t)>& reserve, bool mayMask) const {
  // Copies the patterns into new passes on each call; a caller with many bodies can keep one
  // dlpPasses and scan with that.
  return dlpPasses(*this).scan(body, stop, reserve, mayMask);
}

// Runs block, then log, then mask, so a blocked body costs no further passes and is not rewritten.
// An empty body returns an outcome with nothing set.
scanOutcome dlpPasses::scan(std::string_view body, const std::function<bool()>& stop,
                            const std::function<bool(int64_t)>& reserve, bool mayMask) const {
  scanOutcome out;
  if (body.empty()) return out;
  const auto options = [&](DetectorAction action) {
    dlp::ApplyOptions o;
    o.Action = passOf(action);
    o.MaxBytes = static_cast<int64_t>(body.size());  // the size cap of Apply never applies here
    o.Stop = stop;
    return o;
  };
  if (!block.empty()) {
    auto r = dlp::Apply(body, block, options(DetectorAction::kBlock));
    if (r.Blocked) {
      out.blocked = std::move(r.Findings);
      return out;
    }
    // A block pass cut short has proved nothing either way: the outcome says cancelled, not
    // blocked, and the other passes are skipped.
    if (r.Cancelled) {
      out.cancelled = true;
      return out;
    }
  }
  if (!log.empty()) {
    auto r = dlp::Apply(body, log, options(DetectorAction::kLog));
    // Taken before the cancellation check, so what was found up to the stop is still reported.
    out.logged = std::move(r.Findings);
    if (r.Cancelled) {
      out.cancelled = true;
      return out;
    }
  }
  if (auto o = options(DetectorAction::kMask); !mask.empty() && !mayMask) {
    // The body must stay as it is, so the mask detectors only look, and their findings go to
    // unmasked to keep them apart from values that were replaced.
    o.Action = dlp::PassMode::kLog;
    auto r = dlp::Apply(body, mask, o);
    out.unmasked = std::move(r.Findings);
    out.cancelled = r.Cancelled;
  } else if (!mask.empty()) {
    o.Reserve = reserve;
    auto r = dlp::Apply(body, mask, o);
    // Filled even when masking did not complete. Findings here do not prove that a masked body
    // exists; the flags set below tell why one may be missing.
    out.masked = std::move(r.Findings);
    if (r.Cancelled) {
      out.cancelled = true;
    } else if (r.BudgetExhausted) {
      out.budgetExhausted = true;
    } else if (r.Enlarged) {
      out.enlarged = true;
    } else if (!out.masked.empty() && r.Masked()) {
      // Reached only when the pass was not cancelled, stayed within its budget and was not
      // enlarged. In all other cases body stays unset.
      out.body = r.TakeMaskedBody();
    }
  }
  return out;
}

DLPStreamScan DLPConfig::startStreamScan(bool mayMask) const {
  DLPStreamScan out;
  out.mayMask_ = mayMask;
  using enum DetectorAction;
  // An action without detectors leaves its optional empty, and Feed, Finish and Outcome take that
  // as no such pass.
  if (auto p = patterns(kBlock); !p.empty()) out.block_.emplace(passOf(kBlock), std::move(p));
  if (auto p = patterns(kLog); !p.empty()) out.log_.emplace(passOf(kLog), std::move(p));
  // Without masking the mask pass only finds, as scan's does.
  if (auto p = patterns(kMask); !p.empty()) out.mask_.emplace(passOf(mayMask ? kMask : kLog), std::move(p));
  return out;
}

std::string_view DLPStreamScan::Feed(std::string_view chunk) {
  if (Blocked()) return {};
  if (log_) log_->Feed(chunk);
  // A mask pass that only finds reads the raw chunk, like the log pass, because its output is not
  // used.
  if (mask_ && !mayMask_) mask_->Feed(chunk);
  std::string_view safe = block_ ? block_->Feed(chunk) : chunk;
  if (Blocked()) return {};
  // Masking works on what the block pass releases, not on the chunk, so bytes still held back
  // there are not sent on. With neither pass present the result is the caller's own chunk, whose
  // storage must outlive its use.
  return mask_ && mayMask_ ? mask_->Feed(safe) : safe;
}

std::string_view DLPStreamScan::Finish() {
  if (Blocked()) return {};
  if (log_) log_->Finish();
  if (mask_ && !mayMask_) mask_->Finish();
  std::string_view rest = block_ ? block_->Finish() : std::string_view();
  if (Blocked()) return {};
  if (!mask_ || !mayMask_) return rest;
  // The block pass's last bytes must go through the mask pass before that one is finished, or a
  // match in them would leave unmasked. Both pieces are joined in out_, so the returned view lasts
  // only until out_ changes.
  out_.assign(mask_->Feed(rest));
  out_.append(mask_->Finish());
  return out_;
}

scanOutcome DLPStreamScan::Outcome() const {
  scanOutcome out;
  if (block_ && block_->Blocked()) {
    out.blocked = block_->Findings();
    return out;
  }
  if (log_) out.logged = log_->Findings();
  // The same split as in scan: the findings count as masked only if this stream was started with
  // masking allowed.
  if (mask_) (mayMask_ ? out.masked : out.unmasked) = mask_->Findings();
  out.enlarged = mask_ && mask_->Enlarged();
  return out;
}

Result<DLPConfig> ParseDLPConfig(const yaml::NodePtr& node) {
  DLPConfig cfg = DefaultDLPConfig();
  if (!node || node->IsNull()) return cfg;
  if (node->kind != yaml::Kind::kMapping) return dlpError(node->line, "brivel.dlp must be a mapping");

  std::unordered_set<std::string_view> seen;
  const yaml::Node* detectors = nullptr;
  for (const auto& [k, v] : node->pairs) {
    // Refusing repeated keys also means that each setting below is assigned at most once.
    if (!seen.insert(k->value).second) return dlpError(k->line, "duplicate key");
    if (k->value == "detectors") {
      detectors = v.get();  // applied after the walk, whatever the order of the keys
    } else if (k->value == "default_action") {
      auto action = parseDLPAction(*v);
      if (!action) return action.error();
      // Sets every detector, which is why the detectors key has to wait: with "default_action:
      // off" written below a detector set to block, that detector still ends as block.
      for (auto& d : cfg.detectors) d.action = *action;
    } else if (k->value == "max_concurrent_scans") {
      auto n = parseMaxScans(*v);
      if (!n) return n.error();
      cfg.maxScans = *n;
    } else if (k->value == "mask_content_types") {
      auto types = parseMediaTypes(*v, "mask_content_types", "a mask content type");
      if (!types) return types.error();
      cfg.maskTypes = std::move(*types);
    } else if (k->value == "mask_exempt_paths") {
      auto paths = parsePathPrefixes(*v, "mask_exempt_paths");
      if (!paths) return paths.error();
      cfg.maskExemptPaths = std::move(*paths);
    } else if (k->value == "inspect_content_types") {
      auto types = parseMediaTypes(*v, "inspect_content_types", "an inspected content type");
      if (!types) return types.error();
      cfg.inspectTypes = std::move(*types);
    } else if (k->value == "oversize_action") {
      auto action = parseOversizeAction(*v);
      if (!action) return action.error();
      cfg.oversize = *action;
    } else {
      return dlpError(k->line,
                      "unknown key (allowed: default_action, detectors, inspect_content_types, max_concurrent_scans, "
                      "mask_content_types, mask_exempt_paths, oversize_action)");
    }
  }
  // A detectors key without a value is accepted and leaves the default or default_action in force
  // for all detectors.
  if (detectors != nullptr && !detectors->IsNull()) {
    if (auto r = applyOverrides(cfg, *detectors); !r) return r.error();
  }
  return cfg;
}

}  // namespace brivel::proxy
