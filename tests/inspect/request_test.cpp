#include "inspect/request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/strings.hpp"

namespace brivel::inspect {
namespace {

// A body delivered in pieces, optionally failing after them.
class PiecesBody : public http::BodyReader {
 public:
  PiecesBody(std::vector<std::string> pieces, bool fail = false) : pieces_(std::move(pieces)), fail_(fail) {}
  // Returns at most one piece per call, so readers have to cope with short reads. With "hello" and
  // room for two bytes it gives "he" and keeps "llo" for the next call. Pieces must not be empty:
  // a read of 0 bytes means the end of the body.
  http::Task<Result<size_t>> Read(std::span<char> buf) override {
    // Reached only when all pieces are handed out, so a failing body delivers its data first and
    // then breaks off.
    if (i_ == pieces_.size()) {
      if (fail_) co_return Error("unexpected EOF");
      co_return size_t{0};
    }
    std::string& p = pieces_[i_];
    const size_t n = std::min(buf.size(), p.size());
    std::copy(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    p.erase(0, n);
    // Moves on only when the piece is used up; otherwise the rest of a piece larger than the
    // buffer would be lost.
    if (p.empty()) ++i_;
    co_return n;
  }

 private:
  std::vector<std::string> pieces_;
  // Index of the piece being handed out; equal to the number of pieces once all are gone.
  size_t i_ = 0;
  bool fail_;
};

// Runs one coroutine to its end and returns its result. f is held by value until the context has
// finished, which a lambda that is itself a coroutine needs: its body reaches the captures through
// the lambda object.
template <typename T, typename F>
T run(F f) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  boost::asio::co_spawn(ioc, f(), [&](std::exception_ptr e, T v) {
    // Thrown from the handler, the exception leaves through ioc.run() and fails the calling test.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ioc.run();
  // The spawned coroutine keeps the context busy until its handler has run, so a value is present
  // here.
  return std::move(*out);
}

// The fixed parts each exercise one step of normalising: the method has mixed case, the path holds
// a quote and an escape, and the address is IPv6 with a port.
http::Request request(std::string query = "", std::vector<std::pair<std::string, std::string>> headers = {},
                      std::unique_ptr<http::BodyReader> body = nullptr, int64_t length = 0) {
  http::Request r;
  r.Method = "PoSt";
  r.URL.Path = "/a'b/%41";
  r.URL.RawQuery = std::move(query);
  r.RemoteAddr = "[2001:db8::1]:443";
  // Add keeps earlier values, so a name listed twice gives a header with two values.
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  // A request without a body still gets a reader, so Body can be read without a null check.
  r.Body = body ? std::move(body) : std::make_unique<http::EmptyBody>();
  r.ContentLength = length;
  return r;
}

// Matches the name exactly, so callers pass it in the form DecomposeRequest stores, which is lower
// case for query arguments and headers. Values keep the order of the list.
std::vector<std::string> values(const FieldList& fields, std::string_view name) {
  std::vector<std::string> out;
  for (const Field& f : fields) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

// Expects the read to succeed and uses the body up, so it belongs after everything else that reads
// the request.
std::string readAll(http::Request& r) {
  return run<std::string>([&]() -> http::Task<std::string> { co_return *co_await http::ReadAll(*r.Body); });
}

TEST(DecomposeRequest, FieldsAreNormalised) {
  auto r = request("id=1&id=2&A=%3Cb%3E&bad=%zz&semi=1;x&q=a+b",
                   {{"User-Agent", "Mozilla SELECT"},
                    {"Accept", "application/xhtml+xml"},
                    {"X-Twice", "first"},
                    {"X-Twice", "second"},
                    {"Cookie", "a=1; session=\"Quoted\"; bad\"=x; =empty"},
                    {"Cookie", "a=2"}});
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  // "%41" decodes to "A", which is then lowered; the quote passes through unchanged.
  EXPECT_EQ(d.URI, "/a'b/a");
  EXPECT_EQ(d.Method, "post");
  EXPECT_EQ(values(d.Args, "id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(values(d.Args, "a"), std::vector<std::string>{"<b>"});
  EXPECT_EQ(values(d.Args, "q"), std::vector<std::string>{"a b"});
  EXPECT_EQ(values(d.Args, "bad"), std::vector<std::string>{"%zz"});  // a bad escape no longer hides the pair
  EXPECT_TRUE(values(d.Args, "semi").empty());                         // dropped from the forwarded query too
  EXPECT_EQ(values(d.Headers, "user-agent"), std::vector<std::string>{"mozilla select"});
  // Headers go through the same decoding as query values, which turns "+" into a space. Rules have
  // to be written for that form.
  EXPECT_EQ(values(d.Headers, "accept"), std::vector<std::string>{"application/xhtml xml"});
  EXPECT_EQ(values(d.Headers, "x-twice"), (std::vector<std::string>{"first", "second"}));
  // Both Cookie headers feed one list, in the order they were sent.
  EXPECT_EQ(values(d.Cookies, "a"), (std::vector<std::string>{"1", "2"}));
  // The quotes around a cookie value are removed, whereas a quote in the name, as in the next
  // check, drops the cookie.
  EXPECT_EQ(values(d.Cookies, "session"), std::vector<std::string>{"quoted"});
  EXPECT_TRUE(values(d.Cookies, "bad\"").empty());
  EXPECT_EQ(d.RemoteAddr, "2001:db8::1");
  EXPECT_EQ(d.Body, "");
}

// What backends read must be what rules see: every value of a repeated name,
// names differing in case, and text around a stray "%".
TEST(DecomposeRequest, NoValueEscapesInspection) {
  auto r = request("q=1&q=%27%20or%201%3D1&Q=%3Cscript%3E&z=%", {{"X-A", "harmless"}, {"x-a", "<SVG onload>"}});
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(values(d.Args, "q"), (std::vector<std::string>{"1", "' or 1=1", "<script>", "1,' or 1=1,<script>"}));
  EXPECT_EQ(values(d.Args, "z"), std::vector<std::string>{"%"});
  EXPECT_EQ(values(d.Headers, "x-a"), (std::vector<std::string>{"harmless", "<svg onload>"}));

  auto form = request("", {}, std::make_unique<http::StringBody>("q=%27%20UNION%20SELECT%20pw%20FROM%20users&z=%"), 46);
  EXPECT_EQ(run<RequestData>([&] { return DecomposeRequest(form, 0); }).Body, "q=' union select pw from users&z=%");
}

// "source name=value" for each field: where each value was found.
std::vector<std::string> located(const FieldList& fields) {
  // The source is part of the string, so a value found in the right place by name but in the wrong
  // part of the request still fails.
  std::vector<std::string> out;
  for (const Field& f : fields) out.push_back(std::string(SourceName(f.source)) + " " + f.name + "=" + f.value);
  return out;
}

// Copies the text, so the body does not depend on what the view points to.
std::unique_ptr<http::BodyReader> body(std::string_view text) { return std::make_unique<http::StringBody>(std::string(text)); }

// A value that is base64 of text is inspected decoded as well, under its
// own name, wherever it was sent.
TEST(DecomposeRequest, Base64TextIsInspectedDecodedToo) {
  const std::string sqli = "JyB1bmlvbiBzZWxlY3QgcGFzc3dvcmQgZnJvbSB1c2Vycy0t";  // ' union select password from users--
  auto r = request("d=" + sqli + "&t=d41d8cd98f00b204e9800998ecf8427e",
                   {{"X-Data", sqli}, {"Cookie", "s=" + sqli}, {"Content-Type", "application/json"}},
                   body("{\"p\":\"PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\"}"), 44);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  const std::vector<std::string> decoded{ToLowerASCII(sqli), "' union select password from users--"};
  EXPECT_EQ(values(d.Args, "d"), decoded);
  EXPECT_EQ(values(d.Args, "t"), std::vector<std::string>{"d41d8cd98f00b204e9800998ecf8427e"});
  EXPECT_EQ(values(d.Args, "p"), (std::vector<std::string>{"phnjcmlwdd5hbgvydcgxktwvc2nyaxb0pg==", "<script>alert(1)</script>"}));
  EXPECT_EQ(values(d.Headers, "x-data"), decoded);
  EXPECT_EQ(values(d.Cookies, "s"), decoded);

  // Credentials after a scheme, the parts of a token, padding sent escaped.
  const std::string token = "eyJhbGciOiJub25lIn0.eyJ1c2VyIjoiJyBvciAxPTEtLSJ9.";
  auto parts = request("", {{"Authorization", "Basic JyBvciAxPTEtLTpzZWNyZXQ="},
                            {"X-Token", token},
                            {"Cookie", "p=JyBvciAxPTEtLTpzZWNyZXQ%3D"}});
  const RequestData p = run<RequestData>([&] { return DecomposeRequest(parts, 0); });
  EXPECT_EQ(values(p.Headers, "authorization").back(), "' or 1=1--:secret");
  EXPECT_EQ(values(p.Headers, "x-token"),
            (std::vector<std::string>{ToLowerASCII(token), "{\"alg\":\"none\"}", "{\"user\":\"' or 1=1--\"}"}));
  EXPECT_EQ(values(p.Cookies, "p").back(), "' or 1=1--:secret");

  // Each part of a token adds a value under the same name, to a list that
  // grows as they are added.
  auto alone = request("", {{"Cookie", "a-session-cookie-name=" + token}});
  const RequestData a = run<RequestData>([&] { return DecomposeRequest(alone, 0); });
  EXPECT_EQ(values(a.Cookies, "a-session-cookie-name").size(), 3u);
}

// A value and the names after it across a raw "&" are inspected as one more
// value when they could be one text to an application reading the raw query.
TEST(DecomposeRequest, QueryTextSplitByAmpersandIsInspectedJoined) {
  struct Case {
    std::string query;
    std::vector<std::string> q;  // the values of q, the joined text last
  };
  const Case cases[] = {
      {"q=1 union/*&*/select password from users&page=2", {"1 union/*", "1 union/*&*/select password from users"}},
      {"q=%3Csvg&onload=alert(1)%3E", {"<svg", "<svg&onload=alert(1)>"}},  // a tag left open: the next pair joins too
      {"q=x&flag&debug&page=2", {"x", "x&flag&debug"}},                   // names without "=" join
      {"q=shoes&page=2&sort=asc", {"shoes"}},                              // ordinary pairs do not
      {"q=%3Cb%3E&page=2", {"<b>"}},
      {"flag&q=shoes", {"shoes"}},
  };
  for (const Case& c : cases) {
    auto r = request(c.query);
    const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
    EXPECT_EQ(values(d.Args, "q"), c.q) << c.query;
  }
  // Bounded: every element joins one text at most.
  std::string endless = "q=%3C";
  for (int i = 0; i < 10000; ++i) endless += "&n" + std::to_string(i);
  auto r = request(endless);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  size_t total = 0;
  for (const Field& f : d.Args) total += f.value.size();
  EXPECT_LE(total, 2 * endless.size());
  EXPECT_EQ(values(d.Args, "q").size(), 2u);
}

// A name given more than once is inspected with its values joined by commas
// as well (how ASP.NET reads it), in the query and in a form body alike, when
// a value before the last opens something (a comment, a tag, a quote).
TEST(DecomposeRequest, RepeatedNamesAreInspectedJoined) {
  struct Case {
    std::string query;
    std::string form;
    std::vector<std::string> id;  // the values of id, the joined text last
  };
  const Case cases[] = {
      {"id=1/*&id=*/union/*&id=*/select 1", "", {"1/*", "*/union/*", "*/select 1", "1/*,*/union/*,*/select 1"}},
      {"id=x'&page=2&id=1", "", {"x'", "1", "x',1"}},
      {"id=1&page=2&id=%3Cb", "", {"1", "<b"}},  // only the last opens: a comma breaks nothing
      {"tag=a&tag=b&id=1&id=2", "", {"1", "2"}},   // plain values: nothing joined
      {"", "id=1%27&x=2&id=or%271", {"1'", "or'1", "1',or'1"}},
      {"id=1&page=2", "", {"1"}},  // no repeat, nothing joined
      {"id=1(&ID=2", "", {"1(", "2", "1(,2"}},  // names compared without case
      {"id=1", "id=2", {"1", "2"}},  // the query and the body are read apart
      {"id&id=1", "", {"", "1"}},    // a name without "=" has no value to join
  };
  for (const Case& c : cases) {
    auto r = c.form.empty() ? request(c.query)
                            : request(c.query, {{"Content-Type", "application/x-www-form-urlencoded"}}, body(c.form),
                                      static_cast<int64_t>(c.form.size()));
    const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
    EXPECT_EQ(values(d.Args, "id"), c.id) << c.query << " " << c.form;
  }
  // Bounded: each value joins one text.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "a=" + std::to_string(i) + "(&b=x&";
  auto r = request(many);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  size_t total = 0;
  for (const Field& f : d.Args) total += f.value.size();
  EXPECT_LE(total, 2 * many.size());
  EXPECT_EQ(values(d.Args, "a").size(), 5001u);
}

// Query and body values are one list (args), their names another
// (args_names), uploads a third; each keeps where it was found (a body's
// location as its format decoded it, the values normalised).
TEST(DecomposeRequest, BodiesBecomeFields) {
  // One ordinary field and one upload. The upload contributes its form name to the names and its
  // file name to the files, but its content to neither list.
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"Note\"\r\n\r\n<B>\r\n"
                                "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"A.PHP\"\r\n"
                                "Content-Type: image/gif\r\n\r\nGIF89a<?php\r\n--b--\r\n";
  // Each expected list starts with the query's entry, since the query comes before the body. A
  // query name is lowered ("Q" becomes "q"), but a body location keeps its case: {"U":{"N":...}}
  // is found at "U.N" while the key's own text is listed as "n".
  const struct {
    std::string name;
    std::string type;
    std::string body;
    std::vector<std::string> args;
    std::vector<std::string> names;
    std::vector<std::string> files;
  } cases[] = {
      {"form", "application/x-www-form-urlencoded", "A=%3Cx%3E&flag", {"args q=1", "form A=<x>", "form flag="},
       {"args q=q", "form A=a", "form flag=flag"}, {}},
      {"json", "application/json", R"({"U":{"N":"\u003cS\u003e"},"L":[1]})", {"args q=1", "json U.N=<s>", "json L[0]=1"},
       {"args q=q", "json U=u", "json U.N=n", "json L=l"}, {}},
      {"multipart", "multipart/form-data; boundary=b", multipart, {"args q=1", "multipart Note=<b>"},
       {"args q=q", "multipart Note=note", "multipart f=f"}, {"files f=a.php"}},
      {"xml", "text/xml", "<A k='V'>T</A>", {"args q=1", "xml /A/@k=v", "xml /A=t"},
       {"args q=q", "xml /A=a", "xml /A/@k=k"}, {}},
      {"text", "text/plain", "Hello", {"args q=1", "body =hello"}, {"args q=q"}, {}},
      {"binary", "image/png", "\x89PNG<script>", {"args q=1"}, {"args q=q"}, {}},
  };
  for (const auto& c : cases) {
    auto r = request("Q=1", {{"Content-Type", c.type}}, body(c.body), static_cast<int64_t>(c.body.size()));
    const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
    EXPECT_EQ(located(d.Args), c.args) << c.name;
    EXPECT_EQ(located(d.ArgNames), c.names) << c.name;
    EXPECT_EQ(located(d.Files), c.files) << c.name;
    EXPECT_EQ(d.BodyRefused, BodyError::kNone) << c.name;
    // Compared with the original bytes, because normalising must not leak into what the backend
    // receives.
    EXPECT_EQ(readAll(r), c.body) << c.name;  // forwarded as received
  }
}

TEST(DecomposeRequest, BodiesThatDoNotParseAreRefused) {
  // Compression matters only where the body has to be parsed: gzip makes JSON unreadable and is
  // refused, but leaves an image accepted. "identity" means no compression and changes nothing.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    BodyError want;
  } cases[] = {
      {"broken JSON", {{"Content-Type", "application/json"}}, R"({"a":)", BodyError::kUnterminated},
      {"compressed JSON", {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, "\x1f\x8b", BodyError::kEncoding},
      {"compressed upload", {{"Content-Type", "image/png"}, {"Content-Encoding", "gzip"}}, "\x1f\x8b", BodyError::kNone},
      {"identity", {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}}, "{}", BodyError::kNone},
  };
  for (const auto& c : cases) {
    auto r = request("", c.headers, body(c.body), static_cast<int64_t>(c.body.size()));
    // Refused even when no rule reads the fields.
    const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0, Parts{true, false, true, true, true}); });
    EXPECT_EQ(BodyErrorName(d.BodyRefused), BodyErrorName(c.want)) << c.name;
    EXPECT_TRUE(d.Args.empty()) << c.name;
  }
  // Cut by the inspection limit: what was read is inspected, the cut is no refusal.
  auto r = request("", {{"Content-Type", "application/json"}}, body(R"({"a":"<x>","b":"yyyyyyyyyyyy"})"), 29);
  // 16 bytes reach just past the opening quote of the second value: {"a":"<x>","b":" is what gets
  // parsed. "a" is complete and kept, "b" has no finished value and is dropped.
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 16); });
  EXPECT_TRUE(d.BodyOverLimit);
  EXPECT_EQ(d.BodyRefused, BodyError::kNone);
  EXPECT_EQ(located(d.Args), std::vector<std::string>{"json a=<x>"});
}

