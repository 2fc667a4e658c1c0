// Text normalisation for rule matching: up to three passes of URL and HTML
// decoding, then lower-casing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace brivel::inspect {

// At most three passes; in each, URL decoding ("%XX" and "+") first, and HTML
// character references only when URL decoding changed nothing. URL decoding
// is lenient: a "%" that starts no valid escape stays as written and the
// escapes around it still decode (one stray "%" must not hide the rest).
std::string DecodeMultiPass(std::string_view s);
// DecodeMultiPass, then lower-case: ASCII stays ASCII; any other text is
// mapped by the Unicode simple lower-case mapping, invalid UTF-8 bytes
// becoming U+FFFD.
std::string NormalizeText(std::string_view s);

using brivel::QueryUnescapeLenient;
// Named (the HTML5 set, legacy names without ";" included) and numeric
// character references replaced, with the HTML5 rules for numbers.
std::string HTMLUnescape(std::string_view s);
std::string ToLowerText(std::string_view s);

}  // namespace brivel::inspect
