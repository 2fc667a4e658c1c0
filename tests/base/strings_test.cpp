#include "base/strings.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/vector_paths.hpp"

namespace brivel {
namespace {

TEST(Quote, EscapesLikeAProgrammer) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"api", "\"api\""},
      {"C:\\dir\\config.yaml", "\"C:\\\\dir\\\\config.yaml\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\nb\tc\r\a\b\f\v", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable runes stay
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},                       // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},     // surrogate
      {"\xc2\xa0", "\"\\u00a0\""},                 // non-breaking space is not graphic
      {"\xe2\x80\x8b", "\"\\u200b\""},             // zero-width space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},     // tag character
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(TrimSpace("  10.0.0.0/8\t\n"), "10.0.0.0/8");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("a b"), "a b");
  EXPECT_EQ(TrimSpace("\xffx\xff"), "\xffx\xff");
}

TEST(DecodeRune, ValidAndInvalidSequences) {
  EXPECT_EQ(DecodeRune("A", 0).rune, U'A');
  EXPECT_EQ(DecodeRune("\xe2\x82\xac", 0).width, 3u);
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80", 0).rune, U'\U0001F600');
  for (const char* bad : {"\x80", "\xc0\x80", "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xf5"}) {
    const auto d = DecodeRune(bad, 0);
    EXPECT_EQ(d.rune, kRuneError);
    EXPECT_EQ(d.width, 1u);
  }
}


// The sixteen-at-a-time search of small sets agrees with a byte-by-byte one
// for every start position, set size (the wide path takes up to four bytes)
// and the position of the first hit relative to a block.
// With and without the AVX2 search where the processor has it.
class ByteSetSearch : public testing::VectorPaths {};
BRIVEL_BOTH_VECTOR_PATHS(ByteSetSearch);

TEST_P(ByteSetSearch, FindAgreesWithPlainSearch) {
  const std::string sets[] = {"", "%", "%+", "%+&", "%+&;", "%+&;<", "\x80\xff\x00"};
  std::mt19937 rng(11);
  for (const std::string& chars : sets) {
    const ByteSet set(chars);
    for (int round = 0; round < 300; ++round) {
      std::string s(rng() % 300, 'a');  // several 64-byte blocks
      for (char& c : s) c = rng() % 8 == 0 ? static_cast<char>(rng()) : static_cast<char>('a' + rng() % 26);
      for (size_t pos = 0; pos <= s.size() + 1; ++pos) {
        size_t want = std::string_view::npos;
        for (size_t i = pos; i < s.size(); ++i) {
          if (chars.find(s[i]) != std::string::npos) {
            want = i;
            break;
          }
        }
        ASSERT_EQ(set.Find(s, pos), want) << chars << " in " << s << " from " << pos;
      }
    }
  }
}

// Decoding in place (a pass for "+", then the escapes) must give what a plain
// reading byte by byte gives, strict and lenient, across block boundaries.
TEST(QueryUnescape, AgreesWithAPlainReading) {
  const auto plain = [](std::string_view s, bool lenient) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] != '%') {
        out += s[i];
      } else if (i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
        out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
        i += 2;
      } else if (lenient) {
        out += '%';
      } else {
        return std::nullopt;
      }
    }
    return out;
  };
  const std::string pieces[] = {"a", "+", "%", "%2", "%2B", "%2b", "%25", "%41", "%zz", "%%", "x y", "++++",
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"};
  std::mt19937 rng(5);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(QueryUnescapeLenient(in), *plain(in, true)) << in;
    ASSERT_EQ(QueryUnescape(in), plain(in, false)) << in;
  }
}

}  // namespace
}  // namespace brivel
