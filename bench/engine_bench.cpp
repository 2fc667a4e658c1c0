// One typical browser request (a dozen headers, a query and a 2 KiB form
// body) through the engine, with the core rule pack and with generated packs
// of growing size.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <functional>

#include "origin_page.hpp"
#include "engine/engine.hpp"
#include "engine/literal_gate.hpp"
#include "inspect/decoder.hpp"

namespace {

using namespace brivel;

// n generated regular-expression rules of the kinds a pack holds (keyword
// pairs with gaps, function calls, paths), over the usual targets; none
// matches the benchmark request, so every rule is decided in full.
std::shared_ptr<engine::RuleSet> generatedPack(int n) {
  static const char* kShapes[] = {
      R"(\bkw{0}a(?:\s+|/\*.*?\*/)+kw{0}b\b)", R"(\bfn{0}\s*\(\s*['"]?\d+)", R"((?:^|[/\\])dir{0}[/\\]+(?:x|y|z){0}\.(?:ini|conf))",
      R"(['"]\s*(?:or|and)\s+tok{0}\s*=)", R"(<\s*tag{0}\b[^>]*\bon{0}\s*=)",
  };
  std::vector<engine::RulePtr> rules;
  for (int i = 0; i < n; ++i) {
    engine::Rule r;
    r.ID = "gen-" + std::to_string(i);
    r.Phase = "req_body";
    r.Targets = {"uri", "args", "body", "cookies", "headers"};
    r.Operator = "regex";
    r.Pattern = fmt::format(fmt::runtime(kShapes[i % 5]), i);
    r.Severity = 5;
    r.Enabled = true;
    if (!r.Compile()) std::abort();
    rules.push_back(std::make_shared<const engine::Rule>(std::move(r)));
  }
  auto set = std::make_shared<engine::RuleSet>();
  set->Install(std::move(rules));
  return set;
}

std::shared_ptr<engine::RuleSet> corePack() {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  auto set = std::make_shared<engine::RuleSet>();
  (void)set->LoadRulesFromDir(BRIVEL_SOURCE_DIR "/rules", quiet);
  return set;
}

// The benchmark request's body: a 2 KiB form of 99 fields.
std::string formBody() {
  std::string body;
  while (body.size() < 2048) body += "comment=Great+product%2C+fast+delivery&rating=5&name=Jane+Doe&";
  return body;
}
constexpr const char* kFormType = "application/x-www-form-urlencoded";

