/*
 * Turns a request body into lists of names, values and uploaded files, or a refusal code, for
 * inspection. ParseBody reads the Content-Type, picks a body kind and calls the matching parser.
 * The parsers write through a Sink, which fills the ParsedBody and counts entries against one
 * limit; they stop at the first refusal. Names and values are views into either the caller's body
 * or the result's text arena, so the body has to outlive the result. A body cut by the inspection
 * limit is flagged as truncated, so that its abrupt end is not taken for a refusal.
 */
#include "inspect/body.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/strings.hpp"

namespace brivel::inspect {
namespace {

// SourceName indexes this table with the enum's numeric value, so the order here has to follow the
// declaration of Source. A name in the wrong place would still compile and would mislabel results.
constexpr std::array<std::string_view, kSourceCount> kSourceNames = {
    "args", "form", "json", "multipart", "xml", "body", "files", "header", "cookie"};
// Position is the numeric value of BodyError here too: "none" has to stay where kNone points.
constexpr std::array<std::string_view, kBodyErrorCount> kBodyErrorNames = {
    "none", "syntax", "too_deep", "too_many_fields", "unterminated", "conflict", "encoding"};

// Touches A to Z alone and ignores the locale, so bytes from 0x80 up compare exactly.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal is given no end for b; with a longer a it would
// read past b.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Blanks inside the text stay, and so do CR and LF at its ends, which partHeader looks for after
// trimming.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool isTokenChar(char c) {
  // '/', '=', ';', ':', quotes and blanks are not token characters. The scanners below rely on
  // stopping at them, and parseMediaType has to admit '/' itself.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Appends fields and names while the limit allows; the first one beyond it
// marks the body refused.
class Sink {
 public:
  // The count lives in the Sink and not in the ParsedBody: a second Sink on the same result starts
  // again from zero, which ParseBody uses for plain text.
  Sink(ParsedBody& out, const BodyLimits& limits) : out_(out), max_(limits.maxFields) {}
  // The views must point into the body or the arena.
  bool Field(std::string_view name, std::string_view value, Source src) {
    if (!take()) return false;
    out_.fields.push_back({name, value, src});
    return true;
  }
  bool Name(std::string_view location, std::string_view name, Source src) {
    if (!take()) return false;
    out_.names.push_back({location, name, src});
    return true;
  }
  std::string_view Keep(std::string_view s) { return out_.text.Copy(s); }
  // The decoder works in place on the arena's copy, so the caller's body is left unchanged.
  std::string_view KeepDecoded(std::string_view s, size_t (*decode)(char*, size_t)) {
    return out_.text.CopyDecoded(s, decode);
  }
  // Cutting the path bounds what one location costs in the arena. Two long paths that agree in
  // their first kMaxLocationBytes bytes are therefore reported under the same location.
  std::string_view Location(std::string_view path) { return Keep(path.substr(0, kMaxLocationBytes)); }
  bool File(UploadedFile f) {
    if (!take()) return false;
    out_.files.push_back(std::move(f));
    return true;
  }
  // Records the first refusal only: later ones follow from it.
  bool Fail(BodyError e) {
    if (out_.error == BodyError::kNone) out_.error = e;
    return false;
  }

 private:
  // Fields, names and files share this one count. With maxFields 4, the form "a=1&b=2&c=3" uses
  // two entries for a and two for b; the name c is then refused with kTooManyFields, and the four
  // entries already stored stay.
  bool take() {
    if (count_ >= max_) return Fail(BodyError::kTooManyFields);
    ++count_;
    return true;
  }
  ParsedBody& out_;
  size_t max_;
  size_t count_ = 0;
};

// ---------------------------------------------------------------- media types

struct MediaType {
  // An empty type makes kindOf choose kText, so an unreadable Content-Type leads to inspection as
  // text and not to a refusal.
  std::string type;  // "type/subtype", lower-cased; empty when unreadable
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
  bool conflicting = false;  // a parameter given twice
};

// A quoted-string at s[i] == '"' with its quoted pairs undone; i moves past
// it. False when the string does not end.
bool readQuoted(std::string_view s, size_t& i, std::string& out) {
  // Skips the opening quote, which the caller has already seen. From "a\"b"; the output is a"b and
  // i is left on the semicolon.
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    if (c == '\\') {
      // A backslash as the last byte has nothing to quote, so the string counts as unended.
      if (i == s.size()) return false;
      out += s[i++];
    } else {
      out += c;
    }
  }
  return false;
}

// "type/subtype; name=value; name="quoted"" (Content-Type, and
// Content-Disposition whose type has no "/"). False on bad syntax.
bool parseParams(std::string_view s, size_t i, MediaType& mt) {
  // Each turn has to find a ';' before the next parameter, so "a=b c" fails at the c. Running out
  // of input between parameters is a normal end.
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;
    if (s[i] != ';') return false;
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;  // a trailing ";"
    // An empty parameter, as in "a/b;;c=d": the second ';' is not consumed here but starts the
    // next turn.
    if (s[i] == ';') continue;
    const size_t nameStart = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    // The '=' has to follow the name directly: both "charset" alone and "charset =x" are bad
    // syntax.
    if (i == nameStart || i == s.size() || s[i] != '=') return false;
    std::string name = ToLowerASCII(s.substr(nameStart, i - nameStart));
    ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      if (!readQuoted(s, i, value)) return false;
    } else {
      const size_t v = i;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      // An empty unquoted value is accepted here and left to its user: "charset=" then fails
      // charsetOK, and "boundary=" fails the length check in ParseMultipart.
      value = std::string(s.substr(v, i - v));
    }
    // A repeated name is noted and not refused, because the callers turn it into kConflict
    // themselves. Both values are kept, and param would return the first.
    for (const auto& p : mt.params) mt.conflicting = mt.conflicting || p.first == name;
    mt.params.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

MediaType parseMediaType(std::string_view s) {
  MediaType mt;
  s = trimOWS(s);
  size_t i = 0;
  while (i < s.size() && (isTokenChar(s[i]) || s[i] == '/')) ++i;
  const std::string_view type = s.substr(0, i);
  const size_t slash = type.find('/');
  // Exactly one slash with text on both sides is required: "text", "/json" and "a/b/c" all come
  // back with an empty type.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size() ||
      type.find('/', slash + 1) != std::string_view::npos) {
    return mt;
  }
  // Bad parameters discard the type along with them, and also the parameters and the conflict mark
  // gathered so far. "application/json; charset" is thus handled as unreadable.
  if (!parseParams(s, i, mt)) return MediaType{};
  mt.type = ToLowerASCII(type);
  return mt;
}

