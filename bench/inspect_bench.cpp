// Normalisation throughput: every admitted request's fields and body pass
// through NormalizeText.
#include <benchmark/benchmark.h>

#include <string>

#include "inspect/decoder.hpp"

namespace {

// Mixed text: form data with escapes, HTML with references, plain words and
// some non-ASCII letters.
std::string mixed(size_t size) {
  std::string out;
  unsigned n = 0;
  while (out.size() < size) {
    ++n;
    out += "name=Jos%C3%A9+Garc%C3%ADa&comment=Caf%C3%A9+%26+cr%C3%A8me+br%C3%BBl%C3%A9e&id=" + std::to_string(n) +
           "&page=<p>Hello &amp; welcome, &lt;b&gt;friend&lt;/b&gt; &#8212; see you &copy; 2026</p>"
           " Plain English text with Capital Letters and numbers 12345 " +
           (n % 3 == 0 ? std::string("\xc3\x9c" "BER STRA\xc3\x9f" "E ") : std::string());
  }
  return out;
}

void BM_NormalizeText(benchmark::State& state) {
  const std::string text = mixed(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::NormalizeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeText)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_NormalizePlainASCII(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "The quick brown fox jumps over the lazy dog. ";
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::NormalizeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizePlainASCII)->Unit(benchmark::kMicrosecond);

// A typical HTML page: markup, attributes, links with query strings, a few
// character references, some non-ASCII text.
std::string typicalHTML(size_t size) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Orders</title></head><body>";
  unsigned n = 0;
  while (out.size() < size) {
    ++n;
    out += "<div class=\"order-row\" data-id=\"" + std::to_string(n) +
           "\"><a href=\"/orders/view?id=" + std::to_string(n) +
           "&amp;tab=items\">Order " + std::to_string(n) +
           "</a><span class=\"status\">Shipped</span><p>Delivered to M\xc3\xbcller GmbH, Hauptstra\xc3\x9f" "e 5 "
           "on Monday. Thanks for shopping with us!</p></div>\n";
  }
  return out + "</body></html>";
}

// A typical JSON API answer: keys, strings, numbers, timestamps, URLs.
std::string typicalJSON(size_t size) {
  std::string out = "{\"items\":[";
  unsigned n = 0;
  while (out.size() < size) {
    ++n;
    out += "{\"id\":" + std::to_string(n) +
           ",\"name\":\"Widget Model " + std::to_string(n % 97) +
           "\",\"price\":19.99,\"currency\":\"EUR\",\"inStock\":true,\"updatedAt\":\"2026-12-16T10:00:00+01:00\","
           "\"url\":\"https://shop.example.com/p/" + std::to_string(n) +
           "?ref=api&utm_source=feed\",\"tags\":[\"Garden\",\"Outdoor\"]},";
  }
  return out + "{}]}";
}

void BM_NormalizeHTML(benchmark::State& state) {
  const std::string text = typicalHTML(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::NormalizeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeHTML)->Unit(benchmark::kMicrosecond);

void BM_NormalizeJSON(benchmark::State& state) {
  const std::string text = typicalJSON(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::NormalizeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
