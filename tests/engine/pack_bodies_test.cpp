// The core rule pack against request bodies of every parsed type: a payload
// is seen wherever the application reads it (a form field, a JSON string
// with escapes, a multipart field, an XML element, a parameter name), and an
// uploaded file's bytes are not read as text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/engine.hpp"

namespace brivel::engine {
namespace {

// Cases fill this in declaration order as {query, contentType, body}, so a new field has to go at
// the end or the existing cases shift. An empty body also decides the method that evaluate()
// sends.
struct Req {
  std::string query;
  std::string contentType;
  std::string body;
  std::string host = "shop.example";
};

// Shares one loaded rule set among the tests of the suite, since reading and compiling the pack
// for each case would be repeated work. The tests only read it, through evaluate() or an engine of
// their own.
class CorePack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = std::make_shared<RuleSet>();
    // The sink drops every record, so a rule file skipped during the load leaves no trace here.
    log::Logger quiet(log::Level::kError, [](std::string_view) {});
    ASSERT_TRUE(set_->LoadRulesFromDir(std::string(BRIVEL_SOURCE_DIR) + "/rules", quiet).ok());
    // LoadRulesFromDir succeeds even for a missing directory or when it skips a broken file, so
    // ok() alone proves little. Without this count, an empty set would let the "not blocked" tests
    // pass for no reason.
    ASSERT_GT(set_->GetRules().size(), 50u);
  }
  // Before the metrics registry the rules' counters point into goes away.
  static void TearDownTestSuite() { set_.reset(); }
  // Takes one case through the whole request path and returns the verdict. The engine, request and
  // event loop are built anew for each call, so only the rule set is shared between cases.
  static RequestVerdict evaluate(const Req& q) {
    auto e = NewEngine(set_, 15, 10 << 20, {});
    http::Request r;
    // A case without a body becomes a GET, which is how the query-only cases are sent.
    r.Method = q.body.empty() ? "GET" : "POST";
    r.URL.Path = "/api/items";
    r.URL.RawQuery = q.query;
    r.Host = q.host;
    r.RemoteAddr = "10.0.0.1:5000";
    r.Header.Add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/120.0");
    // Left out altogether when empty, so the query-only cases carry no Content-Type field at all
    // rather than a blank one.
    if (!q.contentType.empty()) r.Header.Add("Content-Type", q.contentType);
    // Kept equal to the body's real size so that a refusal can't come from a length that disagrees
    // with the bytes.
    r.ContentLength = static_cast<int64_t>(q.body.size());
    // The two make_unique results have unrelated types, so one branch must be converted to the
    // base pointer by hand before the conditional has a common type. The other then converts by
    // itself.
    r.Body = q.body.empty() ? std::unique_ptr<http::BodyReader>(std::make_unique<http::EmptyBody>())
                            : std::make_unique<http::StringBody>(q.body);
    boost::asio::io_context ioc;
    RequestVerdict out;
    // The handler captures out by reference and the coroutine works on e and r, all locals of this
    // function. That holds because run() below doesn't return before the coroutine is done. An
    // exception rethrown here leaves through run() and fails the test instead of yielding a
    // default verdict.
    boost::asio::co_spawn(ioc, e->EvaluateRequest(r, "203.0.113.7"), [&](std::exception_ptr ex, RequestVerdict v) {
      if (ex) std::rethrow_exception(ex);
      out = std::move(v);
    });
    ioc.run();
    return out;
  }
  // Text for failure messages: a score of 5 with rules a and b reads "score 5 rules a b", which
  // shows which rule fired or that none did.
  static std::string describe(const RequestVerdict& v) {
    std::string s = "score " + std::to_string(v.score) + " rules";
    for (const auto& id : v.rules) s += " " + id;
    return s;
  }
  static std::shared_ptr<RuleSet> set_;
};
// Null until SetUpTestSuite fills it, and null again after TearDownTestSuite, so nothing may
// evaluate a request outside the suite's run.
std::shared_ptr<RuleSet> CorePack::set_;

const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJSON = "application/json";
const std::string kBoundary = "----formdata7MA4YWxkTrZu0gW";
// Built from kBoundary during static initialisation, which follows the order of definition within
// a file, so it must stay below it.
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;

