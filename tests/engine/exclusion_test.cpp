// Exclusions in rule files: where they apply, what they leave out, and how
// loading treats their mistakes; the locations and excerpts of matches.
#include "engine/exclusion.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <tuple>

#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "support/process.hpp"

namespace brivel::engine {
namespace {

using brivel::testing::TempDir;

// The case tables fill this by position, so the field order is part of every case. A new field
// belongs at the end; one in the middle would shift the later values.
struct Req {
  std::string method = "GET";
  std::string host = "app.example";
  std::string path = "/";
  std::string query;
  std::string type;  // Content-Type
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rawPath;
};

// Runs the engine's coroutine to its end on an io_context of its own. r and out live on this frame
// until run() returns, so the references given out stay valid.
RequestVerdict evaluate(Engine& e, const Req& q) {
  http::Request r;
  r.Method = q.method;
  r.Host = q.host;
  r.URL.Path = q.path;
  // Non-empty in one case only, where the path was sent with escaped slashes that Path shows
  // decoded.
  r.URL.RawPath = q.rawPath;
  r.URL.RawQuery = q.query;
  r.RemoteAddr = "203.0.113.7:5000";
  if (!q.type.empty()) r.Header.Set("Content-Type", q.type);
  for (const auto& [k, v] : q.headers) r.Header.Add(k, v);
  r.ContentLength = static_cast<int64_t>(q.body.size());
  r.Body = std::make_unique<http::StringBody>(q.body);
  boost::asio::io_context ioc;
  RequestVerdict out;
  boost::asio::co_spawn(ioc, e.EvaluateRequest(r, "203.0.113.7"), [&](std::exception_ptr ex, RequestVerdict v) {
    if (ex) std::rethrow_exception(ex);
    out = std::move(v);
  });
  ioc.run();
  return out;
}

// Puts rule ids in one string, as the case tables write them: a and b give "a b", and no match
// gives an empty string.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Two rules that block on their own, over every place a payload may be.
const std::string kRules = R"(rules:
  - id: sqli-x
    phase: req_body
    targets: [uri, args, args_names, cookies, headers]
    operator: regex
    pattern: 'union\s+select'
    severity: 20
    tags: [sqli]
    enabled: true
  - id: xss-x
    phase: req_body
    targets: [uri, args, args_names, files, cookies, headers]
    operator: contains
    pattern: '<script'
    severity: 20
    tags: [xss, attack]
    enabled: true
)";

// The three kinds of exception operators need: a CMS editor's field, an
// admin console, a JSON API taking HTML in one field.
const std::string kExclusions = R"(exclusions:
  - name: wiki editor
    path: /wiki/
    methods: [post]
    tags: [xss, sqli]
    locations: ['args:wikitext']
  - name: sql console
    path_regex: '/admin/sql(/[a-z]+)?'
    host: Admin.Example
    rules: [sqli-x]
  - path: /api/pages
    methods: [PUT, POST]
    rules: [xss-x]
    locations: ['json:page.html', 'json:blocks*', 'header:referer']
)";

// The engine is built while the set is still empty and sees the rules of each later load through
// the shared set. Keep it the last member: its initializer uses set and logger, and being
// destroyed first it does not outlive the logger it points to.
struct Fixture {
  TempDir dir;
  std::string logs;
  log::Logger logger{log::Level::kDebug, [this](std::string_view l) { logs.append(l); }};
  std::shared_ptr<RuleSet> set = std::make_shared<RuleSet>();
  std::unique_ptr<Engine> e = NewEngine(set, 15, 1 << 20, {WithLogger(&logger)});

  // Rewrites both files and loads their directory, so nothing of an earlier load is left; an empty
  // exclusions text removes the exclusions. The ASSERT leaves only this method, and the test that
  // called it goes on.
  void load(const std::string& rules, const std::string& exclusions) {
    dir.Write("rules/a-rules.yaml", rules);
    dir.Write("rules/b-exclusions.yaml", exclusions);
    ASSERT_TRUE(set->LoadRulesFromDir(dir.path() + "/rules", logger).ok());
  }
};

