/*
 * Byte-level text work for the rest of the program: searching for a set of bytes, decoding and
 * encoding UTF-8, quoting, trimming, splitting host from port, query-string escaping, JSON
 * strings, and reading a file whole. Quoting, trimming and JSON output walk their input through
 * one decoder, which reports a malformed byte as an error rune of width 1, so each can step past
 * it or stop there. The search runs vector blocks first and finishes the tail with a table lookup.
 * The query decoders share one in-place routine that turns pluses into spaces before it reads
 * escapes. No state is kept between calls.
 */
#include "base/strings.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/cpu.hpp"

namespace brivel {

#ifdef __SSE2__
namespace {

// Where a byte of want[0..N) first occurs in [i, n), searched a block at a
// time, or n rounded down to the blocks when there is none. Four 16-byte
// compares are folded into one test: the branch per 16 bytes cost more than
// the compares.
template <size_t N>
size_t findFew(const char* s, size_t i, size_t n, const char* few) {
  __m128i want[N];
  for (size_t k = 0; k < N; ++k) want[k] = _mm_set1_epi8(few[k]);
  // Compares the 16 bytes at an offset with each wanted byte and ORs the results: a byte of the
  // answer is 0xFF where any of them matched, otherwise 0.
  const auto hits = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    __m128i hit = _mm_cmpeq_epi8(v, want[0]);
    for (size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, want[k]));
    return hit;
  };
  for (; i + 64 <= n; i += 64) {
    const __m128i a = hits(i), b = hits(i + 16), c = hits(i + 32), d = hits(i + 48);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
    // Only a block with a hit pays for the full mask. Bit k stands for byte i + k, so the lowest
    // set bit is the first occurrence: a match at byte 5 of c sets bit 32 + 5, and i + 37 is
    // returned.
    const uint64_t mask = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(b))) << 16 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(c))) << 32 |
                          static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(d))) << 48;
    return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  // Fewer than 64 bytes are left here, so at most three rounds follow.
  for (; i + 16 <= n; i += 16) {
    if (const int mask = _mm_movemask_epi8(hits(i)); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  // No hit in whole blocks. Up to 15 bytes from i on are unsearched, and the caller has to look at
  // them.
  return i;
}

#ifdef BRIVEL_AVX2_TARGET
// The same with 32-byte compares, for processors with AVX2.
template <size_t N>
__attribute__((target("avx2"))) size_t findFewAVX2(const char* s, size_t i, size_t n, const char* few) {
  __m256i want[N];
  for (size_t k = 0; k < N; ++k) want[k] = _mm256_set1_epi8(few[k]);
  // A lambda is a function of its own and does not inherit the target of the one around it; it
  // needs the attribute itself to use AVX2 intrinsics.
  const auto hits = [&](size_t at) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
    __m256i hit = _mm256_cmpeq_epi8(v, want[0]);
    for (size_t k = 1; k < N; ++k) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, want[k]));
    return hit;
  };
  for (; i + 64 <= n; i += 64) {
    const __m256i a = hits(i), b = hits(i + 32);
    if (_mm256_movemask_epi8(_mm256_or_si256(a, b)) == 0) continue;
    // As in the baseline version, bit k is byte i + k; two 32-bit halves fill the 64 bits here.
    const uint64_t mask = static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(a))) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32;
    return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  // The rest of the blocks with the baseline search.
  return findFew<N>(s, i, n, few);
}
#endif

template <size_t N>
size_t findFewBest(const char* s, size_t i, size_t n, const char* few) {
#ifdef BRIVEL_AVX2_TARGET
  // The processor is asked at run time, so AVX2 code is entered only where it exists. Below 64
  // bytes its loop would not complete a single round, so the baseline search is called directly.
  if (n - i >= 64 && cpu::UseAVX2()) return findFewAVX2<N>(s, i, n, few);
#endif
  return findFew<N>(s, i, n, few);
}

}  // namespace
#endif

