// IP addresses and prefixes with strict parsing and canonical text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brivel::netip {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(const std::array<uint8_t, 16>& b);

  bool IsValid() const { return family_ != Family::kInvalid; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // IPv4 for an IPv4-mapped IPv6 address (zone dropped), otherwise unchanged.
  Addr Unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const;
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  // The 16-byte form; IPv4 is held as ::ffff:a.b.c.d.
  const std::array<uint8_t, 16>& As16() const { return bytes_; }
  std::array<uint8_t, 4> As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

  // Dotted decimal for IPv4, RFC 5952 text for IPv6 ("::ffff:1.2.3.4" for
  // mapped addresses), "%zone" appended when present.
  std::string String() const;

  bool operator==(const Addr&) const = default;

 private:
  enum class Family : uint8_t { kInvalid, kV4, kV6 };
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::kInvalid;
  std::string zone_;
};

// Strict: IPv4 in four decimal fields without leading zeros, IPv6 with an
// optional "%zone" and optional embedded IPv4, nothing else around it.
Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  // The prefix with its host bits cleared and any zone dropped.
  Prefix Masked() const;
  // True when ip has the same family, no zone, and lies inside the prefix.
  bool Contains(const Addr& ip) const;
  std::string String() const;

  bool operator==(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "address/bits" with bits in decimal without a sign or leading zeros; zones
// are refused.
Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace brivel::netip