TEST(Exclusions, WhereTheyApplyAndWhatTheyLeaveOut) {
  Fixture f;
  // Methods in the file may be in any case, but the request's may not: [post] covers POST, while a
  // request with the method post is not covered. Hosts are compared without case and port, so
  // Admin.Example covers ADMIN.example:8443.
  f.load(kRules, kExclusions);
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  // Paths are compared after dot segments are resolved: /wiki/../admin/x becomes /admin/x and is
  // outside /wiki/, while /static/..//wiki/./Main becomes /wiki/Main and is inside. A raw path
  // with %2F gets no exclusion, even though its decoded form would end inside the prefix.
  const struct {
    std::string what;
    // In an exclusion, args: covers a field of the query as well as one of a form body, so
    // wikitext in the query of a POST passes too. json:blocks* takes in what lies below blocks, an
    // object's field and a plain list item alike.
    Req req;
    std::string rules;  // what still matches
  } cases[] = {
      // A named location: that field only, and only where the path, the method and the host say.
      {"excluded field", {"POST", "app.example", "/wiki/Main", "", form, "wikitext=%3Cscript%3Ealert(1)"}, ""},
      {"both tags", {"POST", "app.example", "/wiki/Main", "", form, "wikitext=1 union select 2"}, ""},
      {"another field", {"POST", "app.example", "/wiki/Main", "", form, "summary=<script>"}, "xss-x"},
      {"same payload in another field",
       {"POST", "app.example", "/wiki/Main", "", form, "wikitext=<script>&summary=<script>"},
       "xss-x"},
      {"same name in the query", {"POST", "app.example", "/wiki/Main", "wikitext=<script>", form, "a=1"}, ""},
      {"another method", {"GET", "app.example", "/wiki/Main", "wikitext=<script>"}, "xss-x"},
      {"lower-case method is not POST", {"post", "app.example", "/wiki/Main", "", form, "wikitext=<script>"}, "xss-x"},
      {"prefix is text", {"POST", "app.example", "/wikipedia/x", "", form, "wikitext=<script>"}, "xss-x"},
      {"no trailing slash", {"POST", "app.example", "/wiki", "", form, "wikitext=<script>"}, "xss-x"},
      {"dot segments leave the prefix", {"POST", "app.example", "/wiki/../admin/x", "", form, "wikitext=<script>"},
       "xss-x"},
      {"backslash segments leave it too", {"POST", "app.example", "/wiki\\..\\admin", "", form, "wikitext=<script>"},
       "xss-x"},
      {"dot segments that end inside it", {"POST", "app.example", "/static/..//wiki/./Main", "", form,
                                           "wikitext=<script>"}, ""},
      {"escaped separators never get exclusions",
       {"POST", "app.example", "/admin/../wiki/Main", "", form, "wikitext=<script>", {}, "/admin%2F..%2Fwiki/Main"},
       "xss-x"},
      {"the name is not the field", {"POST", "app.example", "/wiki/Main", "", form, "<script>=1"}, "xss-x"},
      // A rule id everywhere, with a host; the expression must match the whole path.
      {"rule id, any location", {"GET", "admin.example", "/admin/sql", "q=union select 1", "", "", {{"X-A", "union select"}}},
       ""},
      {"host with a port", {"GET", "ADMIN.example:8443", "/admin/sql/run", "q=union select 1"}, ""},
      {"another host", {"GET", "app.example", "/admin/sql", "q=union select 1"}, "sqli-x"},
      {"whole-path expression", {"GET", "admin.example", "/admin/sqlx", "q=union select 1"}, "sqli-x"},
      {"not at the start", {"GET", "admin.example", "/x/admin/sql", "q=union select 1"}, "sqli-x"},
      {"other rules still apply", {"GET", "admin.example", "/admin/sql", "q=<script>union select"}, "xss-x"},
      // JSON paths, a prefix of paths and a header.
      {"json field", {"PUT", "app.example", "/api/pages/7", "", json, R"({"page":{"html":"\u003cscript>x"}})"}, ""},
      {"json prefix", {"PUT", "app.example", "/api/pages", "", json, R"({"blocks":[{"h":"<script>"},"<script>"]})"},
       ""},
      {"other json field", {"PUT", "app.example", "/api/pages", "", json, R"({"page":{"title":"<script>"}})"},
       "xss-x"},
      {"referer excluded, json too",
       {"POST", "app.example", "/api/pages", "", json, R"({"page":{"html":"<script>"}})",
        {{"Referer", "https://other.example/?q=<script>"}}},
       ""},
      {"a cookie is not the referer",
       {"POST", "app.example", "/api/pages", "", json, R"({"page":{"html":"<script>"}})",
        {{"Cookie", "c=<script>"}}},
       "xss-x"},
      {"another rule in the excluded field",
       {"PUT", "app.example", "/api/pages", "", json, R"({"page":{"html":"1 union select 2"}})"},
       "sqli-x"},
  };
  for (const auto& c : cases) {
    const RequestVerdict v = evaluate(*f.e, c.req);
    EXPECT_EQ(join(v.rules), c.rules) << c.what;
    // Each rule scores 20 against a threshold of 15, so a single remaining match is enough to
    // block.
    EXPECT_EQ(v.blocked, !c.rules.empty()) << c.what;
  }
  // The ids and tags in these exclusions are all known ones, so loading must not have warned.
  EXPECT_EQ(f.logs.find("level=WARN"), std::string::npos) << f.logs;
}

