#include "engine/match.hpp"

#include <charconv>

#include "inspect/decoder.hpp"

namespace brivel::engine {
namespace {

// A signed decimal 64-bit integer: optional sign, digits only, in range.
bool parseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty() || s == "-") return false;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool anyValue(const std::unordered_map<std::string, std::string>& m, std::string_view op, std::string_view pattern,
              const RE2* re, const std::vector<netip::Prefix>& nets) {
  for (const auto& [name, value] : m) {
    if (evaluateMatch(value, op, pattern, re, nets)) return true;
  }
  return false;
}

}  // namespace

bool evaluateMatch(std::string_view value, std::string_view op, std::string_view pattern, const RE2* re,
                   const std::vector<netip::Prefix>& nets) {
  if (op == "eq") return value == pattern;
  if (op == "contains") return value.find(pattern) != std::string_view::npos;
  if (op == "regex") return re != nullptr && RE2::PartialMatch(value, *re);
  if (op == "gt") {
    int64_t v = 0, p = 0;
    return parseInt(value, v) && parseInt(pattern, p) && v > p;
  }
  if (op == "ip_match") {
    auto a = netip::ParseAddr(value);
    if (!a || !a->Zone().empty()) return false;
    const netip::Addr addr = a->Unmap();
    for (const auto& n : nets) {
      if (n.Contains(addr)) return true;
    }
    return false;
  }
  return false;
}

bool matchTarget(std::string_view target, const inspect::RequestData& d, std::string_view op, std::string_view pattern,
                 const RE2* re, const std::vector<netip::Prefix>& nets) {
  if (target == "uri") return evaluateMatch(d.URI, op, pattern, re, nets);
  if (target == "method") return evaluateMatch(d.Method, op, pattern, re, nets);
  if (target == "args") return anyValue(d.Args, op, pattern, re, nets);
  if (target == "headers") return anyValue(d.Headers, op, pattern, re, nets);
  if (target == "cookies") return anyValue(d.Cookies, op, pattern, re, nets);
  if (target == "body") return evaluateMatch(d.Body, op, pattern, re, nets);
  if (target == "remote_addr") return evaluateMatch(d.RemoteAddr, op, pattern, re, nets);
  return false;
}

bool Match(const Rule& rule, const inspect::RequestData& d) {
  if (!rule.Enabled) return false;
  for (const std::string& t : rule.Targets) {
    if (!matchTarget(t, d, rule.Operator, rule.foldedPattern, rule.regexPattern.get(), rule.ipNets)) continue;
    if (!rule.NegateCondition) return true;
    const Condition& c = *rule.NegateCondition;
    for (const std::string& ct : c.Targets) {
      if (matchTarget(ct, d, c.Operator, c.foldedPattern, c.regexPattern.get(), c.ipNets)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace brivel::engine