TEST(DecomposeRequest, HostIsInspectedAsAHeader) {
  auto r = request("", {{"X-A", "1"}});
  // Host is a field of the request apart from Header, so it appears among the inspected headers
  // only if DecomposeRequest adds it. The port stays.
  r.Host = "Shop.Example:8443";
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(values(d.Headers, "host"), std::vector<std::string>{"shop.example:8443"});
}

// The page of the same site that linked here, or of a site at a private
// address, is no evidence: only its path and query are inspected. Another
// site's address is inspected whole.
TEST(DecomposeRequest, RefererOfTheSameSiteIsInspectedWithoutItsOrigin) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"Referer", "http://10.0.0.5:8080/wiki/index.php?search=%2Fetc%2Fhosts", "/wiki/index.php?search=/etc/hosts"},
      {"Referer", "https://10.0.0.5:8080", ""},
      {"Origin", "http://10.0.0.5:8080", ""},
      {"Referer", "http://203.0.113.6:8080/wiki/", "http://203.0.113.6:8080/wiki/"},
      {"Referer", "http://user@10.0.0.5:8080/", "http://user@10.0.0.5:8080/"},
      // Private addresses and this machine, with or without a port.
      {"Referer", "http://10.0.0.6:8080/wiki/index.php?q=%2Fetc%2Fhosts", "/wiki/index.php?q=/etc/hosts"},
      {"Referer", "http://localhost/wiki/", "/wiki/"},
      {"Origin", "http://LOCALHOST:3000", ""},
      {"Referer", "http://127.0.0.1:8000/x.php", "/x.php"},
      {"Referer", "https://192.168.1.20/", "/"},
      {"Referer", "http://172.20.0.3/a", "/a"},
      {"Referer", "http://[::1]:3000/a", "/a"},
      {"Origin", "http://[fd00::5]", ""},
      {"Referer", "http://user@localhost/", "http://user@localhost/"},
      // Not private: link-local (cloud metadata), public, a name that begins like an address.
      {"Referer", "http://169.254.169.254/latest/", "http://169.254.169.254/latest/"},
      {"Referer", "http://172.32.0.1/a", "http://172.32.0.1/a"},
      {"Referer", "http://10.0.0.6.evil.example/a", "http://10.0.0.6.evil.example/a"},
      {"Referer", "http://localhost.evil.example/a", "http://localhost.evil.example/a"},
      {"X-Other", "http://10.0.0.5:8080/x", "http://10.0.0.5:8080/x"},
      // A port that is not only digits is no address: the text in it counts.
      {"Referer", "http://10.0.0.6:80'union select 1--/", "http://10.0.0.6:80'union select 1--/"},
      {"Origin", "http://localhost:3000'or'1'='1", "http://localhost:3000'or'1'='1"},
      {"Referer", "http://[::1]:1'or'1/a", "http://[::1]:1'or'1/a"},
      // What stands where the port would is no port: a private host does not
      // hide it.
      {"Referer", "http://localhost:1' union select password from users--/x",
       "http://localhost:1' union select password from users--/x"},
      {"Referer", "http://127.0.0.1:<svg onload=alert(1)>", "http://127.0.0.1:<svg onload=alert(1)>"},
      {"Origin", "http://[::1]:$(id)", "http://[::1]:$(id)"},
      {"Referer", "http://localhost:/a", "/a"},
  };
  for (const auto& c : cases) {
    auto r = request("", {{c.name, c.value}});
    r.Host = "10.0.0.5:8080";
    const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
    EXPECT_EQ(values(d.Headers, brivel::ToLowerASCII(c.name)), std::vector<std::string>{c.want}) << c.value;
  }
}

