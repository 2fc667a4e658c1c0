// The buffered response path through a real pipeline: a client on loopback,
// the handler, and an origin that answers as each case needs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>

#include "base/strings.hpp"
#include "compress/codec.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "proxy/handler.hpp"
#include "support/download.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/origin.hpp"

namespace brivel::proxy {
namespace {

using namespace std::chrono_literals;
using brivel::testing::Latch;
using brivel::testing::Origin;
using brivel::testing::RawConn;
using brivel::testing::RawResponse;
using brivel::testing::Sample;

double verdict(const std::string& v) { return Sample(metrics::Exposition(), brivel::testing::VerdictSeries(v)); }

const std::string kSSN = "123-45-6789";
const std::string kCard = "4111 1111 1111 1111";
const std::string kKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An origin that answers each path as the test scripted it, and remembers
// what it was sent.
class ScriptedOrigin {
 public:
  void Set(const std::string& path, Reply r) {
    std::lock_guard g(mu_);
    replies_[path] = std::move(r);
  }
  int Hits(const std::string& path) {
    std::lock_guard g(mu_);
    return hits_[path];
  }
  http::Header Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::string url() const { return origin_.url(); }
  Latch streaming;
  // The generated download: the client opens firstByte when its first body
  // bytes arrive; the origin notes whether that happened before its last
  // byte went out, and what it sent.
  Latch firstByte;
  std::atomic<bool> firstByteBeforeEnd{false};
  std::atomic<uint64_t> sentHash{0};
  // The endless body: how much of it the origin got rid of before its
  // connection was closed.
  Latch endlessDone;
  std::atomic<int64_t> endlessSent{0};

 private:
  static http::Task<void> pause(http::Clock::duration d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  http::Task<void> serve(http::ResponseWriter& w, http::Request& r) {
    Reply reply;
    {
      std::lock_guard g(mu_);
      ++hits_[r.URL.Path];
      seen_ = r.Header;
      reply = replies_[r.URL.Path];
    }
    if (r.URL.Path == "/switch") {  // answers 101 whatever was asked
      w.Header().Set("Upgrade", "echo");
      w.Header().Set("Connection", "Upgrade");
      (void)co_await w.SwitchProtocols();
      co_return;
    }
    if (r.URL.Path == "/cut") {  // dies mid-body
      w.Header().Set("Content-Length", "900");
      co_await w.Write(std::string(100, 'c'));
      co_await w.Flush();
      w.Abort();
      co_return;
    }
    if (r.URL.Path == "/trickle") {  // a body that keeps coming until the proxy goes away
      co_await w.Write("start");
      co_await w.Flush();
      streaming.Open();
      for (int i = 0; i < 1000; ++i) {
        co_await pause(10ms);
        if (!(co_await w.Write("more"))) co_return;
        if (!(co_await w.Flush())) co_return;
      }
      co_return;
    }
    if (r.URL.Path.starts_with("/gen/")) {
      co_await generate(w, r);
      co_return;
    }
    if (r.URL.Path == "/endless" || r.URL.Path == "/endless.txt") {  // a body that never ends
      w.Header().Set("Content-Type", r.URL.Path == "/endless" ? "application/octet-stream" : "text/plain");
      const std::string chunk(64 << 10, r.URL.Path == "/endless" ? '\x01' : '1');
      int64_t sent = 0;
      while (co_await w.Write(chunk)) sent += static_cast<int64_t>(chunk.size());
      endlessSent = sent;
      endlessDone.Open();
      co_return;
    }
    if (r.URL.Path == "/endless.html") {  // a page of unknown length that never ends, fresh text every write
      w.Header().Set("Content-Type", "text/html");
      std::string chunk(64 << 10, '\0');
      uint64_t x = 0x2545f4914f6cdd1dULL;
      int64_t sent = 0;
      for (;;) {
        // Hex digits of a pseudo-random sequence: text a coder shrinks
        // about twofold, never finding long repeats.
        for (char& c : chunk) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = "0123456789abcdef"[x & 15];
        }
        if (!(co_await w.Write(chunk)) || !(co_await w.Flush())) break;
        sent += static_cast<int64_t>(chunk.size());
      }
      endlessSent = sent;
      endlessDone.Open();
      co_return;
    }
    if (r.URL.Path.starts_with("/ranged/")) {
      co_await serveRanged(w, r, reply);
      co_return;
    }
    for (const auto& [k, v] : reply.headers) w.Header().Add(k, v);
    w.WriteHeader(reply.status);
    co_await w.Write(reply.body);
  }
  // "/gen/<type>/<bytes>": a body made as it is sent, never held whole.
  http::Task<void> generate(http::ResponseWriter& w, http::Request& r) {
    const std::string_view rest = std::string_view(r.URL.Path).substr(5);
    const size_t slash = rest.find('/');
    const std::string type = rest.substr(0, slash) == "html" ? "text/html" : "application/octet-stream";
    const int64_t size = std::stoll(std::string(rest.substr(slash + 1)));
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (r.Method == "HEAD") co_return;
    brivel::testing::GeneratedBody g;
    std::string chunk;
    for (int64_t off = 0; off < size;) {
      chunk = g.Next(static_cast<size_t>(std::min<int64_t>(size - off, 256 << 10)));
      if (!(co_await w.Write(chunk))) co_return;
      if (!(co_await w.Flush())) co_return;
      off += static_cast<int64_t>(chunk.size());
      // Past the first MiB, wait (a while at most) for the client to see
      // its first bytes.
      if (off >= (1 << 20) && off - static_cast<int64_t>(chunk.size()) < (1 << 20)) {
        for (int i = 0; i < 1000 && !firstByte.IsOpen(); ++i) co_await pause(10ms);
      }
    }
    firstByteBeforeEnd = firstByte.IsOpen();
    sentHash = g.hash;
  }
  // A representation with byte ranges, as a file server answers: a single
  // range as a 206 with Content-Range, several as multipart/byteranges,
  // If-Range compared with the Etag.
  http::Task<void> serveRanged(http::ResponseWriter& w, http::Request& r, const Reply& reply) {
    std::string type;
    for (const auto& [k, v] : reply.headers) {
      if (k == "Content-Type") type = v;
    }
    w.Header().Set("Accept-Ranges", "bytes");
    w.Header().Set("Etag", "\"r1\"");
    w.Header().Set("Content-Type", type);
    const std::string range(r.Header.Get("Range"));
    const std::string_view ifRange = r.Header.Get("If-Range");
    if (!range.starts_with("bytes=") || (!ifRange.empty() && ifRange != "\"r1\"")) {
      w.WriteHeader(200);
      co_await w.Write(reply.body);
      co_return;
    }
    const auto parts = rangesOf(range);
    if (parts.size() == 1) {
      const auto [from, to] = parts[0];
      w.Header().Set("Content-Range", contentRange(from, to, reply.body.size()));
      w.WriteHeader(206);
      co_await w.Write(reply.body.substr(from, to - from + 1));
      co_return;
    }
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=BND");
    w.WriteHeader(206);
    co_await w.Write(multipartOf(reply.body, type, parts));
  }

