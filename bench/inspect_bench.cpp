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

// A body of repeated rows between an opening and a closing, of at least
// `size` bytes.
std::string rows(size_t size, std::string open, std::string_view close, std::string (*row)(unsigned)) {
  for (unsigned n = 1; open.size() < size; ++n) open += row(n);
  return open.append(close);
}

// A typical HTML page: markup, attributes, links with query strings, a few
// character references, some non-ASCII text.
std::string htmlRow(unsigned n) {
  const std::string id = std::to_string(n);
  return "<div class=\"order-row\" data-id=\"" + id + "\"><a href=\"/orders/view?id=" + id +
         "&amp;tab=items\">Order " + id +
         "</a><span class=\"status\">Shipped</span><p>Delivered to M\xc3\xbcller GmbH, Hauptstra\xc3\x9f" "e 5 "
         "on Monday. Thanks for shopping with us!</p></div>\n";
}

// A typical JSON API answer: keys, strings, numbers, timestamps, URLs.
std::string jsonRow(unsigned n) {
  const std::string id = std::to_string(n);
  return "{\"id\":" + id + ",\"name\":\"Widget Model " + std::to_string(n % 97) +
         "\",\"price\":19.99,\"currency\":\"EUR\",\"inStock\":true,\"updatedAt\":\"2026-12-16T10:00:00+01:00\","
         "\"url\":\"https://shop.example.com/p/" + id + "?ref=api&utm_source=feed\",\"tags\":[\"Garden\",\"Outdoor\"]},";
}

// 64 KiB of a typical HTML page (arg 0) or JSON answer (arg 1).
void BM_NormalizeTypical(benchmark::State& state) {
  const std::string text =
      state.range(0) == 0
          ? rows(64 * 1024, "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"></head><body>", "</body></html>",
                 htmlRow)
          : rows(64 * 1024, "{\"items\":[", "{}]}", jsonRow);
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::NormalizeText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeTypical)->Arg(0)->Arg(1)->ArgName("json")->Unit(benchmark::kMicrosecond);

}  // namespace
