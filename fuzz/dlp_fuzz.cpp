// Every pass over any body must stay in bounds, never lengthen the body with
// the built-in masks, and agree with itself: masking finds what logging finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dlp/dlp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  brivel::dlp::ApplyOptions o;
  o.Patterns = brivel::dlp::DefaultPatterns();
  o.Action = "mask";
  const auto masked = brivel::dlp::Apply(body, o);
  if (masked.Body().size() > body.size() || masked.Enlarged) std::abort();
  o.Action = "log";
  const auto logged = brivel::dlp::Apply(body, o);
  if (masked.Findings.empty() != logged.Findings.empty()) std::abort();
  return 0;
}
