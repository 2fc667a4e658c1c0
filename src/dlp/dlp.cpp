#include "dlp/dlp.hpp"

#include <emmintrin.h>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/cpu.hpp"

namespace brivel::dlp {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kKeyLabelEnd = "PRIVATE KEY";
constexpr std::string_view kKeyMask = "[REDACTED PRIVATE KEY]";
constexpr std::string_view kDefaultMask = "[REDACTED]";

inline uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
inline bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool isUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
inline bool isAlnum(uint8_t c) { return isDigit(c) || isUpper(c) || (c >= 'a' && c <= 'z'); }
inline bool isWord(uint8_t c) { return isAlnum(c) || c == '_'; }
inline bool isSlackChar(uint8_t c) { return isAlnum(c) || c == '-'; }

// One byte that a candidate must hold at a fixed offset from its start.
struct Anchor {
  uint8_t off;
  char byte;
};

// Where the vectorised search of findAnchored stops: the first position in
// [i, last] that may match (checked again byte-wise), or the first of the
// positions too close to the end for a whole block.
template <size_t N>
size_t anchoredBlocksSSE2(const char* p, size_t i, size_t last, const std::array<Anchor, N>& anchors) {
  if (last < 15) return i;
  __m128i want[N];
  for (size_t k = 0; k < N; ++k) want[k] = _mm_set1_epi8(anchors[k].byte);
  for (; i <= last - 15; i += 16) {
    unsigned mask = 0xFFFF;
    for (size_t k = 0; k < N && mask != 0; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + anchors[k].off));
      mask &= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, want[k])));
    }
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  return i;
}

#ifdef BRIVEL_AVX2_TARGET
// The same 32 positions at a time, for processors with AVX2.
template <size_t N>
__attribute__((target("avx2"))) size_t anchoredBlocksAVX2(const char* p, size_t i, size_t last,
                                                          const std::array<Anchor, N>& anchors) {
  if (last < 31) return i;
  __m256i want[N];
  for (size_t k = 0; k < N; ++k) want[k] = _mm256_set1_epi8(anchors[k].byte);
  for (; i <= last - 31; i += 32) {
    uint32_t mask = 0xFFFFFFFF;
    for (size_t k = 0; k < N && mask != 0; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + anchors[k].off));
      mask &= static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, want[k])));
    }
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  return i;
}
#endif

// The first position i in [from, last] whose bytes at the anchors' offsets all
// match, or npos. Every anchor offset must be below size - last, so that
// reads stay inside the data. Many positions are tested at once; the
// anchors are necessary conditions only, callers check the full form.
template <size_t N>
size_t findAnchored(std::string_view d, size_t from, size_t last, const std::array<Anchor, N>& anchors) {
  const char* p = d.data();
  size_t i = from;
#ifdef BRIVEL_AVX2_TARGET
  if (cpu::UseAVX2()) {
    i = anchoredBlocksAVX2(p, i, last, anchors);
  } else
#endif
  {
    i = anchoredBlocksSSE2(p, i, last, anchors);
  }
  for (; i <= last; ++i) {
    bool ok = true;
    for (const Anchor& a : anchors) ok = ok && p[i + a.off] == a.byte;
    if (ok) return i;
  }
  return std::string_view::npos;
}