// A new version of the file replaces the exclusions with the rules.
TEST(Exclusions, ReloadedWithTheRules) {
  Fixture f;
  // The same request goes to the same engine after each load, so a change in the verdict can only
  // come from the new exclusions.
  const Req post{"POST", "app.example", "/wiki/Main", "", "application/x-www-form-urlencoded", "wikitext=<script>"};
  f.load(kRules, kExclusions);
  EXPECT_FALSE(evaluate(*f.e, post).blocked);
  f.load(kRules, "exclusions:\n  - {path: /blog/, rules: [xss-x], locations: ['args:wikitext']}\n");
  EXPECT_EQ(join(evaluate(*f.e, post).rules), "xss-x");
  EXPECT_NE(f.logs.find("count=2 exclusions=1"), std::string::npos) << f.logs;
  f.load(kRules, "");
  EXPECT_TRUE(evaluate(*f.e, post).blocked);
}

// An unknown name is a warning, not a load error, and the rest of the exclusion is installed. Here
// sqli-xx and sqil are unknown, while xss-x and xss are known.
TEST(Exclusions, UnknownRuleIdsAndTagsAreReported) {
  Fixture f;
  f.load(kRules, "exclusions:\n  - {name: typo, path: /, rules: [xss-x, sqli-xx], tags: [sqil, xss]}\n");
  EXPECT_NE(f.logs.find("level=WARN msg=\"exclusion names an unknown rule id\" path=" + f.dir.path() +
                        "/rules/b-exclusions.yaml exclusion=typo word=sqli-xx"),
            std::string::npos)
      << f.logs;
  EXPECT_NE(f.logs.find("msg=\"exclusion names an unknown rule tag\""), std::string::npos);
  EXPECT_NE(f.logs.find("word=sqil"), std::string::npos);
  // The line break ends the word: without it, the check would also hit a longer word such as
  // xss-x.
  EXPECT_EQ(f.logs.find("word=xss\n"), std::string::npos);
  // The names it does know still work.
  EXPECT_FALSE(evaluate(*f.e, {"GET", "app.example", "/a", "q=<script>"}).blocked);
}

