#include "http/server.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <ctime>

#include "base/cpu.hpp"
#include "base/strings.hpp"
#include "http/deadline.hpp"
#include "http/h2_common.hpp"
#include "http/server_conn.hpp"

namespace brivel::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::kDetached;
using detail::kTuple;

std::string remoteText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    // A dual-stack socket reports an IPv4 client as a mapped IPv6 address; it is unwrapped so the
    // client reads the same as on an IPv4 socket, without brackets.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// A TLS connection before its handshake is done: it counts as open and
// closes at shutdown; the header time limit covers the handshake too.
class Handshake : public ConnBase, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(Server::Impl& srv, Worker& w, std::string remote, tcp::socket sock)
      : ConnBase(srv, w),
        stream_(std::move(sock), *srv.opts.TLS),
        accepted_(Clock::now()),
        remote_(std::move(remote)) {}

  Task<void> Run() {
    auto self = shared_from_this();
    // The limit runs from the accept, not from here: with 5 s allowed and 1 s already gone, 4 s
    // remain. Closing the socket makes the pending handshake complete with an error.
    Deadline limit(worker_.ioc.get_executor(), accepted_ + srv_.opts.ReadHeaderTimeout - Clock::now(),
                   [this] { close(); });
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    // Disarmed before the stream is moved out below, so the callback cannot close a moved-from
    // stream. closed_ is tested as well because close() may have run after the handshake succeeded
    // but before this coroutine resumed.
    limit.Disarm();
    if (ec || closed_) {
      close();
      co_return;
    }
    // ALPN yields a pointer and a length without a terminating zero, and a null pointer when
    // nothing was negotiated. Whatever is not "h2" is served as HTTP/1.1.
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto == nullptr ? 0 : len) == "h2") {
      detail::ServeHTTP2(srv_, worker_, std::move(remote_), std::make_unique<h2::StreamOf<TLSSocket>>(std::move(stream_)),
                         accepted_);
    } else {
      detail::ServeHTTP1(srv_, worker_, std::move(remote_), std::move(stream_), accepted_);
    }
  }
  // No request exists yet that could be left to finish, so both kinds of shutdown close at once.
  // The sweep has nothing to do since the deadline in Run bounds the wait.
  void beginShutdown() override { close(); }
  void forceClose() override { close(); }
  void sweep(Clock::time_point) override {}

 private:
  void close() {
    closed_ = true;
    error_code ec;
    stream_.lowest_layer().close(ec);
  }

  TLSSocket stream_;
  Clock::time_point accepted_;
  std::string remote_;
  bool closed_ = false;
};

}  // namespace

ConnBase::ConnBase(Server::Impl& srv, Worker& w) : srv_(srv), worker_(w) {
  srv_.openConns.fetch_add(1);
  worker_.conns.insert(this);
}

ConnBase::~ConnBase() {
  // Leaves the set before the count drops: the drop to zero can wake Shutdown, which then goes on
  // to stop the loops.
  worker_.conns.erase(this);
  srv_.connClosed();
}

namespace detail {

// The reference is to a per-thread string that a later call on the same thread may rewrite.
const std::string& HTTPDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    cached.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    cachedAt = now;
  }
  return cached;
}

}  // namespace detail

Task<void> Server::Impl::sweepLoop(Worker& w) {
  // A quarter of the shorter limit, kept between 10 ms and 1 s: the default 60 s gives 15 s, cut
  // to 1 s, while a 100 ms limit gives 25 ms. A limit may thus be noticed about one period late.
  const Clock::duration period = std::clamp<Clock::duration>(std::min(opts.IdleTimeout, opts.BodyReadTimeout) / 4,
                                                             std::chrono::milliseconds(10), std::chrono::seconds(1));
  asio::steady_timer tick(w.ioc);
  for (;;) {
    tick.expires_after(period);
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec) co_return;
    const Clock::time_point now = Clock::now();
    // Works on a copy because a sweep may destroy connections and so change the set. The lookup
    // skips those that an earlier call in this round removed.
    std::vector<ConnBase*> conns(w.conns.begin(), w.conns.end());
    for (ConnBase* c : conns) {
      if (w.conns.count(c) != 0) c->sweep(now);
    }
  }
}

