// Exclusions: an operator's exceptions to rules for one part of an
// application (an editor's text field, an admin console), written in rule
// files next to the rules and reloaded with them. Each names where it
// applies (a path, optionally methods and a host) and what it leaves out
// (rules by id or tag, everywhere or in named locations only).
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/yaml.hpp"
#include "engine/location.hpp"
#include "http/http.hpp"

namespace brivel::engine {

struct Exclusion {
  std::string Name;       // for records; optional
  std::string Path;       // a prefix of the request path
  std::string PathRegex;  // or an RE2 expression the whole path must match
  std::vector<std::string> Methods;  // empty: any
  std::string Host;                  // empty: any
  std::vector<std::string> Rules;    // rule ids
  std::vector<std::string> Tags;     // rules carrying any of these tags
  std::vector<std::string> Locations;  // empty: everywhere
  std::string File;                    // the rule file it came from, for records
  // Filled by Compile.
  std::shared_ptr<const RE2> pathRe;
  std::vector<LocationPattern> locations;

  // Checks the exclusion and prepares it; an error says which part is wrong.
  Result<void> Compile();
  // How records name it: its name, else its path.
  std::string Label() const;
};

// ExclusionPtr: rule.hpp.

// Decodes one exclusion (every key checked: a misspelt key could otherwise
// widen it to every location) and compiles it.
Result<ExclusionPtr> DecodeExclusion(const yaml::Node& n);

// The request as exclusions see it: the path decoded once, with "." and
// ".." segments, repeated slashes and backslashes resolved as servers
// resolve them; the method; the host without its port, lower-cased.
struct ExclusionKey {
  // False when the path's escapes hide a separator or a dot ("%2F", "%5C",
  // "%2E"): the application may split such a path into other segments than
  // the proxy does, so no exclusion applies to it.
  bool pathUsable = true;
  std::string path;
  std::string_view method;
  std::string host;
};
ExclusionKey KeyOf(const http::Request& r);
bool Applies(const Exclusion& x, const ExclusionKey& k);

// A rule id or tag an exclusion names that no loaded rule has (a typo, or a
// rule since renamed): the exclusion leaves nothing out for it.
struct UnknownName {
  const Exclusion* x;
  std::string_view field;  // "rules" or "tags"
  std::string word;
};
std::vector<UnknownName> UnknownNames(const std::vector<ExclusionPtr>& exclusions, const std::vector<RulePtr>& rules);

// An exclusion compiled against a rule list: the indices of the phase's
// rules it names, in order.
struct CompiledExclusion {
  ExclusionPtr x;
  std::vector<uint32_t> rules;
};

// The exclusions that apply to one request, matched once, and then asked
// only about the rules they name. Without exclusions nothing is allocated
// and every question is one test of an empty vector.
class ActiveExclusions {
 public:
  ActiveExclusions() = default;
  ActiveExclusions(const std::vector<CompiledExclusion>& all, size_t ruleCount, const http::Request& r);

  // The rule is left out everywhere.
  bool Skips(size_t rule) const { return !mode_.empty() && mode_[rule] == kWhole; }
  // Some locations are left out for the rule: Excludes says which.
  bool Limits(size_t rule) const { return !mode_.empty() && mode_[rule] == kSome; }
  bool Excludes(size_t rule, const Location& where) const;

 private:
  static constexpr uint8_t kNone = 0, kSome = 1, kWhole = 2;
  std::vector<const CompiledExclusion*> active_;
  std::vector<uint8_t> mode_;  // per rule of the phase
};

}  // namespace brivel::engine
