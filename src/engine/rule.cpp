/*
 * Turns the text of rule files into compiled rules and keeps the installed set that evaluations
 * read. Text is parsed as YAML, decoded into rules and exclusions, and each rule is compiled
 * before it becomes shared and const. A directory load collects everything first and installs it
 * in one swap, so an error during the walk leaves the current set in place. Readers go through a
 * per-thread copy tagged with a generation number, and take the lock only when that number has
 * changed.
 */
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
#include "engine/compiled.hpp"
#include "engine/exclusion.hpp"
#include "inspect/decoder.hpp"

namespace brivel::engine {
namespace {

namespace fs = std::filesystem;
using yaml::DecodeMapping;
using yaml::Fields;
using yaml::Node;
using yaml::NodePtr;

Result<std::shared_ptr<const RE2>> compileRegex(const std::string& pattern) {
  auto re = std::make_shared<const RE2>(pattern, RuleRegexOptions());
  if (!re->ok()) return Errorf("error parsing regexp: {}", re->error());
  return re;
}

// Fills the operand for a rule or for its negate condition. An unknown operator or target is no
// error here: it is stored as kUnknown, which matches nothing, and UnknownWords reports it
// separately. Only a bad expression or a bad network list fails.
Result<void> prepare(const std::string& op, const std::string& pattern, const std::vector<std::string>& targets,
                     Operand& out) {
  out.op = ParseOperator(op);
  out.targets.clear();
  for (const std::string& t : targets) out.targets.push_back(ParseTarget(t));
  // Values are compared lower-cased, so "eq" and "contains" patterns are
  // lower-cased once here rather than on every comparison.
  out.folded = out.op == Operator::kEq || out.op == Operator::kContains ? inspect::ToLowerText(pattern) : pattern;
  // The expression is compiled from the pattern as written, because lower-casing it would change
  // its meaning: \S (not a space) would become \s (a space).
  if (out.op == Operator::kRegex) {
    auto r = compileRegex(pattern);
    if (!r) return r.error();
    out.re = std::move(*r);
  } else if (out.op == Operator::kIPMatch) {
    auto n = parseIPNets(pattern);
    if (!n) return n.error();
    out.nets = std::move(*n);
  }
  return Ok();
}

// The field name is stored as a view, so it must outlive the result; the callers pass string
// literals.
void unknownWords(std::string_view field, const std::vector<std::string>& words,
                  std::vector<std::pair<std::string_view, std::string>>& out) {
  for (const std::string& w : words) {
    if (ParseTarget(w) == Target::kUnknown) out.emplace_back(field, w);
  }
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
                                  // An explicit null leaves the optional empty, so the rule has no
                                  // condition rather than an empty one.
                                  if (v->IsNull()) return Ok();
                                  Condition c;
                                  if (auto res = decodeCondition(*v, c); !res) return res;
                                  r.NegateCondition = std::move(c);
                                  return Ok();
                                })
                           .Field("action", r.Action)
                           .Field("severity", r.Severity)
                           .Add("free_text_severity",
                                [&](const NodePtr& v) -> Result<void> {
                                  if (v->IsNull()) return Ok();
                                  int64_t s = 0;
                                  if (auto res = yaml::Decode(*v, s); !res) return res;
                                  // Zero is a real value here and differs from an absent one: with
                                  // 0 the optional is set, with null it stays empty and Severity
                                  // applies throughout.
                                  r.FreeTextSeverity = s;
                                  return Ok();
                                })
                           .Field("tags", r.Tags)
                           .Field("enabled", r.Enabled));
}

// A list of rules, each compiled.
Result<void> decodeRules(const Node& n, std::vector<RulePtr>& out) {
  // A key with nothing after it, such as a bare "rules:", is an empty list and not an error.
  if (n.IsNull()) return Ok();
  if (n.kind != yaml::Kind::kSequence) return Errorf("yaml: {}", yaml::TypeError(n, "a list of rules").message());
  for (const NodePtr& item : n.items) {
    Rule r;
    if (auto res = decodeRule(*item, r); !res) return Errorf("yaml: {}", res.error().message());
    // Compile writes to the rule, so it has to run before the rule is moved into a pointer to
    // const. The first rule that fails ends the load of the whole text; rules already appended to
    // out are dropped with the file by the caller.
    if (auto c = r.Compile(); !c) return c.error();
    out.push_back(std::make_shared<const Rule>(std::move(r)));
  }
  return Ok();
}

}  // namespace