// Plain substring search from `from`, anchored on the marker's dashes and
// its first letter and final space.
size_t findMarker(std::string_view d, size_t from, std::string_view marker) {
  if (d.size() < marker.size() || from > d.size() - marker.size()) return std::string_view::npos;
  const size_t last = d.size() - marker.size();
  const std::array<Anchor, 3> anchors = {Anchor{0, '-'}, Anchor{5, marker[5]},
                                         Anchor{static_cast<uint8_t>(marker.size() - 1), ' '}};
  for (size_t i = from; i <= last;) {
    i = findAnchored(d, i, last, anchors);
    if (i == std::string_view::npos) return i;
    if (d.compare(i, marker.size(), marker) == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

// After a begin or end marker: an upper-case label ending in PRIVATE KEY and
// five dashes. Returns the index just past the dashes.
std::optional<size_t> keyHeader(std::string_view d, size_t i) {
  size_t j = i;
  while (j < d.size() && (isUpper(at(d, j)) || at(d, j) == ' ')) ++j;
  if (j - i < kKeyLabelEnd.size() || d.compare(j - kKeyLabelEnd.size(), kKeyLabelEnd.size(), kKeyLabelEnd) != 0) {
    return std::nullopt;
  }
  if (d.size() - j < 5 || d.compare(j, 5, "-----") != 0) return std::nullopt;
  return j + 5;
}

// Reads a grouped digit run from i and returns the end of the longest prefix
// of whole groups that holds 13 to 19 digits and passes the Luhn check.
std::optional<size_t> cardWindow(std::string_view d, size_t i) {
  int n = 0;
  int sumA = 0;  // digits at even positions from the left doubled
  int sumB = 0;  // digits at odd positions from the left doubled
  std::optional<size_t> best;
  size_t k = i;
  for (;;) {
    // One group of digits.
    while (k < d.size() && isDigit(at(d, k))) {
      if (n == 19) return best;  // a 20th digit is never part of a card
      const int digit = at(d, k) - '0';
      int doubled = 2 * digit;
      if (doubled > 9) doubled -= 9;
      if (n % 2 == 0) {
        sumA += doubled;
        sumB += digit;
      } else {
        sumA += digit;
        sumB += doubled;
      }
      ++n;
      ++k;
    }
    if (n >= 13 && ((n % 2 == 1 ? sumB : sumA) % 10 == 0)) best = k;
    // One space or hyphen joins two groups when a digit follows it.
    if (k + 1 < d.size() && (d[k] == ' ' || d[k] == '-') && isDigit(at(d, k + 1))) {
      ++k;
      continue;
    }
    return best;
  }
}

// For the 64 bytes at p: which are digits, and at which positions k a run of
// at least 13 digits, spaces or hyphens begins (bytes k..k+12; only k < 52
// can be judged from these 64 bytes). A card of 13 or more digits joined by
// single separators always starts such a run, so other positions can be
// skipped without changing what is found.
struct CardMasks {
  uint64_t digits;
  uint64_t classes;  // digits, spaces and hyphens
  uint64_t runs13;
};

// The masks from the two classifications: a run of 13 begins where 13
// class bits in a row are set (doubling the run length at each step).
inline CardMasks withRuns(uint64_t digits, uint64_t cls) {
  const uint64_t r2 = cls & (cls >> 1);
  const uint64_t r4 = r2 & (r2 >> 2);
  const uint64_t r8 = r4 & (r4 >> 4);
  const uint64_t r12 = r8 & (r4 >> 8);
  return {digits, cls, r12 & (cls >> 12)};
}

inline CardMasks cardMasks64(const char* p) {
  uint64_t digits = 0;
  uint64_t cls = 0;
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i hyphen = _mm_set1_epi8('-');
  for (int j = 0; j < 4; ++j) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j));
    const __m128i off = _mm_sub_epi8(v, zero);
    const __m128i isDigitV = _mm_cmpeq_epi8(_mm_min_epu8(off, nine), off);
    const __m128i isSep = _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, hyphen));
    digits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(isDigitV))) << (16 * j);
    cls |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(isDigitV, isSep))))
           << (16 * j);
  }
  return withRuns(digits, cls);
}

void maskPrivateKey(std::string& dst, std::string_view) { dst.append(kKeyMask); }

}  // namespace

bool boundary(std::string_view d, size_t pos) {
  const bool before = pos >= 1 && pos - 1 < d.size() && isWord(at(d, pos - 1));
  const bool after = pos < d.size() && isWord(at(d, pos));
  return before != after;
}

