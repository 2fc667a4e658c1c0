/*
 * Pins the text side of match locations. LocationText writes a Location as a short name,
 * LocationPattern parses a name of that form into a filter over locations, and Excerpt quotes a
 * value around the matched bytes. Names and values come from the request, so the tests expect them
 * escaped and cut, and Excerpt's masking depends on the Location it is given.
 */
#include "engine/location.hpp"

#include <gtest/gtest.h>

namespace brivel::engine {
namespace {

using inspect::Source;

// The source picks the prefix of an argument value: a query field reads args:q, a multipart one
// multipart:note. An argument whose source is the body itself reads just body, with no name.
TEST(LocationText, NamesAndTheirBound) {
  const struct {
    Location where;
    std::string text;
  } cases[] = {
      {{Target::kURI, Source::kQuery, ""}, "path"},
      {{Target::kBody, Source::kQuery, ""}, "body"},
      {{Target::kRemoteAddr, Source::kQuery, ""}, "remote_addr"},
      {{Target::kArgs, Source::kQuery, "q"}, "args:q"},
      {{Target::kArgs, Source::kMultipart, "note"}, "multipart:note"},
      {{Target::kArgs, Source::kXML, "/a/@id"}, "xml:/a/@id"},
      {{Target::kArgs, Source::kBody, ""}, "body"},
      {{Target::kHeaders, Source::kHeader, "referer"}, "header:referer"},
      {{Target::kArgsNames, Source::kJSON, "user.name"}, "args_names:user.name"},
      // A name may be the payload itself: escaped and cut.
      {{Target::kArgsNames, Source::kQuery, "a\"\n\x01"}, "args_names:a\\\"\\n\\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocationText(c.where), c.text);
  // The prefix and the dots come on top of the 96 bytes kept from the name, so this gives 5 + 96 +
  // 3 = 104 bytes.
  const std::string longName(1000, 'n');
  const std::string text = LocationText({Target::kArgs, Source::kQuery, longName});
  EXPECT_EQ(text, "args:" + std::string(96, 'n') + "...");
}

// The args prefix covers query, form and multipart values but not JSON, names or a raw text body,
// while form: narrows to one source. A trailing star matches by prefix, and brackets are literal:
// blocks[1]* does not reach blocks[2].html.
TEST(LocationPattern, WhatEachFormCovers) {
  const Location query{Target::kArgs, Source::kQuery, "wikitext"};
  const Location form{Target::kArgs, Source::kForm, "wpTextbox1"};
  const Location part{Target::kArgs, Source::kMultipart, "wikitext"};
  const Location json{Target::kArgs, Source::kJSON, "blocks[2].html"};
  const Location name{Target::kArgsNames, Source::kQuery, "wikitext"};
  const Location header{Target::kHeaders, Source::kHeader, "referer"};
  const Location cookie{Target::kCookies, Source::kCookie, "sid"};
  const Location path{Target::kURI, Source::kQuery, ""};
  const Location textBody{Target::kArgs, Source::kBody, ""};
  const struct {
    std::string pattern;
    std::vector<const Location*> matches;
  } cases[] = {
      {"args:wikitext", {&query, &part}},
      {"args:WIKITEXT", {&query, &part}},  // as written, or lower-cased as query names are read
      {"args:wpTextbox1", {&form}},
      {"form:wpTextbox1", {&form}},
      {"args", {&query, &form, &part}},
      {"json:blocks*", {&json}},
      {"json:blocks[2].html", {&json}},
      {"json:blocks[1]*", {}},
      {"json:*", {&json}},
      {"args_names:wikitext", {&name}},
      {"header:Referer", {&header}},
      {"header", {&header}},
      {"cookie:sid", {&cookie}},
      {"path", {&path}},
      {"body", {&textBody}},
  };
  const std::vector<const Location*> all = {&query, &form, &part, &json, &name, &header, &cookie, &path, &textBody};
  for (const auto& c : cases) {
    auto p = LocationPattern::Parse(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    for (const Location* l : all) {
      // Compared by address, not by content, so each expected entry must point at one of the
      // locals listed in all.
      const bool want = std::find(c.matches.begin(), c.matches.end(), l) != c.matches.end();
      EXPECT_EQ(p->Matches(*l), want) << c.pattern << " vs " << LocationText(*l);
    }
  }
}

TEST(Excerpt, EscapedBoundedAndMasked) {
  const Location q{Target::kArgs, Source::kQuery, "q"};
  const Location cookieHeader{Target::kHeaders, Source::kHeader, "cookie"};
  const Location auth{Target::kHeaders, Source::kHeader, "proxy-authorization"};
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const struct {
    std::string what;
    Location where;
    std::string value;
    // Byte offsets of the match with the end exclusive: 98 and 100 mark the last two bytes of a
    // 100-byte value.
    size_t begin, end;
    // A cut never splits a character. In the start case the euro sign fills bytes 32 to 34 and is
    // kept whole, giving 65 bytes; in the end case it fills bytes 62 to 64, where a 64-byte cut
    // would split it, so it is dropped and 62 remain.
    std::string excerpt;
  } cases[] = {
      {"short, whole", q, "a\"b\\c\td\x7f", 0, 1, "a\\\"b\\\\c\\td\\x7f"},
      {"invalid UTF-8", q, "x\xff\xfey", 0, 1, "x\\xff\\xfey"},
      {"match at the start", q, std::string(100, 'x'), 0, 3, std::string(64, 'x') + "..."},
      {"match at the end", q, std::string(100, 'x'), 98, 100, "..." + std::string(64, 'x')},
      {"never inside a character (start)", q, "ab" + std::string(30, 'y') + euro + std::string(100, 'z'), 49, 50,
       "..." + euro + std::string(62, 'z') + "..."},
      {"never inside a character (end)", q, std::string(62, 'a') + euro + std::string(10, 'b'), 0, 1,
       std::string(62, 'a') + "..."},
      {"cookie header: names stay, identifiers go", cookieHeader,
       "sid=0123456789abcdef; theme=dark; x=' or 1=1--", 40, 44, "sid=***; theme=dark; x=' or 1=1--"},
      {"an identifier cut by the window is still masked", cookieHeader,
       std::string(70, 'k') + "=<script>", 71, 78, "...***=<script>"},
      {"credentials without a scheme", auth, "dXNlcjpwYXNz", 0, 4, "***"},
      {"credentials after the scheme", auth, "basic dxnlcjpwyxnz", 0, 4, "basic ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.where, c.value, c.begin, c.end), c.excerpt) << c.what;
  // Whatever the value, the excerpt stays within its bound.
  const std::string controls(100000, '\x01');
  // The worst case is every byte escaped: \x01 takes four characters, and the dots at both ends
  // add six.
  EXPECT_LE(Excerpt(q, controls, 50000, 100000).size(), kExcerptBytes * 4 + 6);
}

}  // namespace
}  // namespace brivel::engine
