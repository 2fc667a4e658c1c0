// Throughput of the DLP passes over realistic response bodies (JSON API
// records and HTML) with a few findings sprinkled in.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "origin_page.hpp"
#include "dlp/dlp.hpp"
#include "dlp/stream.hpp"

namespace {

using brivel::dlp::ApplyOptions;
using brivel::dlp::DefaultPatterns;

std::string makeBody(size_t size, bool html) {
  static const char* const kFindings[] = {
      "123-45-6789", "4111 1111 1111 1111", "AKIAIOSFODNN7EXAMPLE", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB",
      "xoxb-2048-1234567890-abcdefABCDEF"};
  std::string out;
  out.reserve(size + 4096);
  unsigned n = 0;
  while (out.size() < size) {
    ++n;
    if (html) {
      out += "<div class=\"product-card\" data-id=\"" + std::to_string(100000 + n) +
             "\"><h2>Wireless Headphones - Model " + std::to_string(n % 97) +
             "</h2><p class=\"price\">$" + std::to_string(n % 300) + ".99</p><p>Over-ear, 30-hour battery, "
             "USB-C fast charging. Ships in 2-3 business days.</p><a href=\"/p/" + std::to_string(n) +
             "?ref=home&amp;utm_source=newsletter\">View details</a></div>\n";
    } else {
      out += "{\"id\":" + std::to_string(1000000 + n) + ",\"name\":\"Customer " + std::to_string(n) +
             "\",\"email\":\"user" + std::to_string(n) + "@example.com\",\"created_at\":\"2026-11-" +
             std::to_string(10 + n % 18) + "T12:34:56Z\",\"balance\":" + std::to_string(n * 37 % 100000) +
             ".25,\"phone\":\"+1-555-0" + std::to_string(100 + n % 900) +
             "\",\"tags\":[\"retail\",\"priority\"],\"note\":\"Preferred contact by e-mail; account in good standing.\"},\n";
    }
    if (n % 400 == 0) out += std::string(" ") + kFindings[(n / 400) % 5] + " ";
  }
  return out;
}

void run(benchmark::State& state, const char* action, bool html) {
  const std::string body = makeBody(static_cast<size_t>(state.range(0)) << 20, html);
  ApplyOptions o;
  o.Action = action;
  o.Patterns = DefaultPatterns();
  o.MaxBytes = 64 << 20;
  for (auto _ : state) {
    auto r = brivel::dlp::Apply(body, o);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_LogJSON(benchmark::State& s) { run(s, "log", false); }
void BM_LogHTML(benchmark::State& s) { run(s, "log", true); }
void BM_BlockJSON(benchmark::State& s) { run(s, "block", false); }
void BM_MaskJSON(benchmark::State& s) { run(s, "mask", false); }
void BM_MaskHTML(benchmark::State& s) { run(s, "mask", true); }

BENCHMARK(BM_LogJSON)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogHTML)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlockJSON)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskJSON)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MaskHTML)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

// Each detector alone, to see which one sets the pace.
void BM_Detector(benchmark::State& state) {
  const std::string body = makeBody(1 << 20, false);
  ApplyOptions o;
  o.Action = "log";
  o.Patterns = {DefaultPatterns()[static_cast<size_t>(state.range(0))]};
  state.SetLabel(o.Patterns[0].Name);
  for (auto _ : state) benchmark::DoNotOptimize(brivel::dlp::Apply(body, o));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Detector)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// The streamed scan against Apply on the same bodies: args are the body size
// in KiB, the chunk size in KiB (0: Apply on the whole body) and the action
// (0 log, 1 mask, 2 block on a body without findings, so that it runs to the end).
void BM_Streamed(benchmark::State& state) {
  static const char* const kActions[] = {"log", "mask", "block"};
  const size_t size = static_cast<size_t>(state.range(0)) << 10;
  const size_t chunk = static_cast<size_t>(state.range(1)) << 10;
  const char* action = kActions[state.range(2)];
  std::string body = makeBody(size, false);
  body.resize(size);
  if (state.range(2) == 2) {
    // The same records without the findings.
    for (const char* f : {"123-45-6789", "4111 1111 1111 1111", "AKIAIOSFODNN7EXAMPLE"}) {
      for (size_t at = body.find(f); at != std::string::npos; at = body.find(f, at)) body[at] = 'Q';
    }
    for (const char* f : {"ghp_", "xoxb-"}) {
      for (size_t at = body.find(f); at != std::string::npos; at = body.find(f, at)) body[at] = 'Q';
    }
  }
  ApplyOptions o;
  o.Action = action;
  o.Patterns = DefaultPatterns();
  o.MaxBytes = 64 << 20;
  size_t sent = 0;
  for (auto _ : state) {
    if (chunk == 0) {
      auto r = brivel::dlp::Apply(body, o);
      sent = r.Body().size();
      benchmark::DoNotOptimize(r);
      continue;
    }
    brivel::dlp::StreamScanner sc(action, DefaultPatterns());
    sent = 0;
    for (size_t at = 0; at < body.size(); at += chunk) sent += sc.Feed(std::string_view(body).substr(at, chunk)).size();
    sent += sc.Finish().size();
    if (sc.Blocked()) state.SkipWithError("blocked");
  }
  state.SetLabel(std::string(action) + (chunk == 0 ? " whole body" : " streamed"));
  if (sent == 0) state.SkipWithError("nothing sent");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Streamed)
    ->ArgsProduct({{64, 16 * 1024}, {0, 16, 64}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

// The detectors over the 64 KiB page of bench/proxy.sh's origin (rows with
// dates, phone numbers and links; no finding), in bytes per second: each
// detector's pass alone (args 0-5, in detector order), and the passes of the
// "mixed" configuration one after the other (arg 6: private keys blocked,
// cards masked, the other four logged).

void BM_PagePass(benchmark::State& state) {
  const std::string body = brivel::bench::OriginPage();
  const auto& all = DefaultPatterns();
  const auto k = static_cast<size_t>(state.range(0));
  std::vector<ApplyOptions> passes(k < all.size() ? 1 : 3);
  if (k < all.size()) {
    passes[0].Action = "log";
    passes[0].Patterns = {all[k]};
    state.SetLabel(all[k].Name);
  } else {
    passes[0].Action = "block";
    passes[0].Patterns = {all[0]};
    passes[1].Action = "log";
    passes[1].Patterns = {all[2], all[3], all[4], all[5]};
    passes[2].Action = "mask";
    passes[2].Patterns = {all[1]};
    state.SetLabel("mixed: three passes");
  }
  for (auto _ : state) {
    for (const ApplyOptions& o : passes) benchmark::DoNotOptimize(brivel::dlp::Apply(body, o));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PagePass)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

}  // namespace