 public:
  static std::vector<std::pair<size_t, size_t>> rangesOf(std::string_view range) {
    std::vector<std::pair<size_t, size_t>> out;
    range.remove_prefix(6);
    while (!range.empty()) {
      const size_t comma = std::min(range.find(','), range.size());
      const std::string_view part = range.substr(0, comma);
      range.remove_prefix(std::min(comma + 1, range.size()));
      const size_t dash = part.find('-');
      out.emplace_back(std::stoul(std::string(TrimSpace(part.substr(0, dash)))),
                       std::stoul(std::string(TrimSpace(part.substr(dash + 1)))));
    }
    return out;
  }
  static std::string contentRange(size_t from, size_t to, size_t size) {
    return "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size);
  }
  static std::string multipartOf(const std::string& body, const std::string& type,
                                 const std::vector<std::pair<size_t, size_t>>& parts) {
    std::string out;
    for (const auto& [from, to] : parts) {
      out += "\r\n--BND\r\nContent-Type: " + type + "\r\nContent-Range: " + contentRange(from, to, body.size()) +
             "\r\n\r\n" + body.substr(from, to - from + 1);
    }
    return out + "\r\n--BND--\r\n";
  }

 private:

  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  http::Header seen_;
  Origin origin_{[this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); }, 2};
};

struct ResponseRules : WafEngine {
  std::atomic<bool> block{false};
  std::atomic<bool> installed{true};
  bool HasResponseRules() const override { return installed; }
  std::string lastBody;
  http::Task<WafResult> EvaluateRequest(http::Request&, const std::string&) override { co_return WafResult{}; }
  std::pair<bool, std::vector<std::string>> EvaluateResponse(std::string_view body) override {
    lastBody = std::string(body);
    if (block) return {true, {"dlp-resp-1"}};
    return {false, {}};
  }
};

// The verdict and rules of each security event, in order.
struct EventLog : Reporter {
  std::mutex mu;
  std::vector<std::string> seen;
  void ReportEvent(const reporting::SecurityEvent& e) override {
    std::lock_guard lock(mu);
    seen.push_back(e.Verdict + " " + (e.MatchedRules ? Join(*e.MatchedRules, ",") : "-") + " " + e.Path);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

struct Options {
  std::string dlp = "  dlp: {default_action: off}\n";
  bool engine = true;
  int64_t maxResponse = 0;
  int64_t budget = 0;
  Duration slowReaderGrace = std::chrono::seconds(5);
  Duration writeTimeout{0};
  bool compress = false;  // the configuration's compression defaults
};

struct DLPPipeline {
  ScriptedOrigin origin;
  std::shared_ptr<ResponseRules> engine = std::make_shared<ResponseRules>();
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  brivel::testing::CapturedLogs logs;
  log::Logger& logger = logs.logger;
  std::unique_ptr<UpstreamPool> pool;
  std::shared_ptr<ProxyHandler> handler;
  std::unique_ptr<Origin> front;

  explicit DLPPipeline(const Options& o = {}) {
    config::UpstreamConfig u{"origin", origin.url(), {"/", std::chrono::hours(1), std::chrono::seconds(1), 1, 100}};
    pool = std::move(NewUpstreamPool({u}, logger)).value();
    auto cfg = config::LoadConfigText("brivel:\n  listen_addr: \":1\"\n" + o.dlp);
    auto dlp = ParseDLPConfig(cfg.value().Brivel.DLP);
    config::EngineConfig e;
    e.Mode = "block";
    e.DLPMaxResponseBytes = o.maxResponse;
    e.DLPMaxBufferedBytes = o.budget;
    e.DLPWriteTimeout = o.writeTimeout;
    std::vector<HandlerOption> options{WithDLPConfig(dlp.value()), WithSlowReaderGrace(o.slowReaderGrace)};
    if (o.compress) options.push_back(WithCompression(cfg.value().Brivel.Compression));
    handler =
        NewProxyHandler(pool.get(), o.engine ? engine : nullptr, nullptr, nullptr, nullptr, events, e, logger, options);
    front = std::make_unique<Origin>([h = handler](http::ResponseWriter& w, http::Request& r) {
      return h->ServeHTTP(w, r);
    });
  }
  RawResponse get(const std::string& path, const std::string& extra = "") {
    return brivel::testing::Fetch(front->port(), "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n");
  }
  bool logged(const std::string& s) { return logs.Has(s); }
  // The reservation of a passed response is handed back just after its last
  // byte was written, so the client may be a moment ahead.
  bool budgetReturns() {
    return brivel::testing::Eventually([&] { return handler->dlpBudget().inUse() == 0; });
  }
  bool eventuallyLogged(const std::string& s) {
    return brivel::testing::Eventually([&] { return logs.Has(s); });
  }
};

bool hasPage(const RawResponse& r, std::string_view message) { return r.body.find(message) != std::string::npos; }
constexpr std::string_view kDLPPage = "Data Leak Prevention: Blocked due to unauthorized sensitive payload detection.";
constexpr std::string_view kBusyPage = "Service busy: response inspection capacity is exhausted. Please retry shortly.";
constexpr std::string_view kUpgradePage =
    "Protocol upgrades (WebSocket) are not supported while Data Leak Prevention inspects responses.";
constexpr std::string_view kWebSocketOffPage = "WebSocket connections are not enabled on this server.";

TEST(InspectedPath, PassedResponsesAreComplete) {
  // An engine and every detector off: still buffered, judged, and allowed.
  DLPPipeline p;
  p.origin.Set("/page", {200, {{"Accept-Ranges", "bytes"}, {"Etag", "\"v1\""}, {"X-App", "1"}}, "hello " + kSSN});
  const double allow = verdict("allow");
  auto r = p.get("/page", "Accept-Encoding: gzip\r\nRange: bytes=0-3\r\nIf-Range: \"v1\"\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello " + kSSN);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("accept-ranges"), "");
  EXPECT_EQ(r.header("etag"), "\"v1\"");
  EXPECT_EQ(r.header("x-app"), "1");
  EXPECT_EQ(verdict("allow"), allow + 1);
  EXPECT_EQ(p.engine->lastBody, "hello " + kSSN);
  // The upstream is asked for an uncoded representation; the range goes
  // along (a whole answer to it is inspected as any other).
  const http::Header seen = p.origin.Seen();
  EXPECT_FALSE(seen.Has("Accept-Encoding"));
  EXPECT_EQ(seen.Get("Range"), "bytes=0-3");
  EXPECT_EQ(seen.Get("If-Range"), "\"v1\"");
  EXPECT_TRUE(p.budgetReturns());

  // The engine's response rules block whatever the mode.
  p.engine->block = true;
  const double blocked = verdict("block_dlp");
  r = p.get("/page");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(hasPage(r, kDLPPage));
  EXPECT_EQ(r.header("etag"), "");
  EXPECT_EQ(verdict("block_dlp"), blocked + 1);
  EXPECT_TRUE(p.logged("level=WARN msg=\"response blocked by WAF DLP ruleset - sensitive data leak prevented\" "
                       "ip=127.0.0.1 path=/page rules=[dlp-resp-1]"));
  EXPECT_EQ(p.events->Seen(), (std::vector<std::string>{"block_dlp dlp-resp-1 /page"}));
}

// A judged page leaves compressed when the client accepts it: coded after
// masking, with Vary, a weakened validator and the coded length; a client
// that accepts nothing gets it as it is, and so does a page too short to
// gain from coding.
TEST(InspectedPath, JudgedPagesAreCompressedForTheClient) {
  DLPPipeline p({.dlp = "  dlp:\n    default_action: off\n    detectors: {payment_card: mask}\n", .compress = true});
  std::string page = "<html><body>\n";
  while (page.size() < 20000) page += "<p>Order shipped to 12 Main Street, paid with " + kCard + ".</p>\n";
  p.origin.Set("/page", {200, {{"Content-Type", "text/html"}, {"Etag", "\"v1\""}}, page});
  p.origin.Set("/short", {200, {{"Content-Type", "text/html"}}, "<p>short</p>"});
  const std::string plainPage(4096, 'a');
  p.origin.Set("/plain", {200, {{"Content-Type", "text/plain"}, {"Etag", "\"v2\""}}, plainPage});
  for (const std::string coding : {"gzip", "br"}) {
    const auto r = p.get("/page", "Accept-Encoding: deflate, " + coding + "\r\n");
    EXPECT_EQ(r.header("content-encoding"), coding);
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("etag"), "");  // masked: the validator named other bytes
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_LT(r.body.size(), page.size() / 4) << coding;
    compress::BodyDecoder dec({coding}, {});
    std::string plain;
    EXPECT_EQ(dec.Write(r.body, plain), compress::DecodeStatus::kOk);
    EXPECT_EQ(dec.Finish(plain), compress::DecodeStatus::kDone);
    EXPECT_EQ(plain.size(), page.size());
    EXPECT_EQ(plain.find(kCard), std::string::npos) << coding;  // masked before it was coded
  }
  const auto identity = p.get("/page");
  EXPECT_EQ(identity.header("content-encoding"), "");
  EXPECT_EQ(identity.header("vary"), "Accept-Encoding");
  EXPECT_EQ(identity.body.size(), page.size());
  // Unmasked and coded: the same content, other bytes; a weak validator.
  const auto plain = p.get("/plain", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(plain.header("content-encoding"), "gzip");
  EXPECT_EQ(plain.header("etag"), "W/\"v2\"");
  const auto shortPage = p.get("/short", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(shortPage.header("content-encoding"), "");
  EXPECT_EQ(shortPage.body, "<p>short</p>");
  EXPECT_TRUE(p.budgetReturns());
}

// An upstream that codes its answer although it was asked not to: the body
// is decoded for the scanners (and masked), a bomb gets the oversize answer
// and a coding nobody can read keeps its refusal.
TEST(InspectedPath, BodiesTheUpstreamCodedAreDecodedWithinBounds) {
  DLPPipeline p({.dlp = "  dlp:\n    default_action: off\n    detectors: {payment_card: mask}\n", .compress = true});
  const auto gzip = [](const std::string& plain) {
    std::string out;
    auto enc = compress::MakeEncoder(compress::Coding::kGzip, {});
    EXPECT_TRUE(enc && (*enc)->Write(plain, out) && (*enc)->Finish(out));
    return out;
  };
  const std::string page = "<p>paid with " + kCard + "</p>";
  p.origin.Set("/coded", {200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, gzip(page)});
  p.origin.Set("/bomb", {200, {{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}},
                         gzip(std::string(size_t{64} << 20, ' '))});
  p.origin.Set("/lzw", {200, {{"Content-Type", "text/html"}, {"Content-Encoding", "compress"}}, "\x1f\x9d..."});
  const auto r = p.get("/coded");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.body.size(), page.size());
  EXPECT_EQ(r.body.find(kCard), std::string::npos) << r.body;
  EXPECT_EQ(p.get("/bomb").status, 500);
  EXPECT_TRUE(p.logged("response blocked: upstream body exceeds the DLP buffer limit"));
  EXPECT_EQ(p.get("/lzw").status, 500);
  EXPECT_TRUE(p.logged("response blocked: upstream body has a content encoding the DLP scanner cannot read"));
  EXPECT_TRUE(p.budgetReturns());
}

// A masking detector never rewrites a format it would corrupt: an SVG icon
// and a PDF with digit runs that look like a card pass byte for byte (the
// match is logged), while the HTML page beside them is masked.
TEST(InspectedPath, MaskingLeavesOtherFormatsIntact) {
  DLPPipeline p({.dlp = "  dlp:\n    default_action: off\n    detectors: {payment_card: mask}\n"});
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M" + kCard + "\"/></svg>";
  const std::string pdf = std::string("%PDF-1.7\n\x01\x02xref\n", 17) + kCard + "\n%%EOF";
  p.origin.Set("/icon.svg", {200, {{"Content-Type", "image/svg+xml"}}, svg});
  p.origin.Set("/doc.pdf", {200, {}, pdf});  // no type: the bytes say binary
  p.origin.Set("/page", {200, {{"Content-Type", "text/html"}}, "<p>" + kCard + "</p>"});
  EXPECT_EQ(p.get("/icon.svg").body, svg);
  EXPECT_TRUE(p.logged("msg=\"DLP detectors matched; not masked in this content type (logged only)\" ip=127.0.0.1 "
                       "path=/icon.svg content_type=image/svg+xml detectors=[payment_card:1]"));
  EXPECT_EQ(p.get("/doc.pdf").body, pdf);
  const auto page = p.get("/page");
  EXPECT_EQ(page.body.find(kCard), std::string::npos) << page.body;
}

// An editor's paths can be left unmasked (what it shows, it saves back):
// there the detector logs, elsewhere it masks, and a blocking detector
// blocks on both.
TEST(InspectedPath, MaskExemptPathsOnlyLog) {
  DLPPipeline p({.dlp = "  dlp:\n    default_action: off\n    detectors: {payment_card: mask, private_key: block}\n"
                        "    mask_exempt_paths: [/wp-admin/]\n"});
  const std::string page = "<textarea>paid with " + kCard + "</textarea>";
  for (const std::string path : {"/wp-admin/post.php", "/blog/post", "/wp-admin"}) {
    p.origin.Set(path, {200, {{"Content-Type", "text/html"}}, page});
  }
  p.origin.Set("/wp-admin/key", {200, {{"Content-Type", "text/plain"}}, kKey});
  EXPECT_EQ(p.get("/wp-admin/post.php").body, page);
  EXPECT_TRUE(p.logged("msg=\"DLP detectors matched; not masked on this path (mask_exempt_paths, logged only)\" "
                       "ip=127.0.0.1 path=/wp-admin/post.php content_type=text/html detectors=[payment_card:1]"));
  EXPECT_EQ(p.get("/blog/post").body.find(kCard), std::string::npos);
  EXPECT_EQ(p.get("/wp-admin").body.find(kCard), std::string::npos);  // a prefix, not a directory of it
  EXPECT_EQ(p.get("/wp-admin/key").status, 500);
}

TEST(InspectedPath, DetectorOutcomes) {
  DLPPipeline p({.dlp = "  dlp:\n    default_action: off\n    detectors: {payment_card: log, ssn: mask, "
                        "aws_access_key: mask, private_key: block}\n"});
  // A logged card and a masked number: the log-only line, then the masked
  // response without validators or digests.
  p.origin.Set("/mix", {200, {{"Etag", "\"x\""}, {"Digest", "sha-256=abc"}}, "card " + kCard + " twice " + kCard +
                                                                               " ssn " + kSSN + " aws AKIAIOSFODNN7EXAMPLE"});
  const double masked = verdict("mask_dlp");
  const auto maskedSSN = [] {
    return Sample(metrics::Exposition(), "brivel_dlp_masked_total{detector=\"ssn\"}");
  };
  const double ssnBefore = maskedSSN();
  auto r = p.get("/mix");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(kSSN), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(kCard), std::string::npos);  // only logged
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("etag"), "");
  EXPECT_EQ(r.header("digest"), "");
  EXPECT_EQ(verdict("mask_dlp"), masked + 1);
  EXPECT_TRUE(p.logged("level=INFO msg=\"DLP detectors matched (log only)\" ip=127.0.0.1 path=/mix "
                       "detectors=[payment_card:2]"));
  EXPECT_TRUE(p.logged("level=DEBUG msg=\"response masked by DLP detectors\" ip=127.0.0.1 path=/mix "
                       "detectors=\"[aws_access_key:1 ssn:1]\""));
  EXPECT_EQ(maskedSSN(), ssnBefore + 1);
  // Masking is summed up at INFO once a minute at most: the first response
  // at once, the next one within the minute only at DEBUG.
  const std::string summary = "level=INFO msg=\"responses masked by DLP detectors since the last summary\" "
                              "responses=1 detectors=\"[aws_access_key:1 ssn:1]\"";
  EXPECT_TRUE(p.logged(summary));
  p.get("/mix");
  EXPECT_EQ(p.logs.Count("since the last summary"), 1u);

