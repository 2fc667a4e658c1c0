// HTTP/2 both ways. The server, driven by real clients over TLS: the h2
// library and hand-written hostile frame sequences (tests/http/h2_client.py),
// curl. The upstream transport, against that server.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "http/client.hpp"
#include "http/server.hpp"
#include "proxy/tls.hpp"
#include "support/logs.hpp"
#include "support/origin.hpp"
#include "support/process.hpp"

namespace brivel::http {
namespace {

using namespace std::chrono_literals;
using brivel::testing::Latch;
using brivel::testing::Origin;
using brivel::testing::RunToEnd;
using brivel::testing::TLSFiles;
namespace json = boost::json;

Task<void> sleepFor(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// What the handlers saw, for the test to wait on.
struct Seen {
  Latch waitStarted, waitCancelled, bigWriteFailed, slowStarted, allPagesEnded;
  std::atomic<int> waiting{0}, pagesEnded{0};
  std::atomic<int64_t> pageBytes{0};  // taken by the writers of /page
  std::atomic<int64_t> pagesStarted{0}, pagesRunning{0}, pagesPeak{0};  // /page handlers
  // What the handlers of /hold keep, as the screening does: the header fields
  // and the body read so far, released when the handler ends.
  std::atomic<int64_t> headersHeld{0}, headersPeak{0}, bodiesHeld{0}, bodiesPeak{0};
  std::atomic<int64_t> handlersHeld{0}, handlersPeak{0};  // /hold handlers running
};

void hold(std::atomic<int64_t>& held, std::atomic<int64_t>& peak, int64_t n) {
  const int64_t now = held += n;
  int64_t p = peak.load();
  while (now > p && !peak.compare_exchange_weak(p, now)) {
  }
}

Task<void> handle(Seen& seen, ResponseWriter& w, Request& r) {
  const std::string& path = r.URL.Path;
  if (path == "/echo") {
    auto body = co_await ReadAll(*r.Body);
    for (const auto& [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"X-Method", r.Method}, {"X-Path", r.URL.Path}, {"X-Query", r.URL.RawQuery}, {"X-Host", r.Host},
             {"X-Cookie", std::string(r.Header.Get("Cookie"))}, {"X-One", std::string(r.Header.Get("X-One"))},
             {"X-Proto", r.Proto}, {"X-Length", std::to_string(r.ContentLength)},
             {"X-Trailer", std::string(r.Trailer.Get("X-Sig"))},
             {"X-Trailer-Host", std::string(r.Trailer.Get("Host"))}}) {
      w.Header().Set(k, v);
    }
    w.Header().Set("Connection", "keep-alive");  // has no place in HTTP/2: dropped
    std::string text = body ? *body : "ERR " + body.error().message();
    co_await w.Write(text);
  } else if (path == "/trailer") {
    w.Header().Set("Trailer", "X-Checksum, Content-Length");
    co_await w.Write("abc");
    w.Header().Set("X-Checksum", "900150983cd24fb0");
  } else if (path == "/trailer-only") {
    w.Header().Set("Trailer", "X-Checksum");
    w.Header().Set("X-Checksum", "0");
  } else if (path == "/wait") {
    seen.waitStarted.Open();
    ++seen.waiting;
    for (int i = 0; i < 500 && !r.Cancel->Cancelled(); ++i) co_await sleepFor(20ms);
    if (r.Cancel->Cancelled()) seen.waitCancelled.Open();
    co_await w.Write("done");
  } else if (path == "/big") {
    w.SetWriteDeadline(Clock::now() + 1s);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 128; ++i) {
      if (!co_await w.Write(chunk)) {
        seen.bigWriteFailed.Open();
        break;
      }
    }
  } else if (path == "/page") {
    ++seen.pagesStarted;
    hold(seen.pagesRunning, seen.pagesPeak, 1);
    const std::string chunk(64 * 1024, 'p');
    for (int i = 0; i < 16; ++i) {
      if (!co_await w.Write(chunk)) break;
      seen.pageBytes += static_cast<int64_t>(chunk.size());
    }
    --seen.pagesRunning;
    if (++seen.pagesEnded == 100) seen.allPagesEnded.Open();
  } else if (path == "/hold") {
    int64_t headerBytes = 0;
    for (const auto& [k, v] : r.Header.Fields()) headerBytes += static_cast<int64_t>(k.size() + v.size());
    hold(seen.headersHeld, seen.headersPeak, headerBytes);
    hold(seen.handlersHeld, seen.handlersPeak, 1);
    std::string body;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = co_await r.Body->Read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      body.append(buf.data(), *n);
      hold(seen.bodiesHeld, seen.bodiesPeak, static_cast<int64_t>(*n));
    }
    seen.bodiesHeld -= static_cast<int64_t>(body.size());
    seen.headersHeld -= headerBytes;
    --seen.handlersHeld;
    co_await w.Write("held");
  } else if (path == "/slow") {
    seen.slowStarted.Open();
    co_await sleepFor(500ms);
    co_await w.Write("slow done");
  }
}

