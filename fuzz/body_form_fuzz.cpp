// The form body parser, and whatever declared type the first
// NUL-separated field names (text bodies read as JSON included).
#include <cstddef>
#include <cstdint>
#include <string>

#include "body_fuzz.hpp"
#include "fuzz_input.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(data, size, 2);
  fuzz::CheckBodyParser(f[1], [](std::string_view b, const inspect::BodyLimits& l, bool) {
    return inspect::ParseForm(b, l);
  });
  const std::string type(f[0]);
  fuzz::CheckBodyParser(f[1], [&](std::string_view b, const inspect::BodyLimits& l, bool truncated) {
    return inspect::ParseBody(type, b, l, truncated);
  });
  return 0;
}