  // A blocked key ends the scan: no log-only line for the card beside it.
  p.origin.Set("/key", {200, {}, kKey + "\n" + kCard});
  const double byDetector = verdict("block_dlp_detector");
  r = p.get("/key");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(hasPage(r, kDLPPage));
  EXPECT_EQ(verdict("block_dlp_detector"), byDetector + 1);
  EXPECT_TRUE(p.logged("level=WARN msg=\"response blocked by DLP detectors\" ip=127.0.0.1 path=/key "
                       "detectors=[private_key:1]"));
  EXPECT_FALSE(p.logged("path=/key detectors=[payment_card"));
  // Only the refusal is a security event; masking and logging are not.
  EXPECT_EQ(p.events->Seen(), (std::vector<std::string>{"block_dlp_detector private_key:1 /key"}));

  // Nothing to find: passed unchanged. A large body is scanned off the
  // request's thread and masked all the same.
  p.origin.Set("/clean", {200, {}, "nothing here"});
  EXPECT_EQ(p.get("/clean").body, "nothing here");
  std::string big(1 << 20, 'x');
  big.replace(500000, 1, " " + kSSN + " ");
  p.origin.Set("/big", {200, {}, big});
  r = p.get("/big");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body.find(kSSN), std::string::npos);
  EXPECT_TRUE(p.budgetReturns());
}