Task<void> Server::Impl::acceptLoop(Worker& w) {
  // Zero means the last accept succeeded. On a first failure doubling still gives 0, which the
  // clamp lifts to 5 ms; then come 10, 20 and so on.
  Clock::duration backoff = Clock::duration::zero();
  for (;;) {
    auto [ec, sock] = co_await w.acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !w.acceptor->is_open() || shuttingDown) co_return;
      // Out of descriptors (EMFILE, ENFILE) or another passing failure: the
      // pending connection stays queued, so retrying at once would spin.
      // Back off, 5 ms doubling up to 1 s, and keep serving the connections
      // we have; the next success resets the pause.
      backoff = std::clamp<Clock::duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      asio::steady_timer pause(w.ioc, backoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff = Clock::duration::zero();
    // An accept can complete just before Shutdown closes the acceptor; returning destroys the
    // socket and so drops that client.
    if (shuttingDown) co_return;
    // The client may already be gone. Taking the error as a value keeps these calls from throwing,
    // which would end this worker's accept loop silently, as kDetached swallows exceptions.
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::string remote = remoteText(sock.remote_endpoint(ignored));
    if (opts.TLS) {
      // The handshake gets its own coroutine, so a slow client does not hold up the next accept.
      auto h = std::make_shared<Handshake>(*this, w, std::move(remote), std::move(sock));
      asio::co_spawn(w.ioc, [h]() { return h->Run(); }, kDetached);
    } else {
      detail::ServeHTTP1(*this, w, std::move(remote), std::move(sock), Clock::now());
    }
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  // One worker per CPU the process may run on: under taskset or a cpuset
  // more threads than CPUs only take turns on them.
  if (impl_->opts.Workers <= 0) impl_->opts.Workers = cpu::UsableCPUs();
}

// A server not yet stopped is shut down with a deadline of now, so its connections get no grace
// period.
Server::~Server() {
  if (!impl_->stopped) {
    (void)Shutdown(Clock::now());
  }
}

int Server::Port() const { return impl_->port; }

int Server::Workers() const { return impl_->opts.Workers; }

const char* const kWorkerThreadName = "http-worker";

namespace {

// Splits "host:port" the way listeners are written (":8443", "[::1]:80").
Result<tcp::endpoint> resolveListen(const std::string& addr) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80", and the brackets are then stripped.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  std::string host = addr.substr(0, colon);
  const std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range
  // check.
  if (portText.empty() || portText.size() > 5) return Errorf("listen tcp {}: unknown port", addr);
  for (char c : portText) {
    if (c < '0' || c > '9') return Errorf("listen tcp {}: unknown port", addr);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Errorf("listen tcp {}: address {}: invalid port", addr, portText);
  // ":8443" becomes the IPv6 wildcard; Listen turns v6_only off, so it takes IPv4 clients too.
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  // A blocking lookup, done before any loop runs; just the first address found is bound.
  auto results = resolver.resolve(host, portText, ec);
  if (ec || results.empty()) return Errorf("listen tcp {}: lookup {}: no such host", addr, host);
  return results.begin()->endpoint();
}

}  // namespace

Result<void> Server::Listen() {
  Impl& s = *impl_;
  if (s.listening) return Ok();
  auto ep = resolveListen(s.opts.Addr);
  if (!ep) return ep.error();
  tcp::endpoint endpoint = *ep;
  // The workers share the port through SO_REUSEPORT, which would also let
  // another process of the same user join in silently (a stale instance left
  // by a deploy would keep serving part of the traffic). A first bind without
  // it fails while anyone listens on the port, and picks the port for ":0".
  {
    asio::io_context probeContext;
    tcp::acceptor probe(probeContext);
    error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return Errorf("listen tcp {}: bind: {}", s.opts.Addr, SystemErrorText(ec.value()));
    // The port actually bound goes back into the endpoint; otherwise ":0" would give each worker a
    // different one.
    endpoint.port(probe.local_endpoint().port());
  }
  // Collected locally and published at the end, so a failure at a later worker leaves the server
  // as it was and closes the sockets already opened.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < s.opts.Workers; ++i) {
    auto w = std::make_unique<Worker>();
    tcp::acceptor a(w->ioc);
    error_code ec;
    // The first error skips the remaining steps and is reported by the single check after bind.
    // The options have to be set before bind to take effect on it.
    a.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      const int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = error_code(errno, boost::system::system_category());
      }
    }
    if (!ec) a.bind(endpoint, ec);
    if (ec) return Errorf("listen tcp {}: bind: {}", s.opts.Addr, SystemErrorText(ec.value()));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp {}: listen: {}", s.opts.Addr, SystemErrorText(ec.value()));
    w->acceptor.emplace(std::move(a));
    workers.push_back(std::move(w));
  }
  // Shutdown may run on another thread at any time: it sees the workers
  // through the lock, all of them or none.
  std::lock_guard lock(s.mu);
  s.workers = std::move(workers);
  s.port = endpoint.port();
  s.listening = true;
  return Ok();
}

