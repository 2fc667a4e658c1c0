/*
 * Checks how request bodies are split into fields, names and files, and which error a malformed,
 * ambiguous or oversized body gives. Most cases are rows that runTable sends through ParseBody,
 * where the declared content type picks the reading; it compares the error and, for accepted
 * bodies, the fields flattened by fieldsOf. Direct calls to the single parsers cover what the rows
 * do not hold, such as the list of names, cut bodies and extreme nesting. The multipart tests
 * build their input with part and add the closing boundary themselves. Since fields can be views
 * into the body, a body string has to outlive the result read from it.
 */
#include "inspect/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivel::inspect {
namespace {

// "name=value" for each field, in order: what a table compares.
std::vector<std::string> fieldsOf(const ParsedBody& b) {
  std::vector<std::string> out;
  // Name and value are copied, so the list stays valid after the body is gone. A value without a
  // name, such as a top-level JSON scalar or plain text, comes out as "=x".
  for (const BodyField& f : b.fields) out.push_back(std::string(f.name) + "=" + std::string(f.value));
  return out;
}

// Reads value, not name: an entry of b.names carries the decoded key in value, while its name can
// hold the whole path to it ("user.$ne" for the key "$ne"). Order and duplicates are kept.
std::vector<std::string> namesOf(const ParsedBody& b) {
  std::vector<std::string> out;
  for (const BodyField& f : b.names) out.push_back(std::string(f.value));
  return out;
}

using Strings = std::vector<std::string>;

// One row of a table. The strings are owned here, so the views that ParseBody returns for a row
// stay valid while runTable compares them.
struct Case {
  std::string name;
  std::string contentType;
  std::string body;
  BodyError error;
  Strings fields;  // compared only when the body is accepted
};

// Uses EXPECT throughout, so one failing row does not hide the rows after it; c.name tells which
// one failed. For a refused body the fields go unchecked, so the empty list in such rows does not
// claim that nothing was read before the error.
void runTable(const std::vector<Case>& cases, const BodyLimits& limits = {}) {
  for (const Case& c : cases) {
    const ParsedBody b = ParseBody(c.contentType, c.body, limits);
    // Comparing the names of the errors instead of the enum values makes a failure print words.
    EXPECT_EQ(BodyErrorName(b.error), BodyErrorName(c.error)) << c.name;
    if (c.error == BodyError::kNone) {
      EXPECT_EQ(fieldsOf(b), c.fields) << c.name;
    }
  }
}

// These are std::string and not character arrays so that rows can append parameters with "+", as
// in kForm + "; charset=UTF-8".
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kJSON = "application/json";
const std::string kXML = "application/xml";

// Splitting comes before decoding, and odd pairs are kept where they hold anything. In
// "%24ne=1&&=v&x=%zz" the empty piece between the two "&" gives nothing, "=v" gives a value with
// an empty name, and "%zz", being no escape, stays as written. A piece without "=" such as "c" is
// a name with an empty value.
TEST(ParseBody, Form) {
  runTable({
      {"pairs decoded", kForm, "a=1&b=%3Cx%3E+y&c", BodyError::kNone, {"a=1", "b=<x> y", "c="}},
      {"names decoded, empties skipped", kForm, "%24ne=1&&=v&x=%zz", BodyError::kNone, {"$ne=1", "=v", "x=%zz"}},
      {"a semicolon is data in a body", kForm, "q=a;b", BodyError::kNone, {"q=a;b"}},
      {"charset read", kForm + "; charset=UTF-8", "a=1", BodyError::kNone, {"a=1"}},
      {"EBCDIC refused", kForm + "; charset=ibm037", "\x81~\xF1", BodyError::kEncoding, {}},
      {"UTF-7 refused", kForm + ";charset=utf-7", "a=+ADw-script", BodyError::kEncoding, {}},
      {"two charsets", kForm + "; charset=utf-8; charset=utf-16", "a=1", BodyError::kConflict, {}},
  });
  // A name is listed once per occurrence, so the repeated "a" appears twice, and "%3Cscript%3E" is
  // listed decoded.
  const ParsedBody b = ParseForm("a=1&%3Cscript%3E&a=2", {});
  EXPECT_EQ(namesOf(b), (Strings{"a", "<script>", "a"}));
}

// Object keys are joined with "." and array positions written as "[n]", so {"a":{"b":[{"c":"x"}]}}
// yields "a.b[0].c=x". Numbers and literals keep their source spelling (2E7 stays 2E7). The errors
// differ by cause: a byte that cannot stand where it does is kSyntax, while input that ends too
// early is kUnterminated, as in "[tru". Raw string literals pass the backslashes on to the parser;
// an unpaired surrogate becomes U+FFFD.
TEST(ParseBody, JSON) {
  runTable({
      {"nested paths", kJSON, R"({"a":{"b":[{"c":"x"},2]},"d":true,"e":null})", BodyError::kNone,
       {"a.b[0].c=x", "a.b[1]=2", "d=true", "e=null"}},
      {"escapes decoded", kJSON, R"({"q":"\u003cscript\u003e","id":"1\u0027 or 1=1--","t":"a\"b\\c\/\n"})",
       BodyError::kNone, {"q=<script>", "id=1' or 1=1--", "t=a\"b\\c/\n"}},
      {"surrogates", kJSON, R"(["\ud83d\ude00","\ud800x"])", BodyError::kNone, {"[0]=\xF0\x9F\x98\x80", "[1]=\xEF\xBF\xBDx"}},
      {"top-level scalar", kJSON, " \"x\" ", BodyError::kNone, {"=x"}},
      {"numbers", kJSON, "[0,-1.5e+3,2E7]", BodyError::kNone, {"[0]=0", "[1]=-1.5e+3", "[2]=2E7"}},
      {"byte order mark", kJSON, "\xEF\xBB\xBF{}", BodyError::kNone, {}},
      {"+json", "application/vnd.api+json", R"({"k":"v"})", BodyError::kNone, {"k=v"}},
      {"trailing garbage", kJSON, R"({"a":1}x)", BodyError::kSyntax, {}},
      {"two documents", kJSON, R"({"a":1}{"a":2})", BodyError::kSyntax, {}},
      {"single quotes", kJSON, R"({'a':1})", BodyError::kSyntax, {}},
      {"trailing comma", kJSON, R"({"a":1,})", BodyError::kSyntax, {}},
      {"bad escape", kJSON, R"(["\x41"])", BodyError::kSyntax, {}},
      {"raw control character", kJSON, "[\"a\nb\"]", BodyError::kSyntax, {}},
      {"leading zero", kJSON, "[01]", BodyError::kSyntax, {}},
      {"unterminated object", kJSON, R"({"a":"b")", BodyError::kUnterminated, {}},
      {"unterminated string", kJSON, R"({"a":"b)", BodyError::kUnterminated, {}},
      {"cut literal", kJSON, "[tru", BodyError::kUnterminated, {}},
      {"comment", kJSON, "/*x*/{}", BodyError::kSyntax, {}},
      {"charset utf-16", kJSON + "; charset=utf-16", "{}", BodyError::kEncoding, {}},
  });
  const ParsedBody b = ParseJSON(R"({"user":{"$ne":{}},"<k>":[]})", {});
  EXPECT_EQ(namesOf(b), (Strings{"user", "$ne", "<k>"}));
  // The second name is the inner key: its value is only "$ne", but its name is the path from the
  // root.
  EXPECT_EQ(b.names[1].name, "user.$ne");
  EXPECT_TRUE(b.fields.empty());  // keys without values are still names
}