RE2::Options RuleRegexOptions() {
  RE2::Options opts;
  // RE2 would otherwise write its own log line for a bad pattern; compileRegex returns the error
  // text instead.
  opts.set_log_errors(false);
  return opts;
}

// Both request words lead to the same phase, so "req_headers" and "req_body" rules are not told
// apart after compiling. The comparison is exact, including case.
Phase ParsePhase(std::string_view w) {
  if (w == "req_headers" || w == "req_body") return Phase::kRequest;
  if (w == "resp_body") return Phase::kResponse;
  return Phase::kNone;
}

Operator ParseOperator(std::string_view w) {
  if (w == "regex") return Operator::kRegex;
  if (w == "contains") return Operator::kContains;
  if (w == "eq") return Operator::kEq;
  if (w == "gt") return Operator::kGt;
  if (w == "ip_match") return Operator::kIPMatch;
  return Operator::kUnknown;
}

Target ParseTarget(std::string_view w) {
  static constexpr std::pair<std::string_view, Target> kNames[] = {
      {"uri", Target::kURI},         {"method", Target::kMethod},   {"args", Target::kArgs},
      {"args_names", Target::kArgsNames}, {"headers", Target::kHeaders}, {"cookies", Target::kCookies},
      {"body", Target::kBody},       {"remote_addr", Target::kRemoteAddr}, {"files", Target::kFiles},
  };
  for (const auto& [name, t] : kNames) {
    if (w == name) return t;
  }
  return Target::kUnknown;
}

// Prepares the rule's operand and, if there is one, the condition's. Inside the struct the names
// Phase, Operator and Targets mean the string members, not the enums. After an error the rule may
// be half filled and must not be used; the loaders discard it.
Result<void> Rule::Compile() {
  phase = ParsePhase(Phase);
  blocks = Action == "block";
  if (auto r = prepare(Operator, Pattern, Targets, compiled); !r) return r;
  if (NegateCondition) {
    Condition& c = *NegateCondition;
    if (auto r = prepare(c.Operator, c.Pattern, c.Targets, c.compiled); !r) return r;
  }
  return Ok();
}

// Works from the words as written, so it does not depend on Compile having run. An empty action is
// accepted without a report, while an empty phase or operator is reported as unknown.
std::vector<std::pair<std::string_view, std::string>> Rule::UnknownWords() const {
  std::vector<std::pair<std::string_view, std::string>> out;
  // The enum needs its namespace here because the member Phase hides the type of that name.
  if (ParsePhase(Phase) == engine::Phase::kNone) out.emplace_back("phase", Phase);
  if (ParseOperator(Operator) == engine::Operator::kUnknown) out.emplace_back("operator", Operator);
  unknownWords("target", Targets, out);
  if (!Action.empty() && Action != "block" && Action != "log" && Action != "score") out.emplace_back("action", Action);
  if (NegateCondition) {
    if (ParseOperator(NegateCondition->Operator) == engine::Operator::kUnknown) {
      out.emplace_back("negate_condition operator", NegateCondition->Operator);
    }
    unknownWords("negate_condition target", NegateCondition->Targets, out);
  }
  return out;
}

Result<std::vector<netip::Prefix>> parseIPNets(std::string_view pattern) {
  std::vector<netip::Prefix> out;
  size_t pos = 0;
  while (pos <= pattern.size()) {
    size_t end = pattern.find(',', pos);
    if (end == std::string_view::npos) end = pattern.size();
    std::string piece(TrimSpace(pattern.substr(pos, end - pos)));
    // Moving past the comma also ends the loop: after the last piece, end is the pattern's size,
    // so pos becomes size + 1 and the condition fails.
    pos = end + 1;
    if (piece.empty()) continue;
    // A bare address gets the full prefix length of its family; a colon is what marks IPv6.
    if (piece.find('/') == std::string::npos) piece += piece.find(':') == std::string::npos ? "/32" : "/128";
    auto p = netip::ParsePrefix(piece);
    if (!p) return p.error();
    out.push_back(p->Masked());
  }
  return out;
}

Result<RuleFile> LoadRuleFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto file = LoadRuleFileText(*text);
  if (!file) return file.error();
  for (ExclusionPtr& x : file->exclusions) {
    // Exclusions are shared as const, so setting the file name takes a copy that then replaces the
    // original pointer.
    auto named = std::make_shared<Exclusion>(*x);
    named->File = path;
    x = std::move(named);
  }
  return file;
}

