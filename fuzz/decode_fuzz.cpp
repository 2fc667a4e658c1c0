// Decoding and normalisation of any text: in bounds, and the shortcut for
// texts with nothing to decode gives what the full path gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "inspect/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string normalised = brivel::inspect::NormalizeText(text);
  if (normalised != brivel::inspect::ToLowerText(brivel::inspect::DecodeMultiPass(text))) std::abort();
  (void)brivel::inspect::HTMLUnescape(text);
  return 0;
}
