/*
 * Finds or opens an upstream connection for a request and hands the exchange to the HTTP/1.1 or
 * HTTP/2 code. RoundTrip first looks for a live HTTP/2 session, then for an idle pooled
 * connection, and only then calls open, which dials and turns the connection into a shared session
 * if the TLS handshake chose HTTP/2. Sessions, idle connections and what was learned about each
 * host sit in a ThreadPool belonging to the calling io_context, so these steps take no lock. A
 * failed exchange can go round the loop once more at most. The URL and proxy helpers decide the
 * host, the port and the route that dial uses.
 */
#include "http/client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client_conn.hpp"
#include "http/deadline.hpp"

namespace brivel::http {

const Error ErrResponseHeaderTimeout("timeout awaiting response headers");

namespace {

using namespace upstream;

// ALPN wire form: each name is preceded by its length in one byte, here 8 for "http/1.1".
const unsigned char kALPNHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// A protocol switch (WebSocket) has no HTTP/2 form here: such a request
// goes over HTTP/1.1 whatever the upstream offers.
bool h2Allowed(const ClientRequest& req) { return req.Scheme == "https" && !req.Header.Has("Upgrade"); }

// How long a host whose HTTP/2 settings allowed no stream is spoken to
// over HTTP/1.1 only.
constexpr auto kNoH2Pause = std::chrono::seconds(60);

bool negotiatedH2(TLSConn& c) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  // The selected name is not null-terminated, so it is compared by length. It stays null when no
  // protocol was agreed, which reads as an empty name and therefore as HTTP/1.1.
  SSL_get0_alpn_selected(c.stream().native_handle(), &proto, &len);
  return std::string_view(reinterpret_cast<const char*>(proto), proto == nullptr ? 0 : len) == "h2";
}

// host[:port] into host and port, with the scheme's default port.
void splitHost(std::string_view hostport, bool tls, std::string& host, std::string& port) {
  port = tls ? "443" : "80";
  // Brackets hold an IPv6 literal and are stripped: "[::1]:8443" gives "::1" and "8443", while
  // "[::1]" keeps the default port.
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    host = std::string(hostport.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < hostport.size() && hostport[close + 1] == ':') {
      port = std::string(hostport.substr(close + 2));
    }
    return;
  }
  const size_t colon = hostport.rfind(':');
  // Only a single colon separates a port. A bare IPv6 address such as "::1" has several and is
  // taken whole as the host.
  if (colon != std::string_view::npos && hostport.find(':') == colon) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  } else {
    host = std::string(hostport);
  }
}

}  // namespace

bool ThreadPool::offerH2(const ClientRequest& req, const std::string& key) const {
  if (!h2Allowed(req)) return false;
  const auto it = noH2Until.find(key);
  // A pause that has run out counts as absent; its entry stays in the map until it is overwritten.
  return it == noH2Until.end() || it->second <= Clock::now();
}

Task<Result<std::unique_ptr<UpConn>>> Transport::Impl::dial(const ClientRequest& req, const std::string& key,
                                                          CancelHook& hook, bool offerH2) {
  const bool tls = req.Scheme == "https";
  std::string host, port;
  splitHost(req.Host, tls, host, port);
  // With a proxy, only the address dialled changes; host and port stay the upstream's, for the
  // CONNECT line, SNI and certificate check below.
  const std::string via = ProxyFor(req.Scheme, req.Host, httpProxy, httpsProxy, noProxy);
  std::string dialHost = host, dialPort = port;
  if (!via.empty()) splitHost(via, false, dialHost, dialPort);
  auto ex = co_await asio::this_coro::executor;
  // One timer bounds the name lookup and the connection.
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  // Cancelling the resolver ends a lookup under way and closing the socket ends a connect, so the
  // same callback serves both phases.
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
  // Expired is still asked after Disarm: when the timer fired, the error seen here is only the
  // effect of the closed socket, and the timeout is what gets reported.
  if (cec || dialDeadline.Expired()) {
    co_return Errorf("dial tcp {}: connect: {}", req.Host, dialDeadline.Expired() ? "i/o timeout" : cec.message());
  }
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  // In seconds: the first keep-alive probe goes out after 30 quiet seconds, and further ones
  // follow at the same interval.
  const int idle = 30;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Plain HTTP needs no tunnel: through a proxy, this connection simply ends at the proxy.
  if (!tls) {
    auto c = std::make_unique<PlainConn>(std::move(sock));
    c->key = key;
    // The transport's own link to itself is weak, so pooled connections hold the strong references
    // without the state keeping itself alive.
    c->owner = self.lock();
    co_return std::unique_ptr<UpConn>(std::move(c));
  }
  if (!via.empty()) {
    // A tunnel through the proxy, then TLS with the upstream inside it.
    PlainConn tunnel(std::move(sock));
    const std::string connect =
        "CONNECT " + host + ":" + port + " HTTP/1.1\r\nHost: " + host + ":" + port + "\r\n\r\n";
    WriteBuffers b{asio::buffer(connect)};
    if (auto ec = co_await tunnel.writeAll(b)) co_return Errorf("proxyconnect tcp: {}", ec.message());
    detail::MessageParser<false> p;
    p.skip(true);  // a CONNECT answer has no body
    if (auto ec = co_await parseSome(tunnel, p, true)) co_return Errorf("proxyconnect tcp: {}", ec.message());
    if (p.status != 200) co_return Errorf("proxyconnect tcp: proxy answered {}", p.status);
    // The tunnel object was only needed to speak to the proxy; the socket now leads to the
    // upstream and moves into the TLS stream.
    sock = std::move(tunnel.socket());
  }
  auto c = std::make_unique<TLSConn>(std::move(sock), tlsCtx);
  c->key = key;
  c->owner = self.lock();
  auto& s = c->stream();
  error_code parseEc;
  asio::ip::make_address(host, parseEc);
  if (parseEc) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());  // SNI for names only
  // Overrides, for this connection alone, the context's list that also names h2. Without it the
  // upstream could choose HTTP/2 for a request that must not use it.
  if (!offerH2) SSL_set_alpn_protos(s.native_handle(), kALPNHTTP11, sizeof kALPNHTTP11);
  if (opts.VerifyTLS) {
    s.set_verify_mode(asio::ssl::verify_peer);
    // The certificate is checked against the upstream's host, also when the connection runs
    // through a proxy.
    s.set_verify_callback(asio::ssl::host_name_verification(host));
  } else {
    s.set_verify_mode(asio::ssl::verify_none);
  }
  // Lets a cancellation close the connection during the handshake.
  hook.conn = c.get();
  UpConn* raw = c.get();
  Deadline handshakeDeadline(ex, opts.TLSHandshakeTimeout, [raw] { raw->close(); });
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
  handshakeDeadline.Disarm();
  // The hook does not own the connection, which is destroyed on the error return below; a pointer
  // left behind would dangle. RoundTrip attaches the connection again on success.
  hook.conn = nullptr;
  if (hec || handshakeDeadline.Expired()) {
    co_return Errorf("tls: {}", handshakeDeadline.Expired() ? "handshake timeout" : hec.message());
  }
  co_return std::unique_ptr<UpConn>(std::move(c));
}