Result<std::vector<RulePtr>> LoadRulesFromFile(const std::string& path) {
  auto file = LoadRuleFile(path);
  if (!file) return file.error();
  return std::move(file->rules);
}

Result<std::vector<RulePtr>> LoadRulesFromText(std::string_view text) {
  auto file = LoadRuleFileText(text);
  if (!file) return file.error();
  return std::move(file->rules);
}

Result<RuleFile> LoadRuleFileText(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return Errorf("yaml: {}", doc.error().message());
  const NodePtr root = *doc;
  RuleFile file;
  // An empty document is a valid file that holds nothing.
  if (!root || root->IsNull()) return file;
  if (root->kind == yaml::Kind::kMapping) {
    // A single rule: a mapping with an id.
    Rule single;
    // A mapping is tried as a single rule first. If that decoding fails or yields no id, the
    // partly filled rule is abandoned and the mapping is read again as sections. Once an id is
    // found there is no falling back: a compile error is returned as it is.
    if (auto r = decodeRule(*root, single); r && !single.ID.empty()) {
      if (auto c = single.Compile(); !c) return c.error();
      file.rules.push_back(std::make_shared<const Rule>(std::move(single)));
      return file;
    }
    // Otherwise the sections of a file.
    std::string unknown;
    Fields sections;
    sections.Add("rules", [&](const NodePtr& v) { return decodeRules(*v, file.rules); })
        .Add("exclusions",
             [&](const NodePtr& v) -> Result<void> {
               if (v->IsNull()) return Ok();
               if (v->kind != yaml::Kind::kSequence) return yaml::TypeError(*v, "a list of exclusions");
               for (const NodePtr& item : v->items) {
                 auto x = DecodeExclusion(*item);
                 if (!x) return x.error();
                 file.exclusions.push_back(std::move(*x));
               }
               return Ok();
             })
        .Others([&](const Node& key) {
          // Only the first unknown key is remembered, and it is reported after decoding, so an
          // error inside a section takes precedence over it.
          if (unknown.empty()) unknown = fmt::format("line {}: unknown key {}", key.line, Quote(key.value));
        });
    if (auto r = DecodeMapping(*root, "a rule file", sections); !r) return Errorf("yaml: {}", r.error().message());
    if (!unknown.empty()) return Errorf("yaml: {} (a rule file holds rules and exclusions)", unknown);
    return file;
  }
  // Whatever is not a mapping must be a list of rules; decodeRules refuses other kinds.
  if (auto r = decodeRules(*root, file.rules); !r) return r.error();
  return file;
}