Match nextPrivateKey(std::string_view d, size_t start) {
  for (size_t from = start;;) {
    const size_t s = findMarker(d, from, kBeginMarker);
    if (s == std::string_view::npos) return {};
    const auto c = keyHeader(d, s + kBeginMarker.size());
    if (!c) {
      from = s + 1;
      continue;
    }
    for (size_t f = *c;;) {
      f = findMarker(d, f, kEndMarker);
      if (f == std::string_view::npos) return {s, d.size(), true};  // unterminated: to the end
      if (const auto end = keyHeader(d, f + kEndMarker.size())) return {s, *end, true};
      ++f;
    }
  }
}

Match nextSSN(std::string_view d, size_t start) {
  if (d.size() < 11) return {};
  const size_t last = d.size() - 11;
  static constexpr std::array<Anchor, 2> kAnchors = {Anchor{3, '-'}, Anchor{6, '-'}};
  for (size_t a = start; a <= last; ++a) {
    a = findAnchored(d, a, last, kAnchors);
    if (a == std::string_view::npos) return {};
    const bool shape = isDigit(at(d, a)) && isDigit(at(d, a + 1)) && isDigit(at(d, a + 2)) && isDigit(at(d, a + 4)) &&
                       isDigit(at(d, a + 5)) && isDigit(at(d, a + 7)) && isDigit(at(d, a + 8)) &&
                       isDigit(at(d, a + 9)) && isDigit(at(d, a + 10));
    if (shape && boundary(d, a) && boundary(d, a + 11)) return {a, a + 11, true};
  }
  return {};
}

Match nextAWS(std::string_view d, size_t start) {
  if (d.size() < 20) return {};
  const size_t last = d.size() - 20;
  static constexpr std::array<Anchor, 3> kAnchors = {Anchor{0, 'A'}, Anchor{2, 'I'}, Anchor{3, 'A'}};
  for (size_t a = start; a <= last; ++a) {
    a = findAnchored(d, a, last, kAnchors);
    if (a == std::string_view::npos) return {};
    if (d[a + 1] != 'K' && d[a + 1] != 'S') continue;
    bool ok = true;
    for (size_t k = a + 4; k < a + 20 && ok; ++k) ok = isDigit(at(d, k)) || isUpper(at(d, k));
    if (ok && boundary(d, a) && boundary(d, a + 20)) return {a, a + 20, true};
  }
  return {};
}

Match nextGitHub(std::string_view d, size_t start) {
  if (d.size() < 40) return {};
  const size_t last = d.size() - 40;
  static constexpr std::array<Anchor, 3> kAnchors = {Anchor{0, 'g'}, Anchor{1, 'h'}, Anchor{3, '_'}};
  for (size_t a = start; a <= last; ++a) {
    a = findAnchored(d, a, last, kAnchors);
    if (a == std::string_view::npos) return {};
    const char kind = d[a + 2];
    if (kind != 'o' && kind != 'p' && kind != 'r' && kind != 's' && kind != 'u') continue;
    size_t i = a + 4;
    while (i < d.size() && isAlnum(at(d, i))) ++i;
    if (i - a - 4 >= 36 && boundary(d, a) && boundary(d, i)) return {a, i, true};
  }
  return {};
}

Match nextSlack(std::string_view d, size_t start) {
  if (d.size() < 15) return {};
  const size_t last = d.size() - 15;
  static constexpr std::array<Anchor, 4> kAnchors = {Anchor{0, 'x'}, Anchor{1, 'o'}, Anchor{2, 'x'}, Anchor{4, '-'}};
  // The run of token characters and its trimmed end are computed once per run
  // and reused for later candidates inside it: the answer is the same, and a
  // long run is not walked again for every candidate in it.
  size_t runFrom = std::string_view::npos;  // a + 5 of the candidate that measured the run
  size_t runEnd = 0;
  size_t trimmed = 0;  // largest boundary position in (runFrom, runEnd], or 0
  for (size_t a = start; a <= last; ++a) {
    a = findAnchored(d, a, last, kAnchors);
    if (a == std::string_view::npos) return {};
    const char kind = d[a + 3];
    if (kind != 'a' && kind != 'b' && kind != 'p' && kind != 'r' && kind != 's') continue;
    const size_t body = a + 5;
    if (runFrom == std::string_view::npos || body < runFrom || body >= runEnd) {
      runFrom = body;
      runEnd = body;
      while (runEnd < d.size() && isSlackChar(at(d, runEnd))) ++runEnd;
      trimmed = 0;
      for (size_t b = runEnd; b > runFrom; --b) {
        if (boundary(d, b)) {
          trimmed = b;
          break;
        }
      }
    }
    // The largest boundary in (body, runEnd] is the run's trimmed end when it
    // lies beyond body; otherwise there is none.
    const size_t b = trimmed > body ? trimmed : 0;
    if (b == 0) continue;
    if (b >= a + 15 && boundary(d, a)) return {a, b, true};
  }
  return {};
}