class H2 : public ::testing::Test {
 protected:
  void start(const std::function<void(ServerOptions&)>& tune = {}) {
    auto ctx = proxy::ConfigureTLS(true, tls_.path("rsa.crt"), tls_.path("rsa1.pem"), false, {});
    ASSERT_TRUE(ctx.ok());
    origin_ = std::make_unique<Origin>(
        [this](ResponseWriter& w, Request& r) { return handle(seen_, w, r); }, 1, 5s,
        [&](ServerOptions& o) {
          o.TLS = *ctx;
          if (tune) tune(o);
        });
  }
  json::object run(const std::string& scenario, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(BRIVEL_SOURCE_DIR) + "/tests/http/h2_client.py",
                                     std::to_string(origin_->port()), scenario};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = RunToEnd(argv, {"SERVER_PID=" + std::to_string(getpid())});
    EXPECT_EQ(r.status, 0) << r.err;
    try {
      return json::parse(r.out).as_object();
    } catch (const std::exception& e) {
      ADD_FAILURE() << scenario << ": " << r.out << r.err;
      return {};
    }
  }

  TLSFiles tls_;
  Seen seen_;
  std::unique_ptr<Origin> origin_;
};

// Resident memory growth is a measure of live memory only without ASan: its
// quarantine keeps freed blocks resident by design.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRSSMeasuresLiveMemory = false;
#else
constexpr bool kRSSMeasuresLiveMemory = true;
#endif

void expectGrowthBelow(const json::value& kib, int64_t bound, const std::string& what) {
  if (kRSSMeasuresLiveMemory) {
    EXPECT_LT(kib.as_int64(), bound) << what;
  }
}

std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

TEST_F(H2, ServesRequestsBodiesAndTrailersBothWays) {
  start();
  auto out = run("basic");
  auto get = out["get"].as_object();
  auto h = get["headers"].as_object();
  EXPECT_EQ(str(get["status"]), "200");
  EXPECT_EQ(str(h["x-path"]), "/echo");
  EXPECT_EQ(str(h["x-query"]), "x=1");
  EXPECT_EQ(str(h["x-host"]), "localhost");  // :authority
  EXPECT_EQ(str(h["x-cookie"]), "a=1; b=2");  // cookie crumbs joined
  EXPECT_EQ(str(h["x-one"]), "1");
  EXPECT_EQ(str(h["x-proto"]), "HTTP/2.0");
  EXPECT_EQ(str(h["x-length"]), "0");
  EXPECT_EQ(str(h["content-length"]), "0");
  EXPECT_FALSE(h.contains("connection"));
  EXPECT_TRUE(h.contains("date"));

  auto head = out["head"].as_object();
  EXPECT_EQ(str(head["status"]), "200");
  EXPECT_EQ(head["len"].as_int64(), 0);

  // 3 MiB each way through 256 KiB windows: the windows open as the handler reads.
  auto up = out["upload"].as_object();
  EXPECT_EQ(str(up["status"]), "200");
  EXPECT_TRUE(out["upload_echo_ok"].as_bool());
  EXPECT_EQ(str(up["headers"].as_object()["x-length"]), "-1");
  EXPECT_EQ(str(up["headers"].as_object()["x-trailer"]), "s1");
  EXPECT_EQ(str(up["headers"].as_object()["x-trailer-host"]), "");  // may not be a trailer

  auto tr = out["trailer"].as_object();
  EXPECT_EQ(str(tr["body"]), "abc");
  EXPECT_EQ(str(tr["trailers"].as_object()["x-checksum"]), "900150983cd24fb0");
  EXPECT_FALSE(tr["trailers"].as_object().contains("content-length"));
  EXPECT_FALSE(tr["headers"].as_object().contains("x-checksum"));

  EXPECT_EQ(str(out["continue"].as_object()["body"]), "abc");

  // curl negotiates h2 by ALPN and is served.
  const auto c = RunToEnd({"/bin/sh", "-c",
                           "curl -sS --http2 --cacert " + tls_.path("rsa.crt") +
                               " -w ' %{http_version}' 'https://127.0.0.1:" + std::to_string(origin_->port()) +
                               "/echo?q=1' -d hello"});
  EXPECT_EQ(c.out, "hello 2") << c.err;
}

