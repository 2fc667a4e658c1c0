// Internal: the upstream transport's connections and pools, shared by the
// transport (client.cpp) and its HTTP/1.1 exchange (client_h1.cpp); the
// HTTP/2 sessions live in client_h2.cpp.
#pragma once

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "http/client.hpp"
#include "http/client_h2.hpp"
#include "http/deadline.hpp"
#include "http/drained_socket.hpp"
#include "http/parser.hpp"
#include "http/write_buffers.hpp"

namespace brivel::http {
namespace upstream {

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
  virtual Task<error_code> writeAll(const WriteBuffers& b) = 0;
  virtual bool tls() const = 0;
  void close() {
    error_code ec;
    socket().close(ec);
  }
  // Still open and quiet: nothing arrived while it sat idle (an upstream that
  // closed it, or stray bytes, make it unusable). Asked of the kernel at the
  // moment of reuse: the event loop's own view can be many milliseconds old
  // when the worker was busy (inspecting a large body, say), and stray bytes
  // taken for the answer would hand one client's response to another.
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

// A connection over an Asio stream: a plain socket or a TLS stream on one.
template <typename S>
class StreamConn : public UpConn {
 public:
  template <typename... Args>
  explicit StreamConn(Args&&... args) : s_(std::forward<Args>(args)...) {}
  S& stream() { return s_; }
  tcp::socket& socket() override {
    if constexpr (std::is_base_of_v<tcp::socket, S>) {
      return s_;
    } else {
      return s_.next_layer();
    }
  }
  Task<std::tuple<error_code, size_t>> readSome(asio::mutable_buffer b) override {
    co_return co_await s_.async_read_some(b, kTuple);
  }
  Task<error_code> writeAll(const WriteBuffers& b) override {
    auto [ec, n] = co_await asio::async_write(s_, b, TransferWhole{}, kTuple);
    (void)n;
    co_return ec;
  }
  bool tls() const override { return std::is_same_v<S, asio::ssl::stream<tcp::socket>>; }

 private:
  S s_;
};

// Plain connections try a read after one that emptied the socket at once:
// nothing times out a response body that stops arriving, so a reset that
// came with its last bytes must be seen.
class PlainConn : public StreamConn<DrainedSocket> {
 public:
  explicit PlainConn(tcp::socket&& s) : StreamConn(std::move(s), DrainedSocket::AfterEmpty::TryOnce) {}
};
using TLSConn = StreamConn<asio::ssl::stream<tcp::socket>>;

// Idle connections of one worker (one io_context), per transport and per
// host. Kept as a service of the io_context, so they are closed while the
// io_context shuts down, never after it is gone.
struct ThreadPool {
  std::unordered_map<std::string, std::deque<std::unique_ptr<UpConn>>> idle;
  size_t count = 0;
  // Read buffers of connections gone idle, handed to the next connection
  // taken, so that a keep-alive exchange does not allocate (and free) its
  // 68 KiB buffer anew each time; at most kSpareReadBuffers per worker, none
  // that a large head made larger than two reads.
  std::vector<beast::flat_buffer> spareBuffers;
  // HTTP/2 sessions per host: shared by concurrent requests, idle or not.
  std::unordered_map<std::string, std::vector<std::shared_ptr<detail::H2Upstream>>> h2;
  // The first dial to an https host, awaited by the requests that come
  // meanwhile; and the hosts known to answer with HTTP/1.1.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> dialing;
  std::unordered_set<std::string> http11;
  // Hosts whose HTTP/2 settings allowed no stream: offered only HTTP/1.1
  // until then, instead of a new connection per request that serves none.
  std::unordered_map<std::string, Clock::time_point> noH2Until;
  bool offerH2(const ClientRequest& req, const std::string& key) const;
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

inline IdlePools& idlePoolsOf(const asio::any_io_executor& ex) {
  return asio::use_service<IdlePools>(asio::query(ex, asio::execution::context));
}

inline std::atomic<uint64_t> nextTransportID{1};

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

// What one read from an upstream may bring: a 64 KiB body with its header
// (the copy loop's block), so that such an answer is read and passed on in
// one piece rather than in two.
inline constexpr size_t kUpstreamReadBytes = 64 * 1024 + 4 * 1024;
// Spare read buffers a worker keeps (about 0.5 MiB at their usual size).
inline constexpr size_t kSpareReadBuffers = 8;

// Parses from the connection's buffer, reading more when the parser needs it,
// until the parser has made progress (the header is complete, or body bytes
// were taken, or the message ended). `idle`, when given, watches the reads.
template <bool isRequest>
Task<error_code> parseSome(UpConn& c, detail::MessageParser<isRequest>& p, bool untilHeader,
                           IdleDeadline* idle = nullptr) {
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
    if (idle) idle->Begin();
    auto [ec, n] = co_await c.readSome(c.buf.prepare(kUpstreamReadBytes));
    if (idle) idle->End();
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

// A read of a body of known length with nothing buffered: straight from the
// socket into `out` (at most what the body has left), then through the
// parser in place, which sees the bytes where they already are and copies
// nothing. Each read then ends where the body has as many bytes as `out`
// holds (a 64 KiB block read as 68 KiB left 4 KiB for a read and a write of
// their own). Otherwise (TLS, whose library keeps the rest of a record
// where a stray byte past the body would escape the reuse check), or when
// the parser is not in such a body, parseSome into `out`. The parser's
// target is `out` either way; p.Taken() is what the read brought.
template <bool isRequest>
Task<error_code> readBodyInto(UpConn& c, detail::MessageParser<isRequest>& p, std::span<char> out,
                              IdleDeadline* idle = nullptr) {
  p.SetTarget(out.data(), out.size());
  const auto left = p.is_header_done() && !p.chunked() ? p.content_length_remaining() : boost::none;
  if (c.tls() || c.buf.size() > 0 || !left || *left == 0 || out.empty()) {
    co_return co_await parseSome(c, p, false, idle);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), *left));
  if (idle) idle->Begin();
  auto [ec, n] = co_await c.readSome(asio::buffer(out.data(), want));
  if (idle) idle->End();
  if (ec) {
    if (ec != asio::error::eof) co_return ec;
    error_code eofEc;
    p.put_eof(eofEc);  // short of its length: the body was cut
    co_return eofEc ? eofEc : bhttp::error::partial_message;
  }
  error_code pec;
  const size_t used = p.put(asio::buffer(out.data(), n), pec);
  if (pec) co_return pec;
  if (used != n) co_return bhttp::error::bad_content_length;  // a body of known length takes every byte
  co_return error_code{};
}

}  // namespace upstream

using upstream::CancelHook;
using upstream::IdlePools;
using upstream::ThreadPool;
using upstream::UpConn;

struct Transport::Impl {
  std::weak_ptr<Impl> self;
  TransportOptions opts;
  std::string httpProxy, httpsProxy, noProxy;
  uint64_t id = upstream::nextTransportID.fetch_add(1);
  boost::asio::ssl::context tlsCtx{boost::asio::ssl::context::tls_client};

