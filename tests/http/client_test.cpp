#include "http/client.hpp"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "http/deadline.hpp"
#include "http/reverse_proxy.hpp"
#include "support/origin.hpp"
#include "support/scripted_origin.hpp"

namespace brivel::http {
namespace {

using brivel::testing::Origin;
using brivel::testing::ReadUntil;
using brivel::testing::ScriptedOrigin;

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Awaits a flag another thread sets, then one more pass of the event loop:
// what that thread sent before setting it has then been seen by the reactor.
Task<void> awaitFlag(const std::atomic<bool>& flag) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 5000 && !flag; ++i) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  t.expires_after(std::chrono::milliseconds(1));
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The same for a script on the origin's thread.
void waitForFlag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs a coroutine to its end on a fresh io_context.
template <typename F>
void run(F f) {
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, f(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

TEST(HeaderText, CanonicalNamesAndFieldLines) {
  const std::pair<std::string, std::string> names[] = {
      {"content-type", "Content-Type"}, {"X-FORWARDED-FOR", "X-Forwarded-For"}, {"te", "Te"},
      {"a--b", "A--B"}, {"with space", "with space"}, {"bad:name", "bad:name"}, {"n\xc3\xa4me", "n\xc3\xa4me"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
  const struct {
    std::string name, value, line;
  } fields[] = {
      {"Host", "example.com", "Host: example.com\r\n"},
      {"X-Split", "a\r\nInjected: 1", "X-Split: a  Injected: 1\r\n"},
      {"X-Lf", "\n", "X-Lf:  \r\n"},
      {"Bad Name", "v", ""},
      {"", "v", ""},
      {"X-Empty", "", "X-Empty: \r\n"},
  };
  for (const auto& f : fields) {
    std::string out = "<";
    AppendHeaderField(out, f.name, f.value);
    EXPECT_EQ(out, "<" + f.line) << f.name;
  }
}

// Fields as "Name: value" lines in, the names kept out.
TEST(DeclaredLength, OnePlainDecimalNumberWithinRange) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"1048576", 1048576},
      {"1152921504606846976", int64_t{1} << 60},  // the largest length taken
      {"1152921504606846977", std::nullopt},
      {"9999999999999999999", std::nullopt},  // 19 digits: past int64_t when multiplied out
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    Header h;
    h.Set("Content-Length", text);
    EXPECT_EQ(DeclaredLength(h), want) << text;
  }
}

TEST(RemoveHopByHopHeaders, DropsTheFixedSetAndWhatConnectionNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {{{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}, {"Content-Type", "text/html"}}, {"Content-Type"}},
      // Tokens in any case, several Connection fields, a custom name.
      {{{"Connection", "X-Hop, UPGRADE"}, {"connection", "x-other"}, {"Upgrade", "h2c"}, {"X-Hop", "1"},
        {"X-Other", "2"}, {"X-Kept", "3"}},
       {"X-Kept"}},
      // "close" names a field called Close too; Proxy-Connection and TE go.
      {{{"Connection", "close"}, {"Close", "x"}, {"Proxy-Connection", "keep-alive"}, {"Te", "gzip"}, {"A", "1"}},
       {"A"}},
      // "TE: trailers" survives on its own, but not when Connection names TE.
      {{{"Te", "trailers"}, {"A", "1"}}, {"A", "Te"}},
      {{{"Connection", "te"}, {"Te", "trailers"}, {"A", "1"}}, {"A"}},
      {{{"Connection", ", ,"}, {"A", "1"}}, {"A"}},
  };
  for (const Case& c : cases) {
    Header h;
    for (const auto& [k, v] : c.in) h.Add(k, v);
    RemoveHopByHopHeaders(h);
    std::vector<std::string> kept;
    for (const auto& [k, v] : h.Fields()) kept.push_back(k);
    EXPECT_EQ(kept, c.kept) << c.in.front().first << ": " << c.in.front().second;
  }
}

TEST(ProxyFor, EnvironmentRules) {
  const struct {
    const char* scheme;
    const char* host;
    const char* noProxy;
    const char* want;
  } cases[] = {
      {"http", "api.example:8080", "", "proxy:3128"},
      {"https", "api.example", "", "secure:443"},
      {"http", "localhost:80", "", ""},
      {"http", "127.0.0.1:9000", "", ""},
      {"http", "[::1]:80", "", ""},
      {"http", "api.example", "*", ""},
      {"http", "api.example", "other.example, .example", ""},
      {"http", "deep.api.example", "api.example", ""},
      {"http", "notapi.example", "api.example", "proxy:3128"},
      {"http", "api.example:8080", "api.example:9090", "proxy:3128"},
      {"http", "api.example:8080", "api.example:8080", ""},
      {"http", "10.1.2.3", "10.1.2.3", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProxyFor(c.scheme, c.host, "http://user:pw@proxy:3128/", "secure:443", c.noProxy), c.want)
        << c.scheme << " " << c.host << " " << c.noProxy;
  }
  EXPECT_EQ(ProxyFor("http", "api.example", "", "secure:443", ""), "");
  EXPECT_EQ(ProxyFor("http", "api.example", "proxy", "", ""), "proxy:80");
}

TEST(Transport, PlainRequestsGoThroughTheProxyInAbsoluteForm) {
  Origin proxy([](ResponseWriter& w, Request& r) -> Task<void> {
    w.Header().Set("X-Target", r.RequestURI);
    w.Header().Set("X-Host", r.Host);
    co_await w.Write("via proxy");
  });
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  Transport t;
  ::unsetenv("HTTP_PROXY");
  run([&]() -> Task<void> {
    ClientRequest req;
    EXPECT_TRUE(ParseRequestURL("http://origin.example:8080/a/b?c=1", req));
    auto resp = co_await t.RoundTrip(req);
    EXPECT_TRUE(resp.ok());
    if (!resp) co_return;
    EXPECT_EQ((*resp)->StatusCode, 200);
    EXPECT_EQ((*resp)->Header.Get("X-Target"), "http://origin.example:8080/a/b?c=1");
    EXPECT_EQ((*resp)->Header.Get("X-Host"), "origin.example:8080");
    auto body = co_await ReadAll(*(*resp)->Body);
    EXPECT_EQ(*body, "via proxy");
  });
}

TEST(Transport, ReusesConnectionsAndRetriesAStaleOne) {
  Origin origin([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL.Path == "/close") w.Header().Set("Connection", "close");
    w.Header().Set("X-Remote", r.RemoteAddr);
    co_await w.Write("ok");
  });
  Transport t;
  run([&]() -> Task<void> {
    std::vector<std::string> remotes;
    static const char* const kPaths[] = {"/a", "/b", "/close", "/c"};
    for (const char* path : kPaths) {
      ClientRequest req;
      ParseRequestURL(origin.url(path), req);
      auto resp = co_await t.RoundTrip(req);
      EXPECT_TRUE(resp.ok());
      if (!resp) co_return;
      remotes.emplace_back((*resp)->Header.Get("X-Remote"));
      auto body = co_await ReadAll(*(*resp)->Body);  // back to the pool once read
      EXPECT_EQ(*body, "ok");
    }
    EXPECT_EQ(remotes[0], remotes[1]);  // kept alive and reused
    EXPECT_EQ(remotes[1], remotes[2]);
    EXPECT_NE(remotes[2], remotes[3]);  // the origin closed it: a new one
  });
}