TEST_F(H2, MalformedAndTunnelRequestsAreRefused) {
  start();
  auto out = run("connection_header");
  // A connection-specific field makes the request malformed: the stream is
  // reset with PROTOCOL_ERROR (1).
  EXPECT_EQ(str(out["first"]), "[3,1]");
  EXPECT_EQ(str(out["connect"].as_object()[":status"]), "400");
  EXPECT_EQ(str(out["authority"].as_object()[":status"]), "400");
}

TEST_F(H2, ClientResetFiresTheCancelSignal) {
  start();
  auto out = run("reset");
  EXPECT_TRUE(seen_.waitStarted.Wait(5s));
  EXPECT_TRUE(seen_.waitCancelled.Wait(5s));
  EXPECT_TRUE(out["served"].as_bool());
}

// Each attack ends its connection (GOAWAY with the code, or a cut), keeps
// memory bounded and leaves the server serving others.
TEST_F(H2, FloodsEndTheConnectionWithBoundedMemory) {
  start();
  const struct {
    const char* scenario;
    const char* outcome;  // GOAWAY code, or "closed"
  } cases[] = {
      {"rapid_reset", "2"},          // INTERNAL_ERROR, as nghttp2's reset limiter says it
      {"continuation_flood", ""},    // any ending
      {"ping_flood", ""},
      {"settings_flood", ""},
      {"empty_data_flood", "11"},
  };
  for (const auto& c : cases) {
    auto out = run(c.scenario);
    const std::string outcome = str(out["goaway"]);
    EXPECT_NE(outcome, "open") << c.scenario;
    if (*c.outcome != '\0') {
      EXPECT_EQ(outcome, c.outcome) << c.scenario;
    }
    if (out.contains("rss_growth_kib")) expectGrowthBelow(out["rss_growth_kib"], 64 * 1024, c.scenario);
    EXPECT_TRUE(out["served"].as_bool()) << c.scenario;
  }
}

TEST_F(H2, DecodedHeaderListIsLimited) {
  start();
  // 400 one-byte references to a 4 KB entry decode to 1.6 MB: over the 1 MiB limit.
  auto out = run("hpack_bomb");
  EXPECT_EQ(str(out["status"]), "431");
  expectGrowthBelow(out["rss_growth_kib"], 16 * 1024, "hpack bomb");
  EXPECT_TRUE(out["served"].as_bool());
}

TEST_F(H2, ConcurrentStreamsAreCappedAt100) {
  start();
  auto out = run("concurrency");
  EXPECT_EQ(out["advertised"].as_int64(), 100);
  // Once the client has acknowledged the limit, nghttp2 answers a stream
  // beyond it with a connection error; the streams within it are served.
  EXPECT_EQ(str(out["refused"]), "[\"goaway\",1]");
  EXPECT_EQ(seen_.waiting.load(), 100);
}

TEST_F(H2, ReaderThatNeverOpensItsWindowIsHeldBackNotBuffered) {
  start();
  auto out = run("backpressure");
  EXPECT_TRUE(seen_.bigWriteFailed.Wait(5s));  // the handler's write deadline fired
  expectGrowthBelow(out["rss_growth_kib"], 4 * 1024, "an 8 MiB answer");
  EXPECT_TRUE(out["served"].as_bool());
}

