// Upstream bytes arriving at every point of a request's life on a pooled
// connection. One upstream connection answers a first request (a response
// framed by its length, by chunks, with no body, by the end of the stream,
// or raw bytes), and "stray" bytes (maybe followed by the end of the stream,
// or a reset) come on it at a point the input picks: in the same write as
// the answer, between its head and its body, right after the body was read
// (the worker busy, its event loop not yet back), while the connection sits
// in the pool with the event loop running, right before the second request,
// or after some number of the client's handlers ran. The upstream answers
// the second request with a fresh answer only once it has read it (on the
// pooled connection if that was reused, on a new one otherwise). Whatever
// the bytes, the transport's answer to it is an error or exactly that fresh
// answer: never anything the upstream said before it read the request.
//
// One thread: the transport runs on an io_context driven one handler at a
// time, and the upstream is played between handlers on raw non-blocking
// loopback sockets, so the point where the stray bytes come is exact.
//
// The input: [point] [framing] [flags: 1 HEAD, 6 what ends the stray bytes,
// 8 the stray bytes framed as a response] [steps] [n], then n bytes of the
// first response's body (the whole response when raw); the rest are the
// stray bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/client_conn.hpp"

namespace asio = boost::asio;
using namespace brivel::http;

namespace {

using std::chrono::milliseconds;

enum class Point : uint8_t { WithResponse, HeadBody, Busy, Idle, BeforeSecond, AfterHandlers, kCount };
const char* const kPointNames[] = {"with the response",         "between head and body", "worker busy", "idle",
                                   "before the second request", "after N handlers"};
enum class Framing : uint8_t { Length, Chunked, NoBody, ToClose, Raw, kCount };
const char* const kFramingNames[] = {"Content-Length", "chunked", "no body (204)", "until close", "raw"};
enum class End : uint8_t { None, Fin, Reset };
const char* const kEndNames[] = {"none", "FIN", "reset"};

// An input that takes longer than this to play out is a hang (one normally
// takes well under a millisecond).
constexpr auto kBudget = milliseconds(500);
constexpr size_t kBodyLimit = 1 << 20;

struct Scenario {
  Point point = Point::WithResponse;
  Framing framing = Framing::Length;
  bool head = false;    // the first request is a HEAD
  End end = End::None;  // what follows the stray bytes on the connection
  unsigned steps = 0;   // handlers (AfterHandlers), event loop turns (Idle, BeforeSecond: 0-7)
  std::string response;
  size_t split = 0;  // HeadBody: how much of the response comes first
  std::string stray;
};

bool parse(const uint8_t* data, size_t size, Scenario& s) {
  if (size < 5) return false;
  s.point = static_cast<Point>(data[0] % static_cast<uint8_t>(Point::kCount));
  s.framing = static_cast<Framing>(data[1] % static_cast<uint8_t>(Framing::kCount));
  s.head = (data[2] & 1) != 0;
  const unsigned end = (data[2] >> 1) & 3;
  s.end = end == 1 ? End::Fin : end == 2 ? End::Reset : End::None;
  s.steps = data[3];
  const char* rest = reinterpret_cast<const char*>(data) + 5;
  const size_t n = std::min<size_t>(data[4], size - 5);
  const std::string_view body(rest, n);
  s.stray.assign(rest + n, size - 5 - n);
  if ((data[2] & 8) != 0) {  // a whole answer: the kind most easily taken for the next one's
    s.stray = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(s.stray.size()) + "\r\n\r\n" + s.stray;
  }
  switch (s.framing) {
    case Framing::Length:
      s.response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
      s.response += body;
      break;
    case Framing::Chunked: {
      s.response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (n > 0) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        s.response.append(size).append(body).append("\r\n");
      }
      s.response += "0\r\n\r\n";
      break;
    }
    case Framing::NoBody:  // whatever follows the head is not part of this answer
      s.response = "HTTP/1.1 204 No Content\r\n\r\n";
      s.response += body;
      break;
    case Framing::ToClose:
      s.response = "HTTP/1.1 200 OK\r\n\r\n";
      s.response += body;
      break;
    case Framing::Raw:
    case Framing::kCount: s.response = body; break;
  }
  const size_t headEnd = s.response.find("\r\n\r\n");
  s.split = headEnd != std::string::npos ? headEnd + 4 : std::min<size_t>(s.steps, s.response.size());
  return true;
}