// Whatever an upstream sends on a connection that sits in the pool (stray
// bytes, its end of the stream) makes the connection unusable: the next
// request goes out on a fresh one and gets its own answer. Also when the
// worker was busy meanwhile (inspecting a large body, say) and its event
// loop has not looked at the socket since.
TEST(Transport, APooledConnectionTheUpstreamSpokeOnIsNotReused) {
  struct Case {
    const char* name;
    std::function<void(int fd)> speak;
    bool busy;  // the worker's thread is blocked until the upstream spoke
  };
  const auto stray = [](int fd) { sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"); };
  const Case cases[] = {
      {"stray bytes", stray, false},
      {"end of stream", [](int fd) { ::shutdown(fd, SHUT_WR); }, false},
      {"stray bytes while the worker is busy", stray, true},
  };
  for (const Case& c : cases) {
    std::atomic<int> conns{0};
    std::atomic<bool> pooled{false}, spoke{false}, reused{false};
    {
      ScriptedOrigin origin([&](int fd) {
        const bool first = conns++ == 0;
        ReadUntil(fd, "\r\n\r\n");
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (!first) return;
        waitForFlag(pooled);
        c.speak(fd);
        spoke = true;
        // A request arriving here now would be answered by what was said.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char b;
        reused = ::recv(fd, &b, 1, 0) > 0;
      });
      Transport t;
      run([&]() -> Task<void> {
        for (int i = 0; i < 2; ++i) {
          if (i == 1 && c.busy) waitForFlag(spoke);
          if (i == 1 && !c.busy) co_await awaitFlag(spoke);
          ClientRequest req;
          ParseRequestURL(origin.url("/"), req);
          auto resp = co_await t.RoundTrip(req);
          EXPECT_TRUE(resp.ok()) << c.name;
          if (!resp) co_return;
          auto body = co_await ReadAll(*(*resp)->Body);  // back to the pool once read
          EXPECT_EQ(*body, "ok") << c.name;
          pooled = true;
        }
      });
    }  // the origin's scripts have ended
    EXPECT_FALSE(reused) << c.name;
    EXPECT_EQ(conns, 2) << c.name;
  }
}

// An upstream that resets the connection right after the last bytes it
// sends: the body read fails at once rather than waiting for more (nothing
// times out a response body that stops arriving).
TEST(Transport, AResetThatCameWithTheLastBytesFailsTheBody) {
  std::atomic<bool> headerSeen{false}, reset{false};
  ScriptedOrigin origin([&](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'r'));
    waitForFlag(headerSeen);
    sendAll(fd, std::string(1000, 'r'));
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Closes the socket (a reset) while fd stays a descriptor the origin
    // may close.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, fd);
    ::close(null);
    reset = true;
  });
  Transport t;
  run([&]() -> Task<void> {
    ClientRequest req;
    ParseRequestURL(origin.url("/"), req);
    req.Cancel = std::make_shared<CancelSignal>();
    auto resp = co_await t.RoundTrip(req);
    EXPECT_TRUE(resp.ok());
    if (!resp) co_return;
    headerSeen = true;
    co_await awaitFlag(reset);  // the bytes and the reset are all there
    Deadline guard(co_await boost::asio::this_coro::executor, std::chrono::seconds(5), [&] { req.Cancel->Cancel(); });
    auto body = co_await ReadAll(*(*resp)->Body);
    EXPECT_FALSE(body.ok());
    if (!body) {
      EXPECT_EQ(body.error().message(), "read: Connection reset by peer");
    }
  });
}