TEST(InspectedPath, ResponsesThatCannotBeInspected) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n", .maxResponse = 1000});
  struct Case {
    std::string path;
    Reply reply;
    int status;
    std::string_view page;
    std::string verdict;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"/gzip", {200, {{"Content-Encoding", "gzip"}}, "\x1f\x8b..."}, 500, kDLPPage, "block_dlp_encoded",
       "level=WARN msg=\"response blocked: upstream body has a content encoding the DLP scanner cannot read\" "
       "ip=127.0.0.1 path=/gzip"},
      {"/empty-gzip", {204, {{"Content-Encoding", "gzip"}}, ""}, 204, "", "allow", ""},
      {"/partial", {206, {{"Content-Range", "bytes 0-1/10"}}, "ab"}, 500, kDLPPage, "block_dlp_partial",
       "level=WARN msg=\"response blocked: upstream sent a partial response on the DLP path\" ip=127.0.0.1 "
       "path=/partial"},
      {"/ranges", {200, {{"Content-Type", "Multipart/Byteranges; boundary=b"}}, "--b"}, 500, kDLPPage,
       "block_dlp_partial", "path=/ranges"},
      {"/limit", {200, {}, std::string(1000, 'a')}, 200, "", "allow", ""},
      {"/over", {200, {}, std::string(1001, 'a')}, 500, kDLPPage, "block_dlp_oversize",
       "level=WARN msg=\"response blocked: upstream body exceeds the DLP buffer limit\" ip=127.0.0.1 path=/over "
       "limit_bytes=1000"},
      {"/cut", {}, 502, "Bad Gateway: The origin server response was interrupted.", "bad_gateway",
       "level=ERROR msg=\"upstream response interrupted while buffering for DLP\" ip=127.0.0.1 path=/cut"},
      {"/switch", {}, 501, kUpgradePage, "block_dlp_upgrade",
       "level=WARN msg=\"upstream switched protocols on the DLP path; connection closed\" upstream=origin "
       "path=/switch"},
  };
  for (const Case& c : cases) {
    p.origin.Set(c.path, c.reply);
    const double before = verdict(c.verdict);
    const double upstreamErrors = Sample(metrics::Exposition(), "brivel_upstream_errors_total");
    auto r = p.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(hasPage(r, c.page)) << c.path << ": " << r.body;
    EXPECT_EQ(verdict(c.verdict), before + 1) << c.path;
    EXPECT_EQ(Sample(metrics::Exposition(), "brivel_upstream_errors_total"), upstreamErrors + (c.path == "/cut"))
        << c.path;
    if (!c.log.empty()) {
      EXPECT_TRUE(p.eventuallyLogged(c.log)) << c.path;
    }
  }
  EXPECT_TRUE(p.budgetReturns());
  // A partial answer of an inspected type is exchanged for the whole once:
  // an upstream that answers every request with a part is asked twice, and
  // the part is then refused.
  EXPECT_EQ(p.origin.Hits("/partial"), 2);
  EXPECT_EQ(p.origin.Hits("/ranges"), 2);

  // An upgrade request is refused before the upstream is asked. A
  // WebSocket is refused because WebSockets are off (they are relayed when
  // on, inspection or not); another protocol because responses are
  // inspected. Upgrade without the token in Connection is an ordinary
  // request.
  p.origin.Set("/ws", {200, {}, "plain"});
  struct Upgrade {
    std::string protocol;
    std::string_view page;
    std::string log;
  };
  const std::vector<Upgrade> upgrades = {
      {"websocket", kWebSocketOffPage,
       "level=WARN msg=\"websocket upgrade refused: websockets are disabled\" ip=127.0.0.1 path=/ws"},
      {"h2c", kUpgradePage, "level=WARN msg=\"protocol upgrade refused on the DLP path\" ip=127.0.0.1 path=/ws"},
  };
  for (const Upgrade& u : upgrades) {
    SCOPED_TRACE(u.protocol);
    const double refused = verdict("block_dlp_upgrade");
    auto r = p.get("/ws", "Connection: keep-alive, Upgrade\r\nUpgrade: " + u.protocol + "\r\n");
    EXPECT_EQ(r.status, 501);
    EXPECT_TRUE(hasPage(r, u.page)) << r.body;
    EXPECT_EQ(p.origin.Hits("/ws"), 0);
    EXPECT_EQ(verdict("block_dlp_upgrade"), refused + 1);
    EXPECT_TRUE(p.logged(u.log));
  }
  auto r = p.get("/ws", "Connection: keep-alive\r\nUpgrade: websocket\r\n");
  EXPECT_EQ(r.body, "plain");
  EXPECT_EQ(p.origin.Hits("/ws"), 1);
}