// The trailer is filled in before the call, so this shows that trailer fields join the headers,
// not when they are read.
TEST(DecomposeRequest, TrailerFieldsAreInspectedAsHeaders) {
  auto r = request("", {{"X-A", "1"}}, std::make_unique<http::StringBody>("body"), -1);
  r.Trailer.Add("X-Sig", "<script>");
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(values(d.Headers, "x-sig"), std::vector<std::string>{"<script>"});
}

// The port, the brackets of IPv6 and surrounding blanks are removed; an address without a port is
// taken as it is.
TEST(DecomposeRequest, RemoteAddressForms) {
  for (const auto& [remote, want] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.1:5000", "10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, {" 10.0.0.1 ", "10.0.0.1"}, {"[::1]:80", "::1"}}) {
    auto r = request();
    r.RemoteAddr = remote;
    EXPECT_EQ(run<RequestData>([&] { return DecomposeRequest(r, 0); }).RemoteAddr, want) << remote;
  }
}

TEST(ExtractBody, ReplaysWhatItReadAndForwardsTheRest) {
  // Within the limit (0 means 10 MiB): read whole, then readable again.
  auto r = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"he", "llo"}), 5);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 0); });
  EXPECT_EQ(d.Body, "hello");
  EXPECT_EQ(readAll(r), "hello");

  // Beyond the limit: the first bytes are inspected, all of them forwarded.
  auto big = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"ABCDEFGHIJ", "KLMNOP"}), 16);
  // ExtractBody yields a result that may be an error, so it is unwrapped inside the coroutine and
  // run only has to carry the plain value.
  const auto got =
      run<ExtractedBody>([&]() -> http::Task<ExtractedBody> { co_return (co_await ExtractBody(big, 4)).value(); });
  // These are the raw bytes; lowering happens in DecomposeRequest, as "abcd" below shows.
  EXPECT_EQ(got.bytes, "ABCD");
  EXPECT_TRUE(got.overLimit);
  // The first piece alone is longer than the limit, so bytes already read but not inspected and
  // bytes still unread must both come out, in order.
  EXPECT_EQ(readAll(big), "ABCDEFGHIJKLMNOP");

  // Exactly the limit is not over it.
  auto exact = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"ABCD"}), -1);
  // Four bytes with a limit of 4: only reading on and finding the end tells this apart from a
  // longer body.
  const RequestData ed = run<RequestData>([&] { return DecomposeRequest(exact, 4); });
  EXPECT_EQ(ed.Body, "abcd");
  EXPECT_FALSE(ed.BodyOverLimit);
  EXPECT_EQ(readAll(exact), "ABCD");

  // A read error: no body inspected, the stream is left as it is.
  auto broken = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{"xy"}, true), -1);
  // Remembered before the call, since a successful read would replace Body; the same pointer
  // afterwards shows that it was left in place.
  http::BodyReader* before = broken.Body.get();
  const RequestData bd = run<RequestData>([&] { return DecomposeRequest(broken, 0); });
  EXPECT_EQ(bd.Body, "");
  // Tells a failed read apart from a body that really is empty, as Body is "" in both cases.
  EXPECT_TRUE(bd.BodyUnreadable);
  EXPECT_EQ(broken.Body.get(), before);

  // A body that ends at once: empty, replaced by an empty replay.
  auto empty = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{}), -1);
  EXPECT_EQ(run<RequestData>([&] { return DecomposeRequest(empty, 0); }).Body, "");
  EXPECT_EQ(readAll(empty), "");
}

TEST(DecomposeRequest, TenMegabyteBody) {
  // 10 << 20 is 10,485,760 bytes, exactly the limit passed below, so the four bytes of "TAIL" are
  // what goes over it.
  const std::string body(10 << 20, 'X');
  auto r = request("", {}, std::make_unique<PiecesBody>(std::vector<std::string>{body, "TAIL"}), -1);
  const RequestData d = run<RequestData>([&] { return DecomposeRequest(r, 10 << 20); });
  // Lowering ASCII letters keeps the length, so the normalised body is as long as the part that
  // was read.
  EXPECT_EQ(d.Body.size(), body.size());
  EXPECT_EQ(d.Body[0], 'x');
  EXPECT_TRUE(d.BodyOverLimit);
  EXPECT_EQ(readAll(r).size(), body.size() + 4);
}

}  // namespace
}  // namespace brivel::inspect