TEST_F(H2, IdleAndStalledConnectionsAndBodiesAreClosed) {
  start([](ServerOptions& o) {
    o.IdleTimeout = 1s;
    o.ReadHeaderTimeout = 1s;
    o.BodyReadTimeout = 1s;
  });
  EXPECT_EQ(str(run("idle")["goaway"]), "0");  // NO_ERROR after the idle limit
  EXPECT_NE(str(run("slow_headers")["goaway"]), "open");
  // A body that stops ends its connection, as it does over HTTP/1.1: the
  // streams queued behind it would each wait their turn to stall.
  auto stalled = run("stalled_body");
  EXPECT_EQ(str(stalled["goaway"]), "0");
  // So does one that trickles a byte within every no-progress limit: its
  // waits must be earned at the minimum body rate.
  auto trickle = run("stalled_body", {"1", "0.3"});
  EXPECT_EQ(str(trickle["goaway"]), "0");
  EXPECT_LT(trickle["after"].as_double(), 10);
  // A finished response whose end cannot leave (the client never opens its
  // window) does not keep its stream for ever.
  EXPECT_EQ(str(run("window_shut")["reset"]), "8");
}

// A client that opens its windows and then reads nothing stalls the socket
// write: the connection is cut once the write makes no progress for the
// no-progress limit, and every handler writing to it learns so.
TEST_F(H2, ClientThatStopsReadingIsCut) {
  start([](ServerOptions& o) { o.BodyReadTimeout = 1s; });
  auto out = run("unread_responses");
  EXPECT_EQ(str(out["state"]), "cut");
  EXPECT_TRUE(seen_.allPagesEnded.Wait(10s)) << seen_.pagesEnded.load() << " of 100 handlers ended";
  // What the writers could hand over before they had to wait: the
  // connection's send budget and the kernel's send buffer, not 64 KiB for
  // each of the 100 streams on top.
  int64_t kernelMax = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> kernelMax >> kernelMax >> kernelMax;
  EXPECT_LT(seen_.pageBytes.load(), kernelMax + (1 << 20));
  EXPECT_TRUE(out["served"].as_bool());
  // One answer the kernel's buffers take whole: nothing is being written,
  // but what the kernel holds for the client never shrinks.
  EXPECT_EQ(str(run("unread_responses", {"1"})["state"]), "cut");
}

// Past the server's count of running handlers, a connection runs at most 4
// and its other streams wait: a client that asks for a hundred answers and
// reads none has at most that many fetched and held for it, and other
// clients are still served.
TEST_F(H2, HandlersRunningAcrossTheServerAreLimited) {
  const struct {
    size_t limit;
    int64_t most;  // /page handlers at once
  } cases[] = {
      {16, 16},  // the server's count binds first
      {0, 4},    // the connection's own
  };
  for (const auto& c : cases) {
    origin_.reset();
    seen_.pagesStarted = seen_.pagesEnded = 0;
    seen_.pagesPeak = 0;
    start([&](ServerOptions& o) {
      o.BodyReadTimeout = 1s;
      o.MaxHandlersRunning = c.limit;
    });
    auto out = run("unread_responses");
    EXPECT_EQ(str(out["state"]), "cut") << c.limit;
    EXPECT_LE(seen_.pagesPeak.load(), c.most) << c.limit;
    EXPECT_GE(seen_.pagesPeak.load(), std::min<int64_t>(c.most, 4)) << c.limit;
    EXPECT_TRUE(out["served_during"].as_bool()) << c.limit;
    EXPECT_TRUE(out["served"].as_bool()) << c.limit;
    // The handlers that started end with the connection; the streams that
    // waited never start.
    EXPECT_TRUE(brivel::testing::Eventually([&] { return seen_.pagesEnded.load() == seen_.pagesStarted.load(); }, 10s))
        << seen_.pagesEnded.load() << " of " << seen_.pagesStarted.load();
    EXPECT_LT(seen_.pagesStarted.load(), 100) << c.limit;
  }
}