// The digits after a decimal point are a fraction, not a card: an SVG
// filter's "0.27843137254902" or a coordinate's decimals pass the Luhn check
// one time in ten, and masking them would corrupt the page.
bool fractionDigits(std::string_view d, size_t c) { return c >= 2 && d[c - 1] == '.' && isDigit(at(d, c - 2)); }

namespace {

#ifdef BRIVEL_AVX2_TARGET
// cardMasks64 with two 32-byte loads, for processors with AVX2.
__attribute__((target("avx2"))) inline CardMasks cardMasks64AVX2(const char* p) {
  const __m256i zero = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i space = _mm256_set1_epi8(' ');
  const __m256i hyphen = _mm256_set1_epi8('-');
  uint64_t digits = 0;
  uint64_t cls = 0;
  for (int j = 0; j < 2; ++j) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j));
    const __m256i off = _mm256_sub_epi8(v, zero);
    const __m256i isDigitV = _mm256_cmpeq_epi8(_mm256_min_epu8(off, nine), off);
    const __m256i isSep = _mm256_or_si256(_mm256_cmpeq_epi8(v, space), _mm256_cmpeq_epi8(v, hyphen));
    digits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(isDigitV))) << (32 * j);
    cls |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(isDigitV, isSep))))
           << (32 * j);
  }
  return withRuns(digits, cls);
}
#endif

// The part of nextCard that judges 64 bytes at a time from i, with the
// masks of either form: true with the card found, or false with i where the
// byte-wise search of the rest begins.
template <typename Masks>
__attribute__((always_inline)) inline bool cardBlocks(std::string_view d, size_t start, size_t& i, Match& found,
                                                      Masks masks) {
  const size_t n = d.size();
  constexpr size_t kJudged = 52;
  while (i + 64 <= n) {
    const CardMasks m = masks(d.data() + i);
    const uint64_t prevDigit = (m.digits << 1) | ((i > start && isDigit(at(d, i - 1))) ? 1u : 0u);
    uint64_t starts = m.digits & ~prevDigit & m.runs13 & ((uint64_t{1} << kJudged) - 1);
    for (; starts != 0; starts &= starts - 1) {
      const auto off = static_cast<unsigned>(__builtin_ctzll(starts));
      // A card's digits all lie in the run of digits and separators it starts:
      // a run that ends inside these bytes with fewer than 13 digits (a phone
      // number, a date) holds none, and needs no Luhn walk.
      const uint64_t beyond = ~(m.classes >> off);
      const unsigned len = beyond == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(beyond));
      if (off + len < 64 && __builtin_popcountll((m.digits >> off) & ((uint64_t{1} << len) - 1)) < 13) continue;
      const size_t c = i + off;
      if (fractionDigits(d, c)) continue;
      if (const auto end = cardWindow(d, c)) {
        found = {c, *end, true};
        return true;
      }
    }
    i += kJudged;
  }
  return false;
}

#ifdef BRIVEL_AVX2_TARGET
__attribute__((target("avx2"))) bool cardBlocksAVX2(std::string_view d, size_t start, size_t& i, Match& found) {
  return cardBlocks(d, start, i, found, [](const char* p) __attribute__((target("avx2"))) { return cardMasks64AVX2(p); });
}
#endif

}  // namespace

