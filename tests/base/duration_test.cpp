/*
 * Pins down the text form of durations in both directions. Tables of inputs go through
 * ParseDuration and FormatDuration, refusals are compared by their full message, and the last case
 * feeds the output of one into the other. Results are compared as nanosecond counts, so being off
 * by one fails.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

namespace brivel {
namespace {

using namespace std::chrono_literals;

// Number and unit pairs add up: 1h2m3.5s is 3600 + 120 + 3.5 seconds, 3723500ms. Digits below a
// nanosecond are cut, so 1.0000000001s equals 1s.
TEST(ParseDuration, AcceptsUnitsSignsAndFractions) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},          {"-0", 0ns},          {"+0", 0ns},        {"1m30s", 90s},
      {"250ms", 250ms},    {"1.5h", 90min},      {"-2s", -2s},       {"+5s", 5s},
      {"1us", 1us},        {"1\u00b5s", 1us},    {"1\u03bcs", 1us},  {"3ns", 3ns},
      {".5s", 500ms},      {"1.s", 1s},          {"1h2m3.5s", 3723500ms},
      {"0s", 0ns},         {"2h45m", 165min},    {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()}, {"1.0000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

// Only zero may go without a unit. 3000000h would be 1.08e19 ns, past the 64-bit limit of about
// 9.22e18, and is refused instead of wrapping.
TEST(ParseDuration, RefusesBareNumbersAndGarbageWithItsText) {
  const struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"30", "time: missing unit in duration \"30\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

// Once hours or minutes are written, the smaller units follow even when zero.
TEST(FormatDuration, LargestUnitFirst) {
  const struct {
    Duration in;
    const char* want;
  } cases[] = {
      {60s, "1m0s"},         {5s, "5s"},           {0ns, "0s"},           {3723500ms, "1h2m3.5s"},
      {1500us, "1.5ms"},     {1us, "1\u00b5s"},    {999ns, "999ns"},      {-2s, "-2s"},
      {90min, "1h30m0s"},    {100h, "100h0m0s"},   {1001ms, "1.001s"},
      {Duration::min(), "-2562047h47m16.854775808s"}, {Duration::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

// 86400000000001 is a day and one nanosecond, which needs all nine fractional digits.
TEST(FormatDuration, RoundTripsThroughParse) {
  for (Duration d : {Duration{1}, Duration{1234567}, Duration{86400000000001}, Duration{-42}}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), d.count());
  }
}

}  // namespace
}  // namespace brivel
