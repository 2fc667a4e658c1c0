// The XML body parser: bounded, deterministic, never refusing a cut body
// as unterminated.
#include <cstddef>
#include <cstdint>

#include "body_fuzz.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  fuzz::CheckBodyParser(body, [](std::string_view b, const inspect::BodyLimits& l, bool truncated) {
    return inspect::ParseXML(b, l, truncated);
  });
  return 0;
}
