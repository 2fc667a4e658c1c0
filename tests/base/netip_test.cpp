/*
 * Checks the parsing, printing and matching of IP addresses and prefixes. Accepted texts are
 * compared through the String they print, which fixes one canonical spelling per address. Refused
 * ones are compared by the whole error message, which in many cases quotes the rest of the input
 * where parsing stopped. The last case combines both types and asks whether a parsed prefix
 * contains a parsed address.
 */
#include "base/netip.hpp"

#include <gtest/gtest.h>

namespace brivel::netip {
namespace {

TEST(ParseAddr, CanonicalText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},  // the longer run wins
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3"},
      {"::ffff:a01:203", "::ffff:10.1.2.3"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
}

// Brackets, ports and surrounding spaces are not part of an address, so a caller has to strip them
// first. 1:2:3:4::5:6:7:8 already has all eight groups, which leaves "::" nothing to stand for.
TEST(ParseAddr, StrictAboutWhatItAccepts) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.4 ", "ParseAddr(\"1.2.3.4 \"): unexpected character (at \" \")"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4:80", "ParseAddr(\"1.2.3.4:80\"): unexpected character (at \":80\")"},
      {"[::1]", "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit (at \"[::1]\")"},
      {"::1%", "ParseAddr(\"::1%\"): zone must be a non-empty string"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4::5:6:7:8", "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_FALSE(a.ok()) << c.in;
    EXPECT_EQ(a.error().message(), c.err);
  }
}

// A mapped address counts as IPv6 until Unmap turns it into IPv4; Unmap returns other IPv6
// addresses, such as ::1, unchanged.
TEST(Addr, MappedAddressesUnmapToIPv4) {
  auto a = ParseAddr("::ffff:192.0.2.1");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->Is6());
  EXPECT_TRUE(a->Is4In6());
  EXPECT_EQ(a->Unmap().String(), "192.0.2.1");
  EXPECT_TRUE(a->Unmap().Is4());
  EXPECT_FALSE(ParseAddr("192.0.2.1")->Is4In6());
  EXPECT_EQ(ParseAddr("::1")->Unmap().String(), "::1");
}

// Host bits survive parsing and only Masked clears them. With /33 the first two groups take 32
// bits and one bit of the third remains, so ffff becomes 8000.
TEST(ParsePrefix, KeepsAddressAsWrittenAndMasksOnRequest) {
  auto p = ParsePrefix("10.1.2.3/16");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->String(), "10.1.2.3/16");
  EXPECT_EQ(p->Masked().String(), "10.1.0.0/16");
  EXPECT_EQ(ParsePrefix("2001:db8:ffff::1/33")->Masked().String(), "2001:db8:8000::/33");
  EXPECT_EQ(ParsePrefix("::ffff:10.0.0.0/104")->String(), "::ffff:10.0.0.0/104");
  EXPECT_EQ(ParsePrefix("1.2.3.4/0")->Masked().String(), "0.0.0.0/0");
}

// The length must be plain decimal digits with no sign or leading zero, at most 32 for IPv4 and
// 128 for IPv6. An error in the address part is carried inside the prefix error, as the last row
// shows.
TEST(ParsePrefix, Refusals) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/+8", "netip.ParsePrefix(\"10.0.0.0/+8\"): bad bits after slash: \"+8\""},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"10.0.0.0/8x", "netip.ParsePrefix(\"10.0.0.0/8x\"): bad bits after slash: \"8x\""},
      {"fe80::%eth0/64", "netip.ParsePrefix(\"fe80::%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"/8", "netip.ParsePrefix(\"/8\"): ParseAddr(\"\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.ok()) << c.in;
    EXPECT_EQ(p.error().message(), c.err);
  }
}

// To match a mapped address against an IPv4 prefix, call Unmap on it first. fc00::/7 fixes seven
// bits: 0xfd (11111101) shares them with 0xfc (11111100), while 0xfe (11111110) differs in the
// seventh. A zone rules out a match even when the bits agree.
TEST(Prefix, ContainsOnlySameFamilyWithoutZone) {
  const auto v4 = *ParsePrefix("10.0.0.0/8");
  EXPECT_TRUE(v4.Contains(*ParseAddr("10.255.0.1")));
  EXPECT_FALSE(v4.Contains(*ParseAddr("11.0.0.1")));
  EXPECT_FALSE(v4.Contains(*ParseAddr("::ffff:10.0.0.1")));  // no implicit unmapping
  const auto v6 = *ParsePrefix("fc00::/7");
  EXPECT_TRUE(v6.Contains(*ParseAddr("fd12:3456::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("fe80::1")));
  EXPECT_FALSE(v6.Contains(*ParseAddr("fd00::1%eth0")));
  // The two extremes: /0 compares no bits at all, /32 compares every bit.
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(*ParseAddr("8.8.8.8")));
  EXPECT_TRUE(ParsePrefix("1.2.3.4/32")->Contains(*ParseAddr("1.2.3.4")));
  EXPECT_FALSE(ParsePrefix("1.2.3.4/32")->Contains(*ParseAddr("1.2.3.5")));
}

}  // namespace
}  // namespace brivel::netip