TEST(Transport, RefusedAndMalformed) {
  Origin garbage([](ResponseWriter& w, Request&) -> Task<void> {
    w.Abort();  // closes without a response
    co_return;
  });
  Transport t;
  run([&]() -> Task<void> {
    ClientRequest refused;
    ParseRequestURL("http://127.0.0.1:1/", refused);
    auto r1 = co_await t.RoundTrip(refused);
    EXPECT_FALSE(r1.ok());
    ClientRequest closed;
    ParseRequestURL(garbage.url("/"), closed);
    auto r2 = co_await t.RoundTrip(closed);
    EXPECT_EQ(r2.error().message(), "EOF");
    ClientRequest bad;
    bad.Scheme = "ftp";
    bad.Host = "x";
    auto r3 = co_await t.RoundTrip(bad);
    EXPECT_EQ(r3.error().message(), "unsupported protocol scheme \"ftp\"");
  });
}

// An upstream that does not start its answer in time, or stops in the
// middle of a body, is given up after its limit and its connection closed;
// one that sends slowly but steadily (longer in all than the limit) is not.
TEST(Transport, AnUpstreamThatStopsAnsweringIsGivenUp) {
  using namespace std::chrono_literals;
  ScriptedOrigin origin([](int fd) {
    const std::string head = ReadUntil(fd, "\r\n\r\n");
    if (head.find("/stalls") != std::string::npos) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(10, 'x'));
    } else if (head.find("/steady") != std::string::npos) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(60ms);
        sendAll(fd, std::string(10, 's'));
      }
    }
    // Until the transport closes the connection (or sends another request).
    ReadUntil(fd, "\r\n\r\n");
  });
  Transport t;
  std::optional<Result<std::string>> silent, stalls, steady;
  run([&]() -> Task<void> {
    auto fetch = [&](const char* path) -> Task<Result<std::string>> {
      ClientRequest req;
      ParseRequestURL(origin.url(path), req);
      req.ResponseHeaderTimeout = 300ms;
      req.BodyIdleTimeout = 300ms;
      auto resp = co_await t.RoundTrip(req);
      if (!resp) co_return resp.error();
      co_return co_await ReadAll(*(*resp)->Body);
    };
    silent = co_await fetch("/silent");
    stalls = co_await fetch("/stalls");
    steady = co_await fetch("/steady");
  });
  ASSERT_FALSE(silent->ok());
  EXPECT_TRUE(silent->error().Is(ErrResponseHeaderTimeout)) << silent->error().message();
  ASSERT_FALSE(stalls->ok());
  EXPECT_EQ(stalls->error().message(), "http: response body idle timeout");
  ASSERT_TRUE(steady->ok()) << steady->error().message();
  EXPECT_EQ(**steady, std::string(100, 's'));
}

