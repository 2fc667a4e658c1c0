#include "compress/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/strings.hpp"
#include "support/process.hpp"

namespace brivel::compress {
namespace {

using testing::RunToEnd;
using testing::TempDir;

// A page of the kind sites answer with: markup, links with query strings,
// digits, a little non-ASCII text.
std::string htmlPage(size_t size) {
  std::string page;
  for (int n = 1; page.size() < size; ++n) {
    page += fmt::format(
        "<div class=\"order-row\" data-id=\"{0}\"><a href=\"/orders/view?id={0}&amp;tab=items\">Order #{0}</a>"
        "<span class=\"status\">Shipped 2026-12-{1}</span><p>Delivered to M\xc3\xbcller GmbH, Hauptstra\xc3\x9f"
        "e {0}, on Monday. Questions? Call +49 30 1234 {2}.</p></div>\n",
        n, n % 28 + 1, 1000 + n);
  }
  page.resize(size);
  return page;
}

std::string prose() {
  auto t = ReadFile("/usr/share/common-licenses/GPL-3");
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : std::string();
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Codes `in` handed over `chunk` bytes at a time, flushing after every
// `flushEvery` writes (0: never).
std::string encode(Coding c, std::string_view in, size_t chunk, int flushEvery = 0, EncoderSettings s = {}) {
  auto enc = MakeEncoder(c, s);
  EXPECT_TRUE(enc.ok());
  std::string out;
  int writes = 0;
  for (size_t pos = 0; pos < in.size(); pos += chunk) {
    EXPECT_TRUE((*enc)->Write(in.substr(pos, chunk), out).ok());
    if (flushEvery > 0 && ++writes % flushEvery == 0) {
      EXPECT_TRUE((*enc)->Flush(out).ok());
    }
  }
  EXPECT_TRUE((*enc)->Finish(out).ok());
  return out;
}

struct Decoded {
  DecodeStatus status;
  std::string body;
};

Decoded decode(const std::vector<std::string_view>& ce, std::string_view coded, size_t chunk,
               DecodeLimits limits = {}) {
  BodyDecoder d(ce, limits);
  Decoded r{DecodeStatus::kOk, {}};
  for (size_t pos = 0; pos < coded.size() && r.status == DecodeStatus::kOk; pos += chunk) {
    r.status = d.Write(coded.substr(pos, chunk), r.body);
  }
  if (r.status == DecodeStatus::kOk) r.status = d.Finish(r.body);
  return r;
}

// Runs a shell command over a file holding `input`; its standard output.
std::string throughTool(const std::string& command, const std::string& input) {
  TempDir dir;
  const std::string path = dir.Write("in", input);
  auto r = RunToEnd({"/bin/sh", "-c", command + " < " + path});
  EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  return r.out;
}

std::string systemDecode(Coding c, const std::string& coded) {
  return throughTool(c == Coding::kGzip ? "gzip -dc" : "brotli -dc", coded);
}

const std::string kPython = "/usr/bin/python3 -c ";

TEST(Encoder, RoundTripsThroughTheSystemToolsForManyChunkings) {
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"html", htmlPage(72000)}, {"prose", prose()}, {"random", randomBytes(100000)}, {"empty", ""}, {"one", "x"}};
  for (Coding c : {Coding::kGzip, Coding::kBrotli}) {
    for (const auto& [name, body] : bodies) {
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, size_t{4096}, size_t{65536}, size_t{1} << 20}) {
        if (chunk == 1 && body.size() > 20000) continue;  // a byte at a time: the short bodies are enough
        for (int flushEvery : {0, 3}) {
          const std::string coded = encode(c, body, chunk, flushEvery);
          ASSERT_EQ(systemDecode(c, coded), body) << CodingName(c) << " " << name << " chunk " << chunk;
          // Text shrinks; random bytes grow only by the framing.
          if (std::string_view(name) == "html" && flushEvery == 0) {
            EXPECT_LT(coded.size(), body.size() / 4);
          }
          if (std::string_view(name) == "random" && flushEvery == 0) {
            EXPECT_LT(coded.size(), body.size() + body.size() / 100 + 64);
          }
        }
      }
    }
  }
}