// Makes one part: the delimiter is the boundary with two more dashes in front, then the header, a
// blank line and the value. The final CRLF belongs to the next delimiter, so the result must be
// followed by another part or by closing().
std::string textPart(std::string_view name, std::string_view value) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}
// Differs from textPart() by the filename parameter and the part's own Content-Type. The bytes go
// in by length, so NULs in them survive.
std::string filePart(std::string_view name, std::string_view filename, std::string_view type, std::string_view bytes) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: " + std::string(type) + "\r\n\r\n" + std::string(bytes) + "\r\n";
}
// The two dashes after the boundary mark the end of the body. Leaving this out is how the unclosed
// multipart case is made.
std::string closing() { return "--" + kBoundary + "--\r\n"; }

// A literal's bytes, NULs included.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the NUL the compiler appends, hence N - 1: for "a\0b" N is 4 and the string has 3
  // bytes. Building from a plain pointer would stop at the first NUL and give just "a".
  return std::string(s, N - 1);
}

// Payloads that reached the application through a body or a name; each is
// blocked in a query value already.
TEST_F(CorePack, PayloadsInBodiesAndNamesAreBlocked) {
  const std::vector<std::pair<std::string, Req>> cases = {
      {"JSON \\u-escaped script tag", {"", kJSON, R"({"q":"\u003cscript\u003ealert(1)\u003c/script\u003e"})"}},
      {"JSON \\u-escaped quote", {"", kJSON, R"({"id":"1\u0027 or 1=1--"})"}},
      {"JSON nested, in an array", {"", kJSON, R"({"user":{"tags":["x","' union select password from users--"]}})"}},
      {"JSON key", {"", kJSON, R"({"<script>alert(1)</script>":1})"}},
      {"JSON as text/plain", {"", "text/plain", R"({"q":"\u003cscript\u003ealert(1)\u003c/script\u003e"})"}},
      {"form anchored value", {"", kForm, "user=admin%27%23&pass=x"}},
      {"form value", {"", kForm, "name=a&comment=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E"}},
      {"form name without value", {"", kForm, "a=1&%3Cscript%3Ealert(1)%3C/script%3E"}},
      {"multipart field", {"", kMultipart, textPart("bio", "<svg/onload=alert(1)>") + closing()}},
      {"multipart field beside a file",
       {"", kMultipart,
        filePart("avatar", "a.png", "image/png", "\x89PNG\r\n") + textPart("q", "1' or '1'='1") + closing()}},
      {"multipart file name", {"", kMultipart, filePart("f", "../../../etc/passwd", "text/plain", "x") + closing()}},
      {"XML element", {"", "application/xml", "<q><id>1 union select password from users</id></q>"}},
      {"query name without =, script", {"%3Cscript%3Ealert(1)%3C/script%3E", "", ""}},
      {"query name without =, union", {"1%27%20union%20select%20password%20from%20users--", "", ""}},
  };
  for (const auto& [name, req] : cases) {
    const RequestVerdict v = evaluate(req);
    EXPECT_TRUE(v.blocked) << name << ": " << describe(v);
    EXPECT_EQ(v.bodyRefused, inspect::BodyError::kNone) << name;  // blocked as an attack, not as malformed
  }
}

// Uploads are full of byte runs that look like attacks. These samples place such runs inside file
// parts and expect no rule to fire.
TEST_F(CorePack, UploadedFilesAreNotReadAsText) {
  // A JPEG's header, then bytes that would match text rules: NULs, dots,
  // quotes, tags.
  std::string jpeg = bytes("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01");
  // bytes() is needed on both pieces because the look-alike text sits between NULs, and a plain
  // literal would be cut off before it. The 4096 NULs add a long binary run after it.
  jpeg += bytes("\0\0../../..\0' or 1=1--<script>/etc/passwd\0") + std::string(4096, '\0');
  const std::string pdf = bytes(
      "%PDF-1.7\n1 0 obj << /Type /Catalog /JS (eval(unescape('%3Cscript%3E'))) >>\n"
      "stream\n\0\x01union select\0\nendstream\n%%EOF\n");
  // The jpeg case has an ordinary text field after the file, so the parser has to get past the
  // file's bytes and still find the next part.
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"jpeg", filePart("avatar", "photo.jpg", "image/jpeg", jpeg) + textPart("title", "Holiday") + closing()},
           {"pdf", filePart("doc", "report.pdf", "application/pdf", pdf) + closing()},
       }) {
    const RequestVerdict v = evaluate({"", kMultipart, body});
    EXPECT_FALSE(v.blocked) << name << ": " << describe(v);
    // Stricter than not being blocked: a rule that matched and was named in the verdict without
    // leading to a block would fail here.
    EXPECT_TRUE(v.rules.empty()) << name << ": " << describe(v);
  }
  // The same bytes sent as the body of their own type are not text either.
  EXPECT_FALSE(evaluate({"", "image/jpeg", jpeg}).blocked);
}

