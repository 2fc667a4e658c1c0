// The built proxy in front of real origins on loopback: what the client and
// the origin each see, and what the metrics say afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <condition_variable>
#include <thread>

#include "base/cpu.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "proxy/handler.hpp"
#include "support/download.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/origin.hpp"
#include "support/process.hpp"
#include "support/redis.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::Latch;
using testing::Origin;
using testing::Process;
using testing::RawConn;
using testing::Sample;
using testing::TempDir;
using testing::WaitListening;

http::Task<void> sleepFor(http::Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The origin: echoes what it received, and misbehaves on request.
http::Task<void> originHandler(http::ResponseWriter& w, http::Request& r, Latch& sse, Latch& slowStarted) {
  const std::string path = r.URL.Path;
  if (path.find("/status503") != std::string::npos) {
    w.WriteHeader(503);
    co_await w.Write("down for maintenance");
    co_return;
  }
  if (path.find("/sse") != std::string::npos) {
    w.Header().Set("Content-Type", "text/event-stream");
    co_await w.Write("data: first\n\n");
    co_await w.Flush();
    for (int i = 0; i < 500 && !sse.IsOpen(); ++i) co_await sleepFor(10ms);
    co_await w.Write("data: second\n\n");
    co_return;
  }
  if (path.find("/account") != std::string::npos) {
    w.Header().Set("Etag", "\"acct-1\"");
    co_await w.Write("name=Ann ssn=123-45-6789");
    co_return;
  }
  if (path.find("/redirect") != std::string::npos) {
    // As applications do: an absolute URL built from the Host received.
    w.Header().Set("Location", "http://" + r.Host + "/base/login?next=%2Fx");
    w.Header().Set("Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/");
    w.WriteHeader(302);
    co_return;
  }
  if (path.find("/noanswer") != std::string::npos) {
    w.Abort();  // closes the connection without a response
    co_return;
  }
  if (path.find("/ws") != std::string::npos) {
    // An echo protocol that upper-cases what it receives.
    w.Header().Set("Upgrade", std::string(r.Header.Get("Upgrade")));
    w.Header().Set("Connection", "Upgrade");
    auto duplex = co_await w.SwitchProtocols();
    if (!duplex) co_return;
    std::vector<char> buf(1024);
    for (;;) {
      auto n = co_await (*duplex)->Read(std::span<char>(buf));
      if (!n || *n == 0) break;
      std::string up(buf.data(), *n);
      for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!(co_await (*duplex)->Write(up))) break;
    }
    (*duplex)->CloseWrite();
    co_return;
  }
  if (path.find("/reset") != std::string::npos) {
    w.Header().Set("Content-Length", "100000");
    co_await w.Write(std::string(20000, 'r'));
    co_await w.Flush();
    w.Abort();  // the origin dies mid-body
    co_return;
  }
  if (path.find("/slow") != std::string::npos) {
    slowStarted.Open();
    for (int i = 0; i < 300 && !r.Cancel->Cancelled(); ++i) co_await sleepFor(10ms);
    co_await w.Write("late");
    co_return;
  }
  auto body = co_await http::ReadAll(*r.Body);
  w.Header().Set("X-Seen-Method", r.Method);
  w.Header().Set("X-Seen-Target", r.RequestURI);
  w.Header().Set("X-Seen-Host", r.Host);
  static const char* const kSeen[] = {"X-Forwarded-For", "X-Real-Ip", "X-Forwarded-Proto", "X-Forwarded-Host",
                                     "X-Secret",        "Keep-Alive", "Te",                "User-Agent",
                                     "Forwarded"};
  for (const char* h : kSeen) {
    w.Header().Set(std::string("X-Seen-") + h, r.Header.Has(h) ? std::string(r.Header.Get(h)) : "<none>");
  }
  w.Header().Set("X-Seen-Body-Bytes", std::to_string(body ? body->size() : 0));
  w.Header().Set("X-Seen-Trailer", std::string(r.Trailer.Get("X-Upload-Sum")));
  w.Header().Set("Trailer", "X-Origin-Sum");
  w.Header().Set("Connection", "X-Hop");
  w.Header().Set("X-Hop", "must not reach the client");
  // (Built before co_await: GCC 12 evaluates both arms of a conditional there.)
  const std::string head = body ? body->substr(0, 64) : std::string();
  co_await w.Write(head);
  w.Header().Set("X-Origin-Sum", "abc");
}

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<Origin>([this](http::ResponseWriter& w, http::Request& r) {
      return originHandler(w, r, sse_, slowStarted_);
    }, 2);
    port_ = FreePort();
    metricsPort_ = FreePort();
    const std::string cfg = dir_.Write(
        "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port_) +
                      "\"\n  upstreams:\n    - name: origin\n      url: \"" + origin_->url("/base?k=v") +
                      "\"\n      health_check: {path: /health, interval: 1h}\n"
                      "    - name: second\n      url: \"" + origin_->url("/base?k=v") +
                      "\"\n  metrics: {enabled: true, listen_addr: \"127.0.0.1:" + std::to_string(metricsPort_) +
                      "\"}\n  dlp: {default_action: \"off\", detectors: {ssn: mask}}\n  engine: {max_body_size: 9MB, rules_dir: \"" +
                      std::string(BRIVEL_SOURCE_DIR) + "/rules\"}\n");
    proxy_ = std::make_unique<Process>(std::vector<std::string>{BRIVEL_BINARY, "serve", "-log-level", "debug", "-config", cfg});
    ASSERT_TRUE(proxy_->WaitForOutput("Brivel WAF listening and proxying")) << proxy_->Stdout();
    ASSERT_TRUE(WaitListening(port_));
    ASSERT_TRUE(WaitListening(metricsPort_));
  }
  void TearDown() override {
    proxy_->Signal(SIGTERM);
    EXPECT_EQ(proxy_->Wait(), 0);
  }

  std::string metrics() {
    RawConn c(metricsPort_);
    c.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    return c.Read().body;
  }
  double verdict(const std::string& v) { return Sample(metrics(), testing::VerdictSeries(v)); }

  TempDir dir_;
  Latch sse_;
  Latch slowStarted_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<Process> proxy_;
  int port_ = 0;
  int metricsPort_ = 0;
};

