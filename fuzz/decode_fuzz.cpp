// Decoding and normalisation of any text: in bounds, the shortcut for texts
// with nothing to decode gives what the full path gives, and the bulk
// lowering and URL decoding give what a plain reading gives; base64 text
// decodes to three bytes per four characters, all of them text.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.hpp"
#include "inspect/decoder.hpp"

namespace {

std::string lowerRuneByRune(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto [r, w] = brivel::DecodeRune(s, i);
    brivel::AppendRune(out, r == brivel::kRuneError ? r : static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    i += w;
  }
  return out;
}

std::string urlDecodeByteByByte(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && brivel::HexValue(s[i + 1]) >= 0 && brivel::HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(brivel::HexValue(s[i + 1]) * 16 + brivel::HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string normalised = brivel::inspect::NormalizeText(text);
  if (normalised != lowerRuneByRune(brivel::inspect::DecodeMultiPass(text))) std::abort();
  if (brivel::QueryUnescapeLenient(text) != urlDecodeByteByByte(text)) std::abort();
  (void)brivel::inspect::HTMLUnescape(text);
  if (const auto decoded = brivel::inspect::DecodeBase64Text(text)) {
    std::string_view digits = text;
    while (!digits.empty() && digits.back() == '=') digits.remove_suffix(1);
    if (decoded->size() != digits.size() * 6 / 8 || text.size() > brivel::inspect::kMaxBase64Value) std::abort();
    for (const char c : *decoded) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b >= 0x7f) std::abort();
    }
  }
  return 0;
}