Task<Result<std::unique_ptr<UpConn>>> Transport::Impl::open(const ClientRequest& req, const std::string& key,
                                                          CancelHook& hook, IdlePools& pools,
                                                          std::shared_ptr<detail::H2Upstream>& session) {
  // References into an unordered_map survive later insertions, so tp may be held across the waits
  // below.
  ThreadPool& tp = pools.pools[id];
  const bool h2 = tp.offerH2(req, key);
  std::shared_ptr<asio::steady_timer> announced;
  // Only the first dial to a host of unknown protocol is announced. Once a host is known to speak
  // HTTP/1.1, nothing is gained by waiting, and requests dial side by side.
  if (h2 && tp.http11.count(key) == 0 && tp.dialing.count(key) == 0) {
    // The timer never expires by itself; it serves as an event that cancel fires.
    announced = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    tp.dialing[key] = announced;
  }
  auto d = co_await dial(req, key, hook, h2);
  // Done for a failed dial too, or the waiters would hang. On success there is no wait between
  // here and storing the session, so waiters resumed on this io_context find it in the pool.
  if (announced) {
    tp.dialing.erase(key);
    announced->cancel();  // the waiters look again
  }
  if (!d || !(*d)->tls()) co_return d;
  auto& tlsConn = static_cast<TLSConn&>(**d);
  if (!negotiatedH2(tlsConn)) {
    // Learned only if HTTP/2 was offered: an Upgrade request gets HTTP/1.1 by its own choice,
    // which says nothing about the host.
    if (h2) tp.http11.insert(key);
    co_return d;
  }
  tp.http11.erase(key);
  // The session takes the stream over; the emptied connection object goes away with d.
  session = detail::StartH2Upstream(std::move(tlsConn.stream()));
  if (!session) co_return Error("http2: cannot start a session");
  tp.h2[key].push_back(session);
  // A null connection without an error tells the caller to use the session.
  co_return std::unique_ptr<UpConn>();
}