Match nextCard(std::string_view d, size_t start) {
  // Candidates are the starts of digit runs: a digit at `start` or one whose
  // previous byte is not a digit, unless a decimal point and a digit precede it.
  const size_t n = d.size();
  size_t i = start;
  Match found;
#ifdef BRIVEL_AVX2_TARGET
  if (cpu::UseAVX2()) {
    if (cardBlocksAVX2(d, start, i, found)) return found;
  } else
#endif
  {
    if (cardBlocks(d, start, i, found, cardMasks64)) return found;
  }
  for (; i < n; ++i) {
    if (!isDigit(at(d, i)) || (i != start && isDigit(at(d, i - 1))) || fractionDigits(d, i)) continue;
    if (const auto end = cardWindow(d, i)) return {i, *end, true};
  }
  return {};
}

Match resumeCard(std::string_view d, size_t start) {
  // The digits that continue a run begun before start are not candidates of
  // a search that began before the run; the first byte after the run is the
  // first position nextCard may judge afresh.
  while (start > 0 && start < d.size() && isDigit(at(d, start - 1)) && isDigit(at(d, start))) ++start;
  return nextCard(d, start);
}

void maskCard(std::string& dst, std::string_view match) {
  size_t digits = 0;
  for (char c : match) digits += isDigit(static_cast<uint8_t>(c)) ? 1 : 0;
  size_t seen = 0;
  for (char c : match) {
    if (isDigit(static_cast<uint8_t>(c))) {
      ++seen;
      dst.push_back(seen + 4 <= digits ? '*' : c);
    } else {
      dst.push_back(c);
    }
  }
}

void maskSSN(std::string& dst, std::string_view match) {
  for (size_t i = 0; i < match.size(); ++i) {
    const char c = match[i];
    dst.push_back(isDigit(static_cast<uint8_t>(c)) && i + 4 < match.size() ? '*' : c);
  }
}

void maskValue(std::string& dst, std::string_view) { dst.append(kDefaultMask); }

void appendMasked(std::string& dst, const Pattern& p, std::string_view match) {
  if (p.Mask != nullptr) {
    p.Mask(dst, match);
  } else {
    maskValue(dst, match);
  }
}

const std::vector<Pattern>& DefaultPatterns() {
  static const std::vector<Pattern> kPatterns = {
      {"private_key", nextPrivateKey, nullptr, maskPrivateKey, kKeyReach, false, nullptr},
      {"payment_card", nextCard, nullptr, maskCard, kCardReach, true, resumeCard},
      {"ssn", nextSSN, nullptr, maskSSN, kSSNReach, true, nullptr},
      {"aws_access_key", nextAWS, nullptr, nullptr, kAWSReach, true, nullptr},
      {"github_token", nextGitHub, nullptr, nullptr, kTokenReach, false, nullptr},
      {"slack_token", nextSlack, nullptr, nullptr, kTokenReach, false, nullptr},
  };
  return kPatterns;
}

Match nextValid(const Pattern& p, std::string_view d, size_t start) {
  while (start <= d.size()) {
    const Match m = p.Next(d, start);
    if (!m.found || m.s < start || m.e <= m.s || m.e > d.size()) return {};
    if (p.Validate != nullptr) {
      start = m.e;
      if (!p.Validate(d.substr(m.s, m.e - m.s))) continue;
    }
    return m;
  }
  return {};
}

std::vector<Finding> sortFindings(std::vector<Finding> in) {
  std::stable_sort(in.begin(), in.end(), [](const Finding& a, const Finding& b) { return a.Rule < b.Rule; });
  std::vector<Finding> out;
  for (Finding& f : in) {
    if (!out.empty() && out.back().Rule == f.Rule) {
      out.back().Count += f.Count;
    } else {
      out.push_back(std::move(f));
    }
  }
  return out;
}

