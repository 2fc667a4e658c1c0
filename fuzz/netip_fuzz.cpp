// Parsed addresses and prefixes must print back to text that parses to the
// same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/netip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto a = brivel::netip::ParseAddr(s)) {
    auto again = brivel::netip::ParseAddr(a->String());
    if (!again || !(*again == *a)) std::abort();
  }
  if (auto p = brivel::netip::ParsePrefix(s)) {
    auto again = brivel::netip::ParsePrefix(p->String());
    if (!again || !(*again == *p)) std::abort();
  }
  return 0;
}