TEST(InspectedPath, ScanSlotsAndTheByteBudget) {
  // All slots taken: a log-only configuration passes unscanned...
  {
    DLPPipeline p({.dlp = "  dlp: {default_action: log, max_concurrent_scans: 1}\n"});
    p.origin.Set("/s", {200, {}, "ssn " + kSSN});
    ASSERT_TRUE(p.handler->inspector().acquireScan());
    EXPECT_FALSE(p.handler->inspector().acquireScan());
    const double skipped = verdict("dlp_scan_skipped"), allow = verdict("allow");
    auto r = p.get("/s");
    EXPECT_EQ(r.body, "ssn " + kSSN);
    EXPECT_EQ(verdict("dlp_scan_skipped"), skipped + 1);
    EXPECT_EQ(verdict("allow"), allow + 1);
    EXPECT_TRUE(p.logged("level=DEBUG msg=\"DLP log-only scan skipped: concurrent scan limit reached\" "
                         "ip=127.0.0.1 path=/s"));
    p.handler->inspector().releaseScan();
    p.get("/s");
    EXPECT_TRUE(p.logged("msg=\"DLP detectors matched (log only)\" ip=127.0.0.1 path=/s detectors=[ssn:1]"));
  }
  // ...one that masks is refused as busy.
  {
    DLPPipeline p({.dlp = "  dlp: {default_action: log, max_concurrent_scans: 1, detectors: {ssn: mask}}\n"});
    p.origin.Set("/s", {200, {{"X-App", "1"}}, "ssn " + kSSN});
    ASSERT_TRUE(p.handler->inspector().acquireScan());
    const double busy = verdict("dlp_scan_busy");
    auto r = p.get("/s");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after"), "5");
    EXPECT_EQ(r.header("x-app"), "");
    EXPECT_TRUE(hasPage(r, kBusyPage));
    EXPECT_EQ(verdict("dlp_scan_busy"), busy + 1);
    EXPECT_TRUE(p.logged("level=WARN msg=\"response refused: DLP concurrent scan limit reached\" ip=127.0.0.1 "
                         "path=/s max_concurrent_scans=1"));
    p.handler->inspector().releaseScan();
    EXPECT_EQ(p.get("/s").status, 200);  // and the slot of the scan that ran is free again
    EXPECT_TRUE(p.handler->inspector().acquireScan());
  }
  // A budget that holds the body but not its masked copy, and one that
  // does not even hold the body.
  {
    DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n", .budget = 5000});
    p.origin.Set("/copy", {200, {}, std::string(3000, ' ') + kSSN});
    const double exhausted = verdict("dlp_budget_exhausted");
    auto r = p.get("/copy");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("retry-after"), "5");
    EXPECT_TRUE(p.logged("level=WARN msg=\"response refused: DLP buffering budget exhausted while masking\" "
                         "ip=127.0.0.1 path=/copy detectors=[ssn:1] budget_bytes=5000"));
    p.origin.Set("/huge", {200, {}, std::string(6000, 'h')});
    r = p.get("/huge");
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(hasPage(r, kBusyPage));
    EXPECT_EQ(verdict("dlp_budget_exhausted"), exhausted + 2);
    EXPECT_TRUE(p.logged("level=WARN msg=\"response refused: DLP buffering budget exhausted\" ip=127.0.0.1 "
                         "path=/huge budget_bytes=5000"));
    EXPECT_TRUE(p.budgetReturns());
  }
}

// A client that sends its request and then reads when and as much as the
// test says; by default with a small receive buffer, so that the kernel
// cannot take a response it does not read off the proxy's hands.
class NonReader {
 public:
  explicit NonReader(int port, int rcvbuf = 4096) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~NonReader() { ::close(fd_); }
  void Send(const std::string& s) { (void)!::write(fd_, s.data(), s.size()); }
  // Reads in small bites with pauses until the connection ends or `want`
  // bytes came; the bytes read.
  size_t ReadSlowly(size_t want, size_t bite, std::chrono::milliseconds pause) {
    std::string buf(bite, '\0');
    size_t total = 0;
    while (total < want) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      std::this_thread::sleep_for(pause);
    }
    return total;
  }
  // Reads the response's head, and nothing after it.
  std::string Head() {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
  }
  // True once the proxy has closed the connection (what was sent is drained).
  bool Cut() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) return false;
    }
  }

 private:
  int fd_ = -1;
};

TEST(InspectedPath, ClientsThatNeverReadCannotStarveTheBudget) {
  // Two stalled 9 MiB responses hold the budget (each reserves the 10 MiB
  // limit, and 18 MiB while its store grows from 8 to 10); a third client
  // that reads still gets its response, because the stalled ones are cut.
  DLPPipeline p({.budget = 29 << 20, .slowReaderGrace = 200ms});
  const std::string big(9 << 20, 'b');
  p.origin.Set("/big", {200, {}, big});
  {
    NonReader a(p.front->port()), b(p.front->port());
    a.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(brivel::testing::Eventually([&] { return p.handler->dlpBudget().inUse() == 10 << 20; }));
    b.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(brivel::testing::Eventually([&] { return p.handler->dlpBudget().inUse() == 20 << 20; }))
        << p.handler->dlpBudget().inUse();
    const double cut = Sample(metrics::Exposition(), "brivel_dlp_slow_readers_cut_total");
    // Without cutting, every large response here would be refused for the
    // whole write deadline (a minute). Sends that stalled for the grace
    // period are cut, as many as have.
    ASSERT_TRUE(brivel::testing::Eventually([&] {
      const auto r = p.get("/big");
      return r.status == 200 && r.body.size() == big.size();
    }));
    EXPECT_TRUE(brivel::testing::Eventually([&] { return a.Cut() || b.Cut(); }));
    EXPECT_GE(Sample(metrics::Exposition(), "brivel_dlp_slow_readers_cut_total"), cut + 1);
    EXPECT_TRUE(
        p.logged("level=WARN msg=\"cut clients that stopped reading their responses to free the DLP budget\""));
  }
  EXPECT_TRUE(p.budgetReturns());
}