TEST_F(ProxyE2E, WhatTheOriginSeesAndTheClientGets) {
  RawConn c(port_);
  c.Send("POST /x/y?q=1 HTTP/1.1\r\nHost: shop.example\r\nX-Forwarded-For: 1.2.3.4\r\nForwarded: for=1.2.3.4\r\n"
         "Connection: keep-alive, X-Secret\r\nX-Secret: s\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\nX-Upload-Sum: 42\r\n\r\n");
  auto r = c.Read();
  ASSERT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.header("x-seen-method"), "POST");
  EXPECT_EQ(r.header("x-seen-target"), "/base/x/y?k=v&q=1");
  EXPECT_EQ(r.header("x-seen-host"), "127.0.0.1:" + std::to_string(origin_->port()));
  EXPECT_EQ(r.header("x-seen-x-forwarded-for"), "127.0.0.1");
  EXPECT_EQ(r.header("x-seen-x-real-ip"), "127.0.0.1");
  EXPECT_EQ(r.header("x-seen-x-forwarded-proto"), "http");
  EXPECT_EQ(r.header("x-seen-x-forwarded-host"), "shop.example");
  EXPECT_EQ(r.header("x-seen-forwarded"), "<none>");
  EXPECT_EQ(r.header("x-seen-x-secret"), "<none>");
  EXPECT_EQ(r.header("x-seen-keep-alive"), "<none>");
  EXPECT_EQ(r.header("x-seen-te"), "trailers");
  EXPECT_EQ(r.header("x-seen-user-agent"), "<none>");  // none is added
  EXPECT_EQ(r.header("x-seen-body-bytes"), "5");
  EXPECT_EQ(r.header("x-seen-trailer"), "42");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("x-hop"), "");
  ASSERT_EQ(r.trailers.count("x-origin-sum"), 1u);
  EXPECT_EQ(r.trailers.find("x-origin-sum")->second, "abc");

  // Same connection, a large body, streamed both ways.
  const std::string big(8 << 20, 'b');
  c.Send("PUT /big HTTP/1.1\r\nHost: shop.example\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-seen-body-bytes"), std::to_string(big.size()));
  EXPECT_EQ(r.header("x-seen-target"), "/base/big?k=v");
  // A query with ";" and a bad escape is rebuilt from its well-formed parameters.
  c.Send("GET /q?b=2;x=1&a=%zz&a=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().header("x-seen-target"), "/base/q?k=v&a=1");
  // A redirect the origin builds from the Host it received leads back
  // through the proxy, by the name the client used.
  c.Send("GET /redirect HTTP/1.1\r\nHost: shop.example\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "http://shop.example/login?next=%2Fx");
  EXPECT_EQ(r.header("set-cookie"), "sid=1; Path=/");
  // The asterisk form stays one.
  c.Send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.header("x-seen-method"), "OPTIONS");
  EXPECT_EQ(r.header("x-seen-target"), "*");
}

