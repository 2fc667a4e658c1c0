/*
 * Decodes exclusions from YAML, validates them once, then matches them against each request.
 * DecodeExclusion fills an Exclusion and calls Compile, which builds the regex and location
 * patterns the matching code relies on. Per request, KeyOf reduces the request to path, method and
 * host, Applies tests each exclusion against that key, and the ActiveExclusions constructor folds
 * those that apply into one mode per rule. Excludes then settles single locations by asking just
 * those exclusions.
 */
#include "engine/exclusion.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/strings.hpp"

namespace brivel::engine {
namespace {

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hidesSeparator(std::string_view raw) {
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    // The OR lower-cases the hex letter, so "%2F" and "%2f" both count: 'F' is 0x46, and 0x46 |
    // 0x20 is 0x66, 'f'.
    const char a = raw[i + 1], b = static_cast<char>(raw[i + 2] | 0x20);
    if ((a == '2' && (b == 'f' || b == 'e')) || (a == '5' && b == 'c')) return true;
  }
  return false;
}

// "/a/./b//c/../d" -> "/a/b/d"; a trailing separator (or a final "." or
// "..") keeps the path a directory.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> segs;
  bool dir = false;
  size_t i = 0;
  // With "<=", a path ending in a separator gets one more round: "/a/" yields "", "a" and a final
  // "", which sets dir.
  while (i <= p.size()) {
    size_t j = i;
    while (j < p.size() && p[j] != '/' && p[j] != '\\') ++j;
    const std::string_view seg = p.substr(i, j - i);
    const bool last = j >= p.size();
    if (seg == "..") {
      // At the root ".." has nothing to remove: "/../a" becomes "/a".
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (last) dir = seg.empty() || seg == "." || seg == "..";
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) out.append("/").append(s);
  if (out.empty() || dir) out += '/';
  return out;
}

}  // namespace

Result<void> Exclusion::Compile() {
  // Equal means both empty or both set, so one test refuses both mistakes.
  if (Path.empty() == PathRegex.empty()) return Errorf("exclusion {}: give exactly one of path and path_regex", Quote(Label()));
  if (!Path.empty() && Path.front() != '/') return Errorf("exclusion {}: path must begin with \"/\"", Quote(Label()));
  if (!PathRegex.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(PathRegex, opts);
    if (!re->ok()) return Errorf("exclusion {}: path_regex {}: {}", Quote(Label()), Quote(PathRegex), re->error());
    pathRe = std::move(re);
  }
  if (Rules.empty() && Tags.empty()) return Errorf("exclusion {}: names no rules and no tags", Quote(Label()));
  // Applies compares methods byte for byte, so "get" in a rule file must become "GET" here.
  for (std::string& m : Methods) m = upperASCII(m);
  Host = ToLowerASCII(Host);
  // A second Compile would otherwise append the same patterns again.
  locations.clear();
  for (const std::string& l : Locations) {
    auto p = LocationPattern::Parse(l);
    if (!p) return Errorf("exclusion {}: {}", Quote(Label()), p.error().message());
    locations.push_back(std::move(*p));
  }
  return Ok();
}

std::string Exclusion::Label() const {
  if (!Name.empty()) return Name;
  return Path.empty() ? PathRegex : Path;
}

Result<ExclusionPtr> DecodeExclusion(const yaml::Node& n) {
  Exclusion x;
  std::string unknown;
  int unknownLine = 0;
  yaml::Fields fields;
  fields.Field("name", x.Name)
      .Field("path", x.Path)
      .Field("path_regex", x.PathRegex)
      .Field("methods", x.Methods)
      .Field("host", x.Host)
      .Field("rules", x.Rules)
      .Field("tags", x.Tags)
      .Field("locations", x.Locations)
      .Others([&](const yaml::Node& key) {
        if (!unknown.empty()) return;
        unknown = key.value;
        unknownLine = key.line;
      });
  if (auto r = yaml::DecodeMapping(n, "an exclusion", fields); !r) return r.error();
  // Reported before Compile, so a misspelt "path" is named as such and not as a missing path.
  if (!unknown.empty()) return Errorf("line {}: exclusion: unknown key {}", unknownLine, Quote(unknown));
  if (auto r = x.Compile(); !r) return Errorf("line {}: {}", n.line, r.error().message());
  return std::make_shared<const Exclusion>(std::move(x));
}

ExclusionKey KeyOf(const http::Request& r) {
  ExclusionKey k;
  k.pathUsable = !hidesSeparator(r.URL.RawPath);
  if (k.pathUsable) k.path = cleanPath(r.URL.Path);
  // This is a view, so the key must not outlive the request.
  k.method = r.Method;
  std::string_view host = r.Host;
  SplitHostPort(r.Host, host);
  k.host = ToLowerASCII(host);
  return k;
}

// Compile must have run: with pathRe unset, a path_regex exclusion would fall through to its empty
// Path, a prefix of every path.
bool Applies(const Exclusion& x, const ExclusionKey& k) {
  if (!k.pathUsable) return false;
  if (!x.Host.empty() && x.Host != k.host) return false;
  if (!x.Methods.empty() && std::find(x.Methods.begin(), x.Methods.end(), k.method) == x.Methods.end()) return false;
  if (x.pathRe) return RE2::FullMatch(k.path, *x.pathRe);
  // A plain byte prefix: "/admin" also covers "/administrator", while "/admin/" keeps to that
  // directory.
  return k.path.compare(0, x.Path.size(), x.Path) == 0;
}

std::vector<UnknownName> UnknownNames(const std::vector<ExclusionPtr>& exclusions, const std::vector<RulePtr>& rules) {
  std::unordered_set<std::string_view> ids, tags;
  for (const RulePtr& r : rules) {
    if (!r) continue;
    ids.insert(r->ID);
    tags.insert(r->Tags.begin(), r->Tags.end());
  }
  std::vector<UnknownName> out;
  for (const ExclusionPtr& x : exclusions) {
    for (const std::string& id : x->Rules) {
      if (ids.count(id) == 0) out.push_back({x.get(), "rules", id});
    }
    for (const std::string& tag : x->Tags) {
      if (tags.count(tag) == 0) out.push_back({x.get(), "tags", tag});
    }
  }
  return out;
}

ActiveExclusions::ActiveExclusions(const std::vector<CompiledExclusion>& all, size_t ruleCount,
                                   const http::Request& r) {
  if (all.empty()) return;
  const ExclusionKey key = KeyOf(r);
  for (const CompiledExclusion& c : all) {
    if (c.rules.empty() || !Applies(*c.x, key)) continue;
    if (mode_.empty()) mode_.assign(ruleCount, kNone);
    // Points into the caller's vector, which must stay alive and unchanged while this object is
    // used.
    active_.push_back(&c);
    const uint8_t m = c.x->locations.empty() ? kWhole : kSome;
    // The larger mode wins whatever the order: a rule limited by one exclusion (1) and left out
    // whole by another (2) ends at 2. Each index must be below ruleCount.
    for (uint32_t i : c.rules) mode_[i] = std::max(mode_[i], m);
  }
}

bool ActiveExclusions::Excludes(size_t rule, const Location& where) const {
  for (const CompiledExclusion* c : active_) {
    // Needs c->rules in ascending order. An exclusion without locations adds nothing below; Skips
    // answers for it.
    if (!std::binary_search(c->rules.begin(), c->rules.end(), static_cast<uint32_t>(rule))) continue;
    for (const LocationPattern& p : c->x->locations) {
      if (p.Matches(where)) return true;
    }
  }
  return false;
}

}  // namespace brivel::engine