// A slow client that keeps reading is never cut, however long it takes.
TEST(InspectedPath, SlowButReadingClientsKeepTheirResponses) {
  DLPPipeline p({.budget = 25 << 20, .slowReaderGrace = 200ms});
  const std::string big(9 << 20, 'b');
  p.origin.Set("/big", {200, {}, big});
  const double cut = Sample(metrics::Exposition(), "brivel_dlp_slow_readers_cut_total");
  NonReader slow(p.front->port(), 0);
  slow.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(brivel::testing::Eventually([&] { return p.handler->dlpBudget().inUse() >= 9 << 20; }));
  // Requests that find the budget more than half used check for stalled
  // sends all the while the slow client takes 128 KiB every 10 ms.
  std::atomic<bool> done{false};
  std::thread pressure([&] {
    while (!done) (void)p.get("/big");
  });
  const size_t got = slow.ReadSlowly(big.size(), 128 << 10, 10ms);
  done = true;
  pressure.join();
  EXPECT_GT(got, big.size());  // the head and the whole body
  EXPECT_EQ(Sample(metrics::Exposition(), "brivel_dlp_slow_readers_cut_total"), cut);
}

TEST(InspectedPath, ClientGoneWhileTheBodyStreamsIn) {
  DLPPipeline p;
  const double cancels = verdict("client_cancel");
  {
    RawConn c(p.front->port());
    c.Send("GET /trickle HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(p.origin.streaming.Wait(5s));
  }
  EXPECT_TRUE(p.eventuallyLogged("level=DEBUG msg=\"client cancelled the request while the response was buffered\" "
                                 "ip=127.0.0.1 path=/trickle"));
  EXPECT_EQ(verdict("client_cancel"), cancels + 1);
  EXPECT_TRUE(p.budgetReturns());
}

TEST(InspectedPath, WithoutEngineOrDetectorsResponsesStream) {
  // Nothing inspects: the plain path, which relays a body larger than any
  // buffer limit.
  DLPPipeline p({.engine = false, .maxResponse = 10});
  p.origin.Set("/long", {200, {}, std::string(5000, 'l')});
  EXPECT_EQ(p.get("/long").body.size(), 5000u);

  // An engine without response rules, every detector off: pages stream
  // too, past the buffer limit and with their ranges; response rules
  // installed later are applied again.
  DLPPipeline q({.maxResponse = 10});
  q.engine->installed = false;
  const std::string page = "<p>" + std::string(5000, 'l') + "</p>";
  q.origin.Set("/ranged/page", {200, {{"Content-Type", "text/html"}}, page});
  const double streamed = verdict("allow_streamed");
  auto r = q.get("/ranged/page");
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict("allow_streamed") == streamed + 1; }));
  r = q.get("/ranged/page", "Range: bytes=0-2\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "<p>");
  EXPECT_EQ(q.engine->lastBody, "");
  q.engine->installed = true;
  EXPECT_EQ(q.get("/ranged/page").status, 500);  // over the limit of 10 bytes
}

// With nothing to inspect, pages still leave compressed: coded as they
// stream (the first bytes reach the client while the origin is still
// sending), with Vary, a weak validator and no ranges offered. A range is answered from the identity body, as the upstream
// sends it; a client that accepts no coding gets the page as it is.
TEST(StreamedPath, StreamedPagesAreCompressedForTheClient) {
  DLPPipeline p({.maxResponse = 10, .compress = true});
  p.engine->installed = false;
  std::string page = "<html><body>\n";
  while (page.size() < 20000) page += "<p>Shipped to 12 Main Street, second floor.</p>\n";
  p.origin.Set("/ranged/page", {200, {{"Content-Type", "text/html"}}, page});
  for (const std::string coding : {"gzip", "br"}) {
    const double streamed = verdict("allow_streamed");
    const auto r = p.get("/ranged/page", "Accept-Encoding: " + coding + "\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-encoding"), coding);
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("etag"), "W/\"r1\"");
    EXPECT_EQ(r.header("accept-ranges"), "");
    EXPECT_LT(r.body.size(), page.size() / 4) << coding;
    compress::BodyDecoder dec({coding}, {});
    std::string plain;
    EXPECT_EQ(dec.Write(r.body, plain), compress::DecodeStatus::kOk);
    EXPECT_EQ(dec.Finish(plain), compress::DecodeStatus::kDone) << coding;
    EXPECT_EQ(plain, page) << coding;
    EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict("allow_streamed") == streamed + 1; }));
  }
  auto r = p.get("/ranged/page");
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.header("vary"), "Accept-Encoding");
  EXPECT_EQ(r.header("etag"), "\"r1\"");
  EXPECT_EQ(r.body, page);
  r = p.get("/ranged/page", "Accept-Encoding: gzip\r\nRange: bytes=0-5\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-encoding"), "");
  EXPECT_EQ(r.body, "<html>");

  // A long page: coded bytes leave before the origin has sent it all.
  const auto d = brivel::testing::DownloadFrom(p.front->port(), "/gen/html/" + std::to_string(4 << 20),
                                               [&] { p.origin.firstByte.Open(); }, "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.head.find("Content-Encoding: gzip"), std::string::npos) << d.head;
  EXPECT_EQ(d.head.find("Content-Length"), std::string::npos) << d.head;
  EXPECT_TRUE(p.origin.firstByteBeforeEnd);
  EXPECT_TRUE(p.budgetReturns());
}

// A 100 MiB download through a proxy with response rules and every
// detector masking: it streams (the first bytes reach the client while the
// origin is still sending, nothing is held in the budget), arrives whole
// and byte for byte, card-like run included.
TEST(StreamedPath, LargeBinaryDownloadIsRelayedAsItArrives) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n"});
  constexpr int64_t kSize = 100 << 20;
  const double streamed = verdict("allow_streamed");
  const auto d = brivel::testing::DownloadFrom(p.front->port(), "/gen/bin/" + std::to_string(kSize),
                                               [&] { p.origin.firstByte.Open(); });
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << d.head;
  EXPECT_EQ(d.length, kSize);
  ASSERT_TRUE(brivel::testing::Eventually([&] { return p.origin.sentHash != 0; }));
  EXPECT_EQ(d.hash, p.origin.sentHash.load());
  EXPECT_TRUE(p.origin.firstByteBeforeEnd);
  EXPECT_EQ(p.handler->dlpBudget().peak(), 0);
  EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict("allow_streamed") == streamed + 1; }));
  EXPECT_EQ(p.engine->lastBody, "");  // the response rules never saw it
}