TEST(Encoder, EveryLevelRoundTripsThroughOurDecoder) {
  const std::string body = htmlPage(30000);
  for (int level = 1; level <= 9; ++level) {
    EncoderSettings s;
    s.gzipLevel = level;
    auto r = decode({"gzip"}, encode(Coding::kGzip, body, 4096, 0, s), 1000);
    EXPECT_EQ(r.status, DecodeStatus::kDone);
    EXPECT_EQ(r.body, body) << level;
  }
  for (int q = 0; q <= 11; ++q) {
    EncoderSettings s;
    s.brotliQuality = q;
    auto r = decode({"br"}, encode(Coding::kBrotli, body, 4096, 0, s), 1000);
    EXPECT_EQ(r.status, DecodeStatus::kDone);
    EXPECT_EQ(r.body, body) << q;
  }
}

TEST(Encoder, FlushMakesEverythingWrittenDecodable) {
  const std::string body = htmlPage(50000);
  for (Coding c : {Coding::kGzip, Coding::kBrotli}) {
    auto enc = MakeEncoder(c, {});
    ASSERT_TRUE(enc.ok());
    BodyDecoder dec({CodingName(c)}, {});
    std::string coded, decoded;
    for (size_t pos = 0; pos < body.size(); pos += 7000) {
      ASSERT_TRUE((*enc)->Write(body.substr(pos, 7000), coded).ok());
      ASSERT_TRUE((*enc)->Flush(coded).ok());
      ASSERT_EQ(dec.Write(coded, decoded), DecodeStatus::kOk);
      coded.clear();
      // The client has every byte so far, not only most of them.
      ASSERT_EQ(decoded, body.substr(0, std::min(pos + 7000, body.size()))) << CodingName(c);
    }
    ASSERT_TRUE((*enc)->Finish(coded).ok());
    EXPECT_EQ(dec.Write(coded, decoded), DecodeStatus::kOk);
    EXPECT_EQ(dec.Finish(decoded), DecodeStatus::kDone);
    EXPECT_EQ(decoded, body);
  }
}

TEST(Encoder, MemoryIsBoundedAndShrinksForShortBodies) {
  // Thousands of responses may be coded at once: each coder's memory is
  // what its window and hash need, stated here.
  struct Case {
    Coding coding;
    std::optional<uint64_t> hint;
    size_t atMost;
  };
  const Case cases[] = {
      {Coding::kGzip, std::nullopt, 300 * 1024},    // 32 KiB window: 2x64 KiB + 128 KiB hash + state
      {Coding::kGzip, 2000, 40 * 1024},             // a 2 KB page: 2 KiB window
      {Coding::kBrotli, std::nullopt, 1200 * 1024}, // quality 2, 256 KiB window: about 1 MiB
      {Coding::kBrotli, 2000, 400 * 1024},
  };
  for (const Case& c : cases) {
    auto enc = MakeEncoder(c.coding, {}, c.hint);
    ASSERT_TRUE(enc.ok());
    std::string out;
    // Memory is taken at the first byte at the latest; a whole page written.
    ASSERT_TRUE((*enc)->Write(htmlPage(c.hint.value_or(65536)), out).ok());
    const size_t mem = (*enc)->MemoryBytes();
    EXPECT_GT(mem, 0u);
    EXPECT_LE(mem, c.atMost) << CodingName(c.coding) << " hint " << c.hint.value_or(0) << ": " << mem;
    ASSERT_TRUE((*enc)->Finish(out).ok());
    EXPECT_EQ(decode({CodingName(c.coding)}, out, out.size()).body, htmlPage(c.hint.value_or(65536)));
  }
  EXPECT_FALSE(MakeEncoder(Coding::kIdentity, {}).ok());
  EXPECT_FALSE(MakeEncoder(Coding::kDeflate, {}).ok());
}