// Returns the position of the first byte at or after pos that is in the set, or npos. Sets of one
// to four bytes go through the vector search; larger ones are scanned byte by byte with the table.
size_t ByteSet::Find(std::string_view s, size_t pos) const {
  size_t i = pos;
#ifdef __SSE2__
  size_t end = i;
  switch (count_) {
    case 0: return std::string_view::npos;
    case 1: end = findFewBest<1>(s.data(), i, s.size(), few_); break;
    case 2: end = findFewBest<2>(s.data(), i, s.size(), few_); break;
    case 3: end = findFewBest<3>(s.data(), i, s.size(), few_); break;
    case 4: end = findFewBest<4>(s.data(), i, s.size(), few_); break;
    default: break;
  }
  // The vector search returns either a hit or the start of the unsearched tail, with nothing to
  // tell them apart, so the table decides. If it is no hit, the loop below carries on from the
  // same place.
  if (end < s.size() && in_[static_cast<unsigned char>(s[end])]) return end;
  i = end;
#endif
  for (; i < s.size(); ++i) {
    if (in_[static_cast<unsigned char>(s[i])]) return i;
  }
  return std::string_view::npos;
}

// Decodes the rune that starts at pos, which must be less than s.size() because the first byte is
// read unchecked. Anything malformed or cut short gives kRuneError with width 1, so a caller can
// always advance. Callers test the width along with the rune, since a well-formed kRuneError in
// the text is not a fault in it.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Two-byte forms start at 0xC2, because 0xC0 and 0xC1 could only spell ASCII in an overlong way.
  // Example: C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const char32_t r = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Refuses overlong forms (E0 80 80 would give 0) and surrogates (ED A0 80 would give U+D800).
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const char32_t r =
        ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    // F0 80 80 80 would be an overlong 0, and F4 90 80 80 would give 0x110000, past the last code
    // point.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  // What arrives here is a stray continuation byte, 0xC0, 0xC1, or 0xF5 and above.
  return {kRuneError, 1};
}

// Writes the UTF-8 form of r and returns its length, 1 to 4; out needs room for that many bytes
// and gets no terminator. Surrogates and values above U+10FFFF are replaced by kRuneError, so the
// output is valid UTF-8. Example: U+20AC becomes E2 82 AC.
size_t EncodeRune(char32_t r, char* out) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[kMaxRuneBytes];
  out.append(buf, EncodeRune(r, buf));
}

// Beyond ASCII, ICU's general category decides: letters, marks, numbers, punctuation and symbols
// print. Separators are not in the mask, so a no-break space (U+00A0) counts as unprintable and
// Quote escapes it.
bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kGraphic) != 0;
}

bool IsSpaceRune(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

// Puts s in double quotes, with escapes for whatever would not print. Bytes that are not valid
// UTF-8 appear as \xNN, one at a time, so they stay distinguishable from real text.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [r, width] = DecodeRune(s, i);
    if (width == 1 && r == kRuneError) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kHex[(r >> 4) & 0xF];
            out += kHex[r & 0xF];
          } else {
            const int digits = r < 0x10000 ? 4 : 8;
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
          }
      }
    }
  }
  out += '"';
  return out;
}

