// One typical browser request through the engine with the starter rule pack:
// a dozen headers, a query and a 2 KiB form body.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/engine.hpp"

namespace {

using namespace brivel;

void BM_EvaluateRequest(benchmark::State& state) {
  log::Logger quiet(log::Level::kError, [](std::string_view) {});
  auto set = std::make_shared<engine::RuleSet>();
  (void)set->LoadRulesFromDir(BRIVEL_SOURCE_DIR "/rules", quiet);
  auto e = engine::NewEngine(set, 15, 10 << 20, {});
  std::string body;
  while (body.size() < 2048) body += "comment=Great+product%2C+fast+delivery&rating=5&name=Jane+Doe&";
  boost::asio::io_context ioc;
  for (auto _ : state) {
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
             {"Content-Type", "application/x-www-form-urlencoded"},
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
    boost::asio::co_spawn(ioc, e->EvaluateRequest(r, "198.51.100.4"), boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
}
BENCHMARK(BM_EvaluateRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