// A body at hand whole is coded in one call (gzip in one pass of
// libdeflate up to 1 MiB, past the per-thread scratch block; zlib's stream
// beyond): what the client's tools and our decoder read back is the body,
// for bodies from empty to several MiB, compressible or not, at the levels
// operators choose. Nothing follows the end; a write after it is refused.
TEST(Encoder, WholeBodiesRoundTripThroughTheSystemToolsAndOurDecoder) {
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"empty", ""},
      {"one byte", "x"},
      {"html page", htmlPage(65536)},
      {"prose", prose()},
      {"incompressible", randomBytes(100000)},
      {"html of 1 MiB", htmlPage(1 << 20)},
      {"large html", htmlPage(3 << 20)},
      {"large incompressible", randomBytes(1 << 20)},
  };
  struct Level {
    Coding coding;
    int level;
  };
  const Level levels[] = {{Coding::kGzip, 1}, {Coding::kGzip, 4}, {Coding::kGzip, 6}, {Coding::kGzip, 9},
                          {Coding::kBrotli, 2}, {Coding::kBrotli, 5}};
  for (const Level& l : levels) {
    EncoderSettings s;
    s.gzipLevel = l.level;
    s.brotliQuality = l.level;
    for (const auto& [name, body] : bodies) {
      SCOPED_TRACE(fmt::format("{} {} {}", CodingName(l.coding), l.level, name));
      auto enc = MakeEncoder(l.coding, s, body.size());
      ASSERT_TRUE(enc.ok());
      std::string coded;
      ASSERT_TRUE((*enc)->WriteWhole(body, coded).ok());
      const size_t size = coded.size();
      ASSERT_TRUE((*enc)->Flush(coded).ok());
      ASSERT_TRUE((*enc)->Finish(coded).ok());
      EXPECT_EQ(coded.size(), size) << "bytes after the end of the coding";
      EXPECT_FALSE((*enc)->Write("more", coded).ok());
      ASSERT_TRUE(systemDecode(l.coding, coded) == body);
      const Decoded ours = decode({CodingName(l.coding)}, coded, 65536);
      EXPECT_EQ(ours.status, DecodeStatus::kDone);
      EXPECT_TRUE(ours.body == body);
      if (std::string_view(name).ends_with("incompressible")) {
        EXPECT_LT(coded.size(), body.size() + body.size() / 100 + 64);
      }
      if (l.coding == Coding::kGzip && !body.empty()) {
        // As small as zlib's stream at the same level (libdeflate's levels
        // are not zlib's): what is compared with nginx stays comparable.
        const std::string streamed = encode(Coding::kGzip, body, 65536, 0, s);
        EXPECT_LE(coded.size(), streamed.size() + streamed.size() / 20 + 32) << streamed.size();
      }
    }
  }
}

// A coder already written to gets the rest as a stream: the client sees
// one coding of the whole. A gzip coder that only coded a whole body of up
// to 1 MiB took no zlib state at all.
TEST(Encoder, WholeAfterWritesContinuesTheStreamAndKeepsNoState) {
  const std::string body = htmlPage(50000);
  for (Coding c : {Coding::kGzip, Coding::kBrotli}) {
    SCOPED_TRACE(CodingName(c));
    auto enc = MakeEncoder(c, {});
    ASSERT_TRUE(enc.ok());
    std::string coded;
    ASSERT_TRUE((*enc)->Write(std::string_view(body).substr(0, 20000), coded).ok());
    ASSERT_TRUE((*enc)->Flush(coded).ok());
    ASSERT_TRUE((*enc)->WriteWhole(std::string_view(body).substr(20000), coded).ok());
    EXPECT_GT((*enc)->MemoryBytes(), 0u);
    ASSERT_TRUE((*enc)->Finish(coded).ok());
    EXPECT_TRUE(systemDecode(c, coded) == body);
  }
  auto whole = MakeEncoder(Coding::kGzip, {}, body.size());
  ASSERT_TRUE(whole.ok());
  std::string coded;
  ASSERT_TRUE((*whole)->WriteWhole(body, coded).ok());
  EXPECT_EQ((*whole)->MemoryBytes(), 0u);
  EXPECT_TRUE(systemDecode(Coding::kGzip, coded) == body);
  // Past 1 MiB zlib's stream codes it, its output growing as it is made.
  const std::string large = htmlPage((1 << 20) + 1);
  auto big = MakeEncoder(Coding::kGzip, {}, large.size());
  ASSERT_TRUE(big.ok());
  std::string bigCoded;
  ASSERT_TRUE((*big)->WriteWhole(large, bigCoded).ok());
  EXPECT_GT((*big)->MemoryBytes(), 0u);
  EXPECT_TRUE(systemDecode(Coding::kGzip, bigCoded) == large);
}