// Evaluates requests built by `request`, checking first that one passes
// (no rule matching it, its body parsed): what is measured is that case.
void evaluateBuilt(benchmark::State& state, std::shared_ptr<engine::RuleSet> set, bool ruleByRule,
                   const std::function<http::Request()>& request) {
  state.counters["rules"] = static_cast<double>(set->GetRules().size());
  auto e = engine::NewEngine(set, 15, 10 << 20, {});
  // The rule-by-rule matcher, for comparison with the compiled path.
  if (ruleByRule) e->match = [](const engine::Rule& r, const inspect::RequestData& d) { return engine::Match(r, d); };
  boost::asio::io_context ioc;
  {
    http::Request r = request();
    boost::asio::co_spawn(ioc, e->EvaluateRequest(r, "198.51.100.4"), [&](std::exception_ptr, engine::RequestVerdict v) {
      if (v.blocked || v.bodyRefused != inspect::BodyError::kNone || !v.rules.empty()) std::abort();
    });
    ioc.run();
    ioc.restart();
  }
  for (auto _ : state) {
    http::Request r = request();
    boost::asio::co_spawn(ioc, e->EvaluateRequest(r, "198.51.100.4"), boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
}

void evaluate(benchmark::State& state, std::shared_ptr<engine::RuleSet> set, bool ruleByRule,
              const std::string& body = formBody(), const char* contentType = kFormType) {
  evaluateBuilt(state, std::move(set), ruleByRule, [&] {
    http::Request r;
    r.Method = "POST";
    r.URL.Path = "/shop/checkout/confirm";
    r.URL.RawQuery = "step=2&session=ab12cd34&utm_source=newsletter&lang=en-US";
    r.RemoteAddr = "198.51.100.4:51234";
    for (const auto& [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
             {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:130.0) Gecko/20100101 Firefox/130.0"},
             {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
             {"Accept-Language", "en-US,en;q=0.5"},
             {"Accept-Encoding", "gzip, deflate, br"},
             {"Content-Type", contentType},
             {"Origin", "https://shop.example"},
             {"Referer", "https://shop.example/shop/checkout?step=1"},
             {"Cookie", "session=ab12cd34; theme=dark; consent=yes"},
             {"Upgrade-Insecure-Requests", "1"},
             {"Sec-Fetch-Dest", "document"},
             {"Sec-Fetch-Mode", "navigate"},
             {"Sec-Fetch-Site", "same-origin"}}) {
      r.Header.Add(k, v);
    }
    r.ContentLength = static_cast<int64_t>(body.size());
    r.Body = std::make_unique<http::StringBody>(body);
    return r;
  });
}
// The core pack (the figure the pack is held to).
void BM_EvaluateRequest(benchmark::State& state) { evaluate(state, corePack(), state.range(0) != 0); }
BENCHMARK(BM_EvaluateRequest)->Arg(0)->Arg(1)->ArgName("rule_by_rule")->Unit(benchmark::kMicrosecond);

// A page fetched without a body: what bench/proxy.sh sends for its 1 KiB
// page (a Host name, a browser User-Agent, Accept and a short query; full
// 0) and the same with the rest of what a browser sends on a site it has
// visited before: languages, encodings, a referring page, fetch metadata
// and cookies (full 1). The engine remembers values that matched nothing;
// with fresh 1 the path, the host, the query values and every header value
// end in the request's number, so none of them is found again: the cost of
// values never seen before.
void BM_EvaluateBrowserGet(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  const bool fresh = state.range(1) != 0;
  uint64_t n = 0;
  evaluateBuilt(state, corePack(), false, [full, fresh, &n] {
    const std::string tag = fresh ? std::to_string(++n) : "";
    auto add = [&](http::Request& r, const char* name, std::string_view value) {
      r.Header.Add(name, std::string(value) + tag);
    };
    http::Request r;
    r.Method = "GET";
    r.URL.Path = fresh ? "/1k" + tag + ".html" : "/1k.html";
    r.URL.RawQuery = fresh ? "q=hello" + tag + "&page=2" + tag : "q=hello&page=2";
    r.RemoteAddr = "127.0.0.1:51234";
    r.Host = fresh ? "app" + tag + ".example" : "app.example";
    add(r, "User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0");
    add(r, "Accept", "text/html,application/xhtml+xml");
    if (full) {
      for (const auto& [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
               {"Accept-Language", "en-US,en;q=0.5"},
               {"Accept-Encoding", "gzip, deflate, br"},
               {"Referer", "https://app.example/search?q=hello"},
               {"Cookie", "session=ab12cd34ef56; theme=dark; consent=yes"},
               {"Upgrade-Insecure-Requests", "1"},
               {"Sec-Fetch-Dest", "document"},
               {"Sec-Fetch-Mode", "navigate"},
               {"Sec-Fetch-Site", "same-origin"}}) {
        add(r, k, v);
      }
    }
    return r;
  });
}
BENCHMARK(BM_EvaluateBrowserGet)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"full", "fresh"})
    ->Unit(benchmark::kMicrosecond);

// The same request with other bodies of about 2 KiB: an API's JSON document
// (arg 0) and a multipart form with three fields and a small upload (arg 1).
void BM_EvaluateRequestBody(benchmark::State& state) {
  std::string body;
  const char* type = nullptr;
  if (state.range(0) == 0) {
    type = "application/json";
    body = R"({"order":{"id":"A-1042","currency":"EUR","customer":{"name":"Jane Doe","email":"jane@example.com",)"
           R"("phone":"+49 30 1234567","address":{"street":"Hauptstra\u00dfe 5","city":"Berlin","zip":"10115"}},"items":[)";
    for (int i = 0; body.size() < 1900; ++i) {
      body += fmt::format(R"({{"sku":"SKU-{}","qty":{},"price":19.99,"note":"gift wrap, please","tags":["new","sale"]}},)",
                          1000 + i, i % 4 + 1);
    }
    body.back() = ']';
    body += R"(,"coupon":null,"express":true}})";
  } else {
    type = "multipart/form-data; boundary=----brivelbench7MA4YWxk";
    const std::string b = "------brivelbench7MA4YWxk";
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"title", "Holiday photos"}, {"description", "Pictures from the trip, fast upload please"}, {"album", "42"}}) {
      body += b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += b + "\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"beach.png\"\r\n"
                "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n";
    for (int i = 0; i < 1536; ++i) body += static_cast<char>((i * 37 + 11) & 0xff);
    body += "\r\n" + b + "--\r\n";
  }
  evaluate(state, corePack(), false, body, type);
}
BENCHMARK(BM_EvaluateRequestBody)->Arg(0)->Arg(1)->ArgName("multipart")->Unit(benchmark::kMicrosecond);

