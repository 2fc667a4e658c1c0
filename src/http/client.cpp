#include "http/client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "http/client_h2.hpp"
#include "http/deadline.hpp"
#include "http/parser.hpp"

namespace brivel::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One upstream connection, plain or TLS.
class UpConn {
 public:
  virtual ~UpConn() = default;
  virtual tcp::socket& socket() = 0;
  virtual Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) = 0;
  virtual Task<error_code> writeAll(const std::vector<asio::const_buffer>& b) = 0;
  virtual bool tls() const = 0;
  void close() {
    error_code ec;
    socket().close(ec);
  }
  // Still open and quiet: nothing arrived while it sat idle (an upstream that
  // closed it, or stray bytes, make it unusable).
  bool reusable() {
    if (!socket().is_open()) return false;
    char c;
    const ssize_t n = ::recv(socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  beast::flat_buffer buf;
  std::string key;
  Clock::time_point idleSince;
  // Keeps the transport (and its TLS context) alive while the connection
  // exists, in a pool or in use.
  std::shared_ptr<void> owner;
};

class PlainConn : public UpConn {
 public:
  explicit PlainConn(tcp::socket s) : s_(std::move(s)) {}
  tcp::socket& socket() override { return s_; }
  Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, kTuple);
  }
  Task<error_code> writeAll(const std::vector<asio::const_buffer>& b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, kTuple);
    (void)n;
    co_return ec;
  }
  bool tls() const override { return false; }

 private:
  tcp::socket s_;
};

class TLSConn : public UpConn {
 public:
  TLSConn(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s), ctx) {}
  asio::ssl::stream<tcp::socket>& stream() { return s_; }
  tcp::socket& socket() override { return s_.next_layer(); }
  Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, kTuple);
  }
  Task<error_code> writeAll(const std::vector<asio::const_buffer>& b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, kTuple);
    (void)n;
    co_return ec;
  }
  bool tls() const override { return true; }

 private:
  asio::ssl::stream<tcp::socket> s_;
};

// Idle connections of one worker (one io_context), per transport and per
// host. Kept as a service of the io_context, so they are closed while the
// io_context shuts down, never after it is gone.
struct ThreadPool {
  std::unordered_map<std::string, std::deque<std::unique_ptr<UpConn>>> idle;
  size_t count = 0;
  // HTTP/2 sessions per host: shared by concurrent requests, idle or not.
  std::unordered_map<std::string, std::vector<std::shared_ptr<detail::H2Upstream>>> h2;
  // The first dial to an https host, awaited by the requests that come
  // meanwhile; and the hosts known to answer with HTTP/1.1.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> dialing;
  std::unordered_set<std::string> http11;
};

class IdlePools : public asio::execution_context::service {
 public:
  using key_type = IdlePools;
  static inline asio::execution_context::id id;
  explicit IdlePools(asio::execution_context& ctx) : service(ctx) {}
  void shutdown() override {
    for (auto& [id, tp] : pools) {
      for (auto& [key, sessions] : tp.h2) {
        for (auto& session : sessions) detail::H2Close(*session);
      }
    }
    pools.clear();
  }
  std::unordered_map<uint64_t, ThreadPool> pools;
};

IdlePools& idlePoolsOf(const asio::any_io_executor& ex) {
  return asio::use_service<IdlePools>(asio::query(ex, asio::execution::context));
}

std::atomic<uint64_t> nextTransportID{1};

