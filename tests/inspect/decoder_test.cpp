#include "inspect/decoder.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "support/vector_paths.hpp"
#include "base/strings.hpp"

namespace brivel::inspect {
namespace {

TEST(DecodeMultiPass, PassesAndTheirOrder) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"%2527", "'"},
      {"%252527", "'"},
      {"%25252527", "'"},  // until nothing changes
      {"&lt;script&gt;", "<script>"},
      {"%26lt%3Bscript%26gt%3B", "<script>"},
      {"a+b", "a b"},
      {"100%", "100%"},
      {"100%&amp;", "100%&"},
      {"%zz&lt;", "%zz<"},
      // A stray "%" stays as written; the escapes around it still decode.
      {"%zz%27", "%zz'"},
      {"q=%27%20UNION%20SELECT&z=%", "q=' UNION SELECT&z=%"},
      {"%%2527", "%'"},
      {"%4", "%4"},
      {"&amp;lt;", "<"},          // HTML twice
      {"&amp;amp;amp;amp;", "&"},
      // JSON escapes, in any value, also when URL-encoded.
      {"\\u003cscript\\u003e", "<script>"},
      {"%5Cu0027%20or%201=1", "' or 1=1"},
      {"\\ud83d\\ude00 \\ud800x", "\xF0\x9F\x98\x80 \xEF\xBF\xBDx"},
      {"C:\\new\\users\\u", "C:\\new\\users\\u"},  // only \uXXXX is an escape
      // Each decoding takes its turn: nested URL escapes do not use up the
      // passes HTML references need.
      {"%252541&lt;script", "A<script"},
      {"%252541javascript&colon;alert(1)", "Ajavascript:alert(1)"},
      {"%26amp%3Blt%3B%5Cu0073cript", "<script"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMultiPass(c.in), c.want) << c.in;
}

// One bound on all passes: a value nested deeper is left as far as it got,
// and whatever else it holds was decoded in the first rounds.
TEST(DecodeMultiPass, OneBoundSharedByEveryDecoding) {
  auto nested = [](int levels) { return "%" + [&] { std::string t; for (int i = 1; i < levels; ++i) t += "25"; return t; }() + "27"; };
  EXPECT_EQ(DecodeMultiPass(nested(kMaxDecodePasses)), "'");
  EXPECT_EQ(DecodeMultiPass(nested(kMaxDecodePasses + 1)), "%27");
  // Twenty URL levels and an HTML reference and a JSON escape: both of
  // those are decoded although URL decoding never finishes.
  const std::string mixed = DecodeMultiPass(nested(20) + "&lt;svg\\u0020onload");
  EXPECT_NE(mixed.find("<svg onload"), std::string::npos) << mixed;
  std::string html = "&lt;";
  for (int i = 0; i < 3; ++i) html = "&amp;" + html.substr(1);
  EXPECT_EQ(DecodeMultiPass(nested(8) + html), "'<");     // 8 URL passes and 4 HTML ones: the whole budget
  EXPECT_EQ(DecodeMultiPass(nested(9) + html), "%27<");  // one URL level too many
}

TEST(HTMLUnescape, NamedAndNumericReferences) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"&amp", "&"},                // legacy name without ";"
      {"&ampxyz", "&xyz"},          // legacy prefix of a longer word
      {"&notit;", "\xc2\xacit;"},  // "not" is legacy, "notit" is no name
      {"&notin;", "\xe2\x88\x89"},
      {"&NotEqualTilde;", "\xe2\x89\x82\xcc\xb8"},  // two code points
      {"&nosuch;", "&nosuch;"},
      {"&;", "&;"},
      {"&", "&"},
      {"&#60;&#x3c;&#X3C;&#60", "<<<<"},
      {"&#0;", "\xef\xbf\xbd"},
      {"&#xD800;", "\xef\xbf\xbd"},
      {"&#x110000;", "\xef\xbf\xbd"},
      {"&#99999999999999999999999;", "\xef\xbf\xbd"},
      {"&#128;", "\xe2\x82\xac"},  // Windows-1252 euro sign
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#x41g", "Ag"},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLUnescape(c.in), c.want) << c.in;
}

TEST(NormalizeText, LowerCasing) {
  EXPECT_EQ(NormalizeText("SELECT * FROM Users"), "select * from users");
  EXPECT_EQ(NormalizeText("application/xhtml+xml"), "application/xhtml xml");
  EXPECT_EQ(NormalizeText("\xc3\x89" "COLE \xce\xa3"), "\xc3\xa9" "cole \xcf\x83");  // É -> é, Σ -> σ
  EXPECT_EQ(NormalizeText("A\xffZ"), "a\xef\xbf\xbdz");
  EXPECT_EQ(NormalizeText("%C3%89"), "\xc3\xa9");
  EXPECT_EQ(NormalizeText("%FFA"), "\xef\xbf\xbd" "a");
  // Decoded text is lowered where it stands until a character changes length.
  EXPECT_EQ(NormalizeText("Ab%C4%B0Cd%26"), "ab" + ToLowerText("\xc4\xb0") + "cd&");
}