// Null means the parameter is absent, which callers tell apart from an empty value. The pointer
// refers into mt and lasts no longer than its params stay unchanged. Names are stored lower-cased,
// so name has to be lower case.
const std::string* param(const MediaType& mt, std::string_view name) {
  for (const auto& p : mt.params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

// Character sets whose bytes below 0x80 are ASCII, one byte each: what the
// rules' patterns are written in. UTF-7, UTF-16, EBCDIC and the ISO 2022
// sets are not, and a payload in them would pass unseen.
bool readableCharset(std::string_view cs) {
  static constexpr std::string_view kExact[] = {"utf-8", "utf8", "us-ascii", "ascii", "latin1"};
  for (std::string_view e : kExact) {
    if (equalFold(cs, e)) return true;
  }
  return startsWithFold(cs, "iso-8859-") || startsWithFold(cs, "windows-125");
}

// No charset parameter is acceptable; an empty or unlisted one is not.
bool charsetOK(const MediaType& mt) {
  const std::string* cs = param(mt, "charset");
  return cs == nullptr || readableCharset(*cs);
}

// The order of the tests matters: "image/svg+xml" matches the "+xml" suffix before the "image/"
// family is tried, so it is read as XML and not set aside as binary. The type has to be
// lower-cased already, as parseMediaType leaves it.
BodyKind kindOf(std::string_view type) {
  if (type.empty()) return BodyKind::kText;
  if (type == "application/x-www-form-urlencoded") return BodyKind::kForm;
  if (type == "multipart/form-data") return BodyKind::kMultipart;
  auto endsWith = [&](std::string_view suffix) {
    return type.size() >= suffix.size() && type.substr(type.size() - suffix.size()) == suffix;
  };
  if (type == "application/json" || type == "text/json" || endsWith("+json")) return BodyKind::kJSON;
  if (type == "application/xml" || type == "text/xml" || endsWith("+xml")) return BodyKind::kXML;
  static constexpr std::string_view kBinaryFamilies[] = {"image/", "audio/", "video/", "font/"};
  for (std::string_view f : kBinaryFamilies) {
    if (type.substr(0, f.size()) == f) return BodyKind::kBinary;
  }
  static constexpr std::string_view kBinaryTypes[] = {
      "application/octet-stream", "application/pdf",  "application/zip", "application/gzip",
      "application/x-gzip",       "application/x-tar", "application/x-7z-compressed"};
  for (std::string_view t : kBinaryTypes) {
    if (type == t) return BodyKind::kBinary;
  }
  // Unknown types count as text, so that their bodies are inspected rather than passed over.
  return BodyKind::kText;
}

// ----------------------------------------------------------------------- JSON

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";  // UTF-8

// The first one or two bytes of a UTF-8 byte order mark, and nothing else.
bool cutByteOrderMark(std::string_view s) {
  return !s.empty() && s.size() < kByteOrderMark.size() && kByteOrderMark.substr(0, s.size()) == s;
}

// Where the next '"', '\\' or control byte is, from i (s.size() if none).
size_t stringRun(std::string_view s, size_t i) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The unsigned maximum of a byte and 0x1F equals 0x1F just when the byte is 0x1F or less. A
  // signed comparison would also catch the bytes from 0x80 up, which are ordinary parts of UTF-8
  // text.
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    // Bit k of the mask stands for byte i + k, so the lowest set bit is the first match: a quote
    // at offset 5 alone gives 0x20, and counting trailing zeros gives 5.
    const int m = _mm_movemask_epi8(special);
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  // Handles the last bytes, fewer than 16, that a full load would overrun; without SSE2 it scans
  // the whole string.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return i;
}

// RFC 8259, strictly: what one JSON parser accepts another might read
// differently, so nothing beyond the grammar is accepted (a UTF-8 byte order
// mark aside).
class JSONReader {
 public:
  JSONReader(std::string_view s, const BodyLimits& limits, bool truncated, ParsedBody& out)
      : s_(s), maxDepth_(std::min(limits.maxDepth, kMaxDepthCeiling)), truncated_(truncated), sink_(out, limits) {}

  void Document() {
    // A body of just EF or EF BB may be a mark cut short, so it counts as ended too early and not
    // as bad syntax.
    if (cutByteOrderMark(s_)) return void(fail(BodyError::kUnterminated));
    if (s_.substr(0, 3) == kByteOrderMark) i_ = 3;
    if (!value(0)) return;
    skipSpace();
    // Only white space may follow the one top-level value: "{} x" is refused, though what the
    // value yielded has already been stored.
    if (i_ != s_.size()) fail(BodyError::kSyntax);
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // A body cut by the inspection limit ends anywhere: that is no refusal.
  bool fail(BodyError e) {
    // Returning false without recording an error stops the parse but leaves error at kNone, so
    // what was read before the cut stays usable. Other errors count in a truncated body as well.
    if (e == BodyError::kUnterminated && truncated_) return false;
    return sink_.Fail(e);
  }
  bool atEnd() { return i_ >= s_.size(); }

  // depth is the number of objects and arrays open around this value. For "[[1]]" the outer array
  // runs at depth 1 and the inner at 2, so a limit of 1 refuses the inner one.
  bool value(size_t depth) {
    skipSpace();
    if (atEnd()) return fail(BodyError::kUnterminated);
    switch (s_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view v;
        if (!string(v)) return false;
        return sink_.Field(location(), v, Source::kJSON);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Also the way out for characters that start no value: number finds no digit there and
      // reports kSyntax.
      default: return number();
    }
  }

  bool object(size_t depth) {
    if (depth > maxDepth_) return sink_.Fail(BodyError::kTooDeep);
    ++i_;
    skipSpace();
    // The empty object is handled before the loop because the loop demands a key after '{' and
    // after ','. That is what refuses a trailing comma such as {"a":1,}.
    if (!atEnd() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string_view key;
    for (;;) {
      skipSpace();
      if (atEnd()) return fail(BodyError::kUnterminated);
      if (s_[i_] != '"') return fail(BodyError::kSyntax);
      if (!string(key)) return false;
      skipSpace();
      if (atEnd()) return fail(BodyError::kUnterminated);
      if (s_[i_] != ':') return fail(BodyError::kSyntax);
      ++i_;
      // The length before the key is enough to undo the step. In {"a":{"b":1}} the path grows to
      // "a", then "a.b", and shrinks back the same way. On failure it is not restored, because the
      // whole parse stops.
      const size_t saved = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += key;
      dirty_ = true;
      // The key is recorded before its value is read, so keys that hold objects or arrays are
      // reported as well as those that hold scalars.
      if (!sink_.Name(location(), key, Source::kJSON) || !value(depth)) return false;
      path_.resize(saved);
      // Without this the next location() would return the cached path of the member just finished.
      dirty_ = true;
      skipSpace();
      if (atEnd()) return fail(BodyError::kUnterminated);
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(BodyError::kSyntax);
      ++i_;
    }
  }

  bool array(size_t depth) {
    if (depth > maxDepth_) return sink_.Fail(BodyError::kTooDeep);
    ++i_;
    skipSpace();
    if (!atEnd() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (size_t index = 0;; ++index) {
      const size_t saved = path_.size();
      // Room for '[', the 20 digits of the largest 64-bit index and ']'. The end passed to
      // to_chars leaves one byte for the bracket. In {"a":[5]} the value 5 gets the location
      // "a[0]".
      char digits[24];
      digits[0] = '[';
      char* end = std::to_chars(digits + 1, digits + sizeof digits - 1, index).ptr;
      *end++ = ']';
      path_.append(digits, static_cast<size_t>(end - digits));
      dirty_ = true;
      if (!value(depth)) return false;
      path_.resize(saved);
      dirty_ = true;
      skipSpace();
      if (atEnd()) return fail(BodyError::kUnterminated);
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return fail(BodyError::kSyntax);
      ++i_;
    }
  }

  // Returns -1 both when fewer than four bytes are left and when one is no hex digit; decodeString
  // tells the two apart by the length.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = HexValue(s_[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The current path, copied into the arena once per change.
  std::string_view location() {
    // A member's name and its scalar value ask for the same path in turn, and so share one copy in
    // the arena. Code that changes path_ has to set dirty_.
    if (dirty_) {
      location_ = sink_.Location(path_);
      dirty_ = false;
    }
    return location_;
  }

  // At '"': the string with its escapes undone, a view of the body when it
  // has none. A lone surrogate becomes U+FFFD (the way most decoders read it).
  bool string(std::string_view& result) {
    ++i_;
    // The common case: the first special byte is the closing quote, so no copy is needed.
    // Otherwise i_ still stands on the first byte of the content and decodeString starts over from
    // there.
    const size_t run = stringRun(s_, i_);
    if (run < s_.size() && s_[run] == '"') {
      result = s_.substr(i_, run - i_);
      i_ = run + 1;
      return true;
    }
    std::string& out = scratch_;
    out.clear();
    if (!decodeString(out)) return false;
    // The copy is needed because scratch_ is overwritten by the next string with an escape, while
    // the result stays referenced from the ParsedBody.
    result = sink_.Keep(out);
    return true;
  }

  bool decodeString(std::string& out) {
    for (;;) {
      const size_t j = stringRun(s_, i_);
      // Everything up to the next quote, backslash or control byte is copied in one piece; the
      // special byte is then looked at alone.
      out.append(s_.data() + i_, j - i_);
      i_ = j;
      if (atEnd()) return fail(BodyError::kUnterminated);
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail(BodyError::kSyntax);  // a raw control character
      if (i_ + 1 >= s_.size()) return fail(BodyError::kUnterminated);
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          const int u = hex4(i_);
          // Too few bytes left means the body ended inside the escape, which a truncated body may
          // do. Four bytes that are not all hex digits are an error in either case.
          if (u < 0) return fail(i_ + 4 > s_.size() ? BodyError::kUnterminated : BodyError::kSyntax);
          i_ += 4;
          char32_t r = static_cast<char32_t>(u);
          if (u >= 0xD800 && u <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const int lo = hex4(i_ + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              i_ += 6;
            }
          }
          if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
          AppendRune(out, r);
          break;
        }
        default: return fail(BodyError::kSyntax);
      }
    }
  }

  bool literal(std::string_view word) {
    // "tru" at the end of the body is a word cut short, while "trx" is bad syntax. Text after the
    // full word, as in "truex", is left for the caller to refuse.
    if (s_.substr(i_, word.size()) != word) {
      return fail(s_.size() - i_ < word.size() && word.substr(0, s_.size() - i_) == s_.substr(i_)
                      ? BodyError::kUnterminated
                      : BodyError::kSyntax);
    }
    i_ += word.size();
    return sink_.Field(location(), word, Source::kJSON);
  }

  bool digits() {
    const size_t from = i_;
    while (!atEnd() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool number() {
    const size_t from = i_;
    if (s_[i_] == '-') ++i_;
    if (atEnd()) return fail(BodyError::kUnterminated);
    // A leading zero ends the integer part. For "01" the value "0" is stored, and the caller then
    // finds a '1' where it needs a comma or an end.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail(BodyError::kSyntax);
    }
    if (!atEnd() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail(atEnd() ? BodyError::kUnterminated : BodyError::kSyntax);
    }
    if (!atEnd() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!atEnd() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail(atEnd() ? BodyError::kUnterminated : BodyError::kSyntax);
    }
    // The number is reported as written and not converted, so "1.50" keeps its zero and large
    // values lose no digits.
    return sink_.Field(location(), s_.substr(from, i_ - from), Source::kJSON);
  }

  std::string_view s_;
  size_t i_ = 0;
  // value, object and array call one another, so this bound also limits the call stack; the
  // ceiling holds even when the configured depth is larger.
  size_t maxDepth_;
  bool truncated_;
  Sink sink_;
  std::string path_;
  std::string_view location_;  // path_ in the arena, unless dirty_
  bool dirty_ = true;
  std::string scratch_;
};

// ------------------------------------------------------------------ multipart

struct PartHeaders {
  std::optional<std::string> disposition;
  std::optional<std::string> type;
  std::optional<std::string> transferEncoding;
};

// One header line of a part ("Name: value"); false on anything else, folded
// lines included. The caller has cut the line at its CRLF.
BodyError partHeader(std::string_view line, PartHeaders& h) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return BodyError::kSyntax;
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return BodyError::kSyntax;  // folding, spaces
  const std::string_view value = trimOWS(line.substr(colon + 1));
  for (char c : value) {
    if (c == '\0' || c == '\r' || c == '\n') return BodyError::kSyntax;
  }
  // Choosing a slot first lets one test below catch a repeat of any of the three headers.
  std::optional<std::string>* slot = nullptr;
  if (equalFold(name, "Content-Disposition")) {
    slot = &h.disposition;
  } else if (equalFold(name, "Content-Type")) {
    slot = &h.type;
  } else if (equalFold(name, "Content-Transfer-Encoding")) {
    slot = &h.transferEncoding;
  } else {
    return BodyError::kNone;  // other headers mean nothing to form data
  }
  if (slot->has_value()) return BodyError::kConflict;
  *slot = std::string(value);
  return BodyError::kNone;
}

// RFC 8187 ext-value: charset'language'percent-encoded, UTF-8 only.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // Takes the text between the start and the first quote as the charset and skips the language: in
  // UTF-8'en'a%20b the quotes are at 5 and 8, and "a%20b" is decoded.
  const size_t q1 = v.find('\'');
  const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view cs = v.substr(0, q1);
  if (!equalFold(cs, "utf-8") && !equalFold(cs, "us-ascii")) return std::nullopt;
  return QueryUnescape(v.substr(q2 + 1));
}

class MultipartReader {
 public:
  MultipartReader(std::string_view s, std::string_view boundary, const BodyLimits& limits, bool truncated,
                  ParsedBody& out)
      : s_(s), truncated_(truncated), sink_(out, limits) {
    // The line break belongs to the delimiter, so the CRLF before a boundary does not end up in
    // the content of the part before it.
    delim_ = "\r\n--";
    delim_ += boundary;
  }

  void Read() {
    // At the very start of the body no line break precedes the boundary, so it is compared without
    // the leading CRLF.
    const std::string_view first = std::string_view(delim_).substr(2);
    size_t pos = 0;
    if (s_.substr(0, first.size()) == first) {
      pos = first.size();
    } else {
      pos = s_.find(delim_);  // after a preamble
      if (pos == std::string_view::npos) {
        fail(BodyError::kUnterminated);
        return;
      }
      pos += delim_.size();
    }
    while (part(pos)) {
    }
  }

 private:
  bool fail(BodyError e) {
    if (e == BodyError::kUnterminated && truncated_) return false;
    return sink_.Fail(e);
  }

  // pos: just past a delimiter. Reads the part after it, and moves pos past
  // the next delimiter; false when done (the closing one, or a refusal).
  bool part(size_t& pos) {
    if (s_.substr(pos, 2) == "--") return false;  // closing delimiter: the epilogue is ignored
    while (pos < s_.size() && isSpace(s_[pos])) ++pos;  // transport padding
    if (pos + 2 > s_.size()) return fail(BodyError::kUnterminated);
    if (s_.substr(pos, 2) != "\r\n") return fail(BodyError::kSyntax);  // the boundary continues: not a delimiter
    pos += 2;

    PartHeaders h;
    // The limit is measured from here and so covers the part's header lines together, not one at a
    // time.
    const size_t headersStart = pos;
    for (;;) {
      const size_t eol = s_.find("\r\n", pos);
      if (eol == std::string_view::npos || eol - headersStart > kMaxPartHeaderBytes) {
        // With no line end in sight, the headers may merely be cut off while they are within the
        // limit; past it, waiting for more would not help and the part is refused.
        if (eol == std::string_view::npos && s_.size() - headersStart <= kMaxPartHeaderBytes) {
          return fail(BodyError::kUnterminated);
        }
        return fail(BodyError::kSyntax);
      }
      const std::string_view line = s_.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      // A bare CR or LF would end the line for some readers and not others.
      if (line.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos) return fail(BodyError::kSyntax);
      if (const BodyError e = partHeader(line, h); e != BodyError::kNone) return fail(e);
    }

    const size_t end = s_.find(delim_, pos);
    // The content runs to the next delimiter, or to the end of the body if there is none. It is
    // emitted before the missing delimiter is reported, so a part cut by the inspection limit is
    // still inspected.
    const std::string_view content = s_.substr(pos, end == std::string_view::npos ? s_.size() - pos : end - pos);
    if (!emit(h, content)) return false;
    if (end == std::string_view::npos) return fail(BodyError::kUnterminated);
    pos = end + delim_.size();
    return true;
  }

  bool emit(const PartHeaders& h, std::string_view content) {
    // Without a disposition or a name, the part cannot be tied to a form field; both cases are
    // reported as kConflict.
    if (!h.disposition) return fail(BodyError::kConflict);
    MediaType d;
    size_t i = 0;
    const std::string_view disp = *h.disposition;
    while (i < disp.size() && isTokenChar(disp[i])) ++i;
    if (!equalFold(disp.substr(0, i), "form-data") || !parseParams(disp, i, d)) return fail(BodyError::kSyntax);
    if (d.conflicting) return fail(BodyError::kConflict);
    const std::string* name = param(d, "name");
    if (name == nullptr) return fail(BodyError::kConflict);
    if (h.transferEncoding) {
      const std::string& te = *h.transferEncoding;
      // These three encodings leave the bytes as they are, so the content can be matched without
      // decoding.
      if (!equalFold(te, "7bit") && !equalFold(te, "8bit") && !equalFold(te, "binary")) {
        return fail(BodyError::kEncoding);  // base64 or quoted-printable would hide the value
      }
    }
    const MediaType type = h.type ? parseMediaType(*h.type) : MediaType{};
    if (type.conflicting) return fail(BodyError::kConflict);

    const std::string* plain = param(d, "filename");
    const std::string* extended = param(d, "filename*");
    // name points into d, which ends with this call, so the text has to move to the arena. The
    // content below is a view of the body and needs no copy.
    const std::string_view kept = sink_.Keep(*name);
    if (!sink_.Name(kept, kept, Source::kMultipart)) return false;
    if (plain != nullptr || extended != nullptr) {
      // Presence decides and not content: filename="" still makes the part a file. When both forms
      // are given and agree, the decoded one is stored.
      std::string filename = plain != nullptr ? *plain : std::string();
      if (extended != nullptr) {
        auto decoded = decodeExtValue(*extended);
        if (!decoded) return fail(BodyError::kEncoding);
        // Two names for one file: which one the application takes is its own.
        if (plain != nullptr && *decoded != *plain) return fail(BodyError::kConflict);
        filename = std::move(*decoded);
      }
      // The file record owns its strings, unlike fields and names, and holds just the first
      // kFileHeadBytes of the content.
      if (!sink_.File({*name, std::move(filename), h.type.value_or(""),
                       std::string(content.substr(0, kFileHeadBytes))})) {
        return false;
      }
      // Named by filename* alone, the part is a field to a reader that does
      // not know the extended form (PHP): its content is inspected as one.
      if (plain != nullptr) return true;
    }
    // Reached by ordinary fields and by parts named with filename* alone; a part with a plain
    // filename has returned already. A part without a Content-Type passes.
    if (!charsetOK(type)) return fail(BodyError::kEncoding);
    return sink_.Field(kept, content, Source::kMultipart);
  }

  std::string_view s_;
  std::string delim_;  // CRLF "--" boundary
  bool truncated_;
  Sink sink_;
};

// ------------------------------------------------------------------------ XML

bool isNameStart(char c) {
  // Bytes from 0x80 up are accepted without decoding, so names in UTF-8 are read whole.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The five predefined entities and character references decoded; any other
// reference stays as written (no document type is read, so nothing else is
// defined, and nothing is expanded).
void appendXMLText(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t amp = s.find('&', i);
    out.append(s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) return;
    i = amp;
    const size_t semi = s.find(';', i);
    const std::string_view ref = semi == std::string_view::npos || semi - i > 12 ? std::string_view()
                                                                                  : s.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, char> kPredefined[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    bool done = false;
    for (const auto& [n, c] : kPredefined) {
      if (ref == n) {
        out += c;
        done = true;
      }
    }
    if (!done && ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t v = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        const int d = hex ? HexValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        ok = ok && d >= 0;
        // Capping at 0x110000 keeps long digit strings from wrapping around to a valid character:
        // the next step is at most 0x110000 * 16 + 15, which fits 32 bits. "&#65;" gives 65, an
        // 'A'.
        if (ok) v = std::min<uint32_t>(v * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
      }
      if (ok) {
        // Zero, surrogates and values beyond Unicode become the replacement character instead of
        // dropping out of the text.
        AppendRune(out, v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? kRuneError : static_cast<char32_t>(v));
        done = true;
      }
    }
    if (done) {
      // What was decoded is not scanned again, so "&amp;lt;" yields "&lt;" and not "<".
      i = semi + 1;
    } else {
      // Only the ampersand is taken as text, and scanning goes on right after it. In "&&lt;" the
      // first stays and the second starts a reference, giving "&<".
      out += '&';
      ++i;
    }
  }
}

class XMLReader {
 public:
  XMLReader(std::string_view s, const BodyLimits& limits, bool truncated, ParsedBody& out)
      : s_(s), maxDepth_(std::min(limits.maxDepth, kMaxDepthCeiling)), truncated_(truncated), sink_(out, limits) {}

  void Document() {
    // The two UTF-16 byte order marks: the checks below compare single bytes and could not read
    // such a document.
    if (s_.substr(0, 2) == "\xFE\xFF" || s_.substr(0, 2) == "\xFF\xFE") {
      sink_.Fail(BodyError::kEncoding);
      return;
    }
    if (cutByteOrderMark(s_)) return void(fail(BodyError::kUnterminated));
    if (s_.substr(0, 3) == kByteOrderMark) i_ = 3;
    bool rootSeen = false;
    while (i_ < s_.size()) {
      if (s_[i_] != '<') {
        const size_t lt = s_.find('<', i_);
        const std::string_view raw = s_.substr(i_, lt == std::string_view::npos ? std::string_view::npos : lt - i_);
        i_ = lt == std::string_view::npos ? s_.size() : lt;
        // Outside the root element only white space may stand; inside, the text is gathered until
        // a tag makes flushText store it.
        if (stack_.empty()) {
          if (!std::all_of(raw.begin(), raw.end(), isXMLSpace)) return void(fail(BodyError::kSyntax));
        } else {
          appendXMLText(text_, raw);
        }
        continue;
      }
      // The forms are tried from specific to general. An opening cut short, such as "<!" at the
      // end, has to be caught before startTag, which would call it bad syntax even in a truncated
      // body.
      const std::string_view rest = s_.substr(i_);
      bool ok = true;
      if (rest.substr(0, 2) == "<?") {
        ok = instruction();
      } else if (rest.substr(0, 4) == "<!--") {
        ok = skipTo("-->");
      } else if (rest.substr(0, 9) == "<![CDATA[") {
        ok = cdata();
      } else if (rest.substr(0, 9) == "<!DOCTYPE") {
        // A document type may stand only before the root. doctype records its own refusal, so the
        // next line has just the misplaced one to report.
        ok = !rootSeen && doctype();
        if (!ok && rootSeen) fail(BodyError::kSyntax);
      } else if (rest.substr(0, 2) == "</") {
        ok = endTag();
      } else if (rest.size() < 9 && (std::string_view("<!--").substr(0, rest.size()) == rest ||
                                     std::string_view("<![CDATA[").substr(0, rest.size()) == rest ||
                                     std::string_view("<!DOCTYPE").substr(0, rest.size()) == rest)) {
        return void(fail(BodyError::kUnterminated));  // cut inside the opening of a comment, CDATA or DOCTYPE
      } else {
        if (stack_.empty() && rootSeen) return void(fail(BodyError::kSyntax));  // a second root
        rootSeen = true;
        ok = startTag();
      }
      if (!ok) return;
      first_ = false;
    }
    if (!stack_.empty() || !rootSeen) fail(BodyError::kUnterminated);  // ended before its root, or inside it
  }

 private:
  bool fail(BodyError e) {
    if (e == BodyError::kUnterminated && truncated_) return false;
    return sink_.Fail(e);
  }

  bool skipTo(std::string_view end) {
    const size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return fail(BodyError::kUnterminated);
    i_ = at + end.size();
    return true;
  }

  // <?xml version="1.0" encoding="..."?> is read for its encoding; any other
  // processing instruction is skipped.
  bool instruction() {
    const size_t start = i_;
    if (!skipTo("?>")) return false;
    const std::string_view pi = s_.substr(start, i_ - start);
    // first_ is cleared after the first piece of markup, so a later instruction that looks like a
    // declaration is skipped unread.
    if (first_ && pi.substr(0, 6) == "<?xml ") {
      const size_t enc = pi.find("encoding");
      if (enc != std::string_view::npos) {
        size_t q = pi.find_first_of("\"'", enc);
        const size_t qe = q == std::string_view::npos ? q : pi.find(pi[q], q + 1);
        if (qe == std::string_view::npos) return fail(BodyError::kSyntax);
        // A declared encoding has to pass the same list as a charset parameter: encoding="UTF-7"
        // is refused with kEncoding. A declaration that names none is accepted.
        if (!readableCharset(pi.substr(q + 1, qe - q - 1))) return fail(BodyError::kEncoding);
      }
    }
    return true;
  }

  bool cdata() {
    if (stack_.empty()) return fail(BodyError::kSyntax);
    const size_t start = i_ + 9;
    const size_t end = s_.find("]]>", start);
    if (end == std::string_view::npos) {
      if (truncated_) text_.append(s_.substr(start));
      return fail(BodyError::kUnterminated);
    }
    // Appended without decoding references, as CDATA has none. It joins the text around it:
    // "a<![CDATA[b]]>c" becomes the single value "abc".
    text_.append(s_.substr(start, end - start));
    i_ = end + 3;
    return true;
  }

  // Skipped, never read: its internal subset ends at the "]" that is not
  // inside a quoted literal or a comment.
  bool doctype() {
    // quote holds the open quote character, or 0. A '>' or ']' inside a literal is thus passed
    // over, and a '>' inside the subset ends a declaration there, not the document type.
    char quote = 0;
    bool subset = false;
    for (size_t j = i_ + 9; j < s_.size(); ++j) {
      const char c = s_[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (subset && s_.substr(j, 4) == "<!--") {
        // Comments are jumped over whole, because an apostrophe in one, as in "don't", would
        // otherwise open a literal. j lands on the final '>' and the loop moves past it.
        const size_t end = s_.find("-->", j + 4);
        if (end == std::string_view::npos) break;
        j = end + 2;
      } else if (c == '[') {
        subset = true;
      } else if (c == ']') {
        subset = false;
      } else if (c == '>' && !subset) {
        i_ = j + 1;
        return true;
      }
    }
    return fail(BodyError::kUnterminated);
  }

  // Returns an empty view and leaves i_ where it is when no name starts here; callers treat that
  // as an error.
  std::string_view name() {
    const size_t start = i_;
    if (i_ < s_.size() && isNameStart(s_[i_])) {
      while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  void skipSpace() {
    while (i_ < s_.size() && isXMLSpace(s_[i_])) ++i_;
  }

  // Stores the gathered text under the current path, so it has to run before path_ changes. Text
  // of white space alone, such as indentation, is dropped.
  bool flushText() {
    const bool blank = std::all_of(text_.begin(), text_.end(), isXMLSpace);
    if (!blank && !sink_.Field(location(), sink_.Keep(text_), Source::kXML)) return false;
    text_.clear();
    return true;
  }

  std::string_view location() {
    if (dirty_) {
      location_ = sink_.Location(path_);
      dirty_ = false;
    }
    return location_;
  }

  bool startTag() {
    // Text before a child belongs to the parent: in "<a>x<b>" the x has to be stored under "/a"
    // before the path becomes "/a/b".
    if (!flushText()) return false;
    ++i_;
    const std::string_view tag = name();
    if (tag.empty()) return fail(i_ >= s_.size() ? BodyError::kUnterminated : BodyError::kSyntax);
    if (stack_.size() + 1 > maxDepth_) return sink_.Fail(BodyError::kTooDeep);
    stack_.push_back(path_.size());
    path_ += '/';
    path_ += tag;
    dirty_ = true;
    if (!sink_.Name(location(), tag, Source::kXML)) return false;
    std::vector<std::string_view> seen;
    for (;;) {
      // Remembered to see whether any space was skipped. In <a x="1"y="2"> nothing separates the
      // attributes, and the second is refused.
      const size_t before = i_;
      skipSpace();
      if (i_ >= s_.size()) return fail(BodyError::kUnterminated);
      if (s_[i_] == '>') {
        ++i_;
        return true;
      }
      if (s_.substr(i_, 2) == "/>") {
        i_ += 2;
        return closeElement();
      }
      // A slash as the last byte may be the first half of "/>", so it counts as an early end.
      if (s_[i_] == '/' && i_ + 1 == s_.size()) return fail(BodyError::kUnterminated);
      if (i_ == before) return fail(BodyError::kSyntax);  // attributes need space between them
      const std::string_view attr = name();
      if (attr.empty()) return fail(i_ >= s_.size() ? BodyError::kUnterminated : BodyError::kSyntax);
      if (std::find(seen.begin(), seen.end(), attr) != seen.end()) return fail(BodyError::kConflict);
      seen.push_back(attr);
      skipSpace();
      if (i_ >= s_.size()) return fail(BodyError::kUnterminated);
      if (s_[i_] != '=') return fail(BodyError::kSyntax);
      ++i_;
      skipSpace();
      if (i_ >= s_.size()) return fail(BodyError::kUnterminated);
      const char q = s_[i_];
      if (q != '"' && q != '\'') return fail(BodyError::kSyntax);
      const size_t end = s_.find(q, i_ + 1);
      if (end == std::string_view::npos) return fail(BodyError::kUnterminated);
      const std::string_view raw = s_.substr(i_ + 1, end - i_ - 1);
      if (raw.find('<') != std::string_view::npos) return fail(BodyError::kSyntax);
      i_ = end + 1;
      // Built apart from path_ and its cached location, which therefore stay valid for the
      // element: attribute id of "/a" is reported at "/a/@id".
      const std::string_view location = sink_.Location(path_ + "/@" + std::string(attr));
      std::string_view value = raw;
      // Without a reference the value stays a view of the body; otherwise it is decoded in
      // scratch_ and copied, since the next attribute may overwrite scratch_.
      if (raw.find('&') != std::string_view::npos) {
        scratch_.clear();
        appendXMLText(scratch_, raw);
        value = sink_.Keep(scratch_);
      }
      if (!sink_.Name(location, attr, Source::kXML) || !sink_.Field(location, value, Source::kXML)) return false;
    }
  }

  bool closeElement() {
    // Has to come before the path is shortened, or the element's last text would be stored under
    // its parent. endTag and a self-closing start tag both end here, with stack_ not empty.
    if (!flushText()) return false;
    path_.resize(stack_.back());
    stack_.pop_back();
    dirty_ = true;
    return true;
  }

  bool endTag() {
    if (stack_.empty()) return fail(BodyError::kSyntax);
    i_ += 2;
    const std::string_view tag = name();
    skipSpace();
    if (i_ >= s_.size()) return fail(BodyError::kUnterminated);
    // The open element's name is what follows its slash in path_. For "/a/b" the saved length is
    // 2, so the text from 3 on, "b", has to equal the closing tag's name.
    if (s_[i_] != '>' || std::string_view(path_).substr(stack_.back() + 1) != tag) return fail(BodyError::kSyntax);
    ++i_;
    return closeElement();
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t maxDepth_;
  bool truncated_;
  bool first_ = true;  // nothing read yet: where the XML declaration may stand
  Sink sink_;
  std::string path_;           // "/a/b"
  std::string_view location_;  // path_ in the arena, unless dirty_
  bool dirty_ = true;
  std::vector<size_t> stack_;  // path_'s length before each open element
  std::string text_;           // the current element's text since its last child
  std::string scratch_;
};

}  // namespace

// Hands out n bytes that stay in place for as long as the arena keeps its blocks, because growing
// blocks_ moves the pointers and not the text. What is left of a block is given up when a request
// does not fit, and a request larger than the usual size gets a block of its own size.
char* TextArena::take(size_t n) {
  if (n > room_) {
    // Small first, as most bodies need little: glibc consolidates its free
    // lists whenever a chunk of 64 KiB or more is given back, which a first
    // block of that size made happen on every request.
    const size_t size = std::max(blocks_.empty() ? kFirstBlockBytes : kBlockBytes, n);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    room_ = size;
  }
  char* at = free_;
  free_ += n;
  room_ -= n;
  return at;
}

std::string_view TextArena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* at = take(s.size());
  std::copy(s.begin(), s.end(), at);
  return {at, s.size()};
}

std::string_view TextArena::CopyDecoded(std::string_view s, size_t (*decode)(char*, size_t)) {
  if (s.empty()) return {};
  char* at = take(s.size());
  std::copy(s.begin(), s.end(), at);
  // decode may shrink the text but must not lengthen it, as just s.size() bytes were taken.
  // "a%20b" takes 5 bytes, decodes to 3, and the other 2 are returned for the next request.
  const size_t n = decode(at, s.size());
  // Taken last from the current block: what the decoding saved goes back.
  free_ -= s.size() - n;
  room_ += s.size() - n;
  return {at, n};
}

std::string_view SourceName(Source s) { return kSourceNames[static_cast<size_t>(s)]; }
std::string_view BodyErrorName(BodyError e) { return kBodyErrorNames[static_cast<size_t>(e)]; }

// Reports the kind alone: a repeated parameter or an unreadable charset shows up only in
// ParseBody.
BodyKind BodyKindOf(std::string_view contentType) { return kindOf(parseMediaType(contentType).type); }

// What a form's names and values may need decoded.
constexpr ByteSet kFormEscapes("%+");

// Splits at '&' before decoding, so an encoded "%26" stays within its name or value. The one
// refusal a form can get is kTooManyFields.
ParsedBody ParseForm(std::string_view body, const BodyLimits& limits) {
  ParsedBody out;
  // A name and a value per pair: room reserved once.
  const size_t pairs =
      std::min<size_t>(limits.maxFields, static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1);
  out.fields.reserve(pairs);
  out.names.reserve(pairs);
  Sink sink(out, limits);
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // Empty pairs are skipped: "a=1&&b" gives a with "1" and b with an empty value.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Decoded into the arena only when there is something to decode.
    auto decoded = [&](std::string_view piece) {
      return kFormEscapes.Find(piece) == std::string_view::npos ? piece
                                                               : sink.KeepDecoded(piece, QueryUnescapeLenientInPlace);
    };
    const std::string_view name = decoded(pair.substr(0, eq));
    const std::string_view value = decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!sink.Name(name, name, Source::kForm) || !sink.Field(name, value, Source::kForm)) break;
  }
  return out;
}

ParsedBody ParseJSON(std::string_view body, const BodyLimits& limits, bool truncated) {
  ParsedBody out;
  // About one name and one value per 16 bytes of an API's document: room
  // reserved once instead of a copy per doubling.
  const size_t guess = std::min(limits.maxFields, body.size() / 16 + 8);
  // The guess is capped by maxFields, so a large body cannot reserve beyond the limit. A body of
  // 1600 bytes reserves 108 entries in each list.
  out.fields.reserve(guess);
  out.names.reserve(guess);
  JSONReader(body, limits, truncated, out).Document();
  return out;
}

ParsedBody ParseMultipart(std::string_view body, std::string_view boundary, const BodyLimits& limits,
                          bool truncated) {
  ParsedBody out;
  // A missing boundary parameter arrives here as an empty one and is refused, since no part could
  // be told from the next.
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes) {
    out.error = BodyError::kSyntax;
    return out;
  }
  MultipartReader(body, boundary, limits, truncated, out).Read();
  return out;
}

ParsedBody ParseXML(std::string_view body, const BodyLimits& limits, bool truncated) {
  ParsedBody out;
  XMLReader(body, limits, truncated, out).Document();
  return out;
}

namespace {

// A body declared binary is no text, unless it is a JSON document or an XML
// one with its declaration: many applications decode the body whatever its
// type says (json_decode of php://input, a parser configured for any type),
// so a payload sent as application/octet-stream would pass unseen. No image,
// archive or PDF parses as either; what does not parse stays unread.
ParsedBody documentInBinary(std::string_view body, const BodyLimits& limits, bool truncated) {
  const size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  ParsedBody doc;
  // The first byte that is not white space decides which parser is tried, but the parser gets the
  // whole body and skips the white space itself.
  if (body[first] == '{' || body[first] == '[') {
    doc = ParseJSON(body, limits, truncated);
  } else if (body.substr(first, 5) == "<?xml") {
    doc = ParseXML(body, limits, truncated);
  } else {
    return {};
  }
  // A failed attempt returns an empty result with no error, so binary content is not refused and
  // nothing half-read is reported.
  return doc.error == BodyError::kNone ? std::move(doc) : ParsedBody{};
}

}  // namespace

ParsedBody ParseBody(std::string_view contentType, std::string_view body, const BodyLimits& limits, bool truncated) {
  const MediaType mt = parseMediaType(contentType);
  const BodyKind kind = kindOf(mt.type);
  ParsedBody out;
  if (body.empty()) return out;
  // Comes before the parameter checks: a binary type with a repeated or unreadable charset is not
  // refused for it.
  if (kind == BodyKind::kBinary) return documentInBinary(body, limits, truncated);
  // Two charsets or two boundaries: which one the application takes is its own.
  if (mt.conflicting) {
    out.error = BodyError::kConflict;
    return out;
  }
  // Multipart is left out because its parts may declare charsets of their own, which emit checks
  // part by part.
  if (kind != BodyKind::kMultipart && !charsetOK(mt)) {
    out.error = BodyError::kEncoding;
    return out;
  }
  switch (kind) {
    case BodyKind::kForm: return ParseForm(body, limits);
    case BodyKind::kJSON: return ParseJSON(body, limits, truncated);
    case BodyKind::kXML: return ParseXML(body, limits, truncated);
    case BodyKind::kMultipart: {
      const std::string* boundary = param(mt, "boundary");
      // The view points into mt, which lives until this function returns; the reader makes its own
      // copy in delim_.
      return ParseMultipart(body, boundary != nullptr ? *boundary : std::string_view(), limits, truncated);
    }
    case BodyKind::kBinary: break;
    case BodyKind::kText: {
      const size_t first = body.find_first_not_of(" \t\r\n");
      // Text that starts like JSON is tried as JSON, and a failure leaves out untouched. On
      // success the parsed entries are kept and the raw body is added after them.
      if (first != std::string_view::npos && (body[first] == '{' || body[first] == '[')) {
        ParsedBody json = ParseJSON(body, limits, truncated);
        if (json.error == BodyError::kNone) out = std::move(json);
      }
      // The new Sink counts from zero, so the whole body is still recorded when the JSON entries
      // have used up the limit.
      Sink(out, limits).Field("", body, Source::kBody);
      out.error = BodyError::kNone;  // text is never refused; the limit bounds only what JSON added
      break;
    }
  }
  return out;
}

}  // namespace brivel::inspect