Result<void> RuleSet::LoadRulesFromDir(const std::string& dir, log::Logger& logger) {
  std::vector<RulePtr> collected;
  std::vector<ExclusionPtr> exclusions;
  // Depth first, entries of each directory in lexical order of their names;
  // symbolic links are not followed into directories.
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(dir, ec);
  // Handles one file and never fails the load: a file that cannot be read or parsed is logged and
  // contributes nothing, while the others still count. The suffix test also applies when the path
  // names a single file, so one with another extension loads no rules.
  auto loadFile = [&](const fs::path& p) {
    const std::string name = p.filename().string();
    const bool ruleFile = (name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) ||
                          (name.size() >= 4 && name.compare(name.size() - 4, 4, ".yml") == 0);
    if (!ruleFile) return;
    logger.Debug("loading rules from file", {{"path", p.string()}});
    auto file = LoadRuleFile(p.string());
    if (!file) {
      logger.Error("failed to load rule file, skipping", {{"path", p.string()}, {"error", file.error()}});
      return;
    }
    const std::vector<RulePtr>* rules = &file->rules;
    // A typo must not silently switch protection off: the rule still loads
    // (and never matches as written), but the operator hears of it.
    for (const RulePtr& r : *rules) {
      for (const auto& [field, word] : r->UnknownWords()) {
        logger.Warn("rule uses an unknown word and will not match as written",
                    {{"path", p.string()}, {"rule_id", r->ID}, {"field", field}, {"word", word}});
      }
    }
    collected.insert(collected.end(), rules->begin(), rules->end());
    exclusions.insert(exclusions.end(), file->exclusions.begin(), file->exclusions.end());
  };
  // A std::function, because the lambda calls itself for subdirectories. An error from any level
  // is passed up and ends the load before Install is reached.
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
    // A directory iterator gives no fixed order, and rules are kept in load order, so the sort
    // makes loads repeatable. Names compare as text: "10.yaml" comes before "9.yaml".
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const fs::path& e : entries) {
      std::error_code sec;
      const fs::file_status st = fs::symlink_status(e, sec);
      // An entry whose status cannot be read, for instance because it was removed after the
      // listing, is passed over.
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
    // A missing path falls through with both lists empty, so the install below replaces the
    // current rules with an empty set.
    if (ec != std::errc::no_such_file_or_directory) return Errorf("lstat {}: {}", dir, SystemErrorText(ec.value()));
  } else if (fs::is_directory(rootStatus)) {
    if (auto r = walk(dir); !r) return r;
  } else {
    loadFile(dir);
  }
  // Rules may be in other files than the exclusions naming them: checked
  // once everything is read.
  for (const UnknownName& u : UnknownNames(exclusions, collected)) {
    // Only a warning: the exclusion is installed all the same.
    logger.Warn(u.field == "rules" ? "exclusion names an unknown rule id" : "exclusion names an unknown rule tag",
                {{"path", u.x->File}, {"exclusion", u.x->Label()}, {"word", u.word}});
  }
  // Counted before the lists are moved into Install, since they can't be relied on afterwards.
  const size_t count = collected.size();
  const size_t excluded = exclusions.size();
  Install(std::move(collected), std::move(exclusions));
  logger.Info("waf rule set updated successfully", {{"count", count}, {"exclusions", excluded}});
  return Ok();
}

namespace {

std::atomic<uint64_t> lastGeneration{0};
// fetch_add returns the old value, so the first number handed out is 1 and 0 stays free to mean
// "nothing taken yet". Relaxed order is enough because only uniqueness matters here.
uint64_t nextGeneration() { return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1; }

// The set this thread took last, under its generation. It keeps that set
// alive until the thread takes another: one superseded set per thread at
// most.
struct TakenRules {
  uint64_t generation = 0;
  std::shared_ptr<const CompiledRules> rules;
};
// One slot per thread for all sets together: a thread that alternates between two sets copies the
// pointer again at each change.
thread_local TakenRules taken;

}  // namespace

// Starts with a compiled empty list, so there is a set to take before the first load.
RuleSet::RuleSet() : current_(CompileRules({})), generation_(nextGeneration()) {}
RuleSet::~RuleSet() = default;

void RuleSet::Install(std::vector<RulePtr> rules, std::vector<ExclusionPtr> exclusions) {
  // Compiled before the swap: evaluations never wait for a load, and the
  // old set is released outside the lock.
  std::shared_ptr<const CompiledRules> next = CompileRules(std::move(rules), std::move(exclusions));
  // Read before the swap, because afterwards next holds the old set.
  const bool response = !next->response.empty();
  // Declared after next and therefore destroyed first: the lock is released before the old set's
  // reference is dropped.
  std::lock_guard lock(mu_);
  current_.swap(next);
  hasResponseRules_.store(response, std::memory_order_release);
  // Stored while the lock is held, so a reader that sees the new number and then locks finds the
  // new set in place.
  generation_.store(nextGeneration(), std::memory_order_release);
}

const std::shared_ptr<const CompiledRules>& RuleSet::take() const {
  // A generation is never reused, by this set or another, so a match means
  // the copy this thread holds is the installed set.
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (taken.generation == g) return taken.rules;
  std::lock_guard lock(mu_);
  taken.rules = current_;
  // Read again under the lock, because a load may have finished since g was read. Keeping g would
  // put an old number on the newer set and cause a needless copy at the next call. The lock
  // already orders this read, so relaxed is enough.
  taken.generation = generation_.load(std::memory_order_relaxed);
  // The reference is to this thread's slot and changes with its next take, so a caller that needs
  // the set for longer must copy the pointer, as Snapshot does.
  return taken.rules;
}

std::shared_ptr<const CompiledRules> RuleSet::Snapshot() const { return take(); }

const CompiledRules& RuleSet::Current() const { return *take(); }

// Returns a copy of the list, so a later load does not change what the caller holds.
std::vector<RulePtr> RuleSet::GetRules() const { return Snapshot()->all; }

}  // namespace brivel::engine