// Only a whole value that is base64 of printable text is decoded; tokens,
// words, hex digests and binary data are not text once decoded.
TEST(DecodeBase64Text, TextOnly) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {"JyB1bmlvbiBzZWxlY3QgcGFzc3dvcmQgZnJvbSB1c2Vycy0t", "' union select password from users--"},
      {"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", "<script>alert(1)</script>"},
      {"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg", "<script>alert(1)</script>"},  // padding left off
      {"PGEgaHJlZj0iP3g-Ij5-fn4=", "<a href=\"?x>\">~~~"},                  // base64url
      {"eyJ1c2VyIjoiYWxpY2UifQ==", "{\"user\":\"alice\"}"},
      {"bGluZSBvbmUKbGluZSB0d28=", "line one\nline two"},
      {"YWJj", std::nullopt},                                                // shorter than 12 characters
      {"administrator", std::nullopt},                                       // a word: binary once decoded
      {"d41d8cd98f00b204e9800998ecf8427e", std::nullopt},                    // a hex digest
      {"AAEAAAD/////AQAAAAAAAAAMAgAAAA==", std::nullopt},                    // binary
      {"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg===", std::nullopt},              // three padding characters
      {"PHNjcmlwdD5h=bGVydCgx", std::nullopt},                               // "=" inside
      {"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0P", std::nullopt},                   // a length no base64 has
      {"PHNjcmlw dD5hbGVydCgx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = DecodeBase64Text(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
  // Bounded: a value past the limit is not decoded, one at it is.
  std::string big;
  while (big.size() + 4 <= kMaxBase64Value) big += "QUJD";
  EXPECT_EQ(DecodeBase64Text(big)->size(), big.size() / 4 * 3);
  EXPECT_FALSE(DecodeBase64Text(big + "QUJD").has_value());
}

TEST(DecodeMultiPass, HostileInputs) {
  // Deeply nested encodings stop after three passes.
  std::string nested = "'";
  for (int i = 0; i < 50; ++i) nested = "%25" + nested;
  EXPECT_EQ(DecodeMultiPass(nested), std::string(50, '%') + "'");  // one pass, then "%%" is no escape
  std::string entities;
  for (int i = 0; i < 100000; ++i) entities += "&amp;";
  EXPECT_EQ(DecodeMultiPass(entities), std::string(100000, '&'));  // each "&amp;" becomes one "&"
  const std::string percents(1 << 20, '%');
  EXPECT_EQ(DecodeMultiPass(percents), percents);
}


// Passes that would change nothing are found by a scan instead of being run;
// the result must be what running every pass and comparing gives.
TEST(DecodeMultiPass, AgreesWithRunningEveryPass) {
  const auto reference = [](std::string s) {
    for (int pass = 0; pass < 3; ++pass) {
      if (std::string u = QueryUnescapeLenient(s); u != s) {
        s = std::move(u);
        continue;
      }
      std::string h = HTMLUnescape(s);
      if (h == s) break;
      s = std::move(h);
    }
    return s;
  };
  const std::string pieces[] = {"a", "+", "%", "%2", "%25", "%26", "%3C", "%zz", "&", "&amp;", "&amp", "&lt",
                                "&#", "&#38;", "&#x3c;", "&bogus;", "&notin;", ";", "x", " ", "%2526amp%253B"};
  std::mt19937 rng(3);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(DecodeMultiPass(in), reference(in)) << in;
  }
}

// The bulk ASCII paths (with and without AVX2) must agree with lowering one
// character at a time, at every length and alignment, around multi-byte, growing (U+0130 lowers to
// three bytes from two) and invalid sequences.
class ToLowerTextPaths : public testing::VectorPaths {};
BRIVEL_BOTH_VECTOR_PATHS(ToLowerTextPaths);