// Closes the current connection when the request is cancelled.
struct CancelHook {
  std::shared_ptr<CancelSignal> sig;
  uint64_t id = 0;
  UpConn* conn = nullptr;
  CancelHook(std::shared_ptr<CancelSignal> s) : sig(std::move(s)) {
    if (sig) id = sig->OnCancel([this] {
        if (conn) conn->close();
      });
  }
  ~CancelHook() {
    if (sig && id != 0) sig->Remove(id);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
};

// Parses from the connection's buffer, reading more when the parser needs it,
// until the parser has made progress (the header is complete, or body bytes
// were taken, or the message ended).
template <bool isRequest>
Task<error_code> parseSome(UpConn& c, detail::MessageParser<isRequest>& p, bool untilHeader) {
  for (;;) {
    if (c.buf.size() > 0) {
      error_code ec;
      const size_t used = p.put(c.buf.data(), ec);
      c.buf.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec) {
        if (untilHeader ? p.is_header_done() : (p.Taken() > 0 || p.is_done())) co_return error_code{};
        if (used > 0) continue;
      }
    }
    if (p.is_done()) co_return error_code{};
    if (!untilHeader && c.buf.size() >= detail::kMaxPendingBodyBytes) co_return bhttp::error::buffer_overflow;
    auto [ec, n] = co_await c.readSome(c.buf.prepare(65536));
    c.buf.commit(n);
    if (ec) {
      if (ec == asio::error::eof) {
        // Closed before a single byte of the answer: no response at all.
        if (!p.got_some()) co_return bhttp::error::partial_message;
        // The end of the stream ends a body that runs to it.
        error_code eofEc;
        p.put_eof(eofEc);
        if (!eofEc && p.is_done()) co_return error_code{};
        co_return bhttp::error::partial_message;
      }
      co_return ec;
    }
  }
}

}  // namespace

struct Transport::Impl {
  std::weak_ptr<Impl> self;
  TransportOptions opts;
  std::string httpProxy, httpsProxy, noProxy;
  uint64_t id = nextTransportID.fetch_add(1);
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};

  std::unique_ptr<UpConn> takeIdle(IdlePools& pools, const std::string& key) {
    ThreadPool& tp = pools.pools[id];
    auto it = tp.idle.find(key);
    if (it == tp.idle.end()) return nullptr;
    auto& q = it->second;
    while (!q.empty()) {
      std::unique_ptr<UpConn> c = std::move(q.back());
      q.pop_back();
      --tp.count;
      if (Clock::now() - c->idleSince < opts.IdleConnTimeout && c->reusable()) return c;
      c->close();
    }
    return nullptr;
  }

  void putIdle(IdlePools& pools, std::unique_ptr<UpConn> c) {
    ThreadPool& tp = pools.pools[id];
    if (tp.count >= opts.MaxIdleConns) {
      // Full: drop the oldest idle connection of any host.
      for (auto& [k, q] : tp.idle) {
        if (!q.empty()) {
          q.front()->close();
          q.pop_front();
          --tp.count;
          break;
        }
      }
    }
    c->idleSince = Clock::now();
    tp.idle[c->key].push_back(std::move(c));
    ++tp.count;
  }

  // An HTTP/2 session to the host that can take another stream; sessions
  // closed or idle past the limit are dropped on the way.
  std::shared_ptr<detail::H2Upstream> h2Session(IdlePools& pools, const std::string& key) {
    auto it = pools.pools[id].h2.find(key);
    if (it == pools.pools[id].h2.end()) return nullptr;
    auto& sessions = it->second;
    const Clock::time_point now = Clock::now();
    std::erase_if(sessions, [&](const std::shared_ptr<detail::H2Upstream>& s) {
      Clock::time_point since;
      if (detail::H2IdleSince(*s, since) && now - since >= opts.IdleConnTimeout) detail::H2Close(*s);
      return detail::H2Closed(*s);
    });
    for (auto& s : sessions) {
      if (detail::H2Available(*s)) return s;
    }
    return nullptr;
  }

  // An HTTP/2 session for the request, after the dial in flight to the
  // host (if any) has told whether the host speaks HTTP/2: concurrent first
  // requests share one connection instead of opening one each.
  Task<std::shared_ptr<detail::H2Upstream>> awaitH2Session(IdlePools& pools, const std::string& key) {
    ThreadPool& tp = pools.pools[id];
    if (auto it = tp.dialing.find(key); it != tp.dialing.end()) {
      auto done = it->second;
      co_await done->async_wait(kTuple);
    }
    co_return h2Session(pools, key);
  }
  // A new connection; when the host chose HTTP/2 it becomes a pooled
  // session instead (`session` set, no connection returned).
  Task<Result<std::unique_ptr<UpConn>>> open(const ClientRequest& req, const std::string& key, CancelHook& hook,
                                             IdlePools& pools, std::shared_ptr<detail::H2Upstream>& session);
  Task<Result<std::unique_ptr<UpConn>>> dial(const ClientRequest& req, const std::string& key, CancelHook& hook);
};