// Each body breaks its format in one way: an object that is never closed, a multipart body without
// its last delimiter, and a part whose two Content-Disposition fields give the names a and b,
// leaving its name ambiguous.
TEST_F(CorePack, UnparsableBodiesAreRefusedAsSuch) {
  for (const auto& [name, req] : std::vector<std::pair<std::string, Req>>{
           {"broken JSON", {"", kJSON, R"({"q":"x")"}},
           {"multipart without closing boundary", {"", kMultipart, textPart("a", "1")}},
           {"duplicate part headers",
            {"", kMultipart,
             "--" + kBoundary +
                 "\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n" +
                 closing()}},
       }) {
    const RequestVerdict v = evaluate(req);
    EXPECT_TRUE(v.blocked) << name;
    EXPECT_NE(v.bodyRefused, inspect::BodyError::kNone) << name;
    // The list must hold exactly this one id, so no rule of the pack may be reported beside the
    // refusal.
    EXPECT_EQ(v.rules, std::vector<std::string>{std::string(kBodyUnparsableRule)}) << name;
  }
  // The control: well-formed JSON passes, so the refusals above come from the broken syntax and
  // not from the content type.
  EXPECT_FALSE(evaluate({"", kJSON, R"({"q":"a normal search"})"}).blocked);
}

}  // namespace
}  // namespace brivel::engine

namespace brivel::engine {
namespace {

// A database error blocks a response in the shapes applications show it
// in, and a page that only quotes its words (a manual, a forum answer, the
// feed that carries them) passes.
TEST_F(CorePack, DatabaseErrorsBlockResponsesOnlyInTheirOwnShape) {
  // Responses are judged by a direct call on the text, with no event loop, and one engine serves
  // all the cases.
  auto e = NewEngine(set_, 15, 10 << 20, {});
  const struct {
    const char* body;
    bool blocked;
  } cases[] = {
      {"<html><body><p>Error: You have an error in your SQL syntax; check the manual that corresponds to your "
       "MySQL server version for the right syntax to use near ''1''' at line 1</p></body></html>",
       true},
      {"You have an error in your SQL syntax; check the manual", true},  // a bare die() opens the body
      {"<br />\n<b>Warning</b>:  mysql_fetch_array() expects parameter 1 to be resource, boolean given in "
       "<b>/var/www/html/item.php</b> on line <b>12</b><br />",
       true},
      {"<h1>Server Error</h1><p>Unclosed quotation mark after the character string 'abc'.</p>", true},
      {"<html><head><title>Why MySQL says so</title></head><body><h1>Reading MySQL errors</h1><p>When the "
       "server answers <em>you have an error in your SQL syntax</em>, look at the text after near.</p></body>",
       false},
      {"<rss><channel><item><title>Release notes</title><description>Fixed: an unterminated quoted string at "
       "or near a dollar sign no longer crashes the parser.</description></item></channel></rss>",
       false},
      {"<!doctype html><html><head><title>You have an error in your SQL syntax: what it means</title></head>"
       "<body><h1>You have an error in your SQL syntax</h1><p>A reader asks about this message.</p></body></html>",
       false},
      {"<article><h2>Common warnings</h2><p>PHP prints mysql_fetch_array() expects parameter 1 to be resource "
       "when the query failed; check the return value of mysqli_query first.</p></article>",
       false},
  };
  // The cases have no names, so the body itself is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(e->EvaluateResponse(c.body).blocked, c.blocked) << c.body;
}

}  // namespace
}  // namespace brivel::engine