// The kernel's tcp_info goes on past the fields glibc declares; its count of
// bytes received tells whether a write has reached the peer's socket.
struct TcpInfo {
  tcp_info base;
  uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
};
static_assert(offsetof(TcpInfo, bytesReceived) == 128);

uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return ntohs(a.sin_port);
}

// The transport's end of an accepted connection (this process holds both):
// the socket whose own port is the accepted one's peer port.
// It was opened just before, so the search goes down from the accepted one.
int findPeer(uint16_t port, int accepted) {
  for (int fd = accepted - 1; fd > 2; --fd) {
    if (localPort(fd) == port) return fd;
  }
  for (int fd = accepted + 1; fd < accepted + 64; ++fd) {
    if (localPort(fd) == port) return fd;
  }
  return -1;
}

// The listener, the worker's io_context and the transport live across
// inputs; each input starts from an empty pool.
struct Harness {
  Harness() : transport(options()) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 64) != 0) {
      std::perror("upstream listener");
      std::abort();
    }
    host = "127.0.0.1:" + std::to_string(localPort(listener));
  }
  static TransportOptions options() {
    TransportOptions o;
    o.ProxyFromEnvironment = false;
    return o;
  }
  asio::io_context ioc;
  Transport transport;
  int listener = -1;
  std::string host;
  uint64_t inputs = 0;
};

Harness& harness() {
  static Harness* h = new Harness;  // never destroyed: inputs run until the process ends
  return *h;
}

// One upstream connection, as the upstream holds it.
struct Conn {
  int fd = -1;    // -1 once closed
  int peer = -1;  // the transport's end, -1 when not found
  uint16_t peerPort = 0;
  std::string in;  // request bytes not yet answered
  uint64_t sent = 0;
  bool ended = false;  // our write side is shut (or the connection reset)
  bool reset = false;
};

// One input played out: the upstream's side and where the client is.
struct Run {
  Scenario s;
  std::string nonce, fresh, freshAnswer;
  std::vector<Conn> conns;
  int first = -1;  // the connection that got the first request
  int round = 0;   // the request in flight (1, 2), 0 between and after
  bool requestRead[3] = {};
  bool straySent = false;
  std::string rest;  // HeadBody: the part of the response not yet written
  unsigned handlers = 0;
  bool unconfirmed = false;  // a write was not seen arriving in time
  bool done = false;