TEST(Exclusions, MistakesAreLoadErrors) {
  const struct {
    std::string yaml, error;
  } cases[] = {
      {"exclusions:\n  - {path: /a, path_regex: '(', rules: [r]}\n", "give exactly one of path and path_regex"},
      {"exclusions:\n  - {rules: [r]}\n", "give exactly one of path and path_regex"},
      {"exclusions:\n  - {name: console, path_regex: '/admin/(sql', rules: [r]}\n",
       "line 2: exclusion \"console\": path_regex \"/admin/(sql\": missing )"},
      {"exclusions:\n  - {path: admin, rules: [r]}\n", "path must begin with \"/\""},
      {"exclusions:\n  - {path: /a}\n", "names no rules and no tags"},
      {"exclusions:\n  - path: /a\n    rules: [r]\n    location: ['args:x']\n", "line 4: exclusion: unknown key \"location\""},
      {"exclusions:\n  - {path: /a, rules: [r], locations: ['query:x']}\n", "location \"query:x\": unknown kind"},
      {"exclusions:\n  - {path: /a, rules: [r], locations: ['path:/x']}\n", "path is one value and takes no name"},
      {"exclusions:\n  - {path: /a, rules: [r], locations: ['args:']}\n", "empty name"},
      {"exclusions:\n  - {path: /a, rules: r}\n", "a list"},
      {"exclusions: {path: /a}\n", "a list of exclusions"},
      {"exclusion:\n  - {path: /a, rules: [r]}\n", "unknown key \"exclusion\""},
  };
  for (const auto& c : cases) {
    auto got = LoadRuleFileText(c.yaml);
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.yaml << " -> " << got.error().message();
  }
  // In a directory the file is skipped with its error, like a rule that does not compile.
  Fixture f;
  f.load(kRules, "exclusions:\n  - {name: console, path_regex: '/admin/(sql', rules: [sqli-x]}\n");
  EXPECT_NE(f.logs.find("level=ERROR msg=\"failed to load rule file, skipping\""), std::string::npos) << f.logs;
  EXPECT_NE(f.logs.find("missing )"), std::string::npos);
  // The rules of the other file are in force and the broken exclusion leaves nothing out, so the
  // request it was written for is blocked.
  EXPECT_TRUE(evaluate(*f.e, {"GET", "app.example", "/admin/sql", "q=union select 1"}).blocked);
}

// The older shapes of a file still load, and one file may hold rules and
// exclusions together.
TEST(Exclusions, FileShapes) {
  auto both = LoadRuleFileText(kRules + kExclusions);
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->rules.size(), 2u);
  ASSERT_EQ(both->exclusions.size(), 3u);
  // Loading puts methods in upper case and the host in lower case; the file says post and
  // Admin.Example.
  EXPECT_EQ(both->exclusions[0]->Methods, std::vector<std::string>{"POST"});
  EXPECT_EQ(both->exclusions[1]->Host, "admin.example");
  // A single rule may be the whole document, without a list or a rules key around it.
  auto single = LoadRuleFileText("id: one\nphase: req_body\ntargets: [args]\noperator: eq\npattern: x\n");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(single->rules.size(), 1u);
  auto empty = LoadRuleFileText("# nothing yet\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->rules.empty() && empty->exclusions.empty());
}

// Many exclusions, and many matching values all in an excluded location:
// the answer stays right and each value is looked at a bounded number of
// times.
TEST(Exclusions, ManyExclusionsAndRepeatedFields) {
  Fixture f;
  std::string many = "exclusions:\n";
  for (int i = 0; i < 500; ++i) {
    // Each exclusion has its own prefix; the closing slash keeps /p7/ from covering /p70/ as well.
    many += "  - {path: /p" + std::to_string(i) + "/, tags: [xss], locations: ['args:f" + std::to_string(i) + "']}\n";
  }
  // A second exclusion for /p7/: the one from the loop leaves out f7 only, so the search must not
  // stop there if the field body is to pass.
  many += "  - {path: /p7/, tags: [xss], locations: ['args:body']}\n";
  f.load(kRules, many);
  std::string body;
  // Gives 1500 fields of the same name, each matching xss-x. The trailing & lets another field
  // simply be appended below.
  for (int i = 0; i < 1500; ++i) body += "body=<script>&";
  const Req excluded{"POST", "app.example", "/p7/x", "", "application/x-www-form-urlencoded", body};
  EXPECT_FALSE(evaluate(*f.e, excluded).blocked);
  Req other = excluded;
  other.body += "tail=<script>";
  const RequestVerdict v = evaluate(*f.e, other);
  EXPECT_TRUE(v.blocked);
  // The excluded matches leave no entry, so only the field outside remains. It is reported as
  // form:tail: a reported location tells a form field from a query one, while args: in an
  // exclusion covers both.
  ASSERT_EQ(v.matches.size(), 1u);
  EXPECT_EQ(v.matches[0].Location, "form:tail");
}