// Each answer takes its route by its type: formats the detectors would
// corrupt or cannot read stream byte for byte, text is inspected (masked,
// or refused over the limit as before); without a type the first bytes
// decide, whether they come in one piece or not.
TEST(StreamedPath, TheContentTypeChoosesTheRoute) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n", .maxResponse = 64 << 10});
  const std::string binary = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + kCard + std::string(100, '\x02');
  const std::string masked = "<p>**** **** **** 1111</p>";
  const std::string longText = std::string(3000, 't') + " " + kCard;
  const std::string longBinary = std::string(3000, '\x03') + kCard;
  const std::string over(100 << 10, '1');
  struct Case {
    std::string path;
    Reply reply;
    int status;
    std::string body;  // what the client gets
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"/png", {200, {{"Content-Type", "image/png"}}, binary}, 200, binary, "allow_streamed"},
      {"/pdf", {200, {{"Content-Type", "application/pdf"}}, "%PDF-1.7\n" + kCard}, 200, "%PDF-1.7\n" + kCard,
       "allow_streamed"},
      // SVG is text: read by the detectors, but not masked.
      {"/svg", {200, {{"Content-Type", "image/svg+xml"}}, "<svg><path d=\"M" + kCard + "\"/></svg>"}, 200,
       "<svg><path d=\"M" + kCard + "\"/></svg>", "allow"},
      {"/html", {200, {{"Content-Type", "text/html"}}, "<p>" + kCard + "</p>"}, 200, masked, "mask_dlp"},
      {"/untyped-binary", {200, {}, binary}, 200, binary, "allow_streamed"},
      {"/untyped-text", {200, {}, "<p>" + kCard + "</p>"}, 200, masked, "mask_dlp"},
      {"/untyped-long-binary", {200, {}, longBinary}, 200, longBinary, "allow_streamed"},
      {"/untyped-long-text", {200, {}, longText}, 200, std::string(3000, 't') + " **** **** **** 1111", "mask_dlp"},
      {"/json-over", {200, {{"Content-Type", "application/json"}}, over}, 500, std::string(kDLPPage),
       "block_dlp_oversize"},
      {"/zip-over", {200, {{"Content-Type", "application/zip"}}, over}, 200, over, "allow_streamed"},
  };
  for (const Case& c : cases) {
    p.origin.Set(c.path, c.reply);
    const double before = verdict(c.verdict);
    const auto r = p.get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.path;
    } else {
      EXPECT_TRUE(hasPage(r, c.body)) << c.path;
    }
    // A streamed answer is counted once its last byte went out.
    EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict(c.verdict) == before + 1; })) << c.path;
  }
  EXPECT_TRUE(p.budgetReturns());
}

// A streamed answer keeps its ranges: the client's Range and If-Range go to
// the upstream, and its 206 (one range or several) and Accept-Ranges come
// back as they are. A range of an inspected page is not passed: the whole
// page is fetched again and inspected.
TEST(StreamedPath, RangesOfStreamedAnswersPassThrough) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n"});
  std::string file = std::string("\x7f" "ELF\x02\x01\x01\0", 8) + kCard;
  for (int i = 0; i < 200; ++i) file += static_cast<char>(i);
  const std::string page = "<html><p>card " + kCard + "</p></html>";
  p.origin.Set("/ranged/file.bin", {200, {{"Content-Type", "application/octet-stream"}}, file});
  p.origin.Set("/ranged/page.html", {200, {{"Content-Type", "text/html; charset=utf-8"}}, page});

  auto r = p.get("/ranged/file.bin", "Range: bytes=8-26\r\nIf-Range: \"r1\"\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, file.substr(8, 19));
  EXPECT_EQ(r.header("content-range"), "bytes 8-26/" + std::to_string(file.size()));
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(p.origin.Seen().Get("If-Range"), "\"r1\"");

  const std::vector<std::pair<size_t, size_t>> parts = {{0, 3}, {8, 26}, {100, 120}};
  r = p.get("/ranged/file.bin", "Range: bytes=0-3, 8-26, 100-120\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-type"), "multipart/byteranges; boundary=BND");
  EXPECT_EQ(r.body, ScriptedOrigin::multipartOf(file, "application/octet-stream", parts));
  EXPECT_EQ(r.header("accept-ranges"), "bytes");

  // An If-Range that no longer matches: the upstream sends the whole file.
  r = p.get("/ranged/file.bin", "Range: bytes=0-3\r\nIf-Range: \"old\"\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file);

  // The page: asked once with the range, once without; inspected whole.
  const int hits = p.origin.Hits("/ranged/page.html");
  const double masked = verdict("mask_dlp");
  for (const std::string range : {"bytes=0-9", "bytes=0-3,5-9"}) {
    r = p.get("/ranged/page.html", "Range: " + range + "\r\n");
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.body, "<html><p>card **** **** **** 1111</p></html>") << range;
    EXPECT_EQ(r.header("content-range"), "") << range;
    EXPECT_EQ(r.header("accept-ranges"), "") << range;
    EXPECT_FALSE(p.origin.Seen().Has("Range")) << range;
  }
  EXPECT_EQ(p.origin.Hits("/ranged/page.html"), hits + 4);
  EXPECT_EQ(verdict("mask_dlp"), masked + 2);

  // A request with a body cannot be sent twice: its range is not forwarded.
  r = brivel::testing::Fetch(p.front->port(), "POST /ranged/file.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-3\r\n"
                                              "Content-Length: 2\r\n\r\nab");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, file);
  EXPECT_FALSE(p.origin.Seen().Has("Range"));
  EXPECT_TRUE(p.budgetReturns());
}

// HEAD needs no inspection: the upstream's Content-Length reaches the
// client, whatever the size and type.
TEST(StreamedPath, HeadKeepsTheLengthOfLargeAnswers) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n"});
  for (const std::string type : {"bin", "html"}) {
    const auto r = brivel::testing::Fetch(p.front->port(), "HEAD /gen/" + type + "/52428800 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.status, 200) << type;
    EXPECT_EQ(r.header("content-length"), "52428800") << type;
    EXPECT_EQ(r.body, "") << type;
  }
}

// A client that stops reading an endless download: the proxy takes no more
// from the upstream than the sockets hold, and cuts the client when a write
// makes no progress for the write timeout; the upstream's connection is then
// closed too.
TEST(StreamedPath, ClientThatStopsReadingHoldsBackTheUpstream) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask}\n", .writeTimeout = 500ms});
  NonReader client(p.front->port());
  client.Send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(p.origin.endlessDone.Wait(30s));
  // Socket buffers on both sides and one copy buffer, not the endless body.
  EXPECT_LT(p.origin.endlessSent.load(), int64_t{64} << 20);
  EXPECT_TRUE(brivel::testing::Eventually([&] { return client.Cut(); }));
  EXPECT_EQ(p.handler->dlpBudget().inUse(), 0);
}

