// Text normalisation for rule matching: URL, HTML and JSON decoding until
// the value stops changing (within one bound on the passes), then
// lower-casing.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace brivel::inspect {

// How many decoding passes one value may take in all. Decodings take turns:
// in each round, URL decoding ("%XX" and "+"), HTML character references
// and JSON "\uXXXX" escapes each run once if they change the value, and the
// rounds go on until one changes nothing or the passes are spent. So no
// decoding can spend another's budget: nested URL escapes do not stop HTML
// references from being decoded, and each decoding gets at least a third of
// the passes whatever the others need.
inline constexpr int kMaxDecodePasses = 12;

// Decodes as above. URL decoding is lenient: a "%" that starts no valid
// escape stays as written and the escapes around it still decode (one stray
// "%" must not hide the rest). A value still changing after the last pass is
// left as far as it got.
std::string DecodeMultiPass(std::string_view s);
// DecodeMultiPass, then lower-case: ASCII stays ASCII; any other text is
// mapped by the Unicode simple lower-case mapping, invalid UTF-8 bytes
// becoming U+FFFD.
std::string NormalizeText(std::string_view s);

// For a search of literals made of the bytes in `read` (a literal gate's
// atoms) and of the `characters` (UTF-8) it also looks for: a text to search
// instead of NormalizeText(s), made without decoding, or nothing. It is s
// with every "+" read as a space (as URL decoding reads it) and lower-cased
// as NormalizeText lowers (for `read` bytes all ASCII, the characters beyond
// ASCII only where one lowers to ASCII; the `characters` must be their own
// lower case and nothing else's), and it is only given when every other escape in s
// decodes to none of those bytes and characters and to no byte of "%+&\\",
// reading bytes no other decoding changes: then each run of `read` bytes and
// each of the characters in NormalizeText(s) lies between the escapes, where
// both texts hold the same bytes, and stands in the result too. So a gate
// that finds none of its literals in the result would find none in the
// normalised text. Nothing when an escape may decode to one of them or decode
// again (a reference yielding "%", "&lt" behind a "%", "\\u" and four
// hexadecimal digits).
std::optional<std::string> LowerWithoutDecoding(std::string_view s, const ByteSet& read,
                                                std::span<const std::string_view> characters = {});

using brivel::QueryUnescapeLenient;
// Named (the HTML5 set, legacy names without ";" included) and numeric
// character references replaced, with the HTML5 rules for numbers.
std::string HTMLUnescape(std::string_view s);
// "\uXXXX" escapes (surrogate pairs joined, a lone surrogate U+FFFD)
// replaced; nothing else, so Windows paths ("C:\new") keep their
// backslashes.
std::string JSONUnescape(std::string_view s);
std::string ToLowerText(std::string_view s);

// Values up to this size are tried as base64 (DecodeBase64Text); payloads
// hidden this way are short, and a longer value is not decoded twice.
inline constexpr size_t kMaxBase64Value = 64 * 1024;

// The text a value stands for when the whole value is base64 or base64url
// (at least 12 characters, "=" only as padding at the end) of printable
// ASCII (tabs and line breaks included): a payload an application decodes
// before use. Nothing for anything else: binary data, tokens and plain words
// decode to bytes that are not text.
std::optional<std::string> DecodeBase64Text(std::string_view v);

}  // namespace brivel::inspect
