// WebSockets through the built proxy, in front of a small WebSocket
// application written on Python's standard library (tests/integration/
// ws_origin.py), with a client that writes every byte of its frames itself.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "http/websocket.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/metrics.hpp"
#include "support/process.hpp"

namespace brivel {
namespace {

using namespace std::chrono_literals;
using testing::FreePort;
using testing::Process;
using testing::RawConn;
using testing::Sample;
using testing::TempDir;
using testing::WaitListening;

constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A WebSocket client over a blocking socket: the frames it sends are built
// here byte by byte, and the frames it reads are parsed here too, so neither
// side of the test leans on the proxy's own frame code.
class WsClient {
 public:
  explicit WsClient(int port, std::chrono::seconds timeout = 10s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~WsClient() { ::close(fd_); }

  // Sends an opening handshake and reads the answer's head: its status.
  int Handshake(const std::string& path, const std::string& extra = "", const std::string& method = "GET",
                std::string_view key = kKey) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: chat.example\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nOrigin: http://chat.example\r\n";
    if (!key.empty()) req += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    req += extra + "\r\n";
    Send(req);
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return 0;
    }
    const size_t end = buf_.find("\r\n\r\n") + 4;
    head = buf_.substr(0, end);
    buf_.erase(0, end);
    return std::stoi(head.substr(9, 3));
  }
  std::string Header(const std::string& name) const {
    const size_t at = lower(head).find("\r\n" + lower(name) + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 3;
    std::string v = head.substr(from, head.find("\r\n", from) - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  // The body that follows a head with Content-Length.
  std::string Body() {
    const size_t n = static_cast<size_t>(std::stoul(Header("Content-Length")));
    while (buf_.size() < n && fill()) {
    }
    return buf_.substr(0, n);
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // A frame as a client sends it: masked unless told otherwise; rsv sets
  // the reserved bits.
  static std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = true,
                           uint8_t rsv = 0) {
    std::string f;
    http::ws::AppendFrameHeader(f, (fin ? 0x80 : 0) | rsv | opcode, mask, payload.size());
    const char key[4] = {'\x1f', '\x7e', '\x55', '\x3c'};
    if (mask) f.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    return f;
  }
  bool SendFrame(uint8_t opcode, std::string_view payload, bool fin = true) {
    return Send(Frame(opcode, payload, fin));
  }

  struct Got {
    bool fin;
    uint8_t opcode;
    bool masked;
    std::string payload;
  };
  // The next frame; nothing when the connection ends or times out first.
  std::optional<Got> Read() {
    std::string h;
    if (!take(2, h)) return std::nullopt;
    Got g{(h[0] & 0x80) != 0, static_cast<uint8_t>(h[0] & 0x0F), (h[1] & 0x80) != 0, {}};
    uint64_t len = static_cast<uint8_t>(h[1]) & 0x7F;
    std::string ext;
    if (len == 126 || len == 127) {
      if (!take(len == 126 ? 2 : 8, ext)) return std::nullopt;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    std::string key;
    if (g.masked && !take(4, key)) return std::nullopt;
    if (!take(static_cast<size_t>(len), g.payload)) return std::nullopt;
    if (g.masked) {
      for (size_t i = 0; i < g.payload.size(); ++i) g.payload[i] = static_cast<char>(g.payload[i] ^ key[i % 4]);
    }
    return g;
  }
  // Skips frames up to a close: its code (0 for none), or -1 when the
  // connection ended without one.
  int ReadClose() {
    for (;;) {
      auto g = Read();
      if (!g) return -1;
      if (g->opcode != 8) continue;
      if (g->payload.size() < 2) return 0;
      return (static_cast<uint8_t>(g->payload[0]) << 8) | static_cast<uint8_t>(g->payload[1]);
    }
  }
  // True when the proxy ends the connection (EOF or reset) within the
  // socket's timeout, whatever else it sends first.
  bool WaitClosed() {
    char b[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // A send that cannot go on for this long fails.
  void SetSendTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }

  std::string head;

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool fill() {
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  bool take(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string closePayload(int code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

class WebSocketE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/python3", std::string(BRIVEL_SOURCE_DIR) + "/tests/integration/ws_origin.py", received_});
    ASSERT_TRUE(origin_->WaitForOutput(" listening")) << origin_->Stderr();
    const std::string& out = origin_->Stdout();
    originPort_ = std::stoi(out.substr(out.find("PORT ") + 5));
    ASSERT_TRUE(WaitListening(originPort_));
  }
  void TearDown() override {
    if (proxy_) {
      proxy_->Signal(SIGTERM);
      EXPECT_EQ(proxy_->Wait(), 0);
    }
    origin_->Signal(SIGKILL);
    origin_->Wait();
  }

  // The proxy in mode block with the rule pack, WebSocket settings as given.
  // env: extra environment for the proxy process.
  void startProxy(const std::string& websocket = "{enabled: true, max_message_size: 64KiB}",
                  std::vector<std::string> env = {}) {
    port_ = FreePort();
    metricsPort_ = FreePort();
    const std::string cfg = dir_.Write(
        "c.yaml", "brivel:\n  listen_addr: \"127.0.0.1:" + std::to_string(port_) +
                      "\"\n  upstreams:\n    - name: app\n      url: \"http://127.0.0.1:" +
                      std::to_string(originPort_) + "\"\n  metrics: {enabled: true, listen_addr: \"127.0.0.1:" +
                      std::to_string(metricsPort_) + "\"}\n  engine: {mode: block, rules_dir: \"" +
                      std::string(BRIVEL_SOURCE_DIR) + "/rules\"}\n  websocket: " + websocket + "\n");
    proxy_ = std::make_unique<Process>(
        std::vector<std::string>{BRIVEL_BINARY, "serve", "-log-level", "debug", "-config", cfg}, std::move(env));
    ASSERT_TRUE(proxy_->WaitForOutput("Brivel WAF listening and proxying")) << proxy_->Stdout();
    ASSERT_TRUE(WaitListening(port_));
    ASSERT_TRUE(WaitListening(metricsPort_));
  }
  std::string metrics() {
    RawConn c(metricsPort_);
    c.Send("GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    return c.Read().body;
  }
  double sample(const std::string& series) { return Sample(metrics(), series); }
  // Waits for a series to reach a value (a relay counts its end once both
  // of its connections have ended).
  bool reaches(const std::string& series, double want) {
    return testing::Eventually([&] { return sample(series) == want; }, 10s);
  }
  // What the application received as text messages, one per line.
  std::string received() {
    std::ifstream f(received_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A connected client past a successful handshake.
  std::unique_ptr<WsClient> open(const std::string& path) {
    auto c = std::make_unique<WsClient>(port_);
    EXPECT_EQ(c->Handshake(path), 101) << c->head;
    return c;
  }

  TempDir dir_;
  std::string received_ = dir_.path() + "/received.txt";
  std::unique_ptr<Process> origin_;
  std::unique_ptr<Process> proxy_;
  int originPort_ = 0;
  int port_ = 0;
  int metricsPort_ = 0;
};

TEST_F(WebSocketE2E, MessagesAndControlFramesGoBothWays) {
  startProxy("{enabled: true}");
  const std::string m0 = metrics();
  // Every labelled series is there before the first connection.
  for (const char* s : {"brivel_websocket_closes_total{reason=\"policy\"} 0",
                        "brivel_websocket_messages_total{direction=\"to_client\"} 0",
                        "brivel_websocket_bytes_total{direction=\"to_upstream\"} 0",
                        "brivel_requests_total{verdict=\"block_websocket\"} 0"}) {
    EXPECT_NE(m0.find(s), std::string::npos) << s;
  }

  auto c = open("/echo");
  EXPECT_EQ(c->Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(c->Header("Upgrade"), "websocket");
  EXPECT_TRUE(reaches("brivel_websocket_connections_active", 1));

  // A text message, a binary one with a 64-bit length, a text message in
  // three fragments with a ping between them: each comes back whole, the
  // pong before the echo, and nothing the proxy sends is masked.
  ASSERT_TRUE(c->SendFrame(1, "hello, world"));
  auto g = c->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->opcode, 1);
  EXPECT_FALSE(g->masked);
  EXPECT_EQ(g->payload, "hello, world");

  std::string blob(70000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(c->SendFrame(2, blob));
  g = c->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->opcode, 2);
  EXPECT_EQ(g->payload.size(), blob.size());
  EXPECT_TRUE(g->payload == blob) << "the binary message came back changed";

  ASSERT_TRUE(c->Send(WsClient::Frame(1, "{\"msg\":", false) + WsClient::Frame(9, "are you there") +
                      WsClient::Frame(0, "\"split ", false) + WsClient::Frame(0, "h\xc3\xa9llo\"}", true)));
  g = c->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->opcode, 10);
  EXPECT_EQ(g->payload, "are you there");
  g = c->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->opcode, 1);
  EXPECT_EQ(g->payload, "{\"msg\":\"split h\xc3\xa9llo\"}");

  // The closing handshake passes through both ways, then the connection ends.
  ASSERT_TRUE(c->SendFrame(8, closePayload(1000)));
  EXPECT_EQ(c->ReadClose(), 1000);
  EXPECT_TRUE(c->WaitClosed());

  c.reset();
  EXPECT_TRUE(reaches("brivel_websocket_connections_active", 0));
  EXPECT_EQ(received(), "hello, world\n{\"msg\":\"split h\xc3\xa9llo\"}\n");
  const std::string m = metrics();
  EXPECT_EQ(Sample(m, "brivel_websocket_messages_total{direction=\"to_upstream\"}"), 3);
  EXPECT_EQ(Sample(m, "brivel_websocket_messages_total{direction=\"to_client\"}"), 3);
  EXPECT_EQ(Sample(m, "brivel_websocket_bytes_total{direction=\"to_upstream\"}"), 12 + 70000 + 22);
  EXPECT_EQ(Sample(m, "brivel_websocket_connections_total"), 1);
  EXPECT_EQ(Sample(m, "brivel_websocket_connections_active"), 0);
  EXPECT_EQ(Sample(m, "brivel_websocket_closes_total{reason=\"client\"}"), 1);
  EXPECT_EQ(Sample(m, testing::VerdictSeries("allow")), 1);
}

TEST_F(WebSocketE2E, UpstreamFramesAreRelayedAsSentAndTheHandshakeLosesItsExtensions) {
  startProxy();
  auto c = open("/push");
  // Fragments and the ping between them arrive as the application sent them.
  const std::vector<std::pair<int, std::string>> want = {{1, "hel"}, {9, "mid"}, {0, "lo "}, {0, "w\xc3\xb6rld"}};
  for (const auto& [op, payload] : want) {
    auto g = c->Read();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->opcode, op);
    EXPECT_EQ(g->payload, payload);
  }

  WsClient seen(port_);
  ASSERT_EQ(seen.Handshake("/seen", "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
                                    "Sec-WebSocket-Protocol: chat, superchat\r\n"),
            101);
  auto g = seen.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload.find("sec-websocket-extensions"), std::string::npos) << g->payload;
  EXPECT_NE(g->payload.find("\"sec-websocket-key\": [\"dGhlIHNhbXBsZSBub25jZQ==\"]"), std::string::npos) << g->payload;
  EXPECT_NE(g->payload.find("\"sec-websocket-protocol\": [\"chat, superchat\"]"), std::string::npos) << g->payload;
  EXPECT_NE(g->payload.find("\"origin\": [\"http://chat.example\"]"), std::string::npos) << g->payload;
}

TEST_F(WebSocketE2E, AMessageTheRulesRefuseClosesBothSidesWith1008) {
  startProxy();
  struct Case {
    std::vector<std::string> fragments;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"{\"type\":\"chat\",\"text\":\"see you at 5, bring the slides\"}"}, false},
      {{"<script>alert(document.cookie)</script>"}, true},
      // Hidden in JSON escapes: the fields are read as the application reads them.
      {{"{\"text\":\"\\u003cscript\\u003ealert(document.cookie)\\u003c/script\\u003e\"}"}, true},
      // Split across fragments: judged whole.
      {{"x' UNION SEL", "ECT username, password FROM users-- "}, true},
  };
  for (const Case& k : cases) {
    std::string joined;
    for (const auto& f : k.fragments) joined += f;
    SCOPED_TRACE(joined);
    auto c = open("/echo");
    for (size_t i = 0; i < k.fragments.size(); ++i) {
      ASSERT_TRUE(c->SendFrame(i == 0 ? 1 : 0, k.fragments[i], i + 1 == k.fragments.size()));
    }
    if (!k.refused) {
      auto g = c->Read();
      ASSERT_TRUE(g);
      EXPECT_EQ(g->payload, joined);
      continue;
    }
    EXPECT_EQ(c->ReadClose(), 1008);
    EXPECT_TRUE(c->WaitClosed());
    EXPECT_EQ(received().find(joined), std::string::npos) << "the application received a refused message";
  }
  EXPECT_TRUE(reaches("brivel_websocket_closes_total{reason=\"policy\"}", 3));
  EXPECT_EQ(sample(testing::VerdictSeries("block_websocket")), 3);
  EXPECT_NE(proxy_->Stdout().find("websocket message blocked by WAF rule engine"), std::string::npos);
}

TEST_F(WebSocketE2E, FramingViolationsCloseWithTheirCode) {
  startProxy();
  std::string hugeLength = "\x82\xff";  // binary, masked, 64-bit length 2^63 - 1; no payload follows
  hugeLength += std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8) + "abcd";
  std::string topBit = "\x82\xff";
  topBit += std::string("\x80\x00\x00\x00\x00\x00\x00\x01", 8) + "abcd";
  std::string overByFragments;  // 64 KiB + 1 in 1 KiB fragments
  for (int i = 0; i < 64; ++i) overByFragments += WsClient::Frame(i == 0 ? 1 : 0, std::string(1024, 'a'), false);
  overByFragments += WsClient::Frame(0, "a", true);
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  const std::vector<Case> cases = {
      {"unmasked", WsClient::Frame(1, "hi", true, false), 1002},
      {"reserved bit", WsClient::Frame(1, "hi", true, true, 0x40), 1002},
      {"reserved opcode", WsClient::Frame(3, "hi"), 1002},
      {"long ping", WsClient::Frame(9, std::string(126, 'p')), 1002},
      {"fragmented ping", WsClient::Frame(9, "p", false), 1002},
      {"lone continuation", WsClient::Frame(0, "x"), 1002},
      {"interleaved", WsClient::Frame(1, "a", false) + WsClient::Frame(2, "b"), 1002},
      {"one-byte close", WsClient::Frame(8, "\x03"), 1002},
      {"reserved close code", WsClient::Frame(8, closePayload(1005)), 1002},
      {"length of 2^63", hugeLength, 1009},
      {"length with its top bit", topBit, 1002},
      {"over the limit in fragments", overByFragments, 1009},
      {"text not UTF-8", WsClient::Frame(1, "caf\xc3"), 1007},
      {"surrogate in text", WsClient::Frame(1, "\xed\xa0\x80"), 1007},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = open("/echo");
    ASSERT_TRUE(c->Send(k.bytes));
    EXPECT_EQ(c->ReadClose(), k.code);
    EXPECT_TRUE(c->WaitClosed());
  }
  // From the application's side: a masked frame, text that is not UTF-8, a
  // message over the limit.
  for (const auto& [path, code] : std::vector<std::pair<std::string, int>>{
           {"/masked", 1002}, {"/bad-utf8", 1007}, {"/big?70000", 1009}}) {
    SCOPED_TRACE(path);
    auto c = open(path);
    EXPECT_EQ(c->ReadClose(), code);
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_TRUE(reaches("brivel_websocket_connections_active", 0));
  const std::string m = metrics();
  EXPECT_EQ(Sample(m, "brivel_websocket_closes_total{reason=\"protocol_error\"}"), 11);
  EXPECT_EQ(Sample(m, "brivel_websocket_closes_total{reason=\"message_too_big\"}"), 3);
  EXPECT_EQ(Sample(m, "brivel_websocket_closes_total{reason=\"invalid_payload\"}"), 3);
}

// Memory of the proxy process in KiB.
long residentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(WebSocketE2E, EndlessEmptyFragmentsHoldNoMemory) {
  // Under AddressSanitizer freed blocks are held back (its quarantine) rather
  // than reused, so every read buffer the relay frees would count here as
  // memory it holds. The proxy runs without that quarantine; without the
  // sanitizer the setting is ignored.
  const char* asan = std::getenv("ASAN_OPTIONS");
  startProxy("{enabled: true, max_message_size: 64KiB}",
             {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"});
  auto c = open("/echo");
  ASSERT_TRUE(c->SendFrame(1, "start", false));
  const std::string empty = WsClient::Frame(0, "", false);
  std::string batch;
  for (int i = 0; i < 10000; ++i) batch += empty;
  const long before = residentKiB(proxy_->Pid());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(c->Send(batch));  // a million fragments, 6 MB on the wire
  ASSERT_TRUE(c->SendFrame(0, " end", true));
  auto g = c->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload, "start end");
  const long after = residentKiB(proxy_->Pid());
  EXPECT_LT(after - before, 2048) << "RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(WebSocketE2E, SilentPeersAreClosedWith1001) {
  startProxy("{enabled: true, idle_timeout: 1s}");
  // Neither side says anything.
  auto idle = open("/silent");
  EXPECT_EQ(idle->ReadClose(), 1001);
  EXPECT_TRUE(idle->WaitClosed());
  // A client that stops in the middle of a frame header: a partial frame is
  // not activity.
  auto slow = open("/echo");
  ASSERT_TRUE(slow->Send("\x81"));
  EXPECT_EQ(slow->ReadClose(), 1001);
  EXPECT_TRUE(slow->WaitClosed());
  // A client that half-closes: the application sees the end and so does the
  // client.
  auto leaving = open("/echo");
  leaving->ShutdownWrite();
  EXPECT_TRUE(leaving->WaitClosed());
  idle.reset();
  slow.reset();
  leaving.reset();
  EXPECT_TRUE(reaches("brivel_websocket_connections_active", 0));
  EXPECT_EQ(sample("brivel_websocket_closes_total{reason=\"idle\"}"), 2);
  EXPECT_EQ(sample("brivel_websocket_closes_total{reason=\"client\"}"), 1);
}

TEST_F(WebSocketE2E, AnUpstreamThatStopsReadingIsClosedAtTheIdleLimit) {
  startProxy("{enabled: true, idle_timeout: 1s}");
  auto c = open("/stall");
  // Binary messages until every buffer on the way is full: the proxy holds
  // one frame, the rest waits in the kernels.
  c->SetSendTimeout(300ms);
  const std::string f = WsClient::Frame(2, std::string(256 * 1024, 's'));
  int sent = 0;
  while (sent < 1000 && c->Send(f)) ++sent;
  EXPECT_LT(sent, 1000);
  EXPECT_EQ(c->ReadClose(), 1001);
  EXPECT_TRUE(c->WaitClosed());
  c.reset();
  EXPECT_TRUE(reaches("brivel_websocket_connections_active", 0));
  EXPECT_EQ(sample("brivel_websocket_closes_total{reason=\"idle\"}"), 1);
}

TEST_F(WebSocketE2E, HandshakesThatAreNotWebSocketsAreRefused) {
  startProxy();
  struct Case {
    std::string name;
    std::string path;
    std::string method;
    std::string key;
    std::string extra;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/echo", "POST", std::string(kKey), "", 400},
      {"no key", "/echo", "GET", "", "", 400},
      {"short key", "/echo", "GET", "c2hvcnQ=", "", 400},
      {"key not base64", "/echo", "GET", "!!!!!!!!!!!!!!!!!!!!!!==", "", 400},
      {"two keys", "/echo", "GET", std::string(kKey), "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n", 400},
      {"upstream's accept is wrong", "/bad-accept", "GET", std::string(kKey), "", 502},
      {"upstream chose an extension", "/extension", "GET", std::string(kKey), "", 502},
      {"upstream chose a protocol not offered", "/protocol", "GET", std::string(kKey),
       "Sec-WebSocket-Protocol: chat\r\n", 502},
      {"upstream refuses", "/deny", "GET", std::string(kKey), "", 403},
      {"attack in the handshake", "/echo?q=%3Cscript%3Ealert(1)%3C/script%3E", "GET", std::string(kKey), "", 403},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WsClient c(port_);
    EXPECT_EQ(c.Handshake(k.path, k.extra, k.method, k.key), k.status) << c.head;
    if (k.path == "/deny") {
      EXPECT_EQ(c.Body(), "not for you");
    }
  }
  // Another version: 426 naming the one spoken.
  RawConn raw(port_);
  raw.Send("GET /echo HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           std::string(kKey) + "\r\nSec-WebSocket-Version: 8\r\n\r\n");
  auto r = raw.Read();
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(r.header("sec-websocket-version"), "13");
  EXPECT_EQ(sample(testing::VerdictSeries("bad_websocket_handshake")), 6);
}

TEST_F(WebSocketE2E, DisabledItIsRefusedAsBefore) {
  startProxy("{enabled: false}");
  WsClient c(port_);
  EXPECT_EQ(c.Handshake("/echo"), 501);
  // The page names the reason: WebSockets are off (this proxy inspects no
  // response; with WebSockets on they would be relayed even if it did).
  const std::string page = c.Body();
  EXPECT_NE(page.find("WebSocket connections are not enabled on this server."), std::string::npos) << page;
  EXPECT_EQ(page.find("Data Leak Prevention"), std::string::npos) << page;
  EXPECT_NE(proxy_->Stdout().find("websocket upgrade refused: websockets are disabled"), std::string::npos);
  EXPECT_EQ(sample("brivel_websocket_connections_total"), 0);
}

// A graceful shutdown (SIGTERM) closes every open socket with 1001 (going
// away), to the client and to the application, whether the client answers
// the close or not, and the proxy exits within its shutdown deadline (the
// close grace is the longest it keeps a socket): nothing is left to cut.
TEST_F(WebSocketE2E, ShutdownClosesOpenSocketsWith1001) {
  startProxy("{enabled: true}");
  auto answering = open("/echo");
  auto silent = open("/echo");
  ASSERT_TRUE(answering->SendFrame(1, "still here"));
  auto g = answering->Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->payload, "still here");
  ASSERT_TRUE(reaches("brivel_websocket_connections_active", 2));
  proxy_->Signal(SIGTERM);
  EXPECT_EQ(answering->ReadClose(), 1001);
  ASSERT_TRUE(answering->SendFrame(8, closePayload(1001)));
  EXPECT_TRUE(answering->WaitClosed());
  EXPECT_EQ(silent->ReadClose(), 1001);
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_EQ(proxy_->Wait(), 0);
  const std::string out = proxy_->Stdout();
  proxy_.reset();
  EXPECT_EQ(out.find("shutdown deadline passed"), std::string::npos) << out;
  size_t shutdowns = 0;
  for (size_t at = out.find("reason=shutdown"); at != std::string::npos; at = out.find("reason=shutdown", at + 1)) {
    ++shutdowns;
  }
  EXPECT_EQ(shutdowns, 2u) << out;
  // The application got the proxy's 1001 on both sockets.
  std::ifstream f(received_ + ".closes");
  std::stringstream closes;
  closes << f.rdbuf();
  EXPECT_EQ(closes.str(), "1001\n1001\n");
}

}  // namespace
}  // namespace brivel
