/*
 * Turns text into IP addresses and prefixes and back. ParseAddr picks the IPv4 or IPv6 parser by
 * the first telling character, and ParsePrefix builds on it. An address sits in sixteen bytes,
 * IPv4 in the last four behind the mapped prefix, with the family stored beside them. Masked and
 * Contains therefore work on one bit layout, where IPv4 bits start at 96. Failures come back as
 * errors that quote the input.
 */
#include "base/netip.hpp"

#include "base/strings.hpp"

namespace brivel::netip {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The at part is the rest of the text where parsing stopped: "1.2.x" gives ParseAddr("1.2.x"):
// unexpected character (at "x").
Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return Error(std::move(text));
}

// Parses in[off:end] as dotted decimal into fields[0..3].
Result<void> parseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // A lone 0 passes; in "01" the second digit is refused here.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val stays at or below 2559 and cannot overflow.
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return addrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // Three dots must have been seen; the last field has no dot after it and is stored here.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return Ok();
}

Result<Addr> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> b{};
  if (auto r = parseIPv4Fields(s, 0, s.size(), b.data()); !r) return r.error();
  return Addr::From4(b);
}

// Fills ip from the left, two bytes per group, and notes in ellipsis the byte index where "::"
// stood. The groups after it are moved to the right end once the total is known.
Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::From16(ip).WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return addrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xFFFF) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return addrError(in, "each colon-separated field must have at least one digit", s);
    // The digits just read as hex were a decimal field, so acc is dropped and the group is read
    // again as IPv4.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the IPv4 part must land on bytes 12 to 15; with it, the later shift puts it
      // there.
      if (ellipsis < 0 && i != 12) {
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (auto r = parseIPv4Fields(in, end - s.size(), end, ip.data() + i); !r) return r.error();
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);
  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    const int n = 16 - i;
    // Copies from the high end down, since source and target can overlap. For "1::2", i is 4,
    // ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are zeroed.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros", s);
  }
  return Addr::From16(ip).WithZone(zone);
}

void appendDecimal(std::string& out, unsigned v) { out += std::to_string(v); }

}  // namespace

Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  a.family_ = Family::kV4;
  return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  Addr a;
  a.bytes_ = b;
  a.family_ = Family::kV6;
  return a;
}

// The family must be IPv6, because From4 stores the same twelve bytes.
bool Addr::Is4In6() const {
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

Addr Addr::Unmap() const { return Is4In6() ? From4(As4()) : *this; }

int Addr::BitLen() const {
  switch (family_) {
    case Family::kV4: return 32;
    case Family::kV6: return 128;
    default: return 0;
  }
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  a.zone_ = Is6() ? std::move(zone) : std::string();
  return a;
}

std::string Addr::String() const {
  std::string out;
  if (Is4()) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      appendDecimal(out, bytes_[i]);
    }
    return out;
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    out = "::ffff:" + From4(As4()).String();
  } else {
    // RFC 5952: the longest run of two or more zero groups (the first one on a
    // tie) becomes "::"; groups in lower-case hex without leading zeros.
    int bestStart = -1;
    int bestLen = 0;
    for (int g = 0; g < 8;) {
      if (bytes_[2 * g] == 0 && bytes_[2 * g + 1] == 0) {
        int e = g;
        while (e < 8 && bytes_[2 * e] == 0 && bytes_[2 * e + 1] == 0) ++e;
        // The strict comparison keeps the first run on a tie, and a single zero group stays "0".
        if (e - g > bestLen && e - g >= 2) {
          bestStart = g;
          bestLen = e - g;
        }
        g = e;
      } else {
        ++g;
      }
    }
    for (int g = 0; g < 8; ++g) {
      if (g == bestStart) {
        out += "::";
        g += bestLen - 1;
        continue;
      }
      // The group after the run needs no colon, as "::" ends in one. 2001:db8:0:0:0:0:0:1 has its
      // run at 2 with length 5, so group 7 follows directly: "2001:db8::1".
      if (g > 0 && g != bestStart + bestLen) out += ':';
      out += fmt::format("{:x}", (bytes_[2 * g] << 8) | bytes_[2 * g + 1]);
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseIPv4(s);
    if (c == ':') return parseIPv6(s);
    if (c == '%') return addrError(s, "missing IPv6 address");
  }
  return addrError(s, "unable to parse IP");
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  Addr base = addr_.WithZone("");
  std::array<uint8_t, 16> b = base.As16();
  const int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  Addr masked = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(masked, bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty() || ip.BitLen() != addr_.BitLen()) return false;
  const int offset = addr_.Is4() ? 96 : 0;
  const auto& a = addr_.As16();
  const auto& b = ip.As16();
  for (int bit = offset; bit < offset + bits_; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  const std::string head = "netip.ParsePrefix(" + Quote(s) + "): ";
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Error(head + "no '/'");
  auto ip = ParseAddr(s.substr(0, slash));
  if (!ip) return Error(head + ip.error().message());
  if (ip->Is6() && !ip->Zone().empty()) return Error(head + "IPv6 zones cannot be present in a prefix");
  const std::string_view bitsText = s.substr(slash + 1);
  auto badBits = [&] { return Error(head + "bad bits after slash: " + Quote(bitsText)); };
  // No sign, no leading zeros, and nothing that would overflow the count.
  if (bitsText.empty() || bitsText.size() > 18) return badBits();
  // "0" passes, while "08" and "+8" fail.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return badBits();
  // Eighteen digits stay below 10^18, which fits in 64 bits.
  int64_t bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return badBits();
    bits = bits * 10 + (c - '0');
  }
  if (bits > ip->BitLen()) return Error(head + "prefix length out of range");
  return Prefix(*ip, static_cast<int>(bits));
}

}  // namespace brivel::netip