// An upstream that never answers 100 Continue but simply reads the body gets
// it once the wait is over, instead of both sides waiting for each other.
TEST(Transport, ExpectContinueSendsTheBodyAfterTheWait) {
  ScriptedOrigin origin([](int fd) {
    timeval limit{5, 0};  // a transport that never sends the body gets a refusal, not a hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string got = ReadUntil(fd, "hello");
    sendAll(fd, got.find("hello") != std::string::npos ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                                        : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  TransportOptions o;
  o.ExpectContinueTimeout = std::chrono::milliseconds(200);
  Transport t(o);
  run([&]() -> Task<void> {
    ClientRequest req;
    ParseRequestURL(origin.url("/upload"), req);
    req.Method = "POST";
    req.Header.Set("Expect", "100-continue");
    StringBody body("hello");
    req.Body = &body;
    req.ContentLength = 5;
    auto resp = co_await t.RoundTrip(req);
    EXPECT_TRUE(resp.ok()) << (resp ? "" : resp.error().message());
    if (!resp) co_return;
    EXPECT_EQ((*resp)->StatusCode, 200);
  });
}

// A response whose chunk-size line or trailer never ends fails its body read
// instead of filling memory.
TEST(Transport, EndlessChunkExtensionsFromAnUpstreamAreCutOff) {
  const std::string endless(1 << 20, 'e');
  for (const std::string& tail : {"5;ext=" + endless, "5\r\nhello\r\n0\r\nX-T: " + endless}) {
    std::atomic<bool> cut{false};
    {
      ScriptedOrigin origin([&](int fd) {
        ReadUntil(fd, "\r\n\r\n");
        sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + tail);
        // The transport gives up and closes, rather than waiting for more.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        cut = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);  // closed or reset, not timed out
      });
      Transport t;
      run([&]() -> Task<void> {
        ClientRequest req;
        ParseRequestURL(origin.url("/"), req);
        auto resp = co_await t.RoundTrip(req);
        EXPECT_TRUE(resp.ok());
        if (!resp) co_return;
        auto body = co_await ReadAll(*(*resp)->Body);
        EXPECT_FALSE(body.ok());
      });
    }  // the origin's script has ended
    EXPECT_TRUE(cut);
  }
}

// A body of known length is read straight into the reader's block: every
// byte arrives in order whatever the reader's block size and however the
// upstream cut its sends; each read ends at most at the block's size; the
// connection serves the next request once the body is read. Bytes sent
// past the declared length never reach the body and the connection is not
// reused. A body cut short fails.
TEST(Transport, ABodyOfKnownLengthReadsInPlaceInAnyBlockSize) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  struct Case {
    const char* name;
    size_t block;      // the reader's
    size_t sendSize;   // the upstream's pieces of the body
    std::string tail;  // sent right after the body
    bool reused;       // whether the second request goes on the same connection
  };
  const Case cases[] = {
      {"64 KiB blocks, one send", 64 * 1024, body.size(), "", true},
      {"256 KiB blocks, one send", 256 * 1024, body.size(), "", true},
      {"7-byte blocks, one send", 7, body.size(), "", true},
      {"1 MiB blocks, 997-byte sends", 1 << 20, 997, "", true},
      {"64 KiB blocks, bytes past the length", 64 * 1024, body.size(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> conns{0};
    ScriptedOrigin origin([&](int fd) {
      ++conns;
      for (;;) {
        const std::string head = ReadUntil(fd, "\r\n\r\n");
        if (head.find("\r\n\r\n") == std::string::npos) return;
        if (head.starts_with("GET /again ")) {
          sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
          continue;
        }
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        for (size_t at = 0; at < body.size(); at += c.sendSize) sendAll(fd, body.substr(at, c.sendSize));
        sendAll(fd, c.tail);
      }
    });
    Transport t;
    run([&]() -> Task<void> {
      ClientRequest req;
      ParseRequestURL(origin.url("/"), req);
      auto resp = co_await t.RoundTrip(req);
      EXPECT_TRUE(resp.ok());
      if (!resp) co_return;
      std::string got;
      std::vector<char> block(c.block);
      for (;;) {
        auto n = co_await (*resp)->Body->Read(std::span<char>(block));
        EXPECT_TRUE(n.ok());
        if (!n || *n == 0) break;
        EXPECT_LE(*n, c.block);
        got.append(block.data(), *n);
      }
      EXPECT_EQ(got.size(), body.size());
      EXPECT_TRUE(got == body);
      // Read to its end, the body gave its connection back to the pool.
      ClientRequest again;
      ParseRequestURL(origin.url("/again"), again);
      auto second = co_await t.RoundTrip(again);
      EXPECT_TRUE(second.ok());
      if (!second) co_return;
      auto text = co_await ReadAll(*(*second)->Body);
      EXPECT_EQ(text.ok() ? *text : text.error().message(), "second");
    });
    EXPECT_EQ(conns.load(), c.reused ? 1 : 2);
  }

  // Cut short: the upstream closes 100 KB into a 300 KB body.
  ScriptedOrigin cut([&](int fd) {
    ReadUntil(fd, "\r\n\r\n");
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, 100000));
  });
  Transport t;
  run([&]() -> Task<void> {
    ClientRequest req;
    ParseRequestURL(cut.url("/"), req);
    auto resp = co_await t.RoundTrip(req);
    EXPECT_TRUE(resp.ok());
    if (!resp) co_return;
    auto got = co_await ReadAll(*(*resp)->Body);
    EXPECT_FALSE(got.ok());
    if (!got) {
      EXPECT_EQ(got.error().message(), "unexpected EOF");
    }
  });
}

}  // namespace
}  // namespace brivel::http