// Bodies coded by the system's tools, as an upstream would send them.
TEST(BodyDecoder, ReadsWhatUpstreamsSend) {
  const std::string body = htmlPage(70000) + prose();
  TempDir dir;
  const std::string plain = dir.Write("plain", body);
  auto tool = [&](const std::string& cmd) { return throughTool(cmd, body); };
  const std::string gz = tool("gzip -6 -c");
  const std::string py = kPython + "'import sys,zlib; d=sys.stdin.buffer.read(); ";
  struct Case {
    const char* name;
    std::vector<std::string_view> ce;
    std::string coded;
  };
  const Case cases[] = {
      {"gzip", {"gzip"}, gz},
      {"x-gzip, upper case", {"X-Gzip"}, gz},
      {"gzip -9", {"gzip"}, tool("gzip -9 -c")},
      {"brotli", {"br"}, tool("brotli -c")},
      {"brotli -q 11 -w 24", {"br"}, tool("brotli -c -q 11 -w 24")},
      {"deflate (zlib)", {"deflate"}, tool(py + "sys.stdout.buffer.write(zlib.compress(d, 6))'")},
      {"deflate (raw)", {"deflate"},
       tool(py + "c=zlib.compressobj(6, zlib.DEFLATED, -15); sys.stdout.buffer.write(c.compress(d)+c.flush())'")},
      {"gzip then br", {"gzip, br"}, throughTool("brotli -c", gz)},
      {"gzip then br, two fields", {"gzip", "br"}, throughTool("brotli -c", gz)},
      {"identity around", {"identity, gzip", "identity"}, gz},
      {"identity", {"identity"}, body},
      {"none", {}, body},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}, c.coded.size()}) {
      if (chunk == 1 && c.coded.size() > 50000) continue;
      auto r = decode(c.ce, c.coded, chunk);
      EXPECT_EQ(r.status, DecodeStatus::kDone) << c.name << " chunk " << chunk;
      EXPECT_TRUE(r.body == body) << c.name << " chunk " << chunk << ": " << r.body.size() << " bytes";
    }
  }
}

TEST(BodyDecoder, ReadsConcatenatedGzipMembers) {
  const std::string a = htmlPage(20000), b = prose();
  const std::string coded = throughTool("gzip -6 -c", a) + throughTool("gzip -1 -c", b);
  for (size_t chunk : {size_t{1}, size_t{10}, size_t{4096}, coded.size()}) {
    const auto r = decode({"gzip"}, coded, chunk);
    EXPECT_EQ(r.status, DecodeStatus::kDone) << chunk;
    EXPECT_TRUE(r.body == a + b) << chunk;
  }
}

TEST(BodyDecoder, EverySplitOfAShortBody) {
  const std::string body = htmlPage(3000);
  for (Coding c : {Coding::kGzip, Coding::kBrotli}) {
    const std::string coded = encode(c, body, body.size());
    for (size_t split = 0; split <= coded.size(); ++split) {
      BodyDecoder d({CodingName(c)}, {});
      std::string out;
      ASSERT_EQ(d.Write(std::string_view(coded).substr(0, split), out), DecodeStatus::kOk);
      ASSERT_EQ(d.Write(std::string_view(coded).substr(split), out), DecodeStatus::kOk);
      ASSERT_EQ(d.Finish(out), DecodeStatus::kDone) << split;
      ASSERT_EQ(out, body) << CodingName(c) << " split " << split;
    }
  }
}