namespace {

const unsigned char kALPNHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A protocol switch (WebSocket) has no HTTP/2 form here: such a request
// goes over HTTP/1.1 whatever the upstream offers.
bool h2Allowed(const ClientRequest& req) { return req.Scheme == "https" && !req.Header.Has("Upgrade"); }

bool negotiatedH2(TLSConn& c) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c.stream().native_handle(), &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto == nullptr ? 0 : len) == "h2";
}

// host[:port] into host and port, with the scheme's default port.
void splitHost(std::string_view hostport, bool tls, std::string& host, std::string& port) {
  port = tls ? "443" : "80";
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    host = std::string(hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') {
      port = std::string(hostport.substr(close + 2));
    }
    return;
  }
  const size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  } else {
    host = std::string(hostport);
  }
}

class ClientBody;

class Response : public ClientResponse {
 public:
  Response(std::shared_ptr<Transport::Impl> t, IdlePools& pools, std::unique_ptr<UpConn> c, bool keepAlive)
      : t_(std::move(t)), pools_(pools), conn_(std::move(c)), keepAlive_(keepAlive) {}
  ~Response() override {
    if (conn_) conn_->close();
  }
  Task<Result<size_t>> TunnelRead(std::span<char> out) override {
    if (!conn_) co_return Error("tunnel closed");
    if (conn_->buf.size() > 0) {
      const size_t n = std::min(out.size(), conn_->buf.size());
      std::memcpy(out.data(), conn_->buf.data().data(), n);
      conn_->buf.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await conn_->readSome(asio::buffer(out.data(), out.size()));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Error("read: " + ec.message());
    co_return n;
  }
  Task<Result<void>> TunnelWrite(std::string_view data) override {
    if (!conn_) co_return Error("tunnel closed");
    std::vector<asio::const_buffer> b{asio::buffer(data)};
    const error_code ec = co_await conn_->writeAll(b);
    if (ec) co_return Error("write: " + ec.message());
    co_return Ok();
  }
  void TunnelClose() override {
    if (conn_) {
      error_code ec;
      conn_->socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // The body reached its end: the connection may serve the next request.
  void release() {
    if (conn_ && keepAlive_ && conn_->buf.size() == 0) {
      t_->putIdle(pools_, std::move(conn_));
    } else if (conn_) {
      conn_->close();
      conn_.reset();
    }
  }
  UpConn* conn() { return conn_.get(); }
  std::unique_ptr<detail::MessageParser<false>> parser;
  std::shared_ptr<CancelSignal> cancel;

 private:
  std::shared_ptr<Transport::Impl> t_;
  IdlePools& pools_;
  std::unique_ptr<UpConn> conn_;
  bool keepAlive_;
};

class ClientBody : public BodyReader {
 public:
  explicit ClientBody(Response& r) : r_(r) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t{0};
    if (failed_ || r_.conn() == nullptr) co_return Error("http: read on a broken response body");
    if (buf.empty()) co_return size_t{0};
    CancelHook hook(r_.cancel);
    hook.conn = r_.conn();
    auto& p = *r_.parser;
    p.SetTarget(buf.data(), buf.size());
    const error_code ec = co_await parseSome(*r_.conn(), p, false);
    const size_t n = p.Taken();
    p.SetTarget(nullptr, 0);
    if (ec) {
      failed_ = true;
      r_.release();  // closes: a broken body leaves the connection unusable
      if (r_.cancel && r_.cancel->Cancelled()) co_return Error("context canceled");
      co_return Error(ec == bhttp::error::partial_message ? "unexpected EOF" : "read: " + ec.message());
    }
    if (p.is_done()) {
      done_ = true;
      for (auto& [k, v] : p.trailers) r_.Trailer.Add(k, v);
      r_.release();
    }
    co_return n;
  }

 private:
  Response& r_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

Task<Result<std::unique_ptr<UpConn>>> Transport::Impl::dial(const ClientRequest& req, const std::string& key,
                                                          CancelHook& hook) {
  const bool tls = req.Scheme == "https";
  std::string host, port;
  splitHost(req.Host, tls, host, port);
  const std::string via = ProxyFor(req.Scheme, req.Host, httpProxy, httpsProxy, noProxy);
  std::string dialHost = host, dialPort = port;
  if (!via.empty()) splitHost(via, false, dialHost, dialPort);
  auto ex = co_await asio::this_coro::executor;
  // One timer bounds the name lookup and the connection.
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  Deadline dialDeadline(ex, opts.DialTimeout, [&] {
    resolver.cancel();
    error_code ignored;
    sock.close(ignored);
  });
  auto [rec, endpoints] = co_await resolver.async_resolve(dialHost, dialPort, kTuple);
  if (rec || dialDeadline.Expired()) {
    co_return Errorf("dial tcp: lookup {}: {}", dialHost, dialDeadline.Expired() ? "i/o timeout" : rec.message());
  }
  auto [cec, ep] = co_await asio::async_connect(sock, endpoints, kTuple);
  dialDeadline.Disarm();
  if (cec || dialDeadline.Expired()) {
    co_return Errorf("dial tcp {}: connect: {}", req.Host, dialDeadline.Expired() ? "i/o timeout" : cec.message());
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  if (!tls) {
    auto c = std::make_unique<PlainConn>(std::move(sock));
    c->key = key;
    c->owner = self.lock();
    co_return std::unique_ptr<UpConn>(std::move(c));
  }
  if (!via.empty()) {
    // A tunnel through the proxy, then TLS with the upstream inside it.
    PlainConn tunnel(std::move(sock));
    const std::string connect =
        "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n";
    std::vector<asio::const_buffer> b{asio::buffer(connect)};
    if (auto ec = co_await tunnel.writeAll(b)) co_return Errorf("proxyconnect tcp: {}", ec.message());
    detail::MessageParser<false> p;
    p.skip(true);  // a CONNECT answer has no body
    if (auto ec = co_await parseSome(tunnel, p, true)) co_return Errorf("proxyconnect tcp: {}", ec.message());
    if (p.status != 200) co_return Errorf("proxyconnect tcp: proxy answered {}", p.status);
    sock = std::move(tunnel.socket());
  }
  auto c = std::make_unique<TLSConn>(std::move(sock), tlsCtx);
  c->key = key;
  c->owner = self.lock();
  auto& s = c->stream();
  error_code parseEc;
  asio::ip::make_address(host, parseEc);
  if (parseEc) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());  // SNI for names only
  if (!h2Allowed(req)) SSL_set_alpn_protos(s.native_handle(), kALPNHTTP11, sizeof kALPNHTTP11);
  if (opts.VerifyTLS) {
    s.set_verify_mode(asio::ssl::verify_peer);
    s.set_verify_callback(asio::ssl::host_name_verification(host));
  } else {
    s.set_verify_mode(asio::ssl::verify_none);
  }
  hook.conn = c.get();
  UpConn* raw = c.get();
  Deadline handshakeDeadline(ex, opts.TLSHandshakeTimeout, [raw] { raw->close(); });
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
  handshakeDeadline.Disarm();
  hook.conn = nullptr;
  if (hec || handshakeDeadline.Expired()) {
    co_return Errorf("tls: {}", handshakeDeadline.Expired() ? "handshake timeout" : hec.message());
  }
  co_return std::unique_ptr<UpConn>(std::move(c));
}

Task<Result<std::unique_ptr<UpConn>>> Transport::Impl::open(const ClientRequest& req, const std::string& key,
                                                          CancelHook& hook, IdlePools& pools,
                                                          std::shared_ptr<detail::H2Upstream>& session) {
  ThreadPool& tp = pools.pools[id];
  std::shared_ptr<asio::steady_timer> announced;
  if (h2Allowed(req) && tp.http11.count(key) == 0 && tp.dialing.count(key) == 0) {
    announced = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    tp.dialing[key] = announced;
  }
  auto d = co_await dial(req, key, hook);
  if (announced) {
    tp.dialing.erase(key);
    announced->cancel();  // the waiters look again
  }
  if (!d || !(*d)->tls()) co_return d;
  auto& tlsConn = static_cast<TLSConn&>(**d);
  if (!negotiatedH2(tlsConn)) {
    if (h2Allowed(req)) tp.http11.insert(key);
    co_return d;
  }
  tp.http11.erase(key);
  session = detail::StartH2Upstream(std::move(tlsConn.stream()));
  if (!session) co_return Error("http2: cannot start a session");
  tp.h2[key].push_back(session);
  co_return std::unique_ptr<UpConn>();
}

namespace {

// The request line and header block; Content-Length and Transfer-Encoding
// are ours to set from the body, whatever the caller's header says.
std::string requestHead(const ClientRequest& req, bool viaProxy, bool hasBody, bool chunked) {
  std::string head;
  head.reserve(256 + req.Header.size() * 40);
  head.append(req.Method).append(" ");
  if (viaProxy) head.append("http://").append(req.Host);  // through a proxy, a plain request names its whole URL
  head.append(req.Target.empty() ? "/" : req.Target).append(" HTTP/1.1\r\n");
  AppendHeaderField(head, "Host", req.HostHeader.empty() ? req.Host : req.HostHeader);
  for (const auto& [k, v] : req.Header.Fields()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    AppendHeaderField(head, k, v);
  }
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (hasBody) {
    head.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n");
  } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
  return head;
}

// Streams the request body (chunked with its trailers, or exactly its
// announced length).
Task<Result<void>> sendRequestBody(UpConn& conn, ClientRequest& req, bool chunked) {
  std::vector<char> chunk(32 * 1024);
  int64_t sent = 0;
  for (;;) {
    auto n = co_await req.Body->Read(std::span<char>(chunk));
    if (!n) co_return n.error();
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    std::vector<asio::const_buffer> b;
    std::string sizeLine;
    if (chunked) {
      sizeLine = fmt::format("{:x}\r\n", *n);
      b.push_back(asio::buffer(sizeLine));
    }
    b.push_back(asio::buffer(chunk.data(), *n));
    if (chunked) b.push_back(asio::buffer("\r\n", 2));
    if (auto ec = co_await conn.writeAll(b)) co_return Errorf("write: {}", ec.message());
  }
  if (!chunked && sent != req.ContentLength) {
    co_return Errorf("http: ContentLength={} with Body length {}", req.ContentLength, sent);
  }
  if (chunked) {
    std::string tail = "0\r\n";
    const http::Header& trailers = req.TrailerFrom != nullptr ? *req.TrailerFrom : req.Trailer;
    for (const auto& [k, v] : trailers.Fields()) AppendHeaderField(tail, k, v);
    tail += "\r\n";
    std::vector<asio::const_buffer> b{asio::buffer(tail)};
    if (auto ec = co_await conn.writeAll(b)) co_return Errorf("write: {}", ec.message());
  }
  co_return Ok();
}

std::unique_ptr<detail::MessageParser<false>> newResponseParser(bool head) {
  auto parser = std::make_unique<detail::MessageParser<false>>();
  parser->header_limit(1 << 20);
  parser->body_limit(boost::none);
  if (head) parser->skip(true);
  return parser;
}

std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

// "http://user@proxy:3128/" and "proxy:3128" both give "proxy:3128".
std::string proxyHostPort(std::string_view url) {
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  if (const size_t slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string out(url);
  if (!out.empty() && out.find(':', out.rfind(']') == std::string::npos ? 0 : out.rfind(']')) == std::string::npos) {
    out += ":80";
  }
  return out;
}

}  // namespace

std::string ProxyFor(std::string_view scheme, std::string_view hostport, std::string_view httpProxy,
                     std::string_view httpsProxy, std::string_view noProxy) {
  const std::string_view proxy = scheme == "https" ? httpsProxy : httpProxy;
  if (proxy.empty()) return {};
  std::string host, port;
  splitHost(hostport, scheme == "https", host, port);
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  error_code ec;
  const auto ip = asio::ip::make_address(lower, ec);
  if (lower == "localhost" || (!ec && ip.is_loopback())) return {};
  // NO_PROXY: "*", or comma-separated names (matching the name and its
  // subdomains), addresses, with an optional port.
  size_t pos = 0;
  const std::string list(noProxy);
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    pos = end + 1;
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (item.empty()) continue;
    if (item == "*") return {};
    std::string itemHost = item, itemPort;
    if (const size_t colon = item.rfind(':'); colon != std::string::npos && item.find(':') == colon) {
      itemHost = item.substr(0, colon);
      itemPort = item.substr(colon + 1);
    }
    if (!itemPort.empty() && itemPort != port) continue;
    if (!itemHost.empty() && itemHost[0] == '.') itemHost.erase(0, 1);
    if (lower == itemHost ||
        (lower.size() > itemHost.size() && lower.compare(lower.size() - itemHost.size(), itemHost.size(), itemHost) == 0 &&
         lower[lower.size() - itemHost.size() - 1] == '.')) {
      return {};
    }
  }
  return proxyHostPort(proxy);
}

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->self = impl_;
  impl_->opts = std::move(opts);
  if (impl_->opts.ProxyFromEnvironment) {
    impl_->httpProxy = envAny("HTTP_PROXY", "http_proxy");
    impl_->httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
    impl_->noProxy = envAny("NO_PROXY", "no_proxy");
  }
  impl_->tlsCtx.set_default_verify_paths();
  if (!impl_->opts.CAFile.empty()) {
    error_code ec;
    impl_->tlsCtx.load_verify_file(impl_->opts.CAFile, ec);
  }
  // TLS upstreams that offer HTTP/2 get it; the others HTTP/1.1.
  static const unsigned char kALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(impl_->tlsCtx.native_handle(), kALPN, sizeof kALPN);
}

Transport::~Transport() = default;

Task<Result<std::unique_ptr<ClientResponse>>> Transport::RoundTrip(ClientRequest& req) {
  auto impl = impl_;
  if (req.Scheme != "http" && req.Scheme != "https") co_return Errorf("unsupported protocol scheme \"{}\"", req.Scheme);
  if (req.Host.empty()) co_return Error("http: no Host in request URL");
  const std::string key = req.Scheme + "://" + req.Host;
  const bool hasBody = req.Body != nullptr && req.ContentLength != 0;
  const bool chunked = hasBody && req.ContentLength < 0;
  const bool expectContinue = hasBody && HasToken(req.Header.Get("Expect"), "100-continue");

  const bool viaProxy = req.Scheme == "http" && !ProxyFor(req.Scheme, req.Host, impl->httpProxy, impl->httpsProxy,
                                                          impl->noProxy).empty();
  const std::string head = requestHead(req, viaProxy, hasBody, chunked);

  CancelHook hook(req.Cancel);
  auto cancelled = [&] { return req.Cancel && req.Cancel->Cancelled(); };
  IdlePools& pools = idlePoolsOf(co_await asio::this_coro::executor);
  if (h2Allowed(req)) {
    if (auto session = co_await impl->awaitH2Session(pools, key)) {
      bool refused = false;
      auto r = co_await detail::H2RoundTrip(session, req, refused);
      // Refused before the upstream processed it: once more, on a new connection.
      if (r || !refused) co_return r;
    }
  }
  bool bodyStarted = false;
  for (int attempt = 0;; ++attempt) {
    hook.conn = nullptr;
    if (cancelled()) co_return Error("context canceled");
    std::unique_ptr<UpConn> conn = impl->takeIdle(pools, key);
    const bool reused = conn != nullptr;
    if (!conn) {
      std::shared_ptr<detail::H2Upstream> session;
      auto d = co_await impl->open(req, key, hook, pools, session);
      if (!d) co_return cancelled() ? Error("context canceled") : d.error();
      if (session) {
        bool refused = false;
        auto r = co_await detail::H2RoundTrip(session, req, refused);
        if (!r && refused && attempt == 0) continue;
        co_return r;
      }
      conn = std::move(*d);
    }
    hook.conn = conn.get();
    // A cancellation that came while no connection was attached (during the
    // dial) has closed nothing: stop here.
    if (cancelled()) co_return Error("context canceled");
    // A failure on a reused connection before anything of the body went out
    // is retried once on a fresh one: the upstream may have closed it just now.
    auto retryable = [&] { return reused && !bodyStarted && attempt == 0 && !cancelled(); };

    std::vector<asio::const_buffer> out{asio::buffer(head)};
    error_code wec = co_await conn->writeAll(out);
    if (wec) {
      if (retryable()) continue;
      co_return cancelled() ? Error("context canceled") : Errorf("write: {}", wec.message());
    }

    auto sendBody = [&]() -> Task<Result<void>> {
      bodyStarted = true;
      return sendRequestBody(*conn, req, chunked);
    };

    bool bodyPending = hasBody;
    bool waitForContinue = hasBody && expectContinue && !conn->tls();
    if (waitForContinue) {
      // Give the upstream a moment to answer (100 Continue, or a refusal)
      // before sending the body; an upstream that just waits for the body
      // gets it when the moment has passed.
      UpConn* raw = conn.get();
      // (The executor first: GCC 12 mishandles temporaries in a full
      // expression with a co_await.)
      const auto ex = co_await asio::this_coro::executor;
      Deadline wait(ex, impl->opts.ExpectContinueTimeout, [raw] { raw->socket().cancel(); });
      auto [rec] = co_await conn->socket().async_wait(tcp::socket::wait_read, kTuple);
      wait.Disarm();
      waitForContinue = !rec && !wait.Expired();  // an answer is coming: read it first
    }
    if (hasBody && !waitForContinue) {
      auto r = co_await sendBody();
      if (!r) co_return cancelled() ? Error("context canceled") : r.error();
      bodyPending = false;
    }

    auto parser = newResponseParser(req.Method == "HEAD");
    bool gotAny = false;
    for (;;) {
      const size_t before = conn->buf.size();
      const error_code ec = co_await parseSome(*conn, *parser, true);
      gotAny = gotAny || conn->buf.size() != before || parser->is_header_done();
      if (ec) {
        if (!gotAny && retryable()) break;
        if (cancelled()) co_return Error("context canceled");
        if (ec == bhttp::error::partial_message) co_return Error("EOF");
        co_return Errorf("malformed HTTP response: {}", ec.message());
      }
      const int status = parser->status;
      if (status >= 100 && status < 200 && status != 101) {
        // An interim answer: send the body now if it waited for "100 Continue".
        if (bodyPending) {
          auto r = co_await sendBody();
          if (!r) co_return cancelled() ? Error("context canceled") : r.error();
          bodyPending = false;
        }
        parser = newResponseParser(req.Method == "HEAD");
        continue;
      }
      break;
    }
    if (!parser->is_header_done()) continue;  // retrying on a fresh connection

    if (bodyPending) {
      if (parser->status >= 200 && parser->status < 300) {
        auto r = co_await sendBody();
        if (!r) co_return cancelled() ? Error("context canceled") : r.error();
      }
      // Otherwise the upstream answered without the body: the connection
      // cannot be reused, since the body was never sent.
    }

    bool keepAlive = parser->keep_alive() && !bodyPending;
    auto resp = std::make_unique<Response>(impl, pools, std::move(conn), keepAlive);
    resp->StatusCode = parser->status;
    resp->Proto = fmt::format("HTTP/{}.{}", parser->version / 10, parser->version % 10);
    for (auto& [k, v] : parser->fields) resp->Header.Add(k, v);
    if (auto cl = parser->content_length(); cl && !parser->chunked()) {
      resp->ContentLength = static_cast<int64_t>(*cl);
    }
    resp->cancel = req.Cancel;
    const bool done = parser->is_done();
    resp->parser = std::move(parser);
    if (resp->StatusCode == 101) {
      resp->Body = std::make_unique<EmptyBody>();
    } else {
      resp->Body = std::make_unique<ClientBody>(*resp);
      if (done) {
        // No body at all (HEAD, 204, 304, Content-Length: 0).
        resp->Body = std::make_unique<EmptyBody>();
        resp->ContentLength = resp->ContentLength < 0 ? 0 : resp->ContentLength;
        resp->release();
      }
    }
    co_return std::unique_ptr<ClientResponse>(std::move(resp));
  }
}

bool ParseRequestURL(std::string_view url, ClientRequest& req) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  req.Scheme = std::string(url.substr(0, sep));
  for (char& c : req.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  req.Host = std::string(authority);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  req.Target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
  return !req.Host.empty() && (req.Scheme == "http" || req.Scheme == "https");
}

}  // namespace brivel::http