// The result is a view into s, so it lives only as long as the text behind s.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  // Unicode white space counts, as it does for any text a person typed.
  while (b < e) {
    const auto [r, w] = DecodeRune(s, b);
    if (!IsSpaceRune(r) || (r == kRuneError && w == 1)) break;
    b += w;
  }
  while (e > b) {
    // Steps back over continuation bytes to where the last rune should start, never past b.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [r, w] = DecodeRune(s, start);
    // The rune has to end exactly at e. For "a" followed by a stray 0x80, start lands on "a" with
    // width 1, which does not reach e, and trimming stops with the bad byte kept.
    if (start + w != e || !IsSpaceRune(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Accepts "host:port" and "[host]:port" and sets host, without brackets, only on success.
// "[::1]:80" gives "::1". The port is not examined, so "a:" gives "a".
bool SplitHostPort(std::string_view s, std::string_view& host) {
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    if (s.find(':', close + 2) != std::string_view::npos) return false;
    host = s.substr(1, close - 1);
    return true;
  }
  // Without brackets there must be exactly one colon; a bare IPv6 address such as "::1" is refused
  // because its host and port could not be told apart.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) return false;
  host = s.substr(0, colon);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Turns every "+" of [p, p + n) into a space, sixteen bytes at a time: one
// pass without a stop per "+" (form-encoded text is full of them). The same
// pass tells whether a "%" is there at all.
bool plusToSpaceSeeingPercent(char* p, size_t n) {
  size_t i = 0;
  bool percent = false;
#ifdef __SSE2__
  const __m128i plus = _mm_set1_epi8('+');
  // XOR with this difference turns "+" into a space. Masked by hit it is 0 for other bytes, which
  // stay as they are.
  const __m128i toSpace = _mm_set1_epi8('+' ^ ' ');
  const __m128i pct = _mm_set1_epi8('%');
  __m128i seen = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    seen = _mm_or_si128(seen, _mm_cmpeq_epi8(v, pct));
    const __m128i hit = _mm_cmpeq_epi8(v, plus);
    if (_mm_movemask_epi8(hit) == 0) continue;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(v, _mm_and_si128(hit, toSpace)));
  }
  percent = _mm_movemask_epi8(seen) != 0;
#endif
  // The last bytes short of a block, or the whole text where SSE2 is absent.
  for (; i < n; ++i) {
    percent = percent || p[i] == '%';
    if (p[i] == '+') p[i] = ' ';
  }
  return percent;
}

// Decodes "+" and "%XX" in [d, d + n) where they stand: "+" in one pass
// (the spaces it makes are never read as escapes), then each "%" escape, the
// rest moving up behind it. An invalid escape fails the call (npos) unless
// lenient, in which case its "%" is kept as a plain byte. Returns the
// decoded length.
size_t queryUnescapeInPlace(char* const d, const size_t n, bool lenient) {
  // Without a "%" the length cannot change. Past this line one is known to exist, so the memchr
  // below does not return null.
  if (!plusToSpaceSeeingPercent(d, n)) return n;
  const auto* first = static_cast<const char*>(std::memchr(d, '%', n));
  size_t r = static_cast<size_t>(first - d);  // read position
  size_t w = r;                               // write position
  while (r < n) {
    // d[r] is "%" here.
    if (r + 2 < n && HexValue(d[r + 1]) >= 0 && HexValue(d[r + 2]) >= 0) {
      // Three bytes shrink to one, so w never overtakes r. For "a%41b", r = w = 1: "A" goes to 1,
      // r becomes 4, "b" moves to 2, and the length is 3. A decoded "%2B" stays "+", as the plus
      // pass is already over.
      d[w++] = static_cast<char>(HexValue(d[r + 1]) * 16 + HexValue(d[r + 2]));
      r += 3;
    } else {
      // The buffer is left partly decoded on failure.
      if (!lenient) return std::string_view::npos;
      // Only the "%" is consumed, so what follows is looked at afresh: "%%41" becomes "%A".
      d[w++] = '%';
      ++r;
    }
    const auto* next = static_cast<const char*>(std::memchr(d + r, '%', n - r));
    const size_t end = next == nullptr ? n : static_cast<size_t>(next - d);
    // Source and destination may overlap, which memmove allows and memcpy does not.
    std::memmove(d + w, d + r, end - r);
    w += end - r;
    r = end;
  }
  return w;
}

// The text is copied once and decoded in the copy.
bool queryUnescape(std::string_view s, std::string& out, bool lenient) {
  out.assign(s);
  const size_t n = queryUnescapeInPlace(out.data(), out.size(), lenient);
  if (n == std::string_view::npos) return false;
  out.resize(n);
  return true;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  if (!queryUnescape(s, out, false)) return std::nullopt;
  return out;
}

std::string QueryUnescapeLenient(std::string_view s) {
  std::string out;
  // The lenient mode cannot fail, so the outcome needs no check.
  queryUnescape(s, out, true);
  return out;
}

// Returns the new length, at most n; bytes after it are leftovers and no terminator is written.
size_t QueryUnescapeLenientInPlace(char* p, size_t n) { return queryUnescapeInPlace(p, n, true); }

// The inverse of QueryUnescape: "a b&c" becomes "a+b%26c", and a literal "+" becomes "%2B" so that
// it does not come back as a space. Multi-byte characters are escaped byte by byte.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::string SystemErrorText(int err) {
  std::string m = std::strerror(err);
  // Lowercases the first letter so the text reads on after a prefix such as "open x: ".
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z') m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

// Reads until end of file without asking for the size first, so files that report no length work
// too. An empty file gives an empty string, not an error.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, SystemErrorText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may itself change errno.
      Error e = Errorf("read {}: {}", path, SystemErrorText(errno));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Bytes outside A to Z, including those of UTF-8 sequences, are unchanged, whatever the locale.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty parts keep their separators: "a", "" and "b" joined with "," give "a,,b".
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // Other control characters, and the three that HTML would read.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [r, width] = DecodeRune(s, i);
    if (r == kRuneError && width == 1) {
      out += "\\ufffd";  // invalid UTF-8
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";  // line separators break JavaScript
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
}

}  // namespace brivel
