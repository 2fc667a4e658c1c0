/*
 * Checks the decisions taken around a response before a byte of it is coded: which coding the
 * client's Accept-Encoding earns, whether the response qualifies, and what its Vary value becomes.
 * Most tests walk a table of inputs and expected answers, so a new rule is usually one more row.
 * Nothing is compressed here; the functions are handed header text and plain facts and only their
 * results are compared. The tests share no mutable state and can run in any order. The media type
 * matcher is also held against the one in the DLP configuration, so a change to either can fail
 * here.
 */
#include "compress/coding.hpp"

#include <gtest/gtest.h>

#include "proxy/dlp_config.hpp"

namespace brivel::compress {
namespace {

// The enabled set limits the outcome whatever the client prefers: "gzip, deflate, br" gives brotli
// with this set, but gzip when only gzip is enabled, and identity when the set is empty.
constexpr CodingSet kBoth{Coding::kBrotli, Coding::kGzip};
constexpr CodingSet kGzipOnly{Coding::kGzip};
constexpr CodingSet kBrOnly{Coding::kBrotli};

// A weight runs from 0 to 1 with at most three decimals, so 0.001 counts while 0.5555 and 1.5 drop
// their element. A named coding uses its own weight and the others take the one of "*": in
// "*;q=0.5, br;q=0.4" gzip gets 0.5 and beats brotli's 0.4. Identity competes only when the client
// gives it a weight, which is why gzip at 0.001 still wins alone, and it loses a tie against gzip.
TEST(NegotiateCoding, FromAcceptEncoding) {
  struct Case {
    std::vector<std::string_view> fields;
    CodingSet enabled;
    Coding want;
  };
  const Case cases[] = {
      // No field: identity (a tool that did not ask would not decode).
      {{}, kBoth, Coding::kIdentity},
      {{""}, kBoth, Coding::kIdentity},
      // What browsers send.
      {{"gzip, deflate, br"}, kBoth, Coding::kBrotli},
      {{"gzip, deflate, br, zstd"}, kBoth, Coding::kBrotli},
      {{"gzip, deflate"}, kBoth, Coding::kGzip},
      {{"gzip, deflate, br"}, kGzipOnly, Coding::kGzip},
      {{"gzip"}, kBrOnly, Coding::kIdentity},
      {{"deflate"}, kBoth, Coding::kIdentity},  // never written
      {{"gzip, br"}, CodingSet{}, Coding::kIdentity},
      // Weights.
      {{"gzip;q=1.0, br;q=0.5"}, kBoth, Coding::kGzip},
      {{"br;q=0.8, gzip;q=0.9"}, kBoth, Coding::kGzip},
      {{"br;q=0.9, gzip;q=0.9"}, kBoth, Coding::kBrotli},  // tie: brotli
      {{"gzip;q=0, br;q=0"}, kBoth, Coding::kIdentity},
      {{"br;q=0, gzip"}, kBoth, Coding::kGzip},
      {{"gzip;q=0.001"}, kBoth, Coding::kGzip},
      {{"gzip;q=0.000"}, kBoth, Coding::kIdentity},
      {{"gzip;q=1.000"}, kBoth, Coding::kGzip},
      // Case and white space.
      {{"GZIP"}, kBoth, Coding::kGzip},
      {{"Br ; Q = 0.5 ,\tgzip ; q=0.4"}, kBoth, Coding::kBrotli},
      {{"x-gzip"}, kBoth, Coding::kGzip},
      {{" , ,gzip,, "}, kBoth, Coding::kGzip},
      // "*" weighs what is not named.
      {{"*"}, kBoth, Coding::kBrotli},
      {{"*;q=0.5, br;q=0.4"}, kBoth, Coding::kGzip},
      {{"*;q=0"}, kBoth, Coding::kIdentity},
      {{"gzip, *;q=0"}, kBoth, Coding::kGzip},
      {{"br;q=0, *"}, kBoth, Coding::kGzip},
      // Identity weighted explicitly.
      {{"identity;q=1, gzip;q=0.5"}, kBoth, Coding::kIdentity},
      {{"identity;q=0.5, gzip;q=0.5"}, kBoth, Coding::kGzip},
      {{"identity;q=0, gzip;q=0.1"}, kBoth, Coding::kGzip},
      {{"identity;q=0"}, kBoth, Coding::kIdentity},  // nothing acceptable: identity all the same
      {{"identity"}, kBoth, Coding::kIdentity},
      // The same coding twice counts with its lowest weight, across fields too.
      {{"gzip, gzip;q=0"}, kBoth, Coding::kIdentity},
      {{"gzip;q=0", "gzip"}, kBoth, Coding::kIdentity},
      {{"br;q=0.2", "gzip;q=0.5", "br"}, kBoth, Coding::kGzip},
      {{"deflate", "br"}, kBoth, Coding::kBrotli},
      // Malformed elements are ignored as if not written.
      {{"gzip;q=2"}, kBoth, Coding::kIdentity},
      {{"gzip;q=0.5555"}, kBoth, Coding::kIdentity},
      {{"gzip;q=abc, br"}, kBoth, Coding::kBrotli},
      {{"gzip;q="}, kBoth, Coding::kIdentity},
      {{"gzip;q"}, kBoth, Coding::kIdentity},
      {{"gzip;q=-1"}, kBoth, Coding::kIdentity},
      {{"gzip;q=1.5"}, kBoth, Coding::kIdentity},
      {{"gzip;=1"}, kBoth, Coding::kIdentity},
      {{"br;q=0;q=1"}, kBoth, Coding::kBrotli},  // the last weight stands
      {{"gzip;level=9"}, kBoth, Coding::kGzip},
      {{"gzipp, brr, g zip"}, kBoth, Coding::kIdentity},
      {{"br\x01;q=1"}, kBoth, Coding::kIdentity},
      {{";;;,,,;q=1"}, kBoth, Coding::kIdentity},
  };
  for (const Case& c : cases) {
    std::string text;
    // Brackets keep the field boundaries visible in a failure: "[gzip;q=0][gzip]" is two fields,
    // "[]" is one empty field, and no text at all means there was no field.
    for (auto f : c.fields) text += "[" + std::string(f) + "]";
    EXPECT_EQ(NegotiateCoding(c.fields, c.enabled), c.want) << text;
  }
}

TEST(NegotiateCoding, LongHostileListsStayLinear) {
  // Thousands of elements, repeated and malformed: one pass, the right answer.
  std::string list;
  for (int i = 0; i < 20000; ++i) list += "br;q=0.5;x=y, gzip;q=bad, *;q=0.1,";
  // This last element decides the result. Until it is read, gzip has only the 0.1 of "*", because
  // its "q=bad" elements do not count, and brotli leads with 0.5. A scan that gave up early, or
  // that took "bad" as zero, would not answer gzip.
  list += "gzip;q=0.9";
  EXPECT_EQ(NegotiateCoding({list}, kBoth), Coding::kGzip);
}

TEST(ParseCoding, NamesAndAliases) {
  EXPECT_EQ(ParseCoding("gzip"), Coding::kGzip);
  EXPECT_EQ(ParseCoding("X-GZIP"), Coding::kGzip);
  EXPECT_EQ(ParseCoding("BR"), Coding::kBrotli);
  EXPECT_EQ(ParseCoding("Deflate"), Coding::kDeflate);
  EXPECT_EQ(ParseCoding("identity"), Coding::kIdentity);
  // The parser takes a bare token: a trailing space, an attached weight or the wildcard makes it
  // fail, so a caller that splits a header has to trim and cut the parameters off first. An
  // unknown name gives no value, which is distinct from identity.
  for (auto t : {"", "zstd", "compress", "x-compress", "gzip ", "br;q=1", "*"}) EXPECT_FALSE(ParseCoding(t)) << t;
  // Each name must read back as the coding it came from. Aliases go one way only, since "x-gzip"
  // and "gzip" parse to the same value.
  for (Coding c : {Coding::kGzip, Coding::kBrotli, Coding::kDeflate, Coding::kIdentity}) {
    EXPECT_EQ(ParseCoding(CodingName(c)), c);
  }
}

TEST(MediaTypeList, MatchesLikeTheMaskList) {
  // The same lists through both matchers, for a table of Content-Type
  // values: the two must agree on every one (the mask list also decides a
  // missing type by sniffing, which compression never does).
  const std::vector<std::vector<std::string>> lists = {
      proxy::DefaultMaskContentTypes(),
      DefaultCompressTypes(),
      {"text/*", "+yaml", "application/octet-stream"},
      {"TEXT/HTML", "+JSON"},
  };
  // The table mixes real types with malformed ones such as "text/", "+json" and "a/b/c", where two
  // matchers are likeliest to part. The empty string is absent because a missing type is where
  // they differ on purpose.
  const std::string_view types[] = {
      "text/html",          "TEXT/HTML; charset=utf-8", " text/html ;q=1", "text/htmlx",         "text/plain",
      "text/css",           "text/event-stream",        "text/",           "text",               "application/json",
      "application/ld+json", "application/json-seq",    "+json",           "json",               "image/svg+xml",
      "application/xml",    "application/x+yaml",       "image/png",       "video/mp4",          "font/woff2",
      "application/pdf",    "application/zip",          "application/gzip", "application/octet-stream",
      "text/javascript",    "application/javascript",   "a/b/c",           "application/xhtml+xml",
  };
  for (const auto& entries : lists) {
    auto list = MediaTypeList::Parse(entries);
    ASSERT_TRUE(list.ok());
    proxy::DLPConfig dlp;
    // The mask list is built from the parsed entries, not the raw strings, so both matchers work
    // from the same list.
    dlp.maskTypes = proxy::MediaTypes(list->Entries());
    // Agreement alone does not say which answer is right; the next test pins that for the default
    // types.
    for (std::string_view t : types) EXPECT_EQ(list->Matches(t), dlp.masks(t, "x")) << t;
  }
}

TEST(MediaTypeList, DefaultsAndRefusals) {
  const CompressionPolicy p;
  for (auto t : {"text/html; charset=utf-8", "text/css", "text/javascript", "application/javascript", "application/json",
                 "application/manifest+json", "image/svg+xml", "application/rss+xml", "text/plain", "text/csv"}) {
    EXPECT_TRUE(p.types.Matches(t)) << t;
  }
  // "text/event-stream" must stay out although other text types pass, so a default entry wide
  // enough to match it fails here.
  for (auto t : {"", "image/png", "image/jpeg", "video/mp4", "font/woff2", "application/zip", "application/gzip",
                 "application/pdf", "application/octet-stream", "text/event-stream", "application/wasm"}) {
    EXPECT_FALSE(p.types.Matches(t)) << t;
  }
  for (auto bad : {"", "text", "/html", "text/", "+", "a/b/c", "text/html;q=1", "te xt/html"}) {
    // The bad entry sits second, after a valid one, to show that one bad entry refuses the whole
    // list and that the message gives its zero-based position, "[1]".
    auto r = MediaTypeList::Parse({"text/html", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find("[1]"), std::string::npos) << r.error().message();
  }
}

TEST(Compressible, DecidesPerResponse) {
  CompressionPolicy on;
  CompressionPolicy off;
  off.enabled = false;
  CompressionPolicy none;
  // An empty coding set gives the same decision as the switch being off, even though this policy
  // is still enabled.
  none.codings = {};
  CompressionPolicy anyLength;
  // With no minimum, a length of 0 is still reported as having no body, while a single byte is
  // compressed.
  anyLength.minBytes = 0;
  // Builds a response that passes every check, then lets the row change it, so the expected
  // decision follows from that one edit.
  auto html = [](auto&& edit) {
    ResponseFacts r;
    r.contentType = "text/html; charset=utf-8";
    r.length = 64 * 1024;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    const CompressionPolicy* policy;
    ResponseFacts facts;
    CompressDecision want;
  };
  // Some rows fix the order of the checks: length 0 is under the 1024 minimum yet must give
  // kNoBody, not kSmall. The minimum is inclusive, and an unknown length cannot be held against
  // it, so it passes. Header lists are compared by whole element without regard to case, so
  // "No-Transform" counts and "no-transformx" does not.
  const Case cases[] = {
      {"html", &on, html([](ResponseFacts&) {}), CompressDecision::kCompress},
      {"unknown length", &on, html([](ResponseFacts& r) { r.length.reset(); }), CompressDecision::kCompress},
      {"at the minimum", &on, html([](ResponseFacts& r) { r.length = 1024; }), CompressDecision::kCompress},
      {"below the minimum", &on, html([](ResponseFacts& r) { r.length = 1023; }), CompressDecision::kSmall},
      {"empty", &on, html([](ResponseFacts& r) { r.length = 0; }), CompressDecision::kNoBody},
      {"empty, no minimum", &anyLength, html([](ResponseFacts& r) { r.length = 0; }), CompressDecision::kNoBody},
      {"one byte, no minimum", &anyLength, html([](ResponseFacts& r) { r.length = 1; }), CompressDecision::kCompress},
      {"off", &off, html([](ResponseFacts&) {}), CompressDecision::kDisabled},
      {"no coding", &none, html([](ResponseFacts&) {}), CompressDecision::kDisabled},
      {"HEAD", &on, html([](ResponseFacts& r) { r.headRequest = true; }), CompressDecision::kNoBody},
      {"204", &on, html([](ResponseFacts& r) { r.status = 204; }), CompressDecision::kNoBody},
      {"304", &on, html([](ResponseFacts& r) { r.status = 304; }), CompressDecision::kNoBody},
      {"103", &on, html([](ResponseFacts& r) { r.status = 103; }), CompressDecision::kNoBody},
      {"206", &on, html([](ResponseFacts& r) { r.status = 206; }), CompressDecision::kPartial},
      {"404 page", &on, html([](ResponseFacts& r) { r.status = 404; }), CompressDecision::kCompress},
      {"coded", &on, html([](ResponseFacts& r) { r.contentEncoding = {"gzip"}; }), CompressDecision::kEncoded},
      {"coded, second field", &on, html([](ResponseFacts& r) { r.contentEncoding = {"identity", "Br"}; }),
       CompressDecision::kEncoded},
      {"identity only", &on, html([](ResponseFacts& r) { r.contentEncoding = {"identity", " IDENTITY , "}; }),
       CompressDecision::kCompress},
      {"no-transform", &on, html([](ResponseFacts& r) { r.cacheControl = {"max-age=60", "private, No-Transform"}; }),
       CompressDecision::kNoTransform},
      {"other cache directives", &on, html([](ResponseFacts& r) { r.cacheControl = {"no-store, no-transformx"}; }),
       CompressDecision::kCompress},
      {"png", &on, html([](ResponseFacts& r) { r.contentType = "image/png"; }), CompressDecision::kType},
      {"no type", &on, html([](ResponseFacts& r) { r.contentType = ""; }), CompressDecision::kType},
      {"svg", &on, html([](ResponseFacts& r) { r.contentType = "image/svg+xml"; }), CompressDecision::kCompress},
  };
  for (const Case& c : cases) EXPECT_EQ(Compressible(*c.policy, c.facts), c.want) << c.name;
}

// Names are compared whole and in any case: "Accept-Encodings" does not count as present, while
// "ACCEPT-ENCODING" does and keeps its spelling. "*" already covers every header, so nothing is
// added to it.
TEST(VaryWithAcceptEncoding, AddsOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "Accept-Encoding"},
      {"Cookie", "Cookie, Accept-Encoding"},
      {"  Cookie ", "Cookie, Accept-Encoding"},
      {"accept-encoding", "accept-encoding"},
      {"Cookie, ACCEPT-ENCODING", "Cookie, ACCEPT-ENCODING"},
      {"*", "*"},
      {"Accept-Encodings", "Accept-Encodings, Accept-Encoding"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(VaryWithAcceptEncoding(in), want) << in;
}

}  // namespace
}  // namespace brivel::compress