Result<void> Server::Serve() {
  Impl& s = *impl_;
  if (auto r = Listen(); !r) return r;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped || s.shuttingDown) return ErrServerClosed;
    s.serving = true;
  }
  for (auto& w : s.workers) {
    Worker* wp = w.get();
    asio::co_spawn(wp->ioc, [impl = impl_.get(), wp]() { return impl->acceptLoop(*wp); }, kDetached);
    asio::co_spawn(wp->ioc, [impl = impl_.get(), wp]() { return impl->sweepLoop(*wp); }, kDetached);
  }
  // Named, so that top -H and perf show the workers' share of the CPU apart
  // from the process's other threads (a thread a worker starts, such as
  // Asio's resolver thread, inherits the name).
  for (size_t i = 1; i < s.workers.size(); ++i) {
    Worker* wp = s.workers[i].get();
    wp->thread = std::thread([wp] {
      pthread_setname_np(pthread_self(), kWorkerThreadName);
      wp->ioc.run();
    });
  }
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  s.workers[0]->ioc.run();
  for (size_t i = 1; i < s.workers.size(); ++i) {
    if (s.workers[i]->thread.joinable()) s.workers[i]->thread.join();
  }
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
  return ErrServerClosed;
}

Result<void> Server::Shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<Worker*> workers;
  {
    std::lock_guard lock(s.mu);
    s.shuttingDown = true;
    for (auto& w : s.workers) workers.push_back(w.get());
  }
  for (Worker* wp : workers) {
    // The acceptor and the set are used by the worker's loop without a lock, so the closing is
    // posted there instead of done from this thread.
    asio::post(wp->ioc, [wp] {
      error_code ec;
      if (wp->acceptor) wp->acceptor->close(ec);
      std::vector<ConnBase*> conns(wp->conns.begin(), wp->conns.end());
      for (ConnBase* c : conns) {
        if (wp->conns.count(c) != 0) c->beginShutdown();
      }
    });
  }
  bool inTime = true;
  {
    std::unique_lock lock(s.mu);
    // The condition is tested even when the deadline has passed, so a server without connections
    // still counts as in time.
    inTime = s.cv.wait_until(lock, deadline, [&] { return s.openConns.load() == 0; });
  }
  if (!inTime) {
    for (Worker* wp : workers) {
      asio::post(wp->ioc, [wp] {
        std::vector<ConnBase*> conns(wp->conns.begin(), wp->conns.end());
        for (ConnBase* c : conns) {
          if (wp->conns.count(c) != 0) c->forceClose();
        }
      });
    }
    std::unique_lock lock(s.mu);
    // Gives the cut connections up to a second to unwind. The outcome does not matter: inTime
    // stays false and the error is returned either way.
    s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.openConns.load() == 0; });
  }
  // Nothing is left to wait for: stop the loops so Serve returns.
  for (Worker* wp : workers) wp->ioc.stop();
  {
    std::unique_lock lock(s.mu);
    // Without a running Serve nobody would set stopped, so the wait is skipped and it is set here;
    // a later Serve then returns ErrServerClosed.
    if (s.serving) s.cv.wait(lock, [&] { return s.stopped; });
    s.stopped = true;
  }
  if (!inTime) return Error("context deadline exceeded");
  return Ok();
}

}  // namespace brivel::http
