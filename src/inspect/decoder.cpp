#include "inspect/decoder.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/cpu.hpp"
#include "base/strings.hpp"

namespace brivel::inspect {
namespace {

struct Entity {
  std::string_view name;  // lengths known at compile time: no strlen per comparison
  char32_t first;
  char32_t second;
};

constexpr Entity kEntities[] = {
#include "inspect/html_entities.inc"
};

// The names that may stand without ";" (the legacy ones), grouped by first
// byte, longest first: the prefix search after a failed exact look-up then
// compares a handful of short names instead of hashing every candidate length.
const std::array<std::vector<const Entity*>, 256>& legacyNames() {
  static const auto names = [] {
    std::array<std::vector<const Entity*>, 256> m;
    for (const Entity& e : kEntities) {
      if (e.name.back() != ';') m[static_cast<unsigned char>(e.name[0])].push_back(&e);
    }
    for (auto& v : m) {
      std::sort(v.begin(), v.end(), [](const Entity* a, const Entity* b) { return a->name.size() > b->name.size(); });
    }
    return m;
  }();
  return names;
}

// Every name in an open-addressing table: a look-up hashes the name once and
// compares one or two candidates, where a search of the sorted table cost
// several comparisons per reference.
constexpr size_t kEntitySlots = 8192;  // a power of two, under a third full

uint32_t hashName(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

const std::array<uint16_t, kEntitySlots>& entitySlots() {
  static_assert(std::size(kEntities) * 3 < kEntitySlots && std::size(kEntities) < 0xFFFF);
  static const auto slots = [] {
    std::array<uint16_t, kEntitySlots> t{};  // entity index + 1; 0 is empty
    for (size_t e = 0; e < std::size(kEntities); ++e) {
      size_t at = hashName(kEntities[e].name) & (kEntitySlots - 1);
      while (t[at] != 0) at = (at + 1) & (kEntitySlots - 1);
      t[at] = static_cast<uint16_t>(e + 1);
    }
    return t;
  }();
  return slots;
}

const Entity* findEntity(std::string_view name) {
  const auto& slots = entitySlots();
  for (size_t at = hashName(name) & (kEntitySlots - 1); slots[at] != 0; at = (at + 1) & (kEntitySlots - 1)) {
    const Entity& e = kEntities[slots[at] - 1];
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Windows-1252 for the C1 range of numeric references, as HTML5 prescribes.
constexpr char32_t kC1Replacement[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decodes the reference at s[0] == '&'; appends the result and returns how
// many bytes were consumed (0: not a reference, the "&" stays).
size_t unescapeEntity(std::string_view s, std::string& out) {
  if (s.size() >= 2 && s[1] == '#') {
    size_t i = 2;
    bool hex = false;
    if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
      hex = true;
      ++i;
    }
    const size_t digitsStart = i;
    uint64_t x = 0;
    while (i < s.size()) {
      const int d = hex ? HexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      x = std::min<uint64_t>(x * (hex ? 16 : 10) + static_cast<uint64_t>(d), 0x110000);  // saturate: too big is invalid
      ++i;
    }
    if (i == digitsStart) return 0;  // no digits: not a reference
    if (i < s.size() && s[i] == ';') ++i;
    char32_t r = static_cast<char32_t>(x);
    if (x >= 0x80 && x <= 0x9F) {
      r = kC1Replacement[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      r = kRuneError;
    }
    AppendRune(out, r);
    return i;
  }
  // The one reference nearly every page holds (links with query strings):
  // no hashing for it.
  if (s.substr(0, 5) == "&amp;") {
    out += '&';
    return 5;
  }
  // And those that text escapes its markup with.
  if (s.size() >= 4 && s[3] == ';' && s[2] == 't' && (s[1] == 'l' || s[1] == 'g')) {
    out += s[1] == 'l' ? '<' : '>';
    return 4;
  }
  // Named: the longest run of letters and digits, with its ";" if present.
  size_t i = 1;
  while (i < s.size() && isAlnum(s[i])) ++i;
  const bool semicolon = i < s.size() && s[i] == ';';
  const size_t nameEnd = semicolon ? i + 1 : i;
  const std::string_view name = s.substr(1, nameEnd - 1);
  if (name.empty()) return 0;
  if (const Entity* e = findEntity(name)) {
    AppendRune(out, e->first);
    if (e->second != 0) AppendRune(out, e->second);
    return nameEnd;
  }
  // A legacy name followed by more letters ("&ampxyz", "&notin" without ";"):
  // the longest legacy name that is a proper prefix.
  for (const Entity* e : legacyNames()[static_cast<unsigned char>(name[0])]) {
    // The first byte is the group's; the second tells most names apart, with
    // no call for the comparison of the rest.
    if (e->name.size() < name.size() && e->name[1] == name[1] && name.substr(0, e->name.size()) == e->name) {
      AppendRune(out, e->first);
      if (e->second != 0) AppendRune(out, e->second);
      return e->name.size() + 1;
    }
  }
  return 0;
}

}  // namespace

namespace {

// Decodes the references of s into out and returns true, or returns false
// (out untouched) when no reference decodes: a pass that would change
// nothing costs a scan, not a copy.
bool htmlUnescapeInto(std::string_view s, std::string& out) {
  std::string scratch;
  size_t first = s.find('&');
  for (; first != std::string_view::npos; first = s.find('&', first + 1)) {
    scratch.clear();
    if (unescapeEntity(s.substr(first), scratch) > 0) break;
  }
  if (first == std::string_view::npos) return false;
  out.assign(s.substr(0, first));
  out.reserve(s.size());
  for (size_t i = first; i < s.size();) {
    if (s[i] != '&') {
      const size_t next = s.find('&', i);
      const size_t end = next == std::string_view::npos ? s.size() : next;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t used = unescapeEntity(s.substr(i), out);
    if (used == 0) {
      out += '&';
      ++i;
    } else {
      i += used;
    }
  }
  return true;
}

constexpr ByteSet kURLEscapes("%+");
constexpr ByteSet kDecodable("%+&\\");

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexValue(s[at + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes the "\uXXXX" escapes of s into out and returns true, or returns
// false (out untouched) when there is none.
bool jsonUnescapeInto(std::string_view s, std::string& out) {
  size_t first = s.find("\\u");
  while (first != std::string_view::npos && hex4(s, first + 2) < 0) first = s.find("\\u", first + 1);
  if (first == std::string_view::npos) return false;
  out.assign(s.substr(0, first));
  out.reserve(s.size());
  for (size_t i = first; i < s.size();) {
    const int u = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
    if (u < 0) {
      // The run up to the next backslash, in one piece.
      const size_t next = s.find('\\', i + 1);
      const size_t end = next == std::string_view::npos ? s.size() : next;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    i += 6;
    char32_t r = static_cast<char32_t>(u);
    if (u >= 0xD800 && u <= 0xDBFF && s.substr(i, 2) == "\\u") {
      const int lo = hex4(s, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
        i += 6;
      }
    }
    if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
    AppendRune(out, r);
  }
  return true;
}

// Whether URL-unescaping changes s: it does exactly when s holds a "+" or a
// well-formed escape (invalid ones stay as written).
bool urlUnescapeChanges(std::string_view s) {
  for (size_t i = kURLEscapes.Find(s); i != std::string_view::npos; i = kURLEscapes.Find(s, i + 1)) {
    if (s[i] == '+' || (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0)) return true;
  }
  return false;
}

}  // namespace

std::string HTMLUnescape(std::string_view s) {
  std::string out;
  if (!htmlUnescapeInto(s, out)) return std::string(s);
  return out;
}

std::string JSONUnescape(std::string_view s) {
  std::string out;
  if (!jsonUnescapeInto(s, out)) return std::string(s);
  return out;
}

std::string DecodeMultiPass(std::string_view input) {
  // Each decoding reads the last one's result; one that cannot change the
  // text is found by a scan and costs no copy.
  std::string s;
  std::string next;
  bool changed = false;
  int passes = 0;
  auto current = [&] { return changed ? std::string_view(s) : input; };
  auto took = [&](std::string& result) {
    s.swap(result);
    changed = true;
    ++passes;
    return true;
  };
  // A decoding that found nothing to decode finds nothing again until
  // another one changes the text: it is not run over the same text twice
  // (a form body's hundred "&name" runs would be looked up as references in
  // every round). `failedAt` holds the pass count of its last empty run.
  enum { kURL, kHTML, kJSON };
  int failedAt[3] = {-1, -1, -1};
  auto tries = [&](int decoding) { return passes < kMaxDecodePasses && failedAt[decoding] != passes; };
  auto found = [&](int decoding, bool decoded) {
    if (!decoded) failedAt[decoding] = passes;
    return decoded;
  };
  for (bool progress = true; progress && passes < kMaxDecodePasses;) {
    progress = false;
    if (tries(kURL) && found(kURL, urlUnescapeChanges(current()))) {
      next = QueryUnescapeLenient(current());
      progress = took(next);
    }
    if (tries(kHTML) && found(kHTML, htmlUnescapeInto(current(), next))) progress = took(next);
    if (tries(kJSON) && found(kJSON, jsonUnescapeInto(current(), next))) progress = took(next);
  }
  if (!changed) return std::string(input);
  return s;  // moved, not copied (a conditional expression would copy it)
}

namespace {

#ifdef BRIVEL_AVX2_TARGET
// The bulk of lowerASCIILetters 32 bytes at a time, for processors with
// AVX2: returns how far it got (a multiple of 32) and notes in `high` whether
// it saw a byte >= 0x80.
template <bool kPlusToSpace>
__attribute__((target("avx2"))) size_t lowerLettersAVX2(char* p, size_t n, bool& high) {
  const __m256i beforeA = _mm256_set1_epi8('A' - 1);
  const __m256i afterZ = _mm256_set1_epi8('Z' + 1);
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  const __m256i plus = _mm256_set1_epi8('+');
  const __m256i plusToSpace = _mm256_set1_epi8('+' ^ ' ');
  __m256i seen = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    if constexpr (kPlusToSpace) v = _mm256_xor_si256(v, _mm256_and_si256(_mm256_cmpeq_epi8(v, plus), plusToSpace));
    seen = _mm256_or_si256(seen, v);
    const __m256i upper = _mm256_and_si256(_mm256_cmpgt_epi8(v, beforeA), _mm256_cmpgt_epi8(afterZ, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_or_si256(v, _mm256_and_si256(upper, caseBit)));
  }
  high = high || _mm256_movemask_epi8(seen) != 0;
  return i;
}
#endif

// Lower-cases the ASCII letters of [p, p + n) where they stand and leaves
// every other byte as it is (bytes >= 0x80 compare as negative in the signed
// vector comparisons, so they are never taken for letters): one pass with no
// stop at each character beyond ASCII. True when there was such a byte. With
// kPlusToSpace every "+" becomes a space in the same pass.
template <bool kPlusToSpace = false>
bool lowerASCIILetters(char* p, size_t n) {
  bool high = false;
  size_t i = 0;
#ifdef BRIVEL_AVX2_TARGET
  if (n >= 64 && cpu::UseAVX2()) i = lowerLettersAVX2<kPlusToSpace>(p, n, high);
#endif
#ifdef __SSE2__
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20);
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i plusToSpace = _mm_set1_epi8('+' ^ ' ');
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if constexpr (kPlusToSpace) v = _mm_xor_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, plus), plusToSpace));
    seen = _mm_or_si128(seen, v);
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, beforeA), _mm_cmpgt_epi8(afterZ, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_or_si128(v, _mm_and_si128(upper, caseBit)));
  }
  high = high || _mm_movemask_epi8(seen) != 0;
#endif
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (kPlusToSpace && c == '+') c = ' ';
    high = high || c >= 0x80;
    p[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return high;
}

// Where the next byte >= 0x80 at or after `from` is (s.size() if none).
size_t nextNonASCII(std::string_view s, size_t from) {
  size_t i = from;
#ifdef __SSE2__
  for (; i + 16 <= s.size(); i += 16) {
    const int m = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)));
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The simple lower-case mapping of U+0000..U+07FF, where the letters of most
// Latin, Greek and Cyrillic text fall: a table instead of a call per letter.
const std::array<char32_t, 0x800>& twoByteLower() {
  static const auto table = [] {
    std::array<char32_t, 0x800> t{};
    for (size_t r = 0; r < t.size(); ++r) t[r] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
    return t;
  }();
  return table;
}

char32_t lowerRune(char32_t r) {
  if (r < 0x800) return twoByteLower()[r];
  if (r == kRuneError) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

// Lowers the characters beyond ASCII of s (whose ASCII is lowered already)
// into a copy: the way on once a character changed its length (U+0130 grows
// from two bytes to three; an invalid byte becomes a three-byte replacement).
std::string lowerRunesCopying(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = nextNonASCII(s, i);
    out.append(s.data() + i, j - i);
    if (j == s.size()) break;
    const auto [r, w] = DecodeRune(s, j);
    char lowered[kMaxRuneBytes];
    out.append(lowered, EncodeRune(lowerRune(r), lowered));
    i = j + w;
  }
  return out;
}

// Lowers a string the caller hands over where it stands: its ASCII letters in
// one pass, then each character beyond ASCII, in place as long as it keeps its
// length (nearly all do), which spares a second copy of a large body.
template <bool kPlusToSpace = false>
std::string lowerOwned(std::string s) {
  if (!lowerASCIILetters<kPlusToSpace>(s.data(), s.size())) return s;
  size_t i = nextNonASCII(s, 0);
  while (i < s.size()) {
    // Two-byte characters (most Latin, Greek and Cyrillic letters) that lower
    // to two bytes: straight from the table, no general decoding.
    const auto c0 = static_cast<unsigned char>(s[i]);
    const auto c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c0 >= 0xC2 && c0 <= 0xDF && (c1 & 0xC0) == 0x80) {
      const char32_t l = twoByteLower()[((c0 & 0x1Fu) << 6) | (c1 & 0x3Fu)];
      if (l >= 0x80 && l < 0x800) {
        s[i] = static_cast<char>(0xC0 | (l >> 6));
        s[i + 1] = static_cast<char>(0x80 | (l & 0x3F));
        i = nextNonASCII(s, i + 2);
        continue;
      }
    }
    const auto [r, w] = DecodeRune(s, i);
    char lowered[kMaxRuneBytes];
    const size_t n = EncodeRune(lowerRune(r), lowered);
    if (n != w) {  // the rest, copied: the part already lowered stays where it is
      std::string rest = lowerRunesCopying(std::string_view(s).substr(i));
      s.resize(i);
      s.append(rest);
      return s;
    }
    for (size_t k = 0; k < n; ++k) s[i + k] = lowered[k];  // a few bytes: no call
    i = nextNonASCII(s, i + w);
  }
  return s;
}

}  // namespace

std::string ToLowerText(std::string_view s) { return lowerOwned(std::string(s)); }

std::optional<std::string> DecodeBase64Text(std::string_view v) {
  if (v.size() > kMaxBase64Value) return std::nullopt;
  size_t padding = 0;
  while (padding < v.size() && v[v.size() - 1 - padding] == '=') ++padding;
  // Padding, when present, completes the last group of four.
  if (padding > 2 || (padding > 0 && v.size() % 4 != 0)) return std::nullopt;
  v.remove_suffix(padding);
  if (v.size() < 12 || v.size() % 4 == 1) return std::nullopt;
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  // Most values fail on their first characters: nothing is allocated for them.
  if (!std::all_of(v.begin(), v.end(), [&](char c) { return sextet(c) >= 0; })) return std::nullopt;
  std::string out;
  out.reserve(v.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (char c : v) {
    bits = (bits << 6) | static_cast<uint32_t>(sextet(c));
    held += 6;
    if (held >= 8) {
      held -= 8;
      const auto b = static_cast<unsigned char>((bits >> held) & 0xff);
      if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b >= 0x7f) return std::nullopt;
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

namespace {

constexpr ByteSet kEscapeStarts("%&\\");

// Where the reference that a "&" before s[j] may start stops reading: past
// "#", an "x" and the run of letters and digits its name or number is taken
// from. The byte there decides only whether a ";" ends it.
size_t referenceEnd(std::string_view s, size_t j) {
  if (j < s.size() && s[j] == '#') {
    ++j;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) ++j;
  }
  while (j < s.size() && isAlnum(s[j])) ++j;
  return j;
}

// Whether the reference a "&" before s[j] may start reads bytes that no
// decoding changes (none of them, nor the byte after them, starts an
// escape): then it decodes the same in every round.
bool referenceSettled(std::string_view s, size_t j) {
  const size_t end = referenceEnd(s, j);
  return end >= s.size() || !kEscapeStarts.Has(s[end]);
}

// The characters beyond ASCII whose simple lower-case mapping is ASCII.
constexpr std::array<std::string_view, 2> kCharactersLoweredToASCII = {"\xc4\xb0", "\xe2\x84\xaa"};

bool readsASCIIOnly(const ByteSet& read) {
  for (int b = 0x80; b < 0x100; ++b) {
    if (read.Has(static_cast<char>(b))) return false;
  }
  return true;
}

// Whether the `count` bytes from s[from] are sure never to be hexadecimal
// digits all: one of them is missing, or is no digit and starts no escape
// (so that no decoding replaces it) before any byte that does.
bool hexSettled(std::string_view s, size_t from, size_t count) {
  for (size_t k = from; k < from + count; ++k) {
    if (k >= s.size()) return true;
    if (kEscapeStarts.Has(s[k])) return false;
    if (HexValue(s[k]) < 0) return true;
  }
  return false;  // an escape that decodes now
}

}  // namespace

std::optional<std::string> LowerWithoutDecoding(std::string_view s, const ByteSet& read,
                                                std::span<const std::string_view> characters) {
  const size_t n = s.size();
  std::string produced;
  std::string_view noReference;  // the last name after "&amp;" that formed no reference
  for (size_t i = kEscapeStarts.Find(s); i != std::string_view::npos; i = kEscapeStarts.Find(s, i + 1)) {
    if (s[i] == '%') {
      // Stays as written unless two hexadecimal digits follow, now or once a
      // decoding has replaced one of them.
      if (!hexSettled(s, i + 1, 2)) return std::nullopt;
    } else if (s[i] == '\\') {
      // The same for "\u" and four hexadecimal digits.
      if (i + 1 < n && kEscapeStarts.Has(s[i + 1])) return std::nullopt;
      if (i + 1 < n && s[i + 1] == 'u' && !hexSettled(s, i + 2, 4)) return std::nullopt;
    } else {
      if (!referenceSettled(s, i + 1)) return std::nullopt;
      produced.clear();
      const size_t used = unescapeEntity(s.substr(i), produced);
      if (used == 0) continue;  // the "&" stays, in both texts
      if (produced == "&") {
        // "&amp;": the next round reads the "&" with the bytes after it,
        // which must not form a reference then.
        if (read.Has('&') || !referenceSettled(s, i + used)) return std::nullopt;
        // Whether it does depends on the name or number and the byte after
        // it alone; links repeat their parameter names ("&amp;page=") all
        // down a page, and the last one that formed none is not asked again.
        const size_t end = referenceEnd(s, i + used);
        const std::string_view name = s.substr(i + used, end - (i + used) + (end < n ? 1 : 0));
        if (name == noReference) continue;
        // A name or number is decided within its first 64 bytes (no name is
        // that long, and a legacy name is a short prefix).
        char probe[65] = {'&'};
        const std::string_view after = s.substr(i + used, sizeof probe - 1);
        std::memcpy(probe + 1, after.data(), after.size());
        produced.clear();
        if (unescapeEntity(std::string_view(probe, after.size() + 1), produced) != 0) return std::nullopt;
        noReference = name;
        continue;
      }
      // One byte of ASCII (most references: "&lt;", "&quot;", "&#39;")
      // lowers without the Unicode tables.
      const std::string lowered = produced.size() == 1 && static_cast<unsigned char>(produced[0]) < 0x80
                                      ? ToLowerASCII(produced)
                                      : ToLowerText(produced);
      for (char c : lowered) {
        if (read.Has(c) || kDecodable.Has(c)) return std::nullopt;
      }
      for (std::string_view c : characters) {
        if (lowered.find(c) != std::string::npos) return std::nullopt;
      }
    }
  }
  // Beyond ASCII only two characters lower to ASCII letters (U+0130 to "i",
  // U+212A to "k"); without them, and for literals of ASCII, lowering the
  // rest changes no byte a literal holds, and is left out. Lowering the
  // ASCII again on the way there changes nothing.
  std::string out(s);
  if (!lowerASCIILetters<true>(out.data(), out.size())) return out;
  const bool loweredToASCII = std::any_of(kCharactersLoweredToASCII.begin(), kCharactersLoweredToASCII.end(),
                                          [&](std::string_view c) { return s.find(c) != std::string_view::npos; });
  if (!loweredToASCII && readsASCIIOnly(read)) return out;
  return lowerOwned(std::move(out));
}

std::string NormalizeText(std::string_view s) {
  // Short values (most fields, names and headers) in one pass: copied and
  // lower-cased a byte at a time, which costs less than setting up the vector
  // searches; the first byte that may start a decoding or lies beyond ASCII
  // sends the value the general way.
  constexpr size_t kShort = 64;
  if (s.size() <= kShort) {
    std::string out(s.size(), '\0');
    size_t i = 0;
    for (; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80 || kDecodable.Has(s[i])) break;
      out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
    }
    if (i == s.size()) return out;
  }
  // Most values hold nothing to decode: lower-case them without the
  // decoding passes.
  if (kDecodable.Find(s) == std::string_view::npos) return ToLowerText(s);
  return lowerOwned(DecodeMultiPass(s));
}

}  // namespace brivel::inspect
