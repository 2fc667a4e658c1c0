/*
 * Converts nanosecond counts to and from text such as 1m30s. Parsing adds up number-and-unit terms
 * as an unsigned magnitude and applies the sign last. Formatting fills a fixed buffer from its end
 * backwards, so digits come out least significant first and need no reversal.
 */
#include "base/duration.hpp"

#include <array>
#include <cstdint>
#include <optional>

namespace brivel {
namespace {

// 2^63 is the magnitude of the smallest int64_t, one more than the largest positive value, so
// magnitudes are kept in uint64_t.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Quotes text for a duration error: printable ASCII stays, quotes and
// backslashes are escaped, every other byte is written as \xNN.
std::string quoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  // The micro sign (U+00B5) and the Greek mu (U+03BC) look alike, so both spellings count.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error("time: invalid duration " + quoteForError(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" passes too; the loop below would refuse it for
  // lacking a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Integer part; overflow is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Bounding v before multiplying keeps the product from wrapping, so the check after it sees
      // the true value.
      if (v > kMaxMagnitude / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits are ignored, not an error.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or they would be read as the start of the unit.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only with digits kept in f, so f / scale remains the fraction.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "1.s" and ".5s" but not ".s".
    if (!pre && !post) return invalid();

    // The unit runs up to the next digit or point, so a sign inside the text, as in "1h-2m", gives
    // the unknown unit "h-".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + quoteForError(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = unitOf(unitText);
    if (!unit) {
      return Error("time: unknown unit " + quoteForError(unitText) + " in duration " +
                   quoteForError(orig));
    }
    if (v > kMaxMagnitude / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, adding 1.8e12 ns to the 3.6e12 of the whole hour; parts
      // below a nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // Negating while unsigned lets a total of exactly 2^63 become the smallest int64_t; the positive
  // case below must refuse it.
  if (neg) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

namespace {

// Writes the fraction of v / 10^prec before position w, dropping trailing
// zeros and the point when nothing is left; returns the new position and the
// integer part.
std::pair<size_t, uint64_t> fmtFrac(std::array<char, 32>& buf, size_t w, uint64_t v, int prec) {
  // Turns true at the first nonzero digit from the right: 1500000 with prec 6 writes ".5" and
  // returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(std::array<char, 32>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  std::array<char, 32> buf{};
  // Index of the first byte in use; each write decrements it first. The longest result, about 25
  // characters, fits.
  size_t w = buf.size();
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000 * 1000) {
      prec = 3;
      // The two bytes go in last first, because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 micro sign, two bytes in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 3723500000000 ns leaves ".5" and 3723 seconds, which split into 3s, 2m and 1h: "1h2m3.5s".
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace brivel