// The core pack with three exclusions: none applying to the request (arg 0),
// or one applying by tag in a named field of its body and one for a rule
// everywhere (arg 1). Each request matches them once; what they cost on
// top of BM_EvaluateRequest is that.
void BM_EvaluateRequestExclusions(benchmark::State& state) {
  auto set = corePack();
  auto file = engine::LoadRuleFileText(state.range(0) == 0 ? R"(exclusions:
  - {path: /wiki/, methods: [POST], tags: [xss, sqli], locations: ['args:wikitext']}
  - {path_regex: '/admin/sql(/.*)?', rules: [sqli-union-select]}
  - {path: /api/, host: api.example, tags: [xss], locations: ['json:page.html']}
)"
                                                                    : R"(exclusions:
  - {path: /wiki/, methods: [POST], tags: [xss, sqli], locations: ['args:wikitext']}
  - {path: /shop/, methods: [POST], tags: [xss, sqli], locations: ['args:comment']}
  - {path_regex: '/shop/checkout/[a-z]+', rules: [sqli-union-select]}
)");
  if (!file) std::abort();
  set->Install(set->GetRules(), file->exclusions);
  evaluate(state, set, false);
}
BENCHMARK(BM_EvaluateRequestExclusions)->Arg(0)->Arg(1)->ArgName("applying")->Unit(benchmark::kMicrosecond);

// How evaluation grows with the number of rules.
void BM_EvaluateGenerated(benchmark::State& state) {
  evaluate(state, generatedPack(static_cast<int>(state.range(0))), state.range(1) != 0);
}
BENCHMARK(BM_EvaluateGenerated)
    ->ArgsProduct({{50, 100, 200, 400}, {0, 1}})
    ->ArgNames({"rules", "rule_by_rule"})
    ->Unit(benchmark::kMicrosecond);

// 64 KiB of a repeated piece of page.
std::string page(std::string_view piece) {
  std::string body;
  while (body.size() < 64 * 1024) body += piece;
  return body;
}

constexpr std::string_view kOrderPage =
    "<div class=\"row\"><a href=\"/orders/view?id=42&amp;tab=items\">Order 42</a><span>Shipped</span>"
    "<p>Delivered to M\xc3\xbcller GmbH on Monday. Your query returned 3 results.</p></div>\n";