TEST_F(ProxyE2E, UpstreamStatusesFailuresAndVerdicts) {
  const double allow = verdict("allow");
  auto r = testing::Fetch(port_, "GET /status503 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down for maintenance");
  EXPECT_EQ(verdict("allow"), allow + 1);

  // An origin that hangs up without answering: the 502 block page.
  const double badGateway = verdict("bad_gateway");
  auto none = testing::Fetch(port_, "GET /noanswer HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(none.status, 502);
  EXPECT_NE(none.body.find("Bad Gateway: Connection refused on origin server."), std::string::npos);
  EXPECT_EQ(verdict("bad_gateway"), badGateway + 1);

  // The origin dies mid-body: the response is buffered, so the client gets a
  // complete refusal instead of a truncated answer.
  auto cut = testing::Fetch(port_, "GET /reset HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(cut.status, 502);
  EXPECT_NE(cut.body.find("Bad Gateway: The origin server response was interrupted."), std::string::npos);
  EXPECT_EQ(verdict("bad_gateway"), badGateway + 2);
  EXPECT_EQ(verdict("allow"), allow + 1);

  // The client leaves while the origin thinks.
  const double cancels = verdict("client_cancel");
  {
    RawConn gone(port_);
    gone.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  ASSERT_TRUE(proxy_->WaitForOutput("msg=\"client cancelled the request before the upstream answered\" upstream="))
      << proxy_->Stdout();
  EXPECT_EQ(verdict("client_cancel"), cancels + 1);
  EXPECT_EQ(Sample(metrics(), "brivel_upstream_errors_total"), 2);  // the hang-up and the cut above
  // The gauge falls once the handler has returned, just after the record.
  double active = 1;
  for (int i = 0; i < 500 && active != 0; ++i) {
    active = Sample(metrics(), "brivel_active_connections");
    if (active != 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(active, 0);
}

TEST_F(ProxyE2E, TheRulePackBlocksAttacks) {
  const double blocked = verdict("block_waf");
  auto r = testing::Fetch(port_, "GET /search?q=%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Blocked by WAF security policy due to malicious payload signature."), std::string::npos);
  EXPECT_EQ(verdict("block_waf"), blocked + 1);
  EXPECT_TRUE(proxy_->WaitForOutput("msg=\"request blocked by WAF rule engine\" ip=127.0.0.1 path=/search score=40 "
                                    "rules=\"[xss-script-tag xss-script-sinks xss-call-probe]\""))
      << proxy_->Stdout();
  // The body the engine read still reaches the origin whole.
  r = testing::Fetch(port_, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello=world");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-seen-body-bytes"), "11");
  // Padding past the inspection limit hides nothing: the request is refused.
  const std::string padded(9 << 20, 'p');
  r = testing::Fetch(port_, "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(padded.size() + 1) +
                                "\r\n\r\n" + padded + "x");
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("Request body exceeds the inspection limit"), std::string::npos);
  EXPECT_EQ(verdict("block_waf"), blocked + 2);
}

TEST_F(ProxyE2E, ResponsesAreInspectedBeforeTheClientSeesThem) {
  // The rule pack has a response rule, so text responses are buffered: an
  // upgrade is refused without asking the origin, and an event stream
  // (text/*) arrives whole once it has ended.
  auto r = testing::Fetch(port_, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  EXPECT_EQ(r.status, 501);
  EXPECT_TRUE(proxy_->WaitForOutput("msg=\"protocol upgrade refused on the DLP path\" ip=127.0.0.1 path=/ws"));
  EXPECT_EQ(verdict("block_dlp_upgrade"), 1);
  sse_.Open();
  r = testing::Fetch(port_, "GET /sse HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.body, "data: first\n\ndata: second\n\n");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  // A social security number leaving the origin is masked.
  r = testing::Fetch(port_, "GET /account HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("123-45-6789"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("name=Ann ssn="), std::string::npos);
  EXPECT_EQ(r.header("etag"), "");
  EXPECT_EQ(verdict("mask_dlp"), 1);
  EXPECT_TRUE(proxy_->WaitForOutput("msg=\"response masked by DLP detectors\" ip=127.0.0.1 path=/account "
                                    "detectors=[ssn:1]"));
}

TEST_F(ProxyE2E, ShutdownLetsARunningRequestFinish) {
  RawConn c(port_);
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");  // the origin takes 3 s
  ASSERT_TRUE(slowStarted_.Wait(5s));
  proxy_->Signal(SIGTERM);
  ASSERT_TRUE(proxy_->WaitForOutput("received shutdown signal"));
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(proxy_->Wait(), 0);
  const std::string& out = proxy_->Stdout();
  EXPECT_LT(out.find("received shutdown signal"), out.find("Brivel WAF shut down cleanly"));
}

// The pipeline without a rule engine or detectors, in process: responses
// stream straight through.
class PlainPath : public ::testing::Test {
 protected:
  PlainPath() {
    config::UpstreamConfig u{"origin", origin_.url(), {"/", std::chrono::hours(1), std::chrono::seconds(1), 1, 100}};
    pool_ = std::move(proxy::NewUpstreamPool({u}, logger_)).value();
    handler_ = proxy::NewProxyHandler(pool_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, {}, logger_, {});
    front_ = std::make_unique<Origin>([h = handler_](http::ResponseWriter& w, http::Request& r) {
      return h->ServeHTTP(w, r);
    });
    port_ = front_->port();
  }

  Latch sse_;
  Latch slowStarted_;
  Origin origin_{[this](http::ResponseWriter& w, http::Request& r) { return originHandler(w, r, sse_, slowStarted_); },
                 2};
  log::Logger logger_{log::Level::kError, [](std::string_view) {}};
  std::unique_ptr<proxy::UpstreamPool> pool_;
  std::shared_ptr<proxy::ProxyHandler> handler_;
  std::unique_ptr<Origin> front_;
  int port_ = 0;
};

TEST_F(PlainPath, UpgradeBecomesATwoWayTunnel) {
  RawConn c(port_);
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  auto r = c.Read();
  ASSERT_EQ(r.status, 101) << r.head;
  EXPECT_EQ(r.header("upgrade"), "echo");
  EXPECT_EQ(r.header("connection"), "Upgrade");
  for (const std::string msg : {"hello", "tunnel works"}) {
    c.Send(msg);
    std::string got;
    char buf[256];
    while (got.size() < msg.size()) {
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::string upper = msg;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(got, upper);
  }
  c.ShutdownWrite();
  EXPECT_TRUE(c.WaitClosed(3s));
}

TEST_F(PlainPath, EventStreamsAreFlushedAsTheyCome) {
  RawConn c(port_);
  c.Send("GET /sse HTTP/1.1\r\nHost: h\r\n\r\n");
  // The first event arrives while the origin still holds the second back.
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.find("data: first") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("data: first"), std::string::npos);
  EXPECT_EQ(got.find("data: second"), std::string::npos);
  sse_.Open();
}

TEST_F(PlainPath, OriginDyingMidBodyClosesTheClientConnection) {
  const double allow = Sample(metrics::Exposition(), "brivel_requests_total{verdict=\"allow\"}");
  RawConn c(port_);
  c.Send("GET /reset HTTP/1.1\r\nHost: h\r\n\r\n");
  auto truncated = c.Read();
  EXPECT_EQ(truncated.status, 0);  // fewer bytes than announced, then the end
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ(Sample(metrics::Exposition(), "brivel_requests_total{verdict=\"allow\"}"), allow);
}

TEST(ProxyE2EFailures, RefusingUpstreamGetsTheBlockPage) {
  TempDir dir;
  const int port = FreePort(), metricsPort = FreePort();
  const std::string cfg = dir.Write(
      "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) +
                    "\"\n  upstreams: [{name: dead, url: \"http://127.0.0.1:" + std::to_string(FreePort()) +
                    "\", health_check: {interval: 1h}}]\n  metrics: {enabled: true, listen_addr: \"127.0.0.1:" +
                    std::to_string(metricsPort) + "\"}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(WaitListening(port));
  auto r = testing::Fetch(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("Bad Gateway: Connection refused on origin server."), std::string::npos);
  EXPECT_NE(r.body.find("HTTP Status Code: Bad Gateway | Brivel Node"), std::string::npos);
  ASSERT_TRUE(p.WaitForOutput("level=ERROR msg=\"reverse proxy failed to forward request\" upstream=dead error="));
  ASSERT_TRUE(WaitListening(metricsPort));
  RawConn m(metricsPort);
  m.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  const std::string text = m.Read().body;
  EXPECT_EQ(Sample(text, "brivel_requests_total{verdict=\"bad_gateway\"}"), 1);
  EXPECT_EQ(Sample(text, "brivel_upstream_errors_total"), 1);
  EXPECT_EQ(Sample(text, "brivel_request_duration_seconds_count"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The built proxy with the rule pack (a response rule included) and every
// detector masking, in front of a file server: a 100 MiB download streams
// (its first bytes reach the client while the origin is still sending) and
// arrives byte for byte, its length announced to HEAD and its ranges
// served by the origin; the page beside it is still masked.
TEST(ProxyE2EStreaming, DownloadsStreamAndPagesAreInspected) {
  constexpr int64_t kSize = 100 << 20;
  Latch firstBytes;
  std::atomic<bool> firstBeforeEnd{false};
  std::atomic<uint64_t> sentHash{0};
  Origin origin(
      [&](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        if (r.URL.Path == "/page.html") {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          co_await w.Write("<p>card 4111 1111 1111 1111</p>");
          co_return;
        }
        w.Header().Set("Content-Type", "application/octet-stream");
        w.Header().Set("Accept-Ranges", "bytes");
        if (r.Header.Get("Range") == "bytes=0-99") {
          testing::GeneratedBody g;
          w.Header().Set("Content-Range", "bytes 0-99/" + std::to_string(kSize));
          w.WriteHeader(206);
          co_await w.Write(g.Next(100));
          co_return;
        }
        w.Header().Set("Content-Length", std::to_string(kSize));
        w.WriteHeader(200);
        if (r.Method == "HEAD") co_return;
        testing::GeneratedBody g;
        for (int64_t off = 0; off < kSize; off += 256 << 10) {
          if (!(co_await w.Write(g.Next(256 << 10)))) co_return;
          if (off == 4 << 20) {
            // Some MiB out: the client should have its first bytes by now
            // (waits ten seconds at most).
            for (int i = 0; i < 1000 && !firstBytes.IsOpen(); ++i) co_await sleepFor(10ms);
          }
        }
        firstBeforeEnd = firstBytes.IsOpen();
        sentHash = g.hash;
      },
      2);
  TempDir dir;
  const int port = FreePort(), metricsPort = FreePort();
  const std::string cfg = dir.Write(
      "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstreams: [{name: files, url: \"" +
                    origin.url() + "\", health_check: {interval: 1h}}]\n  metrics: {enabled: true, listen_addr: \"127.0.0.1:" +
                    std::to_string(metricsPort) + "\"}\n  dlp: {default_action: mask}\n  engine: {mode: block, rules_dir: \"" +
                    std::string(BRIVEL_SOURCE_DIR) + "/rules\"}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(WaitListening(port));
  ASSERT_TRUE(WaitListening(metricsPort));

  const auto d = testing::DownloadFrom(port, "/file.bin", [&] { firstBytes.Open(); });
  EXPECT_EQ(d.status, 200) << d.head;
  EXPECT_NE(d.head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << d.head;
  EXPECT_EQ(d.length, kSize);
  ASSERT_TRUE(testing::Eventually([&] { return sentHash != 0; }));
  EXPECT_EQ(d.hash, sentHash.load());
  EXPECT_TRUE(firstBeforeEnd);

  auto r = testing::Fetch(port, "HEAD /file.bin HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.header("content-length"), std::to_string(kSize));
  r = testing::Fetch(port, "GET /file.bin HTTP/1.1\r\nHost: h\r\nRange: bytes=0-99\r\n\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, testing::GeneratedBody().Next(100));
  EXPECT_EQ(r.header("content-range"), "bytes 0-99/" + std::to_string(kSize));
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  r = testing::Fetch(port, "GET /page.html HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.body, "<p>card **** **** **** 1111</p>");

  RawConn m(metricsPort);
  m.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  const std::string text = m.Read().body;
  EXPECT_EQ(Sample(text, testing::VerdictSeries("allow_streamed")), 2);
  EXPECT_EQ(Sample(text, testing::VerdictSeries("mask_dlp")), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// The same exits over HTTP/2 as over HTTP/1.1: curl negotiates h2 with the
// TLS listener, and each answer comes back over HTTP/2.
TEST(ProxyE2EHTTP2, EveryExitOfThePipeline) {
  testing::TLSFiles tls;
  Latch sse, slowStarted;
  sse.Open();
  Origin origin([&](http::ResponseWriter& w, http::Request& r) { return originHandler(w, r, sse, slowStarted); });
  const auto start = [&](int port, const std::string& screening) {
    const std::string cfg = tls.dir().Write(
        "c" + std::to_string(port) + ".yaml",
        "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  tls: {enabled: true, cert_file: " +
            tls.path("rsa.crt") + ", key_file: " + tls.path("rsa1.pem") + "}\n  upstreams:\n    - {name: o, url: \"" +
            origin.url() + "\", health_check: {interval: 1h}}\n" + screening);
    auto p = std::make_unique<Process>(std::vector<std::string>{BRIVEL_BINARY, "serve", "-config", cfg});
    EXPECT_TRUE(p->WaitForOutput("Brivel WAF listening and proxying")) << p->Stdout();
    EXPECT_TRUE(WaitListening(port));
    return p;
  };
  // The body, then a last line "status protocol".
  const auto curl = [&](int port, const std::string& path, const std::string& args = "") {
    const auto r = testing::RunToEnd({"/bin/sh", "-c",
                                      "curl -sS --http2 --cacert " + tls.path("rsa.crt") +
                                          " -w '\n%{http_code} %{http_version}' " + args + " 'https://127.0.0.1:" +
                                          std::to_string(port) + path + "'"});
    return r.out + r.err;
  };
  const auto expect = [](const std::string& out, const std::string& contains, const std::string& tail) {
    EXPECT_NE(out.find(contains), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), tail) << out;
  };

  const int botPort = FreePort();
  auto bots = start(botPort, "  bot: {enabled: true, secret: \"" + std::string(40, 'k') + "\"}\n");
  expect(curl(botPort, "/", "-A sqlmap/1.7"), "Security Block", "403 2");
  expect(curl(botPort, "/", "-A Mozilla/5.0"), "Verifying your browser...", "200 2");

  const int port = FreePort();
  auto proxy = start(port, "  rate_limit:\n    enabled: true\n    default_zone: {requests: 8, window: 1m, burst: 8}\n"
                           "  dlp: {default_action: \"off\", detectors: {ssn: mask}}\n  engine: {rules_dir: \"" +
                               std::string(BRIVEL_SOURCE_DIR) + "/rules\"}\n");
  expect(curl(port, "/form", "-d hello=world"), "hello=world", "200 2");
  expect(curl(port, "/search?q=%3Cscript%3Ealert(1)%3C/script%3E"), "Security Block", "403 2");
  const std::string account = curl(port, "/account");
  expect(account, "name=Ann ssn=", "200 2");
  EXPECT_EQ(account.find("123-45-6789"), std::string::npos) << account;
  expect(curl(port, "/sse"), "data: first\n\ndata: second", "200 2");
  expect(curl(port, "/noanswer"), "Bad Gateway", "502 2");
  std::string limited;
  for (int i = 0; i < 10 && limited.empty(); ++i) {
    const std::string out = curl(port, "/");
    if (out.ends_with("429 2")) limited = out;
  }
  EXPECT_NE(limited.find("Rate Limit Exceeded. Please slow down your requests."), std::string::npos) << limited;
  for (auto* p : {bots.get(), proxy.get()}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

// A real browser over HTTP/2: headless Chromium gets the challenge page,
// runs its proof of work and reaches the origin with the cookie it earned.
TEST(ProxyE2EHTTP2, BrowserSolvesTheChallenge) {
  testing::TLSFiles tls;
  Origin origin([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.Header().Set("Content-Type", "text/html");
    co_await w.Write("<html><body>origin page</body></html>");
  });
  const int port = FreePort();
  const std::string cfg = tls.dir().Write(
      "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) +
                    "\"\n  tls: {enabled: true, cert_file: " + tls.path("rsa.crt") + ", key_file: " +
                    tls.path("rsa1.pem") + "}\n  upstreams:\n    - {name: o, url: \"" + origin.url() +
                    "\", health_check: {interval: 1h}}\n  bot: {enabled: true, secret: \"" + std::string(40, 'b') +
                    "\"}\n");
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(WaitListening(port));
  const std::string netLog = tls.path("net.json");
  const auto dom = testing::RunToEnd(
      {"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
       "--user-data-dir=" + tls.path("profile"), "--virtual-time-budget=20000", "--log-net-log=" + netLog,
       "--dump-dom", "https://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_NE(dom.out.find("origin page"), std::string::npos) << dom.out << dom.err;
  EXPECT_TRUE(p.WaitForOutput("serving JavaScript proof-of-work challenge page"));
  std::ifstream in(netLog);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("\"negotiated_protocol\":\"h2\""), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// An HTTP/2-only TLS origin (nghttpd): concurrent requests through the
// proxy share one session per worker instead of a connection each.
TEST(ProxyE2EHTTP2, UpstreamSessionsAreMultiplexed) {
  testing::TLSFiles tls;
  const std::string docs = tls.dir().Write("docs/index.html", "from the h2 origin\n");
  const int originPort = FreePort(), port = FreePort();
  // (Its verbose log goes to a file: a pipe nobody reads would stall it.)
  const std::string originLog = tls.path("nghttpd.log");
  Process origin({"/bin/sh", "-c",
                  "exec /usr/sbin/nghttpd -v -d " + docs.substr(0, docs.rfind('/')) + " " + std::to_string(originPort) +
                      " " + tls.path("rsa1.pem") + " " + tls.path("rsa.crt") + " > " + originLog});
  ASSERT_TRUE(WaitListening(originPort));
  const std::string cfg = tls.dir().Write(
      "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) +
                    "\"\n  upstreams:\n    - {name: h2, url: \"https://localhost:" + std::to_string(originPort) +
                    "\", health_check: {interval: 1h}}\n");
  // The origin's certificate is trusted through OpenSSL's usual variable.
  Process p({BRIVEL_BINARY, "serve", "-config", cfg}, {"SSL_CERT_FILE=" + tls.path("rsa.crt")});
  ASSERT_TRUE(WaitListening(port));
  const auto load = testing::RunToEnd({"/usr/bin/h2load", "--h1", "-n", "1000", "-c", "32",
                                       "http://127.0.0.1:" + std::to_string(port) + "/index.html"});
  EXPECT_NE(load.out.find("1000 succeeded, 0 failed"), std::string::npos) << load.out;
  EXPECT_NE(load.out.find("1000 2xx"), std::string::npos) << load.out;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  origin.Signal(SIGTERM);
  origin.Wait();
  // nghttpd numbers its sessions: those that carried requests are one per
  // proxy worker (one per CPU the proxy may run on, which it inherits from
  // this test), and the health check's; never one per client connection.
  std::set<std::string> sessions;
  std::ifstream in(originLog);
  for (std::string line; std::getline(in, line);) {
    if (line.find("recv HEADERS frame") != std::string::npos && line.rfind("[id=", 0) == 0) {
      sessions.insert(line.substr(0, line.find(']')));
    }
  }
  EXPECT_GE(sessions.size(), 1u);
  EXPECT_LE(sessions.size(), static_cast<size_t>(std::min(32, cpu::UsableCPUs() + 1)));
}

TEST(ProxyE2ERateLimit, TwoNodesShareOneWindowInRedis) {
  testing::RedisServer redis;
  Origin origin([](http::ResponseWriter& w, http::Request&) -> http::Task<void> { co_await w.Write("ok"); });
  TempDir dir;
  const auto start = [&](int port) {
    const std::string cfg = dir.Write(
        "node" + std::to_string(port) + ".yaml",
        "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstreams: [{name: o, url: \"" +
            origin.url() + "\", health_check: {interval: 1h}}]\n  rate_limit:\n    enabled: true\n    redis_url: \"" +
            redis.url() + "\"\n    default_zone: {requests: 2, window: 1m, burst: 10}\n");
    auto p = std::make_unique<Process>(std::vector<std::string>{BRIVEL_BINARY, "serve", "-config", cfg});
    EXPECT_TRUE(p->WaitForOutput("connected to Redis for distributed WAF rate limiting")) << p->Stdout();
    EXPECT_TRUE(WaitListening(port));
    return p;
  };
  const int portA = FreePort(), portB = FreePort();
  auto a = start(portA);
  auto b = start(portB);
  // Two earlier requests in the window are allowed, whichever node they
  // reached; the fourth request of the client is refused by either node.
  EXPECT_EQ(testing::Fetch(portA, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  EXPECT_EQ(testing::Fetch(portB, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  EXPECT_EQ(testing::Fetch(portA, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  auto r = testing::Fetch(portB, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.body.find("Rate Limit Exceeded. Please slow down your requests."), std::string::npos);
  EXPECT_TRUE(b->WaitForOutput("level=WARN msg=\"request rate limited\" ip=127.0.0.1 path=/x"));
  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_EQ(b->Wait(), 0);
}

TEST(ProxyE2EReload, WritingTheFileReloadsRulesAndUpstreams) {
  std::atomic<int> hitsA{0}, hitsB{0};
  Origin a([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    ++hitsA;
    co_await w.Write("a");
  });
  Origin b([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    ++hitsB;
    co_await w.Write("b");
  });
  TempDir dir;
  const int port = FreePort();
  const std::string rules = dir.path() + "/rules";
  std::filesystem::create_directories(rules);
  const auto configText = [&](const std::string& upstreams, const std::string& trusted) {
    return "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstreams: " + upstreams +
           "\n  proxy: {trusted_proxies: " + trusted + "}\n  engine: {rules_dir: \"" + rules + "\"}\n";
  };
  const std::string up = "{name: a, url: \"" + a.url() + "\", health_check: {interval: 1h}}";
  const std::string upB = "{name: b, url: \"" + b.url() + "\", health_check: {interval: 1h}}";
  const std::string cfg = dir.Write("c.yaml", configText("[" + up + "]", "[10.0.0.0/8]"));
  Process p({BRIVEL_BINARY, "serve", "-config", cfg});
  ASSERT_TRUE(p.WaitForOutput("Brivel WAF listening and proxying")) << p.Stdout();
  ASSERT_TRUE(WaitListening(port));
  const auto get = [&](const std::string& path) {
    return testing::Fetch(port, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
  };
  EXPECT_EQ(get("/forbidden-area").status, 200);

  // A new upstream, a new trusted prefix and a new rule, in one write.
  dir.Write("rules/block.yaml",
            "- id: block-area\n  name: Forbidden area\n  phase: req_headers\n  targets: [uri]\n"
            "  operator: contains\n  pattern: forbidden-area\n  severity: 100\n  action: block\n  enabled: true\n");
  {
    std::ofstream out(cfg, std::ios::trunc);
    out << configText("[" + up + ", " + upB + "]", "[10.0.0.0/8, 192.168.0.0/16]");
  }
  ASSERT_TRUE(p.WaitForOutput("msg=\"configuration reloaded successfully\"")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("level=WARN msg=\"brivel.proxy.trusted_proxies changed on reload; restart Brivel to apply "
                            "it\""),
            std::string::npos);
  EXPECT_NE(p.Stdout().find("msg=\"hot-reloading custom rule directory...\" dir=" + rules), std::string::npos);
  EXPECT_EQ(get("/forbidden-area").status, 403);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(get("/x").status, 200);
  EXPECT_GT(hitsB.load(), 0);

  // The pool refuses an empty list and keeps serving; a broken file changes
  // nothing at all.
  {
    std::ofstream out(cfg, std::ios::trunc);
    out << configText("[]", "[10.0.0.0/8]");
  }
  ASSERT_TRUE(p.WaitForOutput("level=ERROR msg=\"upstream reload failed; keeping current upstreams\" "
                              "error=\"upstream pool cannot be empty\""))
      << p.Stdout();
  EXPECT_EQ(get("/x").status, 200);
  {
    std::ofstream out(cfg, std::ios::trunc);
    out << "brivel: [broken\n";
  }
  ASSERT_TRUE(p.WaitForOutput("msg=\"failed to reload configuration; keeping the active configuration\""));
  EXPECT_EQ(get("/x").status, 200);

  // SIGHUP reloads as a write does (and re-reads the rule directory) instead
  // of ending the process.
  {
    std::ofstream out(cfg, std::ios::trunc);
    out << configText("[" + up + "]", "[10.0.0.0/8]");
  }
  const auto reloads = [&] {
    const std::string out = p.Stdout();
    size_t n = 0;
    for (size_t at = out.find("configuration reloaded successfully"); at != std::string::npos;
         at = out.find("configuration reloaded successfully", at + 1)) {
      ++n;
    }
    return n;
  };
  // Two successful reloads so far (the empty upstream list loads; the pool refuses it), then this write.
  ASSERT_TRUE(brivel::testing::Eventually([&] { return reloads() >= 3; })) << p.Stdout();
  std::filesystem::remove(rules + "/block.yaml");  // not a write of the configuration file
  EXPECT_EQ(get("/forbidden-area").status, 403);
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitForOutput("msg=\"received reload signal\" signal=hangup")) << p.Stdout();
  ASSERT_TRUE(brivel::testing::Eventually([&] { return reloads() >= 4; })) << p.Stdout();
  EXPECT_EQ(get("/forbidden-area").status, 200);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace brivel