namespace {

void countAll(std::string_view d, std::span<const Pattern> patterns, const ApplyOptions& opts, bool stopAtFirst,
              ApplyResult& r) {
  std::vector<Finding> found;
  for (const Pattern& p : patterns) {
    if (opts.Stop && opts.Stop()) {
      r.Cancelled = true;
      break;
    }
    if (p.Next == nullptr) continue;
    int64_t count = 0;
    for (size_t start = 0;;) {
      const Match m = nextValid(p, d, start);
      if (!m.found) break;
      ++count;
      if (stopAtFirst || count >= kMaxCount) break;
      start = m.e;
    }
    if (count > 0) found.push_back({p.Name, count});
  }
  r.Findings = sortFindings(std::move(found));
  r.Blocked = stopAtFirst && !r.Findings.empty();
}

}  // namespace

ApplyResult Apply(std::string_view data, const ApplyOptions& opts) { return Apply(data, opts.Patterns, opts); }

ApplyResult Apply(std::string_view data, std::span<const Pattern> patterns, const ApplyOptions& opts) {
  ApplyResult r;
  r.input_ = data;
  const PassMode mode = opts.Action.mode();
  const int64_t limit = opts.MaxBytes > 0 ? opts.MaxBytes : kDefaultMaxBytes;
  if (static_cast<int64_t>(data.size()) > limit) {
    r.Oversize = true;
    r.Blocked = mode != PassMode::kLog;
    return r;
  }
  if (mode != PassMode::kMask) {
    countAll(data, patterns, opts, mode == PassMode::kBlock, r);
    return r;
  }

  // Mask pass: one left-to-right merge over one pending match per pattern.
  struct Cursor {
    const Pattern* p;
    Match m;
    int64_t count = 0;
  };
  // The built-in detectors fit in place: no allocation per body for them.
  boost::container::small_vector<Cursor, 8> cursors;
  for (const Pattern& p : patterns) {
    if (p.Next != nullptr) cursors.push_back({&p, {}, 0});
  }
  for (Cursor& c : cursors) {
    if (opts.Stop && opts.Stop()) {
      r.Cancelled = true;
      return r;
    }
    c.m = nextValid(*c.p, data, 0);
  }
  std::string out;
  bool haveOut = false;
  size_t t = 0;
  int64_t total = 0;
  for (;;) {
    Cursor* chosen = nullptr;
    for (Cursor& c : cursors) {
      if (c.m.found && (chosen == nullptr || c.m.s < chosen->m.s)) chosen = &c;
    }
    if (chosen == nullptr) break;
    if (total % 256 == 255 && opts.Stop && opts.Stop()) {
      r.Cancelled = true;
      r.Findings.clear();
      return r;
    }
    const Match m = chosen->m;
    if (!haveOut) {
      if (opts.Reserve && !opts.Reserve(static_cast<int64_t>(data.size()))) {
        r.Findings = {{chosen->p->Name, 1}};
        r.BudgetExhausted = true;
        return r;
      }
      out.reserve(data.size());
      haveOut = true;
    }
    out.append(data.substr(t, m.s - t));
    appendMasked(out, *chosen->p, data.substr(m.s, m.e - m.s));
    if (out.size() > data.size()) {
      r.Findings = {{chosen->p->Name, 1}};
      r.Blocked = true;
      r.Enlarged = true;
      return r;
    }
    ++chosen->count;
    ++total;
    for (Cursor& c : cursors) {
      if (c.m.found && c.m.s < m.e) c.m = nextValid(*c.p, data, m.e);
    }
    t = m.e;
  }
  std::vector<Finding> found;
  for (const Cursor& c : cursors) {
    if (c.count > 0) found.push_back({c.p->Name, c.count});
  }
  r.Findings = sortFindings(std::move(found));
  if (haveOut) {
    out.append(data.substr(t));
    r.maskedBody_ = std::move(out);
    r.masked_ = true;
  }
  return r;
}

}  // namespace brivel::dlp