  std::unique_ptr<UpConn> takeIdle(IdlePools& pools, const std::string& key) {
    ThreadPool& tp = pools.pools[id];
    auto it = tp.idle.find(key);
    if (it == tp.idle.end()) return nullptr;
    auto& q = it->second;
    while (!q.empty()) {
      std::unique_ptr<UpConn> c = std::move(q.back());
      q.pop_back();
      --tp.count;
      if (Clock::now() - c->idleSince < opts.IdleConnTimeout && c->reusable()) {
        if (c->buf.capacity() == 0 && !tp.spareBuffers.empty()) {
          c->buf = std::move(tp.spareBuffers.back());
          tp.spareBuffers.pop_back();
        }
        return c;
      }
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
    // A pooled connection keeps its socket and nothing more: the read buffer,
    // 64 KiB once a body was read through it, goes back, or a full pool would
    // hold megabytes per worker for nobody. A few are kept aside for the
    // next connections taken.
    if (c->buf.size() == 0 && c->buf.capacity() > 0 && c->buf.capacity() <= 2 * upstream::kUpstreamReadBytes &&
        tp.spareBuffers.size() < upstream::kSpareReadBuffers) {
      if (tp.spareBuffers.capacity() == 0) tp.spareBuffers.reserve(upstream::kSpareReadBuffers);
      tp.spareBuffers.push_back(std::move(c->buf));
      c->buf = boost::beast::flat_buffer();
    }
    c->buf.shrink_to_fit();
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
      if (detail::H2IdleSince(*s, since) && (now - since >= opts.IdleConnTimeout || detail::H2RefusesStreams(*s))) {
        detail::H2Close(*s);
      }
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
      co_await done->async_wait(upstream::kTuple);
    }
    co_return h2Session(pools, key);
  }
  // A new connection; when the host chose HTTP/2 it becomes a pooled
  // session instead (`session` set, no connection returned).
  Task<Result<std::unique_ptr<UpConn>>> open(const ClientRequest& req, const std::string& key, CancelHook& hook,
                                             IdlePools& pools, std::shared_ptr<detail::H2Upstream>& session);
  Task<Result<std::unique_ptr<UpConn>>> dial(const ClientRequest& req, const std::string& key, CancelHook& hook,
                                             bool offerH2);
};

namespace detail {

// One HTTP/1.1 exchange on conn, which is then kept (pooled) or closed with
// the response. `retry` is set when it failed before anything of it reached
// the upstream and may be tried once more on a fresh connection (allowed
// only when mayRetry: a reused connection's first attempt).
Task<Result<std::unique_ptr<ClientResponse>>> H1RoundTrip(Transport::Impl* t, IdlePools& pools,
                                                          std::unique_ptr<UpConn> conn, ClientRequest& req,
                                                          bool mayRetry, bool& retry);

}  // namespace detail
}  // namespace brivel::http