TEST(BodyDecoder, RefusesTruncatedTrailingAndCorruptBodies) {
  const std::string body = htmlPage(5000);
  const std::string gz = encode(Coding::kGzip, body, body.size());
  const std::string br = encode(Coding::kBrotli, body, body.size());
  const std::string zl = throughTool(kPython + "'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", body);
  const std::string raw = zl.substr(2, zl.size() - 6);  // the zlib wrapper taken off
  ASSERT_EQ(decode({"deflate"}, raw, 100).body, body);
  const std::vector<std::pair<std::string_view, std::string>> streams = {
      {"gzip", gz}, {"br", br}, {"deflate", zl}, {"deflate", raw}};
  // Every cut short: never a finished body.
  for (const auto& [ce, coded] : streams) {
    for (size_t n = 1; n < coded.size(); ++n) {
      const auto r = decode({ce}, std::string_view(coded).substr(0, n), 512);
      ASSERT_EQ(r.status, DecodeStatus::kCorrupt) << ce << " cut at " << n << " of " << coded.size();
    }
  }
  // Bytes after the end.
  for (const auto& [ce, coded] : streams) {
    for (std::string tail : {std::string("x"), std::string(4, '\0'), std::string("\x1f"), coded}) {
      if (ce == "gzip" && tail == coded) continue;  // a second member is a body of its own
      EXPECT_EQ(decode({ce}, coded + tail, 1000).status, DecodeStatus::kCorrupt) << ce << " + " << tail.size();
    }
  }
  // gzip's checksum and length.
  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  EXPECT_EQ(decode({"gzip"}, flip(gz, gz.size() - 8), 1000).status, DecodeStatus::kCorrupt);  // CRC-32
  EXPECT_EQ(decode({"gzip"}, flip(gz, gz.size() - 1), 1000).status, DecodeStatus::kCorrupt);  // ISIZE
  EXPECT_EQ(decode({"gzip"}, flip(gz, gz.size() / 2), 1000).status, DecodeStatus::kCorrupt);  // the data
  EXPECT_EQ(decode({"gzip"}, flip(gz, 0), 1000).status, DecodeStatus::kCorrupt);              // the magic
  EXPECT_EQ(decode({"deflate"}, flip(zl, zl.size() - 1), 1000).status, DecodeStatus::kCorrupt);  // Adler-32
  // The wrong coding named.
  EXPECT_EQ(decode({"gzip"}, br, 1000).status, DecodeStatus::kCorrupt);
  EXPECT_EQ(decode({"br"}, gz, 1000).status, DecodeStatus::kCorrupt);
  EXPECT_EQ(decode({"gzip"}, body, 1000).status, DecodeStatus::kCorrupt);
  EXPECT_EQ(decode({"br"}, body, 1000).status, DecodeStatus::kCorrupt);
  // An empty body is empty whatever its label says.
  EXPECT_EQ(decode({"gzip"}, "", 1).status, DecodeStatus::kDone);
}

