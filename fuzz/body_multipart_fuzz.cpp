// The multipart body parser (and the Content-Type reading before it): the
// first NUL-separated field is the declared type, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "body_fuzz.hpp"
#include "fuzz_input.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(data, size, 2);
  const std::string type = "multipart/form-data; " + std::string(f[0]);
  fuzz::CheckBodyParser(f[1], [&](std::string_view b, const inspect::BodyLimits& l, bool truncated) {
    return inspect::ParseBody(type, b, l, truncated);
  });
  return 0;
}