// The same, coded for the client: an endless page of unknown length (the
// coder is flushed on every read) to a client that stops reading after the
// header. The coder holds its window and one read's output, no more: the
// proxy takes from the upstream only what the sockets hold (at the text's
// ratio), cuts the client at the write timeout, and holds nothing in the
// budget.
TEST(StreamedPath, EndlessCodedPageToAClientThatStopsReading) {
  for (const std::string coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    DLPPipeline p({.writeTimeout = 500ms, .compress = true});
    p.engine->installed = false;
    NonReader client(p.front->port());
    client.Send("GET /endless.html HTTP/1.1\r\nHost: h\r\nAccept-Encoding: " + coding + "\r\n\r\n");
    const std::string head = client.Head();
    EXPECT_NE(head.find("Content-Encoding: " + coding + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    ASSERT_TRUE(p.origin.endlessDone.Wait(30s));
    EXPECT_LT(p.origin.endlessSent.load(), int64_t{64} << 20);
    EXPECT_TRUE(brivel::testing::Eventually([&] { return client.Cut(); }));
    EXPECT_EQ(p.handler->dlpBudget().inUse(), 0);
  }
}

// Text with a card at each of the offsets, and the same text as masking
// leaves it. The filler holds no digit.
struct CardText {
  std::string body, masked;
};
CardText cardText(size_t size, const std::vector<size_t>& at) {
  const std::string filler = "plain words of a long export, line after line;\n";
  CardText t;
  t.body.reserve(size);
  while (t.body.size() < size) t.body += filler;
  t.body.resize(size);
  t.masked = t.body;
  for (size_t off : at) {
    t.body.replace(off, kCard.size(), kCard);
    t.masked.replace(off, kCard.size(), "**** **** **** 1111");
  }
  return t;
}

// oversize_action: stream. A 30 MiB text over a 1 MiB limit arrives whole,
// every card masked: in the first buffer, across the limit, across the
// 64 KiB reads of the upstream body, and near the end. The budget holds the
// first buffer and nothing more; the response rules saw that buffer only.
TEST(OversizeStream, LargeTextIsMaskedAsItStreams) {
  constexpr size_t kLimit = 1 << 20;
  constexpr size_t kSize = 30 << 20;
  DLPPipeline p({.dlp = "  dlp: {default_action: off, detectors: {payment_card: mask}, oversize_action: stream}\n",
                 .maxResponse = kLimit});
  std::vector<size_t> at = {100, kLimit - 7, kLimit + 3000, kSize - kCard.size() - 1};
  for (size_t k = 3; k < 460; k += 7) at.push_back(k * 65536 - 9);  // straddling a read boundary (not the limit's)
  const CardText t = cardText(kSize, at);
  p.origin.Set("/export.txt", {200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(kSize)}}, t.body});
  const double masked = verdict("mask_dlp");
  brivel::testing::RawConn c(p.front->port(), 60s);
  c.Send("GET /export.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), t.masked.size());
  EXPECT_TRUE(r.body == t.masked);
  EXPECT_EQ(r.body.find(kCard), std::string::npos);
  // Masking may change lengths (not a card's): the body goes chunked.
  EXPECT_EQ(r.header("content-length"), "");
  EXPECT_EQ(r.header("accept-ranges"), "");
  // The most held at once, not a sample of it: a watcher polling the budget
  // could miss a buffer that came and went between two looks.
  EXPECT_LE(p.handler->dlpBudget().peak(), static_cast<int64_t>(kLimit));
  EXPECT_GT(p.handler->dlpBudget().peak(), 0);
  EXPECT_EQ(p.engine->lastBody.size(), kLimit);
  EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict("mask_dlp") == masked + 1; }));
  EXPECT_TRUE(p.budgetReturns());
}

// A private key in a text over the limit, private_key: block. Found in the
// first buffer, nothing has been sent: 500, as for any inspected response.
// Found after the header went (a key across the limit is only complete
// then), the response is cut short of the key
// (the client sees an incomplete body), counted and logged. Under
// oversize_action: block the response is refused over the limit.
TEST(OversizeStream, BlockAfterTheHeaderCutsTheResponse) {
  constexpr size_t kLimit = 256 << 10;
  constexpr size_t kSize = 2 << 20;
  struct Case {
    std::string action;
    size_t keyAt;
    int status;  // 0: the response was cut
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {"stream", 1000, 500, "block_dlp_detector"},
      {"stream", kLimit - 20, 0, "block_dlp_stream"},  // across the limit: its end comes after the header
      {"stream", kLimit + 70000, 0, "block_dlp_stream"},
      {"stream", kSize - kKey.size() - 1, 0, "block_dlp_stream"},
      {"block", kLimit + 70000, 500, "block_dlp_oversize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + std::to_string(c.keyAt));
    DLPPipeline p({.dlp = "  dlp: {default_action: off, detectors: {private_key: block, payment_card: log}, "
                          "oversize_action: " + c.action + "}\n",
                   .maxResponse = kLimit});
    std::string body = cardText(kSize, {}).body;
    body.replace(c.keyAt, kKey.size(), kKey);
    p.origin.Set("/big.txt",
                 {200, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(kSize)}}, body});
    const double before = verdict(c.verdict);
    if (c.status == 0) {
      // The header and bytes before the key went (all but what the scan
      // held back, at most its 64 KiB window); the key and the rest did not.
      const auto d = brivel::testing::DownloadFrom(p.front->port(), "/big.txt", {});
      EXPECT_EQ(d.status, 200);
      EXPECT_NE(d.head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << d.head;
      EXPECT_GE(d.length, static_cast<int64_t>(std::min(kLimit, c.keyAt) - (64 << 10)));
      EXPECT_LE(d.length, static_cast<int64_t>(c.keyAt));
      EXPECT_EQ(d.hash, brivel::testing::FNV(brivel::testing::kFNVOffset, body.substr(0, d.length)));
      EXPECT_TRUE(p.eventuallyLogged("level=WARN msg=\"response cut: DLP detectors matched after it had started\" "
                                     "ip=127.0.0.1 path=/big.txt detectors=[private_key:1]"));
      EXPECT_EQ(p.events->Seen(), (std::vector<std::string>{"block_dlp_stream private_key:1 /big.txt"}));
    } else {
      const auto r = p.get("/big.txt");
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(hasPage(r, kDLPPage));
    }
    EXPECT_TRUE(brivel::testing::Eventually([&] { return verdict(c.verdict) == before + 1; }));
    EXPECT_TRUE(p.budgetReturns());
  }
}

// An endless text over the limit, streamed and masked, to a client that
// stops reading: the proxy takes no more from the upstream than the sockets
// hold, cuts the client after the write timeout, and hands the budget back.
TEST(OversizeStream, EndlessTextToAClientThatStopsReading) {
  DLPPipeline p({.dlp = "  dlp: {default_action: mask, oversize_action: stream}\n",
                 .maxResponse = 256 << 10,
                 .writeTimeout = 500ms});
  NonReader client(p.front->port());
  client.Send("GET /endless.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(p.origin.endlessDone.Wait(30s));
  EXPECT_LT(p.origin.endlessSent.load(), int64_t{64} << 20);
  EXPECT_TRUE(brivel::testing::Eventually([&] { return client.Cut(); }));
  EXPECT_TRUE(p.budgetReturns());
}

}  // namespace
}  // namespace brivel::proxy
