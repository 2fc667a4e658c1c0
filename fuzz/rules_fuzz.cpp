// Any rule file: loading never crashes, and for whatever loads, the compiled
// prefilter decides every rule as the rule-by-rule matcher does on a request
// built from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/compiled.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto rules = brivel::engine::LoadRulesFromText(text);
  if (!rules) return 0;
  const auto compiled = brivel::engine::CompileRules(*rules);
  brivel::inspect::RequestData d;
  d.URI = text.substr(0, text.size() / 3);
  d.Method = "get";
  d.Args.push_back({"q", text.substr(text.size() / 3)});
  d.Headers.push_back({"user-agent", text});
  // Bodies of 1 KiB or more go through the literal gate: repeat the text so
  // that the gate's decisions are checked too.
  d.Body = text;
  while (!text.empty() && d.Body.size() < 1024) d.Body += text;
  d.RemoteAddr = "198.51.100.7";
  std::vector<uint16_t> hits(compiled->request.size(), 0);
  compiled->requestFilter.Run(d, hits);
  for (size_t i = 0; i < compiled->request.size(); ++i) {
    const auto& r = *compiled->request[i];
    if (brivel::engine::MatchWithHits(r, d, compiled->requestFilter.Covered(i), hits[i]) != brivel::engine::Match(r, d)) {
      std::abort();
    }
  }
  return 0;
}
