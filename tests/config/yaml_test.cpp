#include "config/yaml.hpp"

#include <gtest/gtest.h>

namespace brivel::yaml {
namespace {

using namespace std::chrono_literals;

NodePtr mustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

const Node& valueOf(const Node& map, std::string_view key) {
  for (const auto& [k, v] : map.pairs) {
    if (k->value == key) return *v;
  }
  ADD_FAILURE() << "no key " << key;
  static const Node kNone;
  return kNone;
}

TEST(Parse, TagsStylesAndLines) {
  const NodePtr root = mustParse(
      "a: 1\n"
      "b: \"1\"\n"
      "c:\n"
      "d: ~\n"
      "e: yes\n"
      "f: 1.5\n"
      "g: !!str 12\n"
      "h: |\n"
      "  text\n"
      "i: [x, y]\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, Kind::kMapping);
  const struct {
    const char* key;
    const char* tag;
    bool quoted;
    int line;
  } cases[] = {
      {"a", "!!int", false, 1}, {"b", "!!str", true, 2},  {"c", "!!null", false, 3}, {"d", "!!null", false, 4},
      {"e", "!!str", false, 5}, {"f", "!!float", false, 6}, {"g", "!!str", false, 7},  {"h", "!!str", true, 8},
      {"i", "!!seq", false, 10},
  };
  for (const auto& c : cases) {
    const Node& n = valueOf(*root, c.key);
    EXPECT_EQ(n.tag, c.tag) << c.key;
    EXPECT_EQ(n.IsQuoted(), c.quoted) << c.key;
    EXPECT_EQ(n.line, c.line) << c.key;
  }
  EXPECT_EQ(valueOf(*root, "h").value, "text\n");
  EXPECT_EQ(valueOf(*root, "i").items.size(), 2u);
}

TEST(Parse, EmptyDocumentsAndOnlyTheFirstDocument) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    auto r = Parse(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_FALSE(*r) << text;
  }
  const NodePtr explicitEmpty = mustParse("---\n");
  ASSERT_TRUE(explicitEmpty);
  EXPECT_TRUE(explicitEmpty->IsNull());
  const NodePtr root = mustParse("a: 1\n---\nb: [\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->pairs.size(), 1u);
}

TEST(Parse, AliasesShareTheAnchoredNode) {
  const NodePtr root = mustParse("x: &a {k: 1}\ny: *a\n");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->pairs[0].second.get(), root->pairs[1].second.get());
}

TEST(Parse, ErrorsNameTheLine) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += '[';
  for (int i = 0; i < 100000; ++i) deep += ']';
  const struct {
    std::string text;
    const char* err;
  } cases[] = {
      {"brivel:\n\tlisten_addr: x\n", "line 2: while scanning for the next token: found character that cannot start any token"},
      {"a: 1\nb: \"oops\nc: 3\n", "line 2: while scanning a quoted scalar: found unexpected end of stream"},
      {"a:\n  b: 1\n c: 2\n", "line 3: while parsing a block mapping: did not find expected key"},
      // Once crashed another YAML library while cleaning up after the error.
      {"&#\n    ? nams:s:\t   ?  dm:\ne", "line 1: while scanning an anchor: did not find expected alphabetic or numeric character"},
      {"y: *nope\n", "line 1: unknown anchor 'nope' referenced"},
      {"x: &a [ *a ]\n", "line 1: unknown anchor 'a' referenced"},
      {"a: 1\nb: caf\xc3\n", "line 2: invalid UTF-8"},
      {std::string("a: 1\n\0b: 2\n", 11), "line 2: control characters are not allowed"},
      {"\xff\xfe garbage", "line 1: invalid UTF-8"},
      {deep, "line 1: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Decode, StrictScalarTypes) {
  const NodePtr root = mustParse(
      "int: 42\n"
      "neg: -7\n"
      "lead: 010\n"
      "qint: \"12\"\n"
      "hex: 0x10\n"
      "flt: 1e3\n"
      "big: 99999999999999999999\n"
      "t: true\n"
      "y: yes\n"
      "qbool: \"true\"\n"
      "dur: 90s\n"
      "qdur: \"1m\"\n"
      "bare: 30\n"
      "zero: 0\n"
      "baddur: soon\n"
      "list: [a, 1]\n"
      "map: {a: 1}\n"
      "null:\n");
  ASSERT_TRUE(root);
  int64_t i = 0;
  EXPECT_TRUE(Decode(valueOf(*root, "int"), i).ok());
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(Decode(valueOf(*root, "neg"), i).ok());
  EXPECT_EQ(i, -7);
  EXPECT_TRUE(Decode(valueOf(*root, "lead"), i).ok());
  EXPECT_EQ(i, 10);  // decimal, never octal
  for (const char* bad : {"qint", "hex", "flt", "big", "t", "list"}) {
    auto r = Decode(valueOf(*root, bad), i);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("line "), std::string::npos);
  }
  EXPECT_EQ(Decode(valueOf(*root, "qint"), i).error().message(),
            "line 4: cannot unmarshal !!str `12` into an integer");

  bool b = false;
  EXPECT_TRUE(Decode(valueOf(*root, "t"), b).ok() && b);
  b = false;
  EXPECT_TRUE(Decode(valueOf(*root, "y"), b).ok() && b);
  EXPECT_FALSE(Decode(valueOf(*root, "qbool"), b).ok());
  EXPECT_FALSE(Decode(valueOf(*root, "int"), b).ok());

  Duration d{};
  EXPECT_TRUE(Decode(valueOf(*root, "dur"), d).ok());
  EXPECT_EQ(d, 90s);
  EXPECT_TRUE(Decode(valueOf(*root, "qdur"), d).ok());
  EXPECT_EQ(d, 60s);
  for (const char* bad : {"bare", "zero", "baddur", "flt"}) EXPECT_FALSE(Decode(valueOf(*root, bad), d).ok()) << bad;

  std::string s;
  EXPECT_TRUE(Decode(valueOf(*root, "int"), s).ok());
  EXPECT_EQ(s, "42");  // any scalar reads as text
  EXPECT_FALSE(Decode(valueOf(*root, "map"), s).ok());

  std::vector<std::string> list;
  EXPECT_TRUE(Decode(valueOf(*root, "list"), list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", "1"}));
  EXPECT_FALSE(Decode(valueOf(*root, "int"), list).ok());

  // Null leaves every kind of target untouched.
  s = "keep";
  i = 5;
  std::optional<bool> ob;
  EXPECT_TRUE(Decode(valueOf(*root, "null"), s).ok());
  EXPECT_TRUE(Decode(valueOf(*root, "null"), i).ok());
  EXPECT_TRUE(Decode(valueOf(*root, "null"), ob).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(i, 5);
  EXPECT_FALSE(ob.has_value());
}

TEST(DecodeMapping, DuplicatesUnknownKeysAndDocumentOrder) {
  int64_t a = 0;
  std::string b;
  Fields fields;
  fields.Field("a", a).Field("b", b);

  const NodePtr ok = mustParse("b: x\nunknown: {deep: [1, 2]}\na: 3\n");
  ASSERT_TRUE(DecodeMapping(*ok, "rec", fields).ok());
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, "x");

  const NodePtr dup = mustParse("a: 1\nb: x\na: 2\n");
  EXPECT_EQ(DecodeMapping(*dup, "rec", fields).error().message(),
            "line 3: mapping key \"a\" already defined at line 1");
  // Duplicates inside a key the record ignores are not its business.
  const NodePtr ignored = mustParse("other: {k: 1, k: 2}\n");
  EXPECT_TRUE(DecodeMapping(*ignored, "rec", fields).ok());

  // The first bad value in document order is the one reported.
  const NodePtr twoBad = mustParse("b: [1]\na: nope\n");
  EXPECT_EQ(DecodeMapping(*twoBad, "rec", fields).error().message(),
            "line 1: cannot unmarshal !!seq into a text");

  const NodePtr notMap = mustParse("- 1\n");
  EXPECT_EQ(DecodeMapping(*notMap, "rec", fields).error().message(), "line 1: cannot unmarshal !!seq into rec");
}

}  // namespace
}  // namespace brivel::yaml