TEST(BodyDecoder, RefusesCodingsItCannotRead) {
  const std::vector<std::vector<std::string_view>> cases = {
      {"compress"}, {"zstd"}, {"gzip, zstd"}, {"x-compress"}, {"gzip", "bogus"},
      {"gzip, br, gzip"},  // three layers
      {"gzip;q=1"},
  };
  for (const auto& ce : cases) {
    BodyDecoder d(ce, {});
    EXPECT_EQ(d.status(), DecodeStatus::kUnknownCoding) << ce[0];
    std::string out;
    EXPECT_EQ(d.Write("abc", out), DecodeStatus::kUnknownCoding);
    EXPECT_EQ(d.Finish(out), DecodeStatus::kUnknownCoding);
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(BodyDecoder({"gzip, br"}, {}).Layers(), (std::vector<Coding>{Coding::kBrotli, Coding::kGzip}));
}

// Feeds the decoder a coded stream of `nominal` zero bytes, made as it is
// read (the coded form is never held whole, let alone the zeros). Returns
// how many zeros were coded before the decoder's verdict.
struct BombResult {
  DecodeStatus status = DecodeStatus::kOk;
  int64_t zerosCoded = 0;
  size_t outSize = 0;
  size_t decoderMemory = 0;
};

BombResult feedBomb(const std::vector<Coding>& applied, int64_t nominal, const DecodeLimits& limits) {
  EncoderSettings s;
  s.gzipLevel = 9;
  s.brotliQuality = 5;
  std::vector<std::unique_ptr<Encoder>> encs;
  std::vector<std::string_view> ce;
  for (Coding c : applied) {
    encs.push_back(std::move(MakeEncoder(c, s).value()));
    ce.push_back(CodingName(c));
  }
  BodyDecoder dec(ce, limits);
  BombResult r;
  const std::string zeros(1 << 20, '\0');
  std::string out;
  // Each chunk passes through the encoders in the order they were applied,
  // flushed as a server streaming it would (a coder otherwise holds
  // megabytes of zeros back before its first block).
  auto push = [&](std::string chunk, bool last) {
    for (auto& e : encs) {
      std::string next;
      EXPECT_TRUE(e->Write(chunk, next).ok());
      EXPECT_TRUE((last ? e->Finish(next) : e->Flush(next)).ok());
      chunk = std::move(next);
    }
    return dec.Write(chunk, out);
  };
  while (r.status == DecodeStatus::kOk && r.zerosCoded < nominal) {
    r.zerosCoded += static_cast<int64_t>(zeros.size());
    r.status = push(zeros, r.zerosCoded >= nominal);
    r.decoderMemory = std::max(r.decoderMemory, dec.MemoryBytes());
  }
  if (r.status == DecodeStatus::kOk) r.status = dec.Finish(out);
  r.outSize = out.size();
  return r;
}

TEST(BodyDecoder, StopsTenGigabyteBombsEarly) {
  constexpr int64_t kTenGB = int64_t{10} << 30;
  const std::vector<std::vector<Coding>> bombs = {
      {Coding::kGzip}, {Coding::kBrotli}, {Coding::kGzip, Coding::kGzip}, {Coding::kGzip, Coding::kBrotli}};
  for (const auto& applied : bombs) {
    // The default limits: the ratio stops it a little past the floor.
    auto r = feedBomb(applied, kTenGB, {});
    EXPECT_EQ(r.status, DecodeStatus::kOverLimit);
    EXPECT_LE(r.outSize, static_cast<size_t>(kDecodeRatioFloor) + 16 * 1024);
    EXPECT_LE(r.zerosCoded, int64_t{8} << 20) << "stopped late";
    EXPECT_LE(r.decoderMemory, size_t{1} << 20);
    // No ratio limit to speak of: the size limit stops it, having appended
    // no more than the limit.
    const DecodeLimits sizeOnly{int64_t{32} << 20, int64_t{1} << 40};
    r = feedBomb(applied, kTenGB, sizeOnly);
    EXPECT_EQ(r.status, DecodeStatus::kOverLimit);
    EXPECT_LE(r.outSize, static_cast<size_t>(sizeOnly.maxBytes));
    EXPECT_GE(r.outSize, static_cast<size_t>(sizeOnly.maxBytes) - 16 * 1024);
    EXPECT_LE(r.zerosCoded, int64_t{40} << 20) << "stopped late";
  }
}

TEST(BodyDecoder, HighRatioBelowTheFloorAndWithinTheLimitsPasses) {
  // A page of repeated markup decodes at several hundred to one: below the
  // floor the ratio does not count; a body exactly at maxBytes passes.
  const std::string zeros(kDecodeRatioFloor, '\0');
  const auto r = decode({"gzip"}, encode(Coding::kGzip, zeros, zeros.size()), 4096);
  EXPECT_EQ(r.status, DecodeStatus::kDone);
  EXPECT_EQ(r.body.size(), zeros.size());
  const std::string page = htmlPage(2 << 20);
  const DecodeLimits exact{static_cast<int64_t>(page.size()), kDefaultDecodeMaxRatio};
  EXPECT_EQ(decode({"br"}, encode(Coding::kBrotli, page, 65536), 4096, exact).status, DecodeStatus::kDone);
  const DecodeLimits under{static_cast<int64_t>(page.size()) - 1, kDefaultDecodeMaxRatio};
  EXPECT_EQ(decode({"br"}, encode(Coding::kBrotli, page, 65536), 4096, under).status, DecodeStatus::kOverLimit);
  EXPECT_EQ(decode({}, page, 4096, under).status, DecodeStatus::kOverLimit);
  EXPECT_EQ(decode({"identity"}, page, 4096, exact).status, DecodeStatus::kDone);
}

TEST(BodyDecoder, ARefusalIsFinal) {
  const std::string gz = encode(Coding::kGzip, htmlPage(10000), 10000);
  BodyDecoder d({"gzip"}, {});
  std::string out;
  ASSERT_EQ(d.Write("garbage!", out), DecodeStatus::kCorrupt);
  EXPECT_EQ(d.Write(gz, out), DecodeStatus::kCorrupt);
  EXPECT_EQ(d.Finish(out), DecodeStatus::kCorrupt);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace brivel::compress
