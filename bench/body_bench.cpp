// Body parsing throughput: every inspected request body of a parsed type
// passes through one of these parsers before any rule runs. The JSON parser
// is measured against simdjson's on-demand API producing the same fields
// (paths and decoded strings), and against a simdjson parse that produces
// nothing (the floor any field extraction builds on).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "inspect/body.hpp"

#ifdef BRIVEL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using brivel::inspect::BodyLimits;

// The heap settings brivel-proxy's main() makes: without them every
// iteration would measure glibc handing the heap top back to the kernel and
// faulting it in again, not the parser.
const bool kHeapAsInTheProxy = [] {
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return true;
}();

BodyLimits unlimited() {
  BodyLimits l;
  l.maxFields = SIZE_MAX;
  l.maxDepth = 64;
  return l;
}

// An API document as large as the default field limit admits (about 3,600
// names and values), and a text-heavy one of 1 MiB: a body of a million
// small values is refused before it costs more than the limit's worth.
constexpr size_t kAPIBytes = 32 * 1024;
constexpr size_t kTextBytes = 1 << 20;

// An API's list: objects with ids, short strings, an escape now and then,
// nested addresses and tag arrays.
std::string apiJSON(size_t size) {
  std::string out = "{\"items\":[";
  for (unsigned n = 0; out.size() < size; ++n) {
    if (n > 0) out += ',';
    out += "{\"id\":" + std::to_string(n) + ",\"name\":\"Jos\\u00e9 Garc\\u00eda " + std::to_string(n) +
           "\",\"email\":\"user" + std::to_string(n) +
           "@example.com\",\"active\":true,\"score\":-12.5e-1,\"address\":{\"street\":\"12 Rue de la Paix\","
           "\"city\":\"Paris\",\"zip\":\"75002\"},\"tags\":[\"a\",\"b\",\"vip\"],\"note\":null}";
  }
  out += "]}";
  return out;
}

// A page saved through a JSON API: few keys, long texts with newlines and
// quotes escaped.
std::string textJSON(size_t size) {
  std::string para;
  while (para.size() < 4000) {
    para += "Lorem ipsum dolor sit amet, \\\"consectetur\\\" adipiscing elit.\\nSed do eiusmod tempor incididunt ut "
            "labore et dolore magna aliqua. ";
  }
  std::string out = "{\"pages\":[";
  for (unsigned n = 0; out.size() < size; ++n) {
    if (n > 0) out += ',';
    out += "{\"title\":\"Page " + std::to_string(n) + "\",\"body\":\"" + para + "\"}";
  }
  out += "]}";
  return out;
}

void setBytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

template <std::string (*Make)(size_t), size_t Bytes>
void BM_ParseJSON(benchmark::State& state) {
  const std::string doc = Make(Bytes);
  const BodyLimits limits;
  for (auto _ : state) {
    auto b = brivel::inspect::ParseJSON(doc, limits);
    if (b.error != brivel::inspect::BodyError::kNone) state.SkipWithError("refused");
    benchmark::DoNotOptimize(b);
  }
  setBytes(state, doc.size());
}
BENCHMARK(BM_ParseJSON<apiJSON, kAPIBytes>)->Name("BM_ParseJSON/api")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseJSON<textJSON, kTextBytes>)->Name("BM_ParseJSON/text")->Unit(benchmark::kMicrosecond);

#ifdef BRIVEL_BENCH_SIMDJSON
// The same fields as ParseJSON: a name per key, a value per scalar, with
// their paths. simdjson's strings live in its parser until the next
// document: they are copied into the arena, as paths are.
void walk(simdjson::ondemand::value v, std::string& path, brivel::inspect::ParsedBody& out) {
  switch (v.type().value()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) {
        std::string_view key = field.unescaped_key().value();
        const size_t saved = path.size();
        if (!path.empty()) path += '.';
        path += key;
        out.names.push_back({out.text.Copy(path), out.text.Copy(key), brivel::inspect::Source::kJSON});
        walk(field.value().value(), path, out);
        path.resize(saved);
      }
      break;
    case simdjson::ondemand::json_type::array: {
      size_t index = 0;
      for (auto item : v.get_array()) {
        const size_t saved = path.size();
        path += '[' + std::to_string(index++) + ']';
        walk(item.value(), path, out);
        path.resize(saved);
      }
      break;
    }
    case simdjson::ondemand::json_type::string:
      out.fields.push_back(
          {out.text.Copy(path), out.text.Copy(v.get_string().value()), brivel::inspect::Source::kJSON});
      break;
    default:
      out.fields.push_back({out.text.Copy(path), out.text.Copy(v.raw_json_token()), brivel::inspect::Source::kJSON});
      break;
  }
}