// Depth counts open containers: {"a":{"b":[1]}} is object, object, array, hence 3. The field limit
// counts keys and values together: {"a":1,"b":2} makes two names and two fields, which fills the
// limit of 4, and the key "c" would be the fifth entry.
TEST(ParseBody, JSONLimits) {
  BodyLimits small;
  small.maxDepth = 3;
  small.maxFields = 4;
  runTable(
      {
          {"depth 3", kJSON, R"({"a":{"b":[1]}})", BodyError::kNone, {"a.b[0]=1"}},
          {"depth 4", kJSON, R"({"a":{"b":[[1]]}})", BodyError::kTooDeep, {}},
          {"four entries", kJSON, R"({"a":1,"b":2})", BodyError::kNone, {"a=1", "b=2"}},
          {"five entries", kJSON, R"({"a":1,"b":2,"c":3})", BodyError::kTooManyFields, {}},
          {"empty arrays count nothing", kJSON, "[[],[],[],[],[],[]]", BodyError::kNone, {}},
      },
      small);
  // Hostile: nesting far past any limit is refused without recursing that
  // deep, whatever the configured depth (the ceiling bounds the stack).
  BodyLimits huge;
  huge.maxDepth = SIZE_MAX;
  // With the field limit out of the way too, only the depth check can end the parse.
  huge.maxFields = SIZE_MAX;
  EXPECT_EQ(ParseJSON(std::string(1'000'000, '['), huge).error, BodyError::kTooDeep);
  EXPECT_EQ(ParseJSON(std::string(100'000, '{'), {}).error, BodyError::kSyntax);  // a key was due
  // A million values: refused at the default limit, having kept no more.
  std::string many = "[";
  for (int i = 0; i < 1'000'000; ++i) many += "1,";
  // The last "1" has no comma after it, so the array is well formed and the number of its values
  // is the only reason to refuse it.
  many += "1]";
  const ParsedBody b = ParseJSON(many, {});
  EXPECT_EQ(b.error, BodyError::kTooManyFields);
  // Array elements have no keys, so no names use up the shared limit and the fields alone can
  // reach it.
  EXPECT_EQ(b.fields.size(), BodyLimits{}.maxFields);
}

// The last argument, true, says that the body was cut, which turns an early end from kUnterminated
// into success. What happens to the unfinished piece depends on the format, as the three calls
// show.
TEST(ParseBody, TruncatedBodiesKeepWhatWasRead) {
  // The string for "b" has no closing quote, so its value is dropped and only the complete "a"
  // remains.
  const ParsedBody j = ParseJSON(R"({"a":"x","b":"<scr)", {}, true);
  EXPECT_EQ(j.error, BodyError::kNone);
  EXPECT_EQ(fieldsOf(j), Strings{"a=x"});
  // A syntax error is one whether or not the body was cut.
  EXPECT_EQ(ParseJSON(R"({"a" "x")", {}, true).error, BodyError::kSyntax);
  // Here the unfinished content is kept: the last part's bytes up to the cut become its value. The
  // boundary is passed directly, so no content type is parsed.
  const ParsedBody m = ParseMultipart("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n<script>al", "b", {}, true);
  EXPECT_EQ(m.error, BodyError::kNone);
  EXPECT_EQ(fieldsOf(m), Strings{"a=<script>al"});
  // The "2" is dropped because the input ends before any tag closes that text.
  const ParsedBody x = ParseXML("<a><b>1</b><c>2", {}, true);
  EXPECT_EQ(x.error, BodyError::kNone);
  EXPECT_EQ(fieldsOf(x), Strings{"/a/b=1"});
}

// Builds one part, from its delimiter line to the line break after the content. That last break
// belongs to the following delimiter and not to the value, so content "1" is read back as "1".
// Several headers are joined with "\r\n" by the caller, with none after the last.
std::string part(std::string_view headers, std::string_view content, std::string_view boundary = "XyZ") {
  return "--" + std::string(boundary) + "\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(ParseBody, Multipart) {
  // The boundary has to match the default that part uses, and the one written out in end.
  const std::string mp = "multipart/form-data; boundary=XyZ";
  const std::string end = "--XyZ--\r\n";
  // The length 11 is given because the prefix contains zero bytes; built from the pointer alone,
  // the string would stop after the first four.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + "' or 1=1 <script> ../../etc/passwd";
  // A part must say one thing only: a repeated disposition, content type, name or file name is
  // kConflict, and so is a missing name. Broken framing or header syntax is kSyntax, and a
  // declared encoding that is not read is kEncoding. The 71-byte boundary is one longer than
  // multipart allows. In the "boundary continued by text" row, "--XyZX" begins like a delimiter
  // without being one, and the whole body is refused.
  runTable({
      {"fields and a file", mp,
       part("Content-Disposition: form-data; name=\"a\"", "1") +
           part("Content-Disposition: form-data; name=\"pic\"; filename=\"me.jpg\"\r\nContent-Type: image/jpeg", jpeg) +
           part("content-disposition: form-data; name=b", "x\r\ny") + end,
       BodyError::kNone, {"a=1", "b=x\r\ny"}},
      {"preamble and epilogue", mp, "ignored\r\n" + part("Content-Disposition: form-data; name=\"a\"", "1") + end + "junk",
       BodyError::kNone, {"a=1"}},
      {"quoted boundary, padding", "multipart/form-data; boundary=\"XyZ\"",
       "--XyZ  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--", BodyError::kNone, {"a=1"}},
      {"empty value", mp, part("Content-Disposition: form-data; name=\"a\"", "") + end, BodyError::kNone, {"a="}},
      {"no closing boundary", mp, part("Content-Disposition: form-data; name=\"a\"", "1"), BodyError::kUnterminated, {}},
      {"no boundary at all", mp, std::string(100'000, 'x'), BodyError::kUnterminated, {}},
      {"no boundary parameter", "multipart/form-data", part("Content-Disposition: form-data; name=\"a\"", "1") + end,
       BodyError::kSyntax, {}},
      {"boundary too long", "multipart/form-data; boundary=" + std::string(71, 'b'), "x", BodyError::kSyntax, {}},
      {"two boundaries", mp + "; boundary=Other", part("Content-Disposition: form-data; name=\"a\"", "1") + end,
       BodyError::kConflict, {}},
      {"two dispositions", mp,
       part("Content-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"", "1") + end,
       BodyError::kConflict, {}},
      {"two content types", mp,
       part("Content-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\nContent-Type: text/html", "1") + end,
       BodyError::kConflict, {}},
      {"two names", mp, part("Content-Disposition: form-data; name=\"a\"; name=\"b\"", "1") + end, BodyError::kConflict, {}},
      {"no name", mp, part("Content-Disposition: form-data", "1") + end, BodyError::kConflict, {}},
      {"no disposition", mp, part("Content-Type: text/plain", "1") + end, BodyError::kConflict, {}},
      {"not form-data", mp, part("Content-Disposition: attachment; name=\"a\"", "1") + end, BodyError::kSyntax, {}},
      {"bare LF in headers", mp,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\nX: y\r\n\r\n1\r\n" + end, BodyError::kSyntax, {}},
      {"bare CR in headers", mp,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\rContent-Disposition: form-data; name=\"b\"\r\n\r\n1\r\n" + end,
       BodyError::kSyntax, {}},
      {"folded header", mp, part("Content-Disposition: form-data;\r\n name=\"a\"", "1") + end, BodyError::kSyntax, {}},
      {"space before colon", mp, part("Content-Disposition : form-data; name=\"a\"", "1") + end, BodyError::kSyntax, {}},
      {"unterminated quote", mp, part("Content-Disposition: form-data; name=\"a", "1") + end, BodyError::kSyntax, {}},
      {"base64 part", mp,
       part("Content-Disposition: form-data; name=\"a\"\r\nContent-Transfer-Encoding: base64", "PHNjcmlwdD4=") + end,
       BodyError::kEncoding, {}},
      {"UTF-7 part", mp,
       part("Content-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain; charset=utf-7", "+ADw-") + end,
       BodyError::kEncoding, {}},
      {"boundary continued by text", mp,
       part("Content-Disposition: form-data; name=\"a\"", "1") + "--XyZX\r\n" + end, BodyError::kSyntax, {}},
      {"endless headers", mp, "--XyZ\r\nX-Pad: " + std::string(2 * kMaxPartHeaderBytes, 'a') + "\r\n\r\n1\r\n" + end,
       BodyError::kSyntax, {}},
      {"two file names", mp,
       part("Content-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"; filename*=UTF-8''a.php", "x") + end,
       BodyError::kConflict, {}},
  });
  // Held: the fields are views into the body.
  const std::string uploads =
      part("Content-Disposition: form-data; name=\"pic\"; filename=\"me.jpg\"\r\nContent-Type: image/jpeg", jpeg) +
      part("Content-Disposition: form-data; name=\"doc\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "%PDF-1.7") + end;
  const ParsedBody b = ParseBody(mp, uploads, {});
  ASSERT_EQ(b.error, BodyError::kNone);
  // ASSERT and not EXPECT, since the lines below index into files.
  ASSERT_EQ(b.files.size(), 2u);
  // File contents are no field; but one named by filename* alone is a field
  // to PHP, which reads only filename, and so it is inspected as one too.
  EXPECT_EQ(fieldsOf(b), (Strings{"doc=%PDF-1.7"}));
  EXPECT_EQ(b.files[0].field, "pic");
  EXPECT_EQ(b.files[0].filename, "me.jpg");
  EXPECT_EQ(b.files[0].type, "image/jpeg");
  // substr stops at the end of the string, so this holds whether or not the content is longer than
  // kFileHeadBytes.
  EXPECT_EQ(b.files[0].head, jpeg.substr(0, kFileHeadBytes));
  // The "UTF-8''" prefix is removed and the escapes decoded: "%C3%A9" becomes the two bytes of
  // "é".
  EXPECT_EQ(b.files[1].filename, "r\xC3\xA9sum\xC3\xA9.pdf");
  // A file part still contributes its name, even though its content is no field.
  EXPECT_EQ(namesOf(b), (Strings{"pic", "doc"}));

  // A file to the rules on file names, and its content a field.
  const std::string extended =
      part("Content-Disposition: form-data; name=\"q\"; filename*=UTF-8''a.txt", "1' union select 1--") + end;
  const ParsedBody ext = ParseBody(mp, extended, {});
  ASSERT_EQ(ext.error, BodyError::kNone);
  ASSERT_EQ(ext.files.size(), 1u);
  EXPECT_EQ(ext.files[0].filename, "a.txt");
  EXPECT_EQ(fieldsOf(ext), (Strings{"q=1' union select 1--"}));
}

// Each part adds a name and a field, so 5000 parts ask for 10000 entries. The limit holds for both
// lists together, which is why their sizes are added.
TEST(ParseBody, MultipartPartCountIsLimited) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += part("Content-Disposition: form-data; name=\"a\"", "1");
  body += "--XyZ--";
  const ParsedBody b = ParseBody("multipart/form-data; boundary=XyZ", body, {});
  EXPECT_EQ(b.error, BodyError::kTooManyFields);
  EXPECT_LE(b.fields.size() + b.names.size(), BodyLimits{}.maxFields);
}

// Paths are element names after "/", with "@" before an attribute; siblings of the same name get
// no index, so both <b> elements report "/a/b". A child element splits the text around it, but
// comments and CDATA do not: "x<!-- c --><![CDATA[<script>]]><b/>y" gives "x<script>" and then
// "y". Predefined and numeric references are decoded, while one declared in a DOCTYPE stays as
// "&x;".
TEST(ParseBody, XML) {
  runTable({
      {"elements and attributes", kXML, R"(<?xml version="1.0" encoding="UTF-8"?><a id="7"><b>x &lt;y&gt;</b><c/><b>&#x3c;z&#62;</b></a>)",
       BodyError::kNone, {"/a/@id=7", "/a/b=x <y>", "/a/b=<z>"}},
      {"SOAP", "application/soap+xml",
       R"(<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body><m:Get xmlns:m="urn:x"><m:id>1' or '1'='1</m:id></m:Get></soap:Body></soap:Envelope>)",
       BodyError::kNone,
       {"/soap:Envelope/@xmlns:soap=http://www.w3.org/2003/05/soap-envelope", "/soap:Envelope/soap:Body/m:Get/@xmlns:m=urn:x",
        "/soap:Envelope/soap:Body/m:Get/m:id=1' or '1'='1"}},
      {"CDATA, comments, mixed text", "text/xml", "<a>x<!-- c --><![CDATA[<script>]]><b/>y</a>", BodyError::kNone,
       {"/a=x<script>", "/a=y"}},
      {"entities are not expanded", kXML,
       "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"> <!-- ] > -->]><a>&x;</a>", BodyError::kNone, {"/a=&x;"}},
      {"mismatched tags", kXML, "<a><b></a></b>", BodyError::kSyntax, {}},
      {"two roots", kXML, "<a/><b/>", BodyError::kSyntax, {}},
      {"text outside the root", kXML, "x<a/>", BodyError::kSyntax, {}},
      {"not XML", kXML, "hello", BodyError::kSyntax, {}},
      {"unclosed", kXML, "<a><b>x</b>", BodyError::kUnterminated, {}},
      {"duplicate attribute", kXML, R"(<a x="1" x="2"/>)", BodyError::kConflict, {}},
      {"unquoted attribute", kXML, "<a x=1/>", BodyError::kSyntax, {}},
      {"UTF-16 declared", kXML, R"(<?xml version="1.0" encoding="UTF-16"?><a/>)", BodyError::kEncoding, {}},
      {"UTF-16 mark", kXML, "\xFF\xFE<\0a\0/\0>\0", BodyError::kEncoding, {}},
      {"DOCTYPE after the root", kXML, "<a/><!DOCTYPE a>", BodyError::kSyntax, {}},
  });
  BodyLimits shallow;
  shallow.maxDepth = 2;
  EXPECT_EQ(ParseXML("<a><b/></a>", shallow).error, BodyError::kNone);
  // A self-closing element counts as a level, so <c/> is the third.
  EXPECT_EQ(ParseXML("<a><b><c/></b></a>", shallow).error, BodyError::kTooDeep);
  std::string deep;
  // No tag is ever closed, so kTooDeep shows that the depth check acts before the end of input is
  // reached.
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  EXPECT_EQ(ParseXML(deep, {}).error, BodyError::kTooDeep);
}

// When text also parses as JSON, its decoded fields come first and the untouched text follows
// under an empty name. Binary types yield no such raw value, only the fields of a document that
// parses.
TEST(ParseBody, TextAndBinaryBodies) {
  // Text is one value; JSON sent as text is read as JSON as well.
  runTable({
      {"no type", "", "hello <b>", BodyError::kNone, {"=hello <b>"}},
      {"text/plain JSON", "text/plain", R"({"q":"\u003cscript\u003e"})", BodyError::kNone,
       {"q=<script>", R"(={"q":"\u003cscript\u003e"})"}},
      {"broken JSON as text is still text", "text/plain", "{not json", BodyError::kNone, {"={not json"}},
      {"text in EBCDIC", "text/plain; charset=cp500", "x", BodyError::kEncoding, {}},
      {"binary", "image/png", "\x89PNG' or 1=1", BodyError::kNone, {}},
      {"octet stream", "application/octet-stream", "<script>", BodyError::kNone, {}},
      // A document the application may decode whatever the type says.
      {"JSON declared binary", "application/octet-stream", R"( {"id":"1\u0027 or 1=1--"})", BodyError::kNone,
       {"id=1' or 1=1--"}},
      {"JSON array declared as an image", "image/png", R"([{"q":"<svg onload=x>"}])", BodyError::kNone,
       {"[0].q=<svg onload=x>"}},
      {"XML declared binary", "application/octet-stream", "<?xml version=\"1.0\"?><a>x' or 1=1</a>", BodyError::kNone,
       {"/a=x' or 1=1"}},
      // Not a document: no value, and never refused.
      {"broken JSON declared binary", "application/octet-stream", "{\"a\":", BodyError::kNone, {}},
      {"markup without a declaration", "image/png", "<a>x</a>", BodyError::kNone, {}},
  });
}

// Matching ignores case and parameters, and the suffixes "+json" and "+xml" count like the plain
// types. A type that is missing or cannot be read falls back to kText, so its body still yields a
// value.
TEST(BodyKindOf, DeclaredTypes) {
  const std::vector<std::pair<std::string, BodyKind>> cases = {
      {"application/x-www-form-urlencoded", BodyKind::kForm},
      {"Application/JSON; charset=utf-8", BodyKind::kJSON},
      {"application/problem+json", BodyKind::kJSON},
      {"multipart/form-data; boundary=x", BodyKind::kMultipart},
      {"text/xml", BodyKind::kXML},
      {"application/soap+xml; action=x", BodyKind::kXML},
      {"image/jpeg", BodyKind::kBinary},
      {"application/pdf", BodyKind::kBinary},
      {"text/plain", BodyKind::kText},
      {"", BodyKind::kText},
      {"json", BodyKind::kText},
      {"application/json x", BodyKind::kText},  // unreadable: its text is inspected as text
  };
  // Cast to int so that a failure prints plain numbers, followed by the content type.
  for (const auto& [type, kind] : cases) EXPECT_EQ(static_cast<int>(BodyKindOf(type)), static_cast<int>(kind)) << type;
}

}  // namespace
}  // namespace brivel::inspect