// Twenty streams of about 800 KB of decoded fields each, their bodies
// withheld so that they stay alive: together they may hold twice the
// per-stream limit, the others are refused, and the compression state stays
// in step for the next request.
TEST_F(H2, DecodedHeadersHeldByOneConnectionAreLimited) {
  start();
  // A few refused lists: the connection goes on serving.
  auto out = run("header_budget", {"5"});
  EXPECT_GT(seen_.headersPeak.load(), 0);
  EXPECT_LE(seen_.headersPeak.load(), int64_t{2} << 20);
  EXPECT_EQ(out["refused"].as_int64(), 3) << json::serialize(out);
  EXPECT_EQ(str(out["final"]), "200");
  // Decoding is the cost the references amplify: a client that keeps asking
  // for refused lists loses the connection (about 8 MiB decoded in vain).
  out = run("header_budget", {"20"});
  EXPECT_LE(seen_.headersPeak.load(), int64_t{2} << 20);
  EXPECT_GE(out["refused"].as_int64(), 3) << json::serialize(out);
  EXPECT_LE(out["refused"].as_int64(), 11) << json::serialize(out);
  EXPECT_EQ(str(out["final"]), "closed") << json::serialize(out);
}

// The server's budget for kept header lists binds before a connection's own:
// the lists of all connections together stay within it.
TEST_F(H2, DecodedHeadersHeldByTheServerAreLimited) {
  start([](ServerOptions& o) { o.MaxHeaderBytesHeld = 1 << 20; });
  auto out = run("header_budget", {"5"});
  EXPECT_LE(seen_.headersPeak.load(), int64_t{1} << 20);
  EXPECT_EQ(out["refused"].as_int64(), 4) << json::serialize(out);
  EXPECT_EQ(str(out["final"]), "200");
}

// Bodies whose last byte never comes, read whole by their handlers as the
// screening reads them: what the handlers hold stays within the connection's
// and the server's budgets however many streams carry them.
TEST_F(H2, RequestBodiesHeldByHandlersAreBounded) {
  const struct {
    const char* name;
    int conns, streams;
    int64_t size;
    size_t serverBudget;  // 0: the default
    int64_t least, most;  // what the handlers held at their peak
    // What the client could send beyond that: the windows of admitted
    // streams and the 4 KiB each waiting stream may send ahead.
    int64_t inFlightMost;
  } cases[] = {
      // Unbounded, 100 streams would hold 50 MiB.
      {"one connection, 100 streams", 1, 100, 512 << 10, 0, (512 << 10) - 1, 4 << 20, 1 << 20},
      // Each connection within its own budget; 16 MiB in all without the
      // server's. The open windows stay within a quarter of the server's
      // budget: two streams', where each connection's two readers would have
      // 2 MiB open.
      {"four connections, a 2 MiB server budget", 4, 2, 2 << 20, 2 << 20, 2 << 20, 6 << 20, (512 + 64) << 10},
  };
  for (const auto& c : cases) {
    origin_.reset();
    seen_.bodiesPeak = 0;
    start([&](ServerOptions& o) {
      if (c.serverBudget > 0) o.MaxBodyBytesHeld = c.serverBudget;
    });
    auto out = run("hold_bodies", {std::to_string(c.conns), std::to_string(c.streams), std::to_string(c.size)});
    EXPECT_GE(seen_.bodiesPeak.load(), c.least) << c.name;
    EXPECT_LE(seen_.bodiesPeak.load(), c.most) << c.name << ", client sent " << json::serialize(out);
    EXPECT_LE(out["sent"].to_number<int64_t>() - seen_.bodiesPeak.load(), c.inFlightMost) << c.name;
  }
}

// Streams whose bodies have not arrived start their handlers in turn, a few
// at a time (a waiting handler holds far more than a waiting stream), and
// every body still gets through, whatever order the client sends them in.
TEST_F(H2, WaitingBodiesStartTheirHandlersInTurn) {
  start();
  auto held = run("hold_bodies", {"1", "100", std::to_string(64 << 10)});
  EXPECT_LE(seen_.handlersPeak.load(), 8) << json::serialize(held);
  EXPECT_GE(seen_.handlersPeak.load(), 2);
  auto out = run("many_uploads", {"40", std::to_string(20000)});
  EXPECT_EQ(out["held"].to_number<int64_t>(), 40) << json::serialize(out);
}

TEST_F(H2, GracefulShutdownFinishesStreamsInFlight) {
  start();
  std::thread stopper([&] {
    ASSERT_TRUE(seen_.slowStarted.Wait(10s));
    origin_.reset();  // Shutdown with a 2 s deadline
  });
  auto out = run("shutdown");
  stopper.join();
  EXPECT_EQ(str(out["body"]), "slow done");
  EXPECT_EQ(str(out["goaway"]), "[0]");
  EXPECT_TRUE(out["closed_after"].as_bool());
}