template <std::string (*Make)(size_t), size_t Bytes>
void BM_SimdjsonFields(benchmark::State& state) {
  const std::string raw = Make(Bytes);
  const simdjson::padded_string doc(raw);
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    brivel::inspect::ParsedBody out;
    std::string path;
    auto d = parser.iterate(doc);
    walk(d.get_value().value(), path, out);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state, raw.size());
}
BENCHMARK(BM_SimdjsonFields<apiJSON, kAPIBytes>)->Name("BM_SimdjsonFields/api")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonFields<textJSON, kTextBytes>)->Name("BM_SimdjsonFields/text")->Unit(benchmark::kMicrosecond);

template <std::string (*Make)(size_t), size_t Bytes>
void BM_SimdjsonParseOnly(benchmark::State& state) {
  const std::string raw = Make(Bytes);
  const simdjson::padded_string doc(raw);
  simdjson::dom::parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(doc).error());
  setBytes(state, raw.size());
}
BENCHMARK(BM_SimdjsonParseOnly<apiJSON, kAPIBytes>)->Name("BM_SimdjsonParseOnly/api")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonParseOnly<textJSON, kTextBytes>)->Name("BM_SimdjsonParseOnly/text")->Unit(benchmark::kMicrosecond);
#endif

void BM_ParseMultipart(benchmark::State& state) {
  // A form with a few fields and a 1 MiB upload.
  std::string body;
  for (int i = 0; i < 8; ++i) {
    body += "--b0und4ry\r\nContent-Disposition: form-data; name=\"field" + std::to_string(i) + "\"\r\n\r\nvalue " +
            std::to_string(i) + "\r\n";
  }
  body += "--b0und4ry\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n";
  for (size_t i = 0; body.size() < (1u << 20); ++i) body += static_cast<char>((i * 131) & 0xFF);
  body += "\r\n--b0und4ry--\r\n";
  const BodyLimits limits = unlimited();
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::ParseMultipart(body, "b0und4ry", limits));
  setBytes(state, body.size());
}
BENCHMARK(BM_ParseMultipart)->Unit(benchmark::kMicrosecond);

void BM_ParseXML(benchmark::State& state) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><list>";
  for (unsigned n = 0; doc.size() < (1u << 20); ++n) {
    doc += "<item id=\"" + std::to_string(n) +
           "\"><name>Jos&#233; Garc&#237;a</name><city>Paris &amp; Lyon</city><note>Plain text of a "
           "record with a few words in it</note></item>";
  }
  doc += "</list>";
  const BodyLimits limits = unlimited();
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::ParseXML(doc, limits));
  setBytes(state, doc.size());
}
BENCHMARK(BM_ParseXML)->Unit(benchmark::kMicrosecond);

void BM_ParseForm(benchmark::State& state) {
  std::string body;
  for (unsigned n = 0; body.size() < (1u << 20); ++n) {
    body += "name" + std::to_string(n) + "=Jos%C3%A9+Garc%C3%ADa&comment=Caf%C3%A9+%26+cr%C3%A8me&";
  }
  const BodyLimits limits = unlimited();
  for (auto _ : state) benchmark::DoNotOptimize(brivel::inspect::ParseForm(body, limits));
  setBytes(state, body.size());
}
BENCHMARK(BM_ParseForm)->Unit(benchmark::kMicrosecond);

}  // namespace