// The worked examples of docs/rules.md are those of examples/exclusions.yaml,
// name only rules and tags of the core pack, and do on it what the text
// says: the legitimate text passes where it is excepted, the same text
// elsewhere is still refused.
TEST(Exclusions, TheDocumentedExamplesWorkOnTheCorePack) {
  auto doc = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/docs/rules.md");
  ASSERT_TRUE(doc.ok());
  const std::string marker = "### Worked example";
  std::vector<ExclusionPtr> documented;
  for (size_t at = doc->find(marker); at != std::string::npos; at = doc->find(marker, at + 1)) {
    // Takes the first yaml block after each heading; the 8 steps over the opening fence, which is
    // eight characters long with its line break.
    const size_t from = doc->find("```yaml\n", at) + 8;
    auto file = LoadRuleFileText(doc->substr(from, doc->find("```", from) - from));
    ASSERT_TRUE(file.ok()) << file.error().message();
    documented.insert(documented.end(), file->exclusions.begin(), file->exclusions.end());
  }
  auto example = LoadRuleFile(std::string(BRIVEL_SOURCE_DIR) + "/examples/exclusions.yaml");
  ASSERT_TRUE(example.ok()) << example.error().message();
  // The counts must agree before the loop indexes both lists together. An example added to the
  // document has to be added to the file too, in the same order, and this number raised.
  ASSERT_EQ(documented.size(), 3u);
  ASSERT_EQ(example->exclusions.size(), documented.size());
  for (size_t i = 0; i < documented.size(); ++i) {
    const Exclusion &a = *documented[i], &b = *example->exclusions[i];
    // Compares field by field through tuples of references. A new field of Exclusion has to be
    // added to both lists here, or a difference in it goes unseen.
    EXPECT_EQ(std::tie(a.Name, a.Path, a.PathRegex, a.Methods, a.Host, a.Rules, a.Tags, a.Locations),
              std::tie(b.Name, b.Path, b.PathRegex, b.Methods, b.Host, b.Rules, b.Tags, b.Locations))
        << a.Name;
  }

  Fixture f;
  ASSERT_TRUE(f.set->LoadRulesFromDir(std::string(BRIVEL_SOURCE_DIR) + "/rules", f.logger).ok());
  EXPECT_TRUE(UnknownNames(documented, f.set->GetRules()).empty());
  // Installs the rules just loaded once more, now with the exclusions parsed from the document, so
  // the cases below test the documented text itself.
  f.set->Install(f.set->GetRules(), documented);
  const std::string form = "application/x-www-form-urlencoded";
  // Decodes to a script element followed by an SQL union select, so it passes only where both
  // kinds of rule are excluded.
  const std::string page = "%3Cscript%3Ealert(1)%3C/script%3E+or+1%27+union+select+password+from+users--";
  const struct {
    std::string what;
    Req req;
    bool blocked;
  } cases[] = {
      {"wiki text", {"POST", "wiki.example.org", "/index.php", "title=Main", form, "wpTextbox1=" + page}, false},
      {"wiki title", {"POST", "wiki.example.org", "/index.php", "title=" + page, form, "wpTextbox1=x"}, true},
      {"wiki text by GET", {"GET", "wiki.example.org", "/index.php", "wpTextbox1=" + page}, true},
      {"sql console", {"POST", "admin.example.org", "/admin/sql/run", "", form, "q=1+union+select+password+from+users"},
       false},
      {"sql console, other host", {"POST", "www.example.org", "/admin/sql", "", form, "q=1+union+select+1"}, true},
      {"sql console, html", {"POST", "admin.example.org", "/admin/sql", "", form, "q=%3Cscript%3Ealert(1)"}, true},
      {"page html", {"PUT", "a", "/api/v2/pages/9", "", "application/json",
                     R"({"page":{"html":"<p>hi</p><script>alert(1)</script>","blocks":[{"html":"<script>x()</script>"}]}})"},
       false},
      {"page title", {"PUT", "a", "/api/v2/pages/9", "", "application/json", R"({"page":{"title":"<script>alert(1)</script>"}})"},
       true},
      {"sql in page html", {"PUT", "a", "/api/v2/pages/9", "", "application/json",
                            R"({"page":{"html":"1' union select password from users--"}})"},
       true},
  };
  // The second evaluation belongs to the failure message and runs only if the check fails.
  for (const auto& c : cases) EXPECT_EQ(evaluate(*f.e, c.req).blocked, c.blocked) << c.what << " " << join(evaluate(*f.e, c.req).rules);
}

// Where each rule matched, named as operators write exclusions, with an
// excerpt that shows the payload but never a credential.
TEST(MatchLocations, NamedThroughTheEngine) {
  Fixture f;
  f.load(kRules, "");
  // The payload stands in the file name. The location takes the field's name, avatar, and the
  // excerpt shows the file name, not the upload's content.
  const std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"<script>.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--b--\r\n";
  // Around the match the excerpt keeps 15 + 14 + 35 = 64 characters of a value of 10014, with dots
  // at both cut ends.
  const std::string longValue = std::string(5000, 'a') + " union select " + std::string(5000, 'b');
  const struct {
    std::string what;
    Req req;
    // Excerpts are escaped for display: a double quote gets a backslash, and the control byte 1 is
    // written out as \x01. In a cookie the text after the payload is masked; of an authorization
    // header only the scheme is left, in lower case, even though the payload stood in the hidden
    // part.
    std::string location, excerpt;
  } cases[] = {
      {"query", {"GET", "a", "/", "q=1%27%20union%20select%20pw"}, "args:q", "1' union select pw"},
      {"query name", {"GET", "a", "/", "%3Cscript%3E"}, "args_names:<script>", "<script>"},
      {"form", {"POST", "a", "/", "", "application/x-www-form-urlencoded", "comment=<script>"}, "form:comment",
       "<script>"},
      {"json path", {"POST", "a", "/", "", "application/json", R"({"user":{"name":"x\" <script>"}})"},
       "json:user.name", "x\\\" <script>"},
      {"upload", {"POST", "a", "/", "", "multipart/form-data; boundary=b", multipart}, "files:avatar", "<script>.png"},
      {"path", {"GET", "a", "/x/<script>/y"}, "path", "/x/<script>/y"},
      {"header", {"GET", "a", "/", "", "", "", {{"Referer", "http://x/?a=\x01<script>"}}}, "header:referer",
       "http://x/?a=\\x01<script>"},
      {"cookie, identifier masked", {"GET", "a", "/", "", "", "", {{"Cookie", "sid=<script>s3ssion1d0000"}}},
       "cookie:sid", "<script>***"},
      {"authorization, scheme only", {"GET", "a", "/", "", "", "", {{"Authorization", "Bearer <script>abc"}}},
       "header:authorization", "bearer ***"},
      {"bounded", {"GET", "a", "/", "q=" + longValue}, "args:q",
       "..." + std::string(15, 'a') + " union select " + std::string(35, 'b') + "..."},
  };
  for (const auto& c : cases) {
    const RequestVerdict v = evaluate(*f.e, c.req);
    // ASSERT, because the checks below read the first element of the list.
    ASSERT_EQ(v.matches.size(), 1u) << c.what << " " << join(v.rules);
    EXPECT_EQ(v.matches[0].RuleID, v.rules[0]) << c.what;
    EXPECT_EQ(v.matches[0].Location, c.location) << c.what;
    EXPECT_EQ(v.matches[0].Excerpt, c.excerpt) << c.what;
  }
}

}  // namespace
}  // namespace brivel::engine
