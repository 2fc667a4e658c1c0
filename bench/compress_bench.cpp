// What coding a response costs one core: a fresh encoder per response (as
// the proxy makes one), the whole body written and finished, on the 64 KiB
// HTML page bench/origin.sh serves and on 64 KiB of English prose. Counters:
// ratio (coded/plain size) and mem (the encoder's allocations).
//   build/bench/bench_compress --benchmark_filter=Encode
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "compress/codec.hpp"

namespace brivel::compress {
namespace {

// The rows bench/origin.sh writes, cut to 64 KiB as its 64k.html is.
const std::string& htmlPage() {
  static const std::string kPage = [] {
    std::string page;
    for (int n = 1; page.size() < 72000; ++n) {
      page += fmt::format(
          "<div class=\"order-row\" data-id=\"{0}\"><a href=\"/orders/view?id={0}&amp;tab=items\">Order #{0}</a>"
          "<span class=\"status\">Shipped 2026-12-{1}</span><p>Delivered to M\xc3\xbcller GmbH, Hauptstra\xc3\x9f"
          "e {0}, on Monday. Questions? Call +49 30 1234 {2}.</p></div>\n",
          n, n % 28 + 1, 1000 + n);
    }
    page.resize(65536);
    return page;
  }();
  return kPage;
}

const std::string& prose() {
  static const std::string kProse = [] {
    std::string text;
    for (const char* f : {"GPL-3", "GFDL-1.3", "Apache-2.0", "LGPL-3", "MPL-2.0"}) {
      auto t = ReadFile(std::string("/usr/share/common-licenses/") + f);
      if (t.ok()) text += *t;
    }
    text.resize(std::min<size_t>(text.size(), 65536));
    return text;
  }();
  return kProse;
}

void encode(benchmark::State& state, Coding coding, const std::string& body) {
  EncoderSettings s;
  s.gzipLevel = static_cast<int>(state.range(0));
  s.brotliQuality = static_cast<int>(state.range(0));
  if (state.range(1) > 0) s.brotliWindowBits = static_cast<int>(state.range(1));
  std::string out;
  out.reserve(body.size() * 2);
  size_t mem = 0;
  for (auto _ : state) {
    out.clear();
    auto enc = MakeEncoder(coding, s);
    (void)(*enc)->Write(body, out);
    mem = std::max(mem, (*enc)->MemoryBytes());
    (void)(*enc)->Finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(body.size());
  state.counters["mem"] = static_cast<double>(mem);
  state.counters["bytes"] = static_cast<double>(out.size());
}

// The same page at hand whole (an inspected body, or a page read at once),
// its first range(1) bytes (all when 0): one WriteWhole call, gzip in one
// pass of libdeflate (at the level codec.cpp maps zlib's to); with range(2)
// set, Write and Finish of a coder told the size (zlib, its window fitted),
// for the same bytes. The map was read off these rows: for each zlib level,
// the cheapest libdeflate level whose "bytes" are no more than zlib's on
// both pages.
void encodeWhole(benchmark::State& state, Coding coding, const std::string& page) {
  EncoderSettings s;
  s.gzipLevel = static_cast<int>(state.range(0));
  s.brotliQuality = static_cast<int>(state.range(0));
  const std::string body = state.range(1) > 0 ? page.substr(0, static_cast<size_t>(state.range(1))) : page;
  const bool streamed = state.range(2) != 0;
  std::string out;
  out.reserve(body.size() * 2);
  for (auto _ : state) {
    out.clear();
    auto enc = MakeEncoder(coding, s, body.size());
    if (streamed) {
      (void)(*enc)->Write(body, out);
      (void)(*enc)->Finish(out);
    } else {
      (void)(*enc)->WriteWhole(body, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(body.size());
  state.counters["bytes"] = static_cast<double>(out.size());
}

void BM_EncodeWholeGzipHTML(benchmark::State& state) { encodeWhole(state, Coding::kGzip, htmlPage()); }
void BM_EncodeWholeGzipProse(benchmark::State& state) { encodeWhole(state, Coding::kGzip, prose()); }
void BM_EncodeWholeBrotliHTML(benchmark::State& state) { encodeWhole(state, Coding::kBrotli, htmlPage()); }
BENCHMARK(BM_EncodeWholeGzipHTML)->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}, {0, 1}})->ArgsProduct({{1}, {1024, 4096, 16384}, {0, 1}});
BENCHMARK(BM_EncodeWholeGzipProse)->ArgsProduct({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}, {0, 1}})->ArgsProduct({{1}, {1024, 4096, 16384}, {0, 1}});
BENCHMARK(BM_EncodeWholeBrotliHTML)->Args({2, 0, 0});

void BM_EncodeGzipHTML(benchmark::State& state) { encode(state, Coding::kGzip, htmlPage()); }
void BM_EncodeGzipProse(benchmark::State& state) { encode(state, Coding::kGzip, prose()); }
void BM_EncodeBrotliHTML(benchmark::State& state) { encode(state, Coding::kBrotli, htmlPage()); }
void BM_EncodeBrotliProse(benchmark::State& state) { encode(state, Coding::kBrotli, prose()); }
BENCHMARK(BM_EncodeGzipHTML)->ArgsProduct({{1, 4, 6, 9}, {0}});
BENCHMARK(BM_EncodeGzipProse)->ArgsProduct({{1, 4, 6, 9}, {0}});
BENCHMARK(BM_EncodeBrotliHTML)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {18}})->Args({4, 22})->Args({5, 22});
BENCHMARK(BM_EncodeBrotliProse)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {18}})->Args({4, 22});

// Decoding an upstream's coded page for inspection.
void decode(benchmark::State& state, Coding coding, const std::string& body) {
  EncoderSettings s;
  s.gzipLevel = 6;
  s.brotliQuality = 5;
  std::string coded;
  auto enc = MakeEncoder(coding, s);
  (void)(*enc)->Write(body, coded);
  (void)(*enc)->Finish(coded);
  std::string out;
  out.reserve(body.size());
  for (auto _ : state) {
    out.clear();
    BodyDecoder d({CodingName(coding)}, {});
    if (d.Write(coded, out) != DecodeStatus::kOk || d.Finish(out) != DecodeStatus::kDone) state.SkipWithError("decode");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeGzipHTML(benchmark::State& state) { decode(state, Coding::kGzip, htmlPage()); }
void BM_DecodeBrotliHTML(benchmark::State& state) { decode(state, Coding::kBrotli, htmlPage()); }
BENCHMARK(BM_DecodeGzipHTML);
BENCHMARK(BM_DecodeBrotliHTML);

}  // namespace
}  // namespace brivel::compress