// ---- the upstream transport over HTTP/2 ----

// Runs a coroutine to its end on a fresh io_context; HTTP/2 sessions keep
// reading, so the loop is stopped rather than run dry.
template <typename F>
void runToEnd(F f) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, f(), [&](std::exception_ptr e) {
    ioc.stop();
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

struct Fetched {
  std::string error, proto, body, remote, trailer, seenProto;
  int status = 0;
};

Task<Fetched> fetch(Transport& t, ClientRequest req) {
  Fetched f;
  auto r = co_await t.RoundTrip(req);
  if (!r) {
    f.error = r.error().message();
    co_return f;
  }
  f.status = (*r)->StatusCode;
  f.proto = (*r)->Proto;
  f.remote = std::string((*r)->Header.Get("X-Remote"));
  f.seenProto = std::string((*r)->Header.Get("X-Proto"));
  auto body = co_await ReadAll(*(*r)->Body);
  f.body = body ? *body : "ERR " + body.error().message();
  f.trailer = std::string((*r)->Trailer.Get("X-Checksum"));
  co_return f;
}

ClientRequest to(int port, const std::string& target) {
  ClientRequest req;
  EXPECT_TRUE(ParseRequestURL("https://localhost:" + std::to_string(port) + target, req));
  return req;
}

TEST_F(H2, TransportMultiplexesRequestsOverOneConnection) {
  start();
  TransportOptions o;
  o.CAFile = tls_.path("rsa.crt");
  Transport t(o);
  std::vector<Fetched> got(20);
  Fetched upload, trailer, upgrade;
  runToEnd([&]() -> Task<void> {
    // Twenty at once: one connection carries them all.
    auto ex = co_await boost::asio::this_coro::executor;
    int pending = static_cast<int>(got.size());
    boost::asio::steady_timer done(ex, Clock::time_point::max());
    for (size_t i = 0; i < got.size(); ++i) {
      boost::asio::co_spawn(ex, [&, i]() -> Task<void> {
        got[i] = co_await fetch(t, to(origin_->port(), "/echo?i=" + std::to_string(i)));
        if (--pending == 0) done.cancel();
      }, boost::asio::detached);
    }
    co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // A 3 MiB body each way, with a trailer on the request.
    std::string big(3 << 20, 'u');
    StringBody body(big);
    ClientRequest post = to(origin_->port(), "/echo");
    post.Method = "POST";
    post.Body = &body;
    post.ContentLength = -1;
    post.Trailer.Set("X-Sig", "s1");
    upload = co_await fetch(t, std::move(post));
    trailer = co_await fetch(t, to(origin_->port(), "/trailer"));
    // A protocol switch has no HTTP/2 form: HTTP/1.1 for it.
    ClientRequest up = to(origin_->port(), "/echo");
    up.Header.Set("Connection", "Upgrade");
    up.Header.Set("Upgrade", "websocket");
    upgrade = co_await fetch(t, std::move(up));
  });
  for (const auto& f : got) {
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.proto, "HTTP/2.0");
    EXPECT_EQ(f.seenProto, "HTTP/2.0");
    EXPECT_EQ(f.remote, got[0].remote);  // the same client port: one connection
  }
  EXPECT_EQ(upload.body.size(), size_t{3} << 20);
  EXPECT_EQ(upload.error, "");
  EXPECT_EQ(trailer.body, "abc");
  EXPECT_EQ(trailer.trailer, "900150983cd24fb0");
  EXPECT_EQ(upgrade.seenProto, "HTTP/1.1");
}

TEST_F(H2, TransportVerifiesCertificatesAndCancelsStreams) {
  start();
  Fetched untrusted, cancelled;
  TransportOptions o;
  o.CAFile = tls_.path("rsa.crt");
  Transport trusting(o);
  Transport strict;  // the system roots only
  runToEnd([&]() -> Task<void> {
    untrusted = co_await fetch(strict, to(origin_->port(), "/echo"));
    ClientRequest wait = to(origin_->port(), "/wait");
    wait.Cancel = std::make_shared<CancelSignal>();
    auto sig = wait.Cancel;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, [&, sig]() -> Task<void> {
      while (!seen_.waitStarted.IsOpen()) co_await sleepFor(10ms);
      sig->Cancel();
    }, boost::asio::detached);
    cancelled = co_await fetch(trusting, std::move(wait));
  });
  EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos) << untrusted.error;
  EXPECT_EQ(cancelled.error, "context canceled");
  EXPECT_TRUE(seen_.waitCancelled.Wait(5s));  // the reset reached the handler
}

