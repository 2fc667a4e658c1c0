// Any rule file: loading never crashes, and for whatever loads, the compiled
// prefilter decides every rule as the rule-by-rule matcher does on a request
// built from the same bytes, and the literal gate built from all of its
// expressions never rules out a body one of them matches.
//
// The input is a rule file, optionally followed by a NUL and a body. Every
// regular expression also runs as a (?i) twin, and in both parts the bytes
// 0x01-0x08 stand for characters beyond ASCII (those RE2 folds onto ASCII
// letters, their look-alikes, and cut-off pieces of them), so that large
// bodies hold the literal gate to RE2's case folding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.hpp"
#include "engine/compiled.hpp"
#include "fuzz_input.hpp"

namespace {

std::string expand(std::string_view in) {
  static constexpr std::string_view kStandIns[] = {
      "\xc5\xbf",      // U+017F, folds onto s
      "\xe2\x84\xaa",  // U+212A, folds onto k
      "\xe2\x84\xab",  // U+212B, folds onto U+00E5 only
      "\xc4\xb0",      // U+0130, lower-cases to i but does not fold onto it
      "\xc4\xb1",      // U+0131
      "\xef\xac\x85",  // U+FB05, the ligature of U+017F and t
      "\xc5",          // the lead byte of U+017F alone
      "\x84\xaa",      // U+212A without its lead byte
  };
  std::string out;
  for (const char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 1 && b <= std::size(kStandIns)) {
      out += kStandIns[b - 1];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = brivel::fuzz::Fields(data, size, 2);
  const std::string text = expand(fields[0]);
  auto rules = brivel::engine::LoadRulesFromText(text);
  if (!rules) return 0;
  const size_t loaded = rules->size();
  for (size_t i = 0; i < loaded; ++i) {
    if (!(*rules)[i] || (*rules)[i]->compiled.op != brivel::engine::Operator::kRegex) continue;
    brivel::engine::Rule twin = *(*rules)[i];
    twin.Pattern = "(?i)" + twin.Pattern;
    if (twin.Compile()) rules->push_back(std::make_shared<const brivel::engine::Rule>(std::move(twin)));
  }
  const auto compiled = brivel::engine::CompileRules(*rules);
  brivel::inspect::RequestData d;
  d.URI = text.substr(0, text.size() / 3);
  d.Method = "get";
  d.Args.push_back({"q", text.substr(text.size() / 3)});
  d.Headers.push_back({"user-agent", text});
  // Bodies of 1 KiB or more go through the literal gate, which wants their
  // ASCII lower-cased (as inspection leaves every value): repeat the body so
  // that the gate's decisions are checked too.
  const std::string body = brivel::ToLowerASCII(fields[1].empty() ? text : expand(fields[1]));
  d.Body = body;
  while (!body.empty() && d.Body.size() < 1024) d.Body += body;
  d.RemoteAddr = "198.51.100.7";
  const auto holds = [&](const std::vector<const brivel::engine::Rule*>& phase,
                         const brivel::engine::Prefilter& filter) {
    std::vector<uint16_t> hits(phase.size(), 0);
    filter.Run(d, hits);
    for (size_t i = 0; i < phase.size(); ++i) {
      const auto& r = *phase[i];
      if (brivel::engine::MatchWithHits(r, d, filter.Covered(i), hits[i]) != brivel::engine::Match(r, d)) std::abort();
    }
  };
  holds(compiled->request, compiled->requestFilter);
  holds(compiled->response, compiled->responseFilter);
  // The gate alone, over every expression whatever its targets and phase:
  // never "cannot match" where RE2 matches.
  std::vector<const RE2*> res;
  std::vector<std::string> patterns;
  for (const auto& r : *rules) {
    if (!r || !r->compiled.re) continue;
    res.push_back(r->compiled.re.get());
    patterns.push_back(r->compiled.re->pattern());
  }
  const auto gate = brivel::engine::LiteralGate::Build(patterns, brivel::engine::RuleRegexOptions());
  if (gate && !gate->MayMatch(d.Body)) {
    for (const RE2* re : res) {
      if (RE2::PartialMatch(d.Body, *re)) std::abort();
    }
  }
  return 0;
}