// A 64 KiB response body through the core pack's response rules: an HTML
// page (arg 0) and one long run of a single letter (arg 1).
void BM_EvaluateResponse(benchmark::State& state) {
  auto e = engine::NewEngine(corePack(), 15, 10 << 20, {});
  const std::string body = state.range(0) == 0 ? page(kOrderPage) : std::string(64 * 1024, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(e->EvaluateResponse(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_EvaluateResponse)->Arg(0)->Arg(1)->ArgName("uniform")->Unit(benchmark::kMicrosecond);

// The first KiB of that page, as the 1 KiB answer of bench/proxy.sh: what
// every small response pays for the response rules.
void BM_EvaluateResponse1K(benchmark::State& state) {
  auto e = engine::NewEngine(corePack(), 15, 10 << 20, {});
  const std::string body = page(kOrderPage).substr(0, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(e->EvaluateResponse(body));
}
BENCHMARK(BM_EvaluateResponse1K)->Unit(benchmark::kMicrosecond);

// The literal gate alone, built from the core pack's response patterns, over
// a lower-cased 64 KiB page: the order page (arg 0) and Polish prose (arg 1),
// whose letters share their lead bytes with the characters that fold onto
// ASCII.
void BM_LiteralGate(benchmark::State& state) {
  std::vector<std::string> patterns;
  for (const auto& r : corePack()->GetRules()) {
    if (r && r->phase == engine::Phase::kResponse && r->compiled.re) patterns.push_back(r->compiled.re->pattern());
  }
  const auto gate = engine::LiteralGate::Build(patterns, engine::RuleRegexOptions());
  if (!gate) std::abort();
  const std::string body = inspect::NormalizeText(page(
      state.range(0) == 0 ? kOrderPage
                          : "<p>Zam\xc3\xb3wienie 42 wys\xc5\x82\x61no do klienta w \xc5\x9brod\xc4\x99. "
                            "Pa\xc5\x84stwa przesy\xc5\x82ka dotrze jutro; \xc5\xbc\xc3\xb3\xc5\x82ta "
                            "koperta, \xc5\x84 \xc5\xba \xc5\xbc.</p>\n"));
  for (auto _ : state) benchmark::DoNotOptimize(gate->MayMatch(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_LiteralGate)->Arg(0)->Arg(1)->ArgName("polish")->Unit(benchmark::kMicrosecond);

// The passes over a 64 KiB response body with the core pack, each alone, in
// bytes per second: the page of bench/proxy.sh's origin (arg page 0: rows
// with "&amp;" links, "+49" phone numbers, non-ASCII names) and English prose
// with "&lt;", "&gt;" and "&amp;" (page 1). Pass 0 normalises (decoding and
// lower-casing), 1 lowers without decoding where that is enough for the
// gate, 2 runs the gate over that text, 3 is the whole response evaluation.
void BM_ResponsePass(benchmark::State& state) {
  std::string body;
  if (state.range(0) == 0) {
    body = brivel::bench::OriginPage();
  } else {
    body = page("<p>The licenses for most software are designed to take away your freedom to share and change it. "
                "By contrast, the GNU General Public License is intended to guarantee your freedom to share and "
                "change all versions of a program &lt;https://www.gnu.org/licenses/&gt; &amp; to make sure it "
                "remains free software for all its users.</p>\n");
  }
  body.resize(64 * 1024);
  std::vector<std::string> patterns;
  for (const auto& r : corePack()->GetRules()) {
    if (r && r->phase == engine::Phase::kResponse && r->compiled.re) patterns.push_back(r->compiled.re->pattern());
  }
  const auto gate = engine::LiteralGate::Build(patterns, engine::RuleRegexOptions());
  auto e = engine::NewEngine(corePack(), 15, 10 << 20, {});
  if (!gate) std::abort();
  const auto lowered = inspect::LowerWithoutDecoding(body, gate->ReadBytes(), gate->ReadCharacters());
  if (!lowered || gate->MayMatch(*lowered)) std::abort();  // the page is decided without decoding
  static const char* const kPasses[] = {"normalise", "lower without decoding", "gate", "evaluate response"};
  state.SetLabel(kPasses[state.range(1)]);
  for (auto _ : state) {
    switch (state.range(1)) {
      case 0: benchmark::DoNotOptimize(inspect::NormalizeText(body)); break;
      case 1: benchmark::DoNotOptimize(inspect::LowerWithoutDecoding(body, gate->ReadBytes(), gate->ReadCharacters())); break;
      case 2: benchmark::DoNotOptimize(gate->MayMatch(*lowered)); break;
      default: benchmark::DoNotOptimize(e->EvaluateResponse(body)); break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ResponsePass)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->ArgNames({"page", "pass"})->Unit(benchmark::kMicrosecond);

}  // namespace
