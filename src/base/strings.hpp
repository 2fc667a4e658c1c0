// Small text helpers shared by every subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brivel {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  size_t width;   // bytes consumed; 1 for an invalid byte
};

// Decodes one UTF-8 sequence at s[pos] (pos < s.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid and consume one byte.
DecodedRune DecodeRune(std::string_view s, size_t pos);
void AppendRune(std::string& out, char32_t r);
// Writes r as UTF-8 (surrogates and values past U+10FFFF as U+FFFD) and
// returns the length, at most kMaxRuneBytes.
inline constexpr size_t kMaxRuneBytes = 4;
size_t EncodeRune(char32_t r, char* out);

// Printable as a graphic character: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrintRune(char32_t r);
// White space as Unicode defines it (tab, newline, NBSP, ...).
bool IsSpaceRune(char32_t r);

// Double-quoted text with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid UTF-8, \uNNNN / \UNNNNNNNN for
// non-printable runes. Printable runes are kept as they are.
std::string Quote(std::string_view s);
// Appends s as a JSON string: quoted and escaped, invalid UTF-8 as U+FFFD,
// and "<", ">", "&", U+2028 and U+2029 escaped so the text is also safe
// inside HTML and JavaScript.
void AppendJSONString(std::string& out, std::string_view s);

std::string_view TrimSpace(std::string_view s);

// "host:port" (IPv6 hosts in brackets, returned without them); false when the
// text has no port part or more colons than that form allows.
bool SplitHostPort(std::string_view s, std::string_view& host);

// The value of a hexadecimal digit, or -1.
int HexValue(char c);
// "%XX" to its byte and "+" to a space; nothing when a "%" is not followed by
// two hexadecimal digits.
// A set of bytes to search for. std::string_view::find_first_of calls memchr
// on the set once per byte of the text; a table look-up per byte is several
// times faster on the texts inspection scans.
class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) {
      if (in_[static_cast<unsigned char>(c)]) continue;
      in_[static_cast<unsigned char>(c)] = true;
      if (count_ < kFew) few_[count_] = c;
      ++count_;
    }
  }
  // The first position at or after pos holding a byte of the set, or npos.
  // Sets of up to four bytes (the escape characters the decoders look for)
  // are searched sixteen bytes at a time.
  size_t Find(std::string_view s, size_t pos = 0) const;
  constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  static constexpr size_t kFew = 4;
  bool in_[256] = {};
  char few_[kFew] = {};
  size_t count_ = 0;
};

std::optional<std::string> QueryUnescape(std::string_view s);
// As QueryUnescape, but an invalid escape stays as written instead of failing
// the whole text: what most backends do, so what inspection must see.
std::string QueryUnescapeLenient(std::string_view s);
// The same where the text stands (decoding never lengthens it): returns the
// decoded length, the bytes past it left undefined.
size_t QueryUnescapeLenientInPlace(char* p, size_t n);
// The inverse for query components: unreserved bytes stay, space becomes "+",
// everything else "%XX".
std::string QueryEscape(std::string_view s);
// strerror text as it reads inside a sentence ("no such file or directory").
std::string SystemErrorText(int err);
// The whole file; errors read "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);
std::string ToLowerASCII(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace brivel