namespace {

std::string envAny(const char* upper, const char* lower) {
  // An upper-case variable that is set but empty counts as unset, and the lower-case one is
  // consulted.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

// "http://user@proxy:3128/" and "proxy:3128" both give "proxy:3128".
std::string proxyHostPort(std::string_view url) {
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  // The path is cut before the user part is sought, so an '@' in the path is not mistaken for its
  // end.
  if (const size_t slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  if (const size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string out(url);
  // The colon is looked for from the last ']' on, so those inside an IPv6 literal do not pass for
  // a port: "[::1]" becomes "[::1]:80".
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
  // The port is filled in from the scheme, so an entry "example.com:443" matches an https request
  // that names no port.
  splitHost(hostport, scheme == "https", host, port);
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  error_code ec;
  const auto ip = asio::ip::make_address(lower, ec);
  if (lower == "localhost" || (!ec && ip.is_loopback())) return {};
  // NO_PROXY: "*", or comma-separated names (matching the name and its
  // subdomains), addresses, with an optional port.
  bool direct = false;
  ForEachListItem(noProxy, [&](std::string_view entry) {
    std::string item(entry);
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Once an entry has matched, the rest are skipped; otherwise the assignment below would let a
    // later mismatch undo it.
    if (item.empty() || direct) return;
    if (item == "*") {
      direct = true;
      return;
    }
    std::string itemHost = item, itemPort;
    if (const size_t colon = item.rfind(':'); colon != std::string::npos && item.find(':') == colon) {
      itemHost = item.substr(0, colon);
      itemPort = item.substr(colon + 1);
    }
    if (!itemPort.empty() && itemPort != port) return;
    // ".example.com" is treated like "example.com" and so matches the bare name as well.
    if (!itemHost.empty() && itemHost[0] == '.') itemHost.erase(0, 1);
    // A suffix counts only at a label boundary. For "example.com" (11 characters),
    // "api.example.com" (15) has a '.' at index 3 and matches; "notexample.com" (14) has 't' at
    // index 2 and does not.
    direct = lower == itemHost ||
             (lower.size() > itemHost.size() &&
              lower.compare(lower.size() - itemHost.size(), itemHost.size(), itemHost) == 0 &&
              lower[lower.size() - itemHost.size() - 1] == '.');
  });
  if (direct) return {};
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
  // Every upstream connection owns a reference to the transport's state,
  // which keeps it alive while a pooled connection serves the request; a
  // reference of its own is taken only where the request waits without one
  // (a dial, an HTTP/2 session). Both workers share this state: a reference
  // count changed per request would move its cache line between them.
  Impl* const impl = impl_.get();
  std::shared_ptr<Impl> held;
  if (req.Scheme != "http" && req.Scheme != "https") co_return Errorf("unsupported protocol scheme \"{}\"", req.Scheme);
  if (req.Host.empty()) co_return Error("http: no Host in request URL");
  const std::string key = req.Scheme + "://" + req.Host;
  CancelHook hook(req.Cancel);
  auto cancelled = [&] { return req.Cancel && req.Cancel->Cancelled(); };
  IdlePools& pools = idlePoolsOf(co_await asio::this_coro::executor);
  ThreadPool& tp = pools.pools[impl->id];
  // A refused stream may be tried once more on a new connection; over
  // HTTP/1.1 for a while when the upstream's settings allow no stream.
  const auto noteRefused = [&](const detail::H2Upstream& session) {
    if (detail::H2RefusesStreams(session)) tp.noH2Until[key] = Clock::now() + kNoH2Pause;
  };
  if (tp.offerH2(req, key)) {
    held = impl_;
    if (auto session = co_await impl->awaitH2Session(pools, key)) {
      bool refused = false;
      auto r = co_await detail::H2RoundTrip(session, req, refused);
      // Only a refused stream goes on to the loop below, where it still has both attempts; success
      // and other failures are final.
      if (r || !refused) co_return r;
      noteRefused(*session);
    }
  }
  for (int attempt = 0;; ++attempt) {
    // The connection of a failed first attempt was given away and may be gone, so the hook must
    // not keep pointing at it.
    hook.conn = nullptr;
    if (cancelled()) co_return Error("context canceled");
    std::unique_ptr<UpConn> conn = impl->takeIdle(pools, key);
    const bool reused = conn != nullptr;
    if (!conn) {
      held = impl_;
      std::shared_ptr<detail::H2Upstream> session;
      auto d = co_await impl->open(req, key, hook, pools, session);
      // A cancellation shows up as a handshake error, because the hook closed the socket; the
      // caller is told the real cause.
      if (!d) co_return cancelled() ? Error("context canceled") : d.error();
      if (session) {
        bool refused = false;
        auto r = co_await detail::H2RoundTrip(session, req, refused);
        if (!r && refused) noteRefused(*session);
        // The next round calls offerH2 afresh, so a pause just noted makes that dial HTTP/1.1. A
        // second refusal is returned as the error.
        if (!r && refused && attempt == 0) continue;
        co_return r;
      }
      conn = std::move(*d);
    }
    hook.conn = conn.get();
    // A cancellation that came while no connection was attached (during the
    // dial) has closed nothing: stop here.
    if (cancelled()) co_return Error("context canceled");
    bool retry = false;
    // (The cancel hook keeps watching the connection, now the response's.)
    auto r = co_await detail::H1RoundTrip(impl, pools, std::move(conn), req, reused && attempt == 0, retry);
    if (retry) continue;
    co_return r;
  }
}

// Fields of req are filled in along the way, so they may have changed even when the result is
// false.
bool ParseRequestURL(std::string_view url, ClientRequest& req) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  req.Scheme = std::string(url.substr(0, sep));
  for (char& c : req.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const size_t pathStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, pathStart);
  // User information is dropped, not sent on: "user@host:81" leaves "host:81".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  req.Host = std::string(authority);
  std::string_view target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  req.Target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
  return !req.Host.empty() && (req.Scheme == "http" || req.Scheme == "https");
}

}  // namespace brivel::http