TEST(H2Transport, RefusedRequestIsRetriedAndHostileHeadersAreRefused) {
  TLSFiles tls;
  testing::Process origin({"/usr/bin/python3", std::string(BRIVEL_SOURCE_DIR) + "/tests/http/h2_origin.py",
                           tls.path("rsa.crt"), tls.path("rsa1.pem")});
  ASSERT_TRUE(origin.WaitForOutput("\n")) << origin.Stderr();
  const int port = std::stoi(origin.Stdout());
  TransportOptions o;
  o.CAFile = tls.path("rsa.crt");
  Transport t(o);
  Fetched first, second, bomb, after;
  runToEnd([&]() -> Task<void> {
    first = co_await fetch(t, to(port, "/"));
    second = co_await fetch(t, to(port, "/"));
    bomb = co_await fetch(t, to(port, "/bomb"));
    after = co_await fetch(t, to(port, "/"));
  });
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.body, "served on connection 2");
  EXPECT_EQ(first.proto, "HTTP/2.0");
  EXPECT_EQ(second.body, "served on connection 2");  // the session is reused
  // An upstream that tries a 1.6 MB header block (over the 1 MiB list size
  // we advertise) loses the exchange, not the transport: the next request
  // is served.
  EXPECT_NE(bomb.error, "");
  EXPECT_EQ(bomb.status, 0);
  EXPECT_EQ(after.error, "");
  EXPECT_EQ(after.body.rfind("served on connection ", 0), 0u) << after.body;
}

// An upstream whose HTTP/2 settings allow no stream serves nothing over
// HTTP/2: concurrent requests are neither held back for ever nor given a
// connection each; they go over HTTP/1.1, and later ones reuse those
// connections.
TEST(H2Transport, AnUpstreamThatAllowsNoStreamIsSpokenToOverHTTP11) {
  TLSFiles tls;
  testing::Process origin({"/usr/bin/python3", std::string(BRIVEL_SOURCE_DIR) + "/tests/http/h2_origin.py",
                           tls.path("rsa.crt"), tls.path("rsa1.pem"), "zero-streams"});
  ASSERT_TRUE(origin.WaitForOutput("\n")) << origin.Stderr();
  const int port = std::stoi(origin.Stdout());
  TransportOptions o;
  o.CAFile = tls.path("rsa.crt");
  Transport t(o);
  constexpr int kConcurrent = 20;
  std::vector<Fetched> first(kConcurrent), later;
  runToEnd([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < kConcurrent; ++i) {
      boost::asio::co_spawn(ex, [&, i]() -> Task<void> {
        ClientRequest req = to(port, "/");
        req.ResponseHeaderTimeout = 10s;  // a request held back would fail here instead of hanging
        first[i] = co_await fetch(t, std::move(req));
        ++done;
      }, boost::asio::detached);
    }
    while (done < kConcurrent) co_await sleepFor(10ms);
    for (int i = 0; i < kConcurrent; ++i) later.push_back(co_await fetch(t, to(port, "/")));
  });
  int maxConn = 0;
  const std::string prefix = "served over HTTP/1.1 on connection ";
  for (const Fetched& f : first) {
    EXPECT_EQ(f.error, "");
    ASSERT_EQ(f.body.rfind(prefix, 0), 0u) << f.body;
    maxConn = std::max(maxConn, std::stoi(f.body.substr(prefix.size())));
  }
  // HTTP/2 connections that served nothing, plus one per concurrent request.
  EXPECT_LE(maxConn, kConcurrent + 3);
  for (const Fetched& f : later) {
    ASSERT_EQ(f.body.rfind(prefix, 0), 0u) << f.body;
    EXPECT_LE(std::stoi(f.body.substr(prefix.size())), maxConn);  // pooled, no new connection
  }
}

}  // namespace
}  // namespace brivel::http