  // Loopback hands written bytes to the peer's socket within the write
  // almost always, but under load the kernel may finish a moment later; a
  // check at reuse that ran in between would miss bytes the upstream did
  // send before the second request. So each write waits until the
  // transport's socket holds it all (and the end, when the connection was
  // ended). No readiness edge tells (that socket may already hold unread
  // bytes): it looks again after yielding, for a bounded time.
  void awaitDelivery(const Conn& c) {
    if (c.peer < 0) {
      unconfirmed = unconfirmed || c.sent > 0;
      return;
    }
    const auto until = Clock::now() + milliseconds(100);
    for (;;) {
      if (localPort(c.peer) != c.peerPort) return;  // the transport has closed its end
      TcpInfo info{};
      socklen_t len = sizeof info;
      if (::getsockopt(c.peer, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
      const bool bytes = len < sizeof info || info.bytesReceived >= c.sent;
      const uint8_t state = info.base.tcpi_state;
      const bool end = !c.ended || (c.reset ? state == TCP_CLOSE : state != TCP_ESTABLISHED);
      if (bytes && end) return;
      if (Clock::now() > until) {
        unconfirmed = true;
        return;
      }
      sched_yield();
    }
  }

  void write(Conn& c, std::string_view b) {
    if (c.fd < 0 || c.ended || b.empty()) return;
    while (!b.empty()) {
      const ssize_t n = ::send(c.fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n > 0) {
        b.remove_prefix(static_cast<size_t>(n));
        c.sent += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The send buffer empties as the peer's kernel acknowledges, whether
      // or not the transport reads.
      pollfd p{c.fd, POLLOUT, 0};
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&p, 1, 100) > 0) continue;
      break;  // the transport has closed its end: the rest is lost
    }
    awaitDelivery(c);
  }

  void end(Conn& c, bool reset) {
    if (c.fd < 0) return;
    if (reset) {
      const linger hard{1, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c.fd);
      c.fd = -1;
      c.ended = c.reset = true;
    } else if (!c.ended) {
      ::shutdown(c.fd, SHUT_WR);
      c.ended = true;
    }
    awaitDelivery(c);
  }

  // The stray bytes on the first connection (after `before`, in one write),
  // then its end if the input asks for one; once per input.
  void stray(std::string_view before = {}) {
    if (straySent || first < 0) return;
    straySent = true;
    Conn& c = conns[static_cast<size_t>(first)];
    write(c, std::string(before) + s.stray);
    if (s.end != End::None) end(c, s.end == End::Reset);
  }

  // What the upstream has not said yet it says before it reads the second
  // request: nothing it writes afterwards may be taken for the answer.
  void beforeSecond() {
    stray();
    if (first >= 0) write(conns[static_cast<size_t>(first)], std::exchange(rest, {}));
  }

  void answer(size_t i) {
    Conn& c = conns[i];
    for (size_t headEnd; c.fd >= 0 && (headEnd = c.in.find("\r\n\r\n")) != std::string::npos;) {
      const bool second = std::string_view(c.in).substr(0, c.in.find("\r\n")).find(" /2 ") != std::string::npos;
      c.in.erase(0, headEnd + 4);
      if (second) {
        requestRead[2] = true;
        write(c, freshAnswer);
        continue;
      }
      if (first >= 0) {  // the first request is sent once
        end(c, true);
        return;
      }
      requestRead[1] = true;
      first = static_cast<int>(i);
      if (s.point == Point::WithResponse) {
        stray(s.response);
      } else if (s.point == Point::HeadBody) {
        write(c, std::string_view(s.response).substr(0, s.split));
        rest = s.response.substr(s.split);
      } else {
        write(c, s.response);
      }
      if (s.point == Point::AfterHandlers && s.steps == 0) stray();
    }
  }

  // Takes a new connection, reads and answers requests; true when anything
  // happened. One poll tells what is ready: the loop comes here whenever
  // the transport has nothing to run, and system calls are most of an
  // input's time.
  bool pump() {
    std::vector<pollfd> ready{{harness().listener, POLLIN, 0}};
    for (const Conn& c : conns) ready.push_back({c.fd, POLLIN, 0});  // (closed ones, -1, are skipped)
    if (::poll(ready.data(), ready.size(), 0) <= 0) return false;
    if (ready[0].revents != 0) {
      if (const int fd = ::accept4(harness().listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); fd >= 0) {
        Conn c;
        c.fd = fd;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
          c.peerPort = ntohs(a.sin_port);
          c.peer = findPeer(c.peerPort, fd);
        }
        conns.push_back(std::move(c));
      }
    }
    for (size_t i = 0; i + 1 < ready.size(); ++i) {
      Conn& c = conns[i];
      if (ready[i + 1].revents == 0 || c.fd < 0) continue;
      char buf[4096];
      ssize_t n;
      do {
        n = ::recv(c.fd, buf, sizeof buf, 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) c.in.append(buf, static_cast<size_t>(n));
      answer(i);
      const bool closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (closed || c.in.size() > 65536) end(c, true);  // no TIME_WAIT kept for what the transport closed
    }
    return true;
  }

  // The client waits for the upstream: the stray bytes where their point is
  // "whenever the client waits", then the rest of the response, then the
  // end of each connection in turn. False when nothing is left to say.
  bool nudge() {
    if (s.point == Point::HeadBody || s.point == Point::AfterHandlers) {
      if (!straySent && first >= 0) {
        stray();
        return true;
      }
    }
    if (!rest.empty()) {
      write(conns[static_cast<size_t>(first)], std::exchange(rest, {}));
      return true;
    }
    for (Conn& c : conns) {
      if (c.fd >= 0 && !c.ended) {
        end(c, false);
        return true;
      }
    }
    return false;
  }

  void handlerRan() {
    if (s.point == Point::AfterHandlers && first >= 0 && !straySent && ++handlers >= s.steps) stray();
  }

  // The client's request is on its way (a name lookup on the resolver's
  // thread, a dial, a retry): it waits on nothing the upstream could give.
  bool awaitingRequest() const { return round > 0 && !requestRead[round]; }

  // Resets what is left (no TIME_WAIT kept for thousands of inputs a second).
  void closeAll() {
    const linger hard{1, 0};
    for (Conn& c : conns) {
      if (c.fd < 0) continue;
      ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(c.fd);
    }
    conns.clear();
    for (int fd; (fd = ::accept4(harness().listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  }

  [[noreturn]] void fail(const std::string& what) const {
    std::fprintf(stderr,
                 "upstream_reuse: %s\n  stray bytes %s, first response %s%s, then %s, steps %u\n"
                 "  response %zu bytes, stray %zu bytes, %zu connection(s)\n",
                 what.c_str(), kPointNames[static_cast<int>(s.point)], kFramingNames[static_cast<int>(s.framing)],
                 s.head ? " to a HEAD" : "", kEndNames[static_cast<int>(s.end)], s.steps, s.response.size(),
                 s.stray.size(), conns.size());
    std::abort();
  }

  // The invariant broke; not counted when a write was not seen arriving in
  // time (the check at reuse may then have run before the bytes were there).
  void violation(const std::string& what) const {
    if (!unconfirmed) fail(what);
    std::fprintf(stderr, "upstream_reuse: not counted, a write arrived late: %s\n", what.c_str());
  }
};

ClientRequest request(const char* method, const char* target) {
  ClientRequest req;
  req.Method = method;
  req.Host = harness().host;
  req.Target = target;
  return req;
}

Task<void> client(Run& r) {
  Transport& t = harness().transport;
  {
    ClientRequest req = request(r.s.head ? "HEAD" : "GET", "/1");
    r.round = 1;
    auto resp = co_await t.RoundTrip(req);
    if (resp && r.s.point == Point::HeadBody) r.stray();
    if (resp) (void)co_await ReadAll(*(*resp)->Body, kBodyLimit);
  }  // (a first response not read to its end closes its connection)
  r.round = 0;
  if (r.s.point == Point::Busy) r.stray();  // the event loop has not looked since the body ended
  if (r.s.point == Point::Idle || r.s.point == Point::BeforeSecond) {
    const auto ex = co_await asio::this_coro::executor;
    const unsigned turns = r.s.steps % 8;  // a few turns show the same as many, and cost less
    for (unsigned i = 0; i < 2 * turns; ++i) {
      if (i == turns && r.s.point == Point::Idle) r.stray();
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  r.beforeSecond();

  ClientRequest req = request("GET", "/2");
  r.round = 2;
  auto resp = co_await t.RoundTrip(req);
  if (resp) {
    ClientResponse& got = **resp;
    if (got.StatusCode != 200 || got.Header.Get("X-Fresh") != r.nonce) {
      r.violation("the second request was answered with bytes sent before it: status " +
                  std::to_string(got.StatusCode) + ", X-Fresh \"" + std::string(got.Header.Get("X-Fresh")) +
                  "\", want \"" + r.nonce + "\"");
    }
    auto body = co_await ReadAll(*got.Body, kBodyLimit);
    if (body && *body != r.fresh)
      r.violation("the second answer's body is \"" + *body + "\", want \"" + r.fresh + "\"");
  }
  r.round = 0;
  r.done = true;
}

// Runs the transport one handler at a time, the upstream answering between
// them, until the client is done.
void drive(Run& r) {
  asio::io_context& ioc = harness().ioc;
  const auto deadline = Clock::now() + kBudget;
  while (!r.done) {
    if (Clock::now() > deadline) r.fail("no end within the time limit");
    if (ioc.poll_one() > 0) {
      r.handlerRan();
      continue;
    }
    if (r.pump()) continue;
    // The client waits: on the upstream, unless its request is still on the
    // way.
    if (r.awaitingRequest() || !r.nudge()) {
      if (ioc.run_one_for(milliseconds(1)) > 0) r.handlerRan();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  Run r;
  if (!parse(data, size, r.s)) return 0;
  // A number the input cannot foresee: stray bytes cannot pass for the fresh answer.
  r.nonce = std::to_string(++h.inputs);
  r.fresh = "fresh-2 " + r.nonce;
  r.freshAnswer = "HTTP/1.1 200 OK\r\nX-Fresh: " + r.nonce + "\r\nContent-Length: " + std::to_string(r.fresh.size()) +
                  "\r\n\r\n" + r.fresh;
  h.ioc.restart();
  asio::co_spawn(h.ioc, client(r), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  drive(r);
  r.closeAll();
  // What this input left in the pool goes, so the next one starts empty.
  upstream::idlePoolsOf(h.ioc.get_executor()).pools.clear();
  h.ioc.poll();
  return 0;
}