TEST_P(ToLowerTextPaths, AgreesWithLoweringRuneByRune) {
  const std::string pieces[] = {"A", "z", "Q", "0", "@", "[", "`", "{", " ", "\xc3\x89", "\xce\xa3", "\xc4\xb0",
                                "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98\x80", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const size_t n = rng() % 120;
    for (size_t k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    std::string want;
    for (size_t i = 0; i < in.size();) {
      const auto [r, w] = DecodeRune(in, i);
      AppendRune(want, r == kRuneError ? kRuneError : static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
      i += w;
    }
    ASSERT_EQ(ToLowerText(in), want) << in;
  }
}

// Short values take a one-pass way of their own; whatever the length, the
// result is decoding and then lower-casing.
TEST(NormalizeText, IsDecodingThenLowerCasing) {
  const std::string pieces[] = {"a", "Z", "Q", "0", " ", "=", "%", "%41", "%2B", "+", "&", "&amp;", "&LT;", "\\",
                                "\\u0041", "\xc3\x89", "\xc4\xb0", "\xff", "ABCDEFGHIJKLMNOP", "-_.~"};
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    // Around the short way's bound of 64 bytes, and below it.
    const size_t length = round % 2 == 0 ? rng() % 80 : 56 + rng() % 16;
    while (in.size() < length) in += pieces[rng() % std::size(pieces)];
    if (round % 3 == 0) in.resize(length);  // cut inside a piece too
    ASSERT_EQ(NormalizeText(in), ToLowerText(DecodeMultiPass(in))) << in;
  }
}

// The maximal runs of `read` bytes in s.
std::vector<std::string> runsOf(std::string_view s, const ByteSet& read) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < s.size();) {
    if (!read.Has(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && read.Has(s[j])) ++j;
    runs.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return runs;
}

// What a gate searching for literals of `read` bytes finds in the normalised
// text it finds in the undecoded one: every run of those bytes in
// NormalizeText(s) stands in LowerWithoutDecoding's text, over texts of
// escapes that decode to such bytes, to others, to escapes, and of escapes
// that decode only once a neighbour has.
// With and without the AVX2 form of lowering.
class LowerWithoutDecodingPaths : public testing::VectorPaths {};
BRIVEL_BOTH_VECTOR_PATHS(LowerWithoutDecodingPaths);

TEST_P(LowerWithoutDecodingPaths, KeepsEveryRunTheNormalisedTextHolds) {
  const std::string pieces[] = {"union", "SELECT", " ", "+", "a", "K", "x", "0", ";", "#", "%", "%4", "%41", "%75",
                                "%2B", "%20", "%25", "%zz", "&", "&amp;", "&amp", "&AMP;", "&lt;", "&gt", "&quot;",
                                "&#", "&#x", "&#117;", "&#x55;", "&#37;", "&#43;", "&#38;", "&nbsp;", "&plus;",
                                "&bogus;", "&notin", "&ampx", "\\", "\\u", "\\u0075", "\\u00", "\\n", "\xc4\xb0",
                                "\xe2\x84\xaa", "\xc5\xbf", "\xc3\x9c", "\xff", "\xc3", "<p>", "lt", "t;", "&#108;",
                                "&#116;", "&#59;"};
  const ByteSet reads[] = {ByteSet("unioselct "), ByteSet("unioselct <>&"), ByteSet("kis%"),
                           ByteSet("abcdefghijklmnopqrstuvwxyz0123456789_ ")};
  std::mt19937 rng(17);
  size_t given = 0;
  size_t declined = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string in;
    const size_t n = rng() % 14;
    for (size_t k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    const ByteSet& read = reads[static_cast<size_t>(round) % std::size(reads)];
    const auto text = LowerWithoutDecoding(in, read);
    if (!text) {
      ++declined;
      continue;
    }
    ++given;
    for (const std::string& run : runsOf(NormalizeText(in), read)) {
      ASSERT_NE(text->find(run), std::string::npos) << "\"" << run << "\" of " << in;
    }
  }
  // Both answers were put to the test.
  EXPECT_GT(given, 5000u);
  EXPECT_GT(declined, 5000u);
}

// Every character whose lower case holds ASCII is lowered as NormalizeText
// lowers it, asked of every code point.
TEST(LowerWithoutDecoding, LowersWhatBecomesASCII) {
  const ByteSet letters("abcdefghijklmnopqrstuvwxyz");
  size_t lowered = 0;
  for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    std::string s = "x";
    AppendRune(s, c);
    s += "y";
    const std::string want = NormalizeText(s);
    if (std::none_of(want.begin() + 1, want.end() - 1, [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
      continue;
    ++lowered;
    EXPECT_EQ(LowerWithoutDecoding(s, letters), want) << static_cast<uint32_t>(c);
  }
  EXPECT_EQ(lowered, 2u);  // U+0130 and U+212A
}

// Large bodies of escapes, near-escapes and long names: each escape is
// judged by the bytes up to its name's end, so the work stays linear (a
// rescan per escape would not finish in the test's time).
TEST_P(LowerWithoutDecodingPaths, HostileBodies) {
  const ByteSet read("unioselct ");
  const auto repeated = [](std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const struct {
    std::string in;
    bool given;
  } cases[] = {
      {repeated("&amp;", 200000), false},                   // each "&" before the next "&amp;"
      {"&amp;" + std::string(1 << 20, 'a'), true},          // one name of a mebibyte
      {repeated("&amp;" + std::string(5000, 'b') + " ", 200), true},
      {repeated("&ampx", 200000), false},
      {repeated("%zz ", 250000), true},
      {repeated("\\n", 500000), true},
      {repeated("&lt;", 250000), true},
      {repeated("&tab ", 200000), true},
      {repeated("Call +49 30 1234 ", 60000), true},
      {std::string(1 << 20, '&'), false},
      {std::string(1 << 20, '%'), false},
  };
  for (const auto& c : cases) {
    const auto text = LowerWithoutDecoding(c.in, read);
    ASSERT_EQ(text.has_value(), c.given) << c.in.substr(0, 40);
    if (text) {
      std::string spaced = c.in;  // "+" read as a space
      std::replace(spaced.begin(), spaced.end(), '+', ' ');
      EXPECT_EQ(*text, ToLowerText(spaced)) << c.in.substr(0, 40);
    }
  }
}

TEST(LowerWithoutDecoding, DeclinesWhereDecodingMayMakeALiteral) {
  const ByteSet read("unioselct ");
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Plain UNION Text", "plain union text"},
      {"a+b", "a b"},                                  // "+" is read as URL decoding reads it
      {"100% &amp; more &lt;b&gt;", "100% &amp; more &lt;b&gt;"},  // escapes to bytes no literal holds
      // Beyond ASCII only what lowers to ASCII is lowered: for literals of
      // ASCII the rest makes no difference.
      {"&amp;tab=items, M\xc3\x9cller", "&amp;tab=items, m\xc3\x9cller"},
      {"\xc4\xb0NION \xc3\x9c", "inion \xc3\xbc"},
      {"%zz and \\n", "%zz and \\n"},
      {"%4-&lt;", "%4-&lt;"},            // "-" is no hexadecimal digit, and stays
      {"\\upload\\u00zz", "\\upload\\u00zz"},
      {"%75nion", std::nullopt},       // decodes to a letter of the literals
      {"&#117;nion", std::nullopt},
      {"\\u0075nion", std::nullopt},
      {"&#32;", std::nullopt},         // to a space
      {"&plus;", std::nullopt},        // to a "+", a space in the next round
      {"&#37;75nion", std::nullopt},   // to a "%" that starts an escape in the next round
      {"&amp;#117;nion", std::nullopt},  // "&amp;" then a reference
      {"&amp;amp;", std::nullopt},
      {"%&#55;5nion", std::nullopt},     // an escape made by its neighbour
      {"\\u&#48;075", std::nullopt},
      {"&a&#109;p;", std::nullopt},      // a name made by its neighbour
      {"&#&#51;2;", std::nullopt},
      {"%4&#49;", std::nullopt},
      {"\\u00&#52;1", std::nullopt},
      {"&lt%3b", std::nullopt},          // ends where URL decoding changes it
  };
  for (const auto& c : cases) EXPECT_EQ(LowerWithoutDecoding(c.in, read), c.want) << c.in;
  // A character the search looks for, made by a reference: U+017F, which
  // RE2 matches for "s".
  const std::string_view longS[] = {"\xc5\xbf"};
  EXPECT_EQ(LowerWithoutDecoding("&#383;elect &mdash;", read), "&#383;elect &mdash;");
  EXPECT_EQ(LowerWithoutDecoding("&#383;elect &mdash;", read, longS), std::nullopt);
  EXPECT_EQ(LowerWithoutDecoding("&mdash; \xc5\xbf", read, longS), "&mdash; \xc5\xbf");
}

// JSON escapes are decoded and every other byte kept as it is, backslashes
// that start no escape included.
TEST(JSONUnescape, KeepsWhatIsNoEscape) {
  const auto reference = [](std::string_view s) {
    std::string out;
    const auto hex4 = [&](size_t at) {
      if (at + 4 > s.size()) return -1;
      int v = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int d = HexValue(s[at + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
      }
      return v;
    };
    for (size_t i = 0; i < s.size();) {
      const int u = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u' ? hex4(i + 2) : -1;
      if (u < 0) {
        out += s[i++];
        continue;
      }
      i += 6;
      char32_t r = static_cast<char32_t>(u);
      if (u >= 0xD800 && u <= 0xDBFF && s.substr(i, 2) == "\\u") {
        const int lo = hex4(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        }
      }
      if (r >= 0xD800 && r <= 0xDFFF) r = kRuneError;
      AppendRune(out, r);
    }
    return out;
  };
  const std::string pieces[] = {"a", "\\", "\\u", "\\u00e9", "\\u00", "\\ud83d\\ude00", "\\ud83d", "\\udc00",
                                "\\n", "C:\\new", "\xc3\xa9", "\\\\u0041", " "};
  std::mt19937 rng(13);
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    const size_t n = rng() % 14;
    for (size_t k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(JSONUnescape(in), reference(in)) << in;
  }
}

}  // namespace
}  // namespace brivel::inspect
