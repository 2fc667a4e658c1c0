#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "support/http_client.hpp"
#include "support/origin.hpp"
#include "support/process.hpp"

namespace brivel::http {
namespace {

using namespace std::chrono_literals;
using brivel::testing::Fetch;
using brivel::testing::Latch;
using brivel::testing::Origin;
using brivel::testing::RawConn;

Task<void> sleepFor(Clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

Task<void> echo(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.Body);
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Method", r.Method);
  w.Header().Set("X-Path", r.URL.Path);
  w.Header().Set("X-Query", r.URL.RawQuery);
  w.Header().Set("X-Host", r.Host);
  w.Header().Set("X-Remote", r.RemoteAddr);
  w.Header().Set("X-Trailer", r.Trailer.Get("X-Sig"));
  // (Built before co_await: GCC 12 evaluates both arms of a conditional there.)
  std::string text = body ? *body : "ERR " + body.error().message();
  co_await w.Write(text);
}

TEST(Server, KeepAliveAndPipelining) {
  Origin s(echo);
  RawConn c(s.port());
  c.Send("GET /a%20b?x=1&y=%zz HTTP/1.1\r\nHost: example.com\r\n\r\n");
  auto r1 = c.Read();
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.header("x-path"), "/a b");
  EXPECT_EQ(r1.header("x-query"), "x=1&y=%zz");
  EXPECT_EQ(r1.header("x-host"), "example.com");
  EXPECT_EQ(r1.header("content-length"), "0");
  EXPECT_FALSE(r1.header("date").empty());
  EXPECT_EQ(r1.header("x-remote").rfind("127.0.0.1:", 0), 0u);
  // Hostile-looking targets are accepted as they are, for the screening to judge.
  c.Send("GET /<script>alert('x')</script>?q=\"a|b\"{1} HTTP/1.1\r\nHost: h\r\n\r\n");
  auto hostile = c.Read();
  EXPECT_EQ(hostile.status, 200);
  EXPECT_EQ(hostile.header("x-path"), "/<script>alert('x')</script>");
  EXPECT_EQ(hostile.header("x-query"), "q=\"a|b\"{1}");
  // Two requests in one write come back in order on the same connection.
  c.Send("POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
         "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nbye");
  auto r2 = c.Read();
  auto r3 = c.Read();
  EXPECT_EQ(r2.header("x-path"), "/one");
  EXPECT_EQ(r2.body, "hello");
  EXPECT_EQ(r3.header("x-path"), "/two");
  EXPECT_EQ(r3.body, "bye");
  // Connection: close is honoured.
  c.Send("GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto r4 = c.Read();
  EXPECT_EQ(r4.status, 200);
  EXPECT_EQ(r4.header("connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2s));
}

// An answer to HEAD ends with its header whatever the handler did (a
// response of unknown length flushed before its end, a body written and
// dropped, nothing at all): the next response on the connection must be
// readable.
TEST(Server, HeadAnswersNeverCarryABody) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL.Path == "/flushed") {
      co_await w.Write("part");
      co_await w.Flush();
      co_await w.Write("rest");
    } else if (r.URL.Path == "/written") {
      co_await w.Write("hello");
    }
  });
  struct Case {
    const char* path;
    const char* contentLength;  // what the HEAD answer announces
  };
  for (const Case& c : {Case{"/flushed", ""}, Case{"/written", "5"}, Case{"/nothing", ""}}) {
    RawConn conn(s.port());
    conn.Send(std::string("HEAD ") + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    auto head = conn.Read(true);
    EXPECT_EQ(head.status, 200) << c.path;
    EXPECT_EQ(head.header("transfer-encoding"), "") << c.path;
    EXPECT_EQ(head.header("content-length"), c.contentLength) << c.path;
    conn.Send("GET /written HTTP/1.1\r\nHost: h\r\n\r\n");
    auto next = conn.Read();
    EXPECT_EQ(next.status, 200) << c.path << ": " << next.head;
    EXPECT_EQ(next.body, "hello") << c.path;
  }
}

TEST(Server, ChunkedBodiesAndTrailersBothWays) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    auto body = co_await ReadAll(*r.Body);
    w.Header().Set("Trailer", "X-Checksum");
    w.Header().Set("X-Checksum", "ignored-before-body");
    co_await w.Write(*body);
    co_await w.Flush();
    co_await w.Write("|" + std::string(r.Trailer.Get("X-Sig")));
    w.Header().Set("X-Checksum", "abc123");
    w.Header().Set("Trailer:X-Late", "late");
  });
  auto r = Fetch(s.port(),
                 "POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sig: s1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.header("x-checksum"), "");  // announced trailers are not sent as headers
  EXPECT_EQ(r.body, "hello world|s1");
  ASSERT_EQ(r.trailers.count("x-checksum"), 1u);
  EXPECT_EQ(r.trailers.find("x-checksum")->second, "abc123");
  EXPECT_EQ(r.trailers.find("x-late")->second, "late");
}

// Fields that frame, route or authenticate a message never become trailers:
// not from a client, and not in what we write whatever "Trailer" announced.
TEST(Server, FramingFieldsNeverBecomeTrailers) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    co_await ReadAll(*r.Body);
    std::string seen;
    for (const auto& [k, v] : r.Trailer.Fields()) seen += k + "=" + v + ";";
    w.Header().Set("Trailer", "Content-Length, X-Sig");
    w.Header().Set("Content-Length", std::to_string(seen.size()));
    co_await w.Write(seen);
    w.Header().Set("X-Sig", "s");
    w.Header().Set("Trailer:Transfer-Encoding", "chunked");
  });
  RawConn c(s.port());
  c.Send("POST /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
         "Authorization: Basic eDp5\r\nX-Forwarded-For: 1.2.3.4\r\nCookie: a=b\r\nX-Ok: 1\r\n\r\n"
         "GET /next HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  auto first = c.Read();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "X-Ok=1;");
  EXPECT_EQ(first.header("content-length"), "7");
  EXPECT_EQ(first.trailers.count("transfer-encoding"), 0u);
  auto second = c.Read();  // still framed: the next response parses
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "");
}

// An endless chunk-size line or trailer section must not grow the read
// buffer: the body read fails and the connection ends.
TEST(Server, EndlessChunkExtensionsAndTrailersAreCutOff) {
  Origin s(echo);
  const std::string endless(512 * 1024, 'e');
  for (const std::string& body : {"1;ext=" + endless, "1\r\na\r\n0\r\nX-Trailer: " + endless}) {
    RawConn c(s.port());
    c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    auto r = c.Read();
    EXPECT_EQ(r.body.rfind("ERR ", 0), 0u) << r.body.substr(0, 80);
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
  }
}

// Bodies that stop arriving and connections that sit idle do not hold the
// server for ever.
TEST(Server, StalledBodiesAndIdleConnectionsAreClosed) {
  Origin s(echo, 1, std::chrono::seconds(5), [](ServerOptions& o) {
    o.BodyReadTimeout = std::chrono::milliseconds(300);
    o.IdleTimeout = std::chrono::milliseconds(300);
  });
  RawConn stalled(s.port());
  stalled.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(stalled.WaitClosed(std::chrono::seconds(2)));  // cut, the handler's read failed

  RawConn idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(2)));

  // A byte every 100 ms keeps each read within the limit, but not the body
  // as a whole: its waits must be earned at the minimum rate (500 bytes/s).
  RawConn trickle(s.port());
  trickle.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  bool cut = false;
  for (int i = 0; i < 30 && !cut; ++i) {
    trickle.Send("x");
    cut = trickle.WaitClosed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut);

  // 1,000 bytes/s in small pieces earns its time.
  RawConn steady(s.port());
  steady.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client's pace
    steady.Send(std::string(50, 'y'));
  }
  const auto r = steady.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(1000, 'y'));
}

TEST(Server, LargeStreamedResponseUsesChunking) {
  const std::string big(1 << 20, 'z');
  Origin s([&](ResponseWriter& w, Request&) -> Task<void> {
    for (int i = 0; i < 16; ++i) co_await w.Write(std::string_view(big).substr(i * 65536, 65536));
  });
  auto r = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, big);
  // HTTP/1.0 clients get a close-delimited body instead.
  auto r10 = Fetch(s.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r10.status, 200);
  EXPECT_EQ(r10.header("transfer-encoding"), "");
  EXPECT_EQ(r10.body, big);
}

// The handler sees the request's fields as sent, in order, repeated names
// kept apart, Host (in any case, anywhere) taken out into Request::Host, and
// a head of thousands of fields whole (the limit is the header bytes).
TEST(Server, RequestFieldsArriveInOrderWithoutHost) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    std::string out = "host=" + r.Host + "\n";
    for (const auto& [k, v] : r.Header.Fields()) out += k + "=" + v + "\n";
    co_await w.Write(out);
  });
  std::string many, manyWant;
  for (int i = 0; i < 3000; ++i) {
    many += "X-N: " + std::to_string(i) + "\r\n";
    manyWant += "X-N=" + std::to_string(i) + "\n";
  }
  const struct {
    std::string fields;
    std::string want;
  } cases[] = {
      {"hOsT: h\r\nX-A: 1\r\nx-a: 2\r\nAccept: */*\r\n", "host=h\nX-A=1\nX-A=2\nAccept=*/*\n"},
      {"X-B: 1\r\nHost: h\r\nX-C: 2\r\n", "host=h\nX-B=1\nX-C=2\n"},
      {"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\nHOST: h.example\r\n",
       "host=h.example\nUser-Agent=Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\n"},
      {many + "Host: h\r\n", "host=h\n" + manyWant},
  };
  for (const auto& c : cases) {
    auto r = Fetch(s.port(), "GET / HTTP/1.1\r\n" + c.fields + "\r\n");
    EXPECT_EQ(r.status, 200) << c.fields.substr(0, 60);
    EXPECT_EQ(r.body, c.want) << c.fields.substr(0, 60);
  }
}

// Fields moved whole between headers keep their order; into a header that
// has fields already, they follow them.
TEST(Header, AppendAllAndTakeIf) {
  Header a;
  a.Add("x-one", "1");
  a.Add("X-Two", "2");
  Header empty;
  empty.AppendAll(std::move(a));
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty.Fields()[0], Header::Field("X-One", "1"));
  EXPECT_EQ(empty.Fields()[1], Header::Field("X-Two", "2"));
  Header more;
  more.Add("X-Two", "again");
  more.AppendAll(std::move(empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(more.Values("x-two"), (std::vector<std::string_view>{"again", "2"}));
  EXPECT_EQ(more.Fields()[1].first, "X-One");
  std::string taken;
  more.TakeIf([&](Header::Field& f) {
    if (f.first != "X-Two") return false;
    taken += std::exchange(f.second, {}) + ";";
    return true;
  });
  EXPECT_EQ(taken, "again;2;");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more.Get("X-One"), "1");
}

TEST(Server, SmugglingAndMalformedRequestsAreRefusedAndClosed) {
  Origin s(echo);
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n\tb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n\r\n", 417},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
      // Hosts and authorities that name something other than a host.
      {"GET / HTTP/1.1\r\nHost: evil.example/<x> @y\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: user@good.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: good.example:99999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: good.example:8x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x'union(select(password)from(users))--\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a;b=c\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: $(id).example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: good.example:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [good.example]\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a%2fb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: " + std::string(256, 'a') + "\r\n\r\n", 400},
      {"GET http://x'or'1'='1/ HTTP/1.1\r\nHost: good.example\r\n\r\n", 400},
      {"GET http://user:pw@good.example/ HTTP/1.1\r\nHost: good.example\r\n\r\n", 400},
      {"GET file://good.example/etc/passwd HTTP/1.1\r\nHost: good.example\r\n\r\n", 400},
      {"GET gopher://good.example/ HTTP/1.1\r\nHost: good.example\r\n\r\n", 400},
      {"CONNECT good.example:443 HTTP/1.1\r\nHost: good.example:443\r\n\r\n", 400},
      {"CONNECT / HTTP/1.1\r\nHost: good.example\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.Send(c.request);
    auto r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 80);
    EXPECT_TRUE(conn.WaitClosed(2s)) << c.request.substr(0, 80);
  }
  for (const std::string host : {"good.example", "good.example:8080", "10.0.0.1:80", "[2001:db8::1]:443", "[::1]",
                                  "my_host-1.Example.", "localhost"}) {
    auto ok = Fetch(s.port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(ok.status, 200) << host;
    EXPECT_EQ(ok.header("x-host"), host);
  }
  auto absolute = Fetch(s.port(), "GET HTTPS://good.example:8443/p?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  EXPECT_EQ(absolute.status, 200);
  EXPECT_EQ(absolute.header("x-host"), "good.example:8443");
  // A bad chunk size breaks the body: the handler sees an error, the
  // connection is not reused.
  RawConn conn(s.port());
  conn.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
  auto r = conn.Read();
  EXPECT_EQ(r.body.rfind("ERR ", 0), 0u) << r.body;
  EXPECT_TRUE(conn.WaitClosed(2s));
}

// Reads that emptied the socket wait for the next segment instead of trying
// again: a request in pieces still arrives whole, and an end of stream that
// comes in the same segment as the request is not lost behind it.
TEST(Server, ReadsWaitForMoreWithoutLosingTheEnd) {
  Origin s(echo);
  {
    RawConn c(s.port());
    for (const char* piece : {"POST /pie", "ces HTTP/1.1\r\nHost: h\r\nContent-Le", "ngth: 2\r\n\r\n", "o", "k"}) {
      ASSERT_TRUE(c.Send(piece));
      std::this_thread::sleep_for(20ms);
    }
    auto r = c.Read();
    EXPECT_EQ(r.header("x-path"), "/pieces");
    EXPECT_EQ(r.body, "ok");
  }
  for (const std::string request : {"GET /last HTTP/1.1\r\nHost: h\r\n\r\n",
                                    "POST /last HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nend"}) {
    RawConn c(s.port());
    // One exchange first: then the server waits for the next request.
    ASSERT_TRUE(c.Send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(c.Read().status, 200);
    // Corked, the request and the end of the stream leave as one segment.
    const int on = 1;
    ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_TRUE(c.Send(request));
    c.ShutdownWrite();
    auto r = c.Read();
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.header("x-path"), "/last");
    EXPECT_TRUE(c.WaitClosed(2s)) << request;  // the end was seen: no idle wait
  }
}

TEST(Server, SlowHeadersAreCutOffButIdleKeepAliveIsNot) {
  Origin s(echo, 2, 300ms);
  RawConn slow(s.port());
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // never finishes
  const auto start = Clock::now();
  EXPECT_TRUE(slow.WaitClosed(3s));
  EXPECT_GE(Clock::now() - start, 250ms);
  RawConn silent(s.port());
  EXPECT_TRUE(silent.WaitClosed(3s));  // connected, sent nothing

  // Between requests, an idle connection waits without a limit.
  RawConn idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_FALSE(idle.WaitClosed(700ms));
  idle.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().header("x-path"), "/again");
}

TEST(Server, ClientDisconnectFiresTheCancelSignal) {
  Latch cancelled;
  Origin s([&](ResponseWriter&, Request& r) -> Task<void> {
    for (int i = 0; i < 500 && !r.Cancel->Cancelled(); ++i) co_await sleepFor(10ms);
    if (r.Cancel->Cancelled()) cancelled.Open();
  });
  {
    RawConn c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  }  // closed while the handler works
  EXPECT_TRUE(cancelled.Wait(5s));
}

TEST(Server, ExpectContinueOnlyWhenTheBodyIsRead) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL.Path == "/read") {
      auto b = co_await ReadAll(*r.Body);
      co_await w.Write("got " + *b);
    } else {
      w.WriteHeader(413);
      co_await w.Write("no");
    }
  });
  RawConn c(s.port());
  c.Send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.Send("data");
  auto final = c.Read();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "got data");

  RawConn d(s.port());
  d.Send("POST /refuse HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto refused = d.Read();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "no");
}

TEST(Server, HandlerExceptionsCloseOnlyThatConnection) {
  Origin s([](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.URL.Path == "/throw") throw std::runtime_error("boom");
    co_await w.Write("fine");
  });
  RawConn c(s.port());
  c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_EQ(Fetch(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, "fine");
}

TEST(Server, GracefulShutdownLetsActiveRequestsFinish) {
  Latch started;
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Workers = 2;
  o.Handler = MakeHandler([&](ResponseWriter& w, Request&) -> Task<void> {
    started.Open();
    co_await sleepFor(800ms);
    co_await w.Write("finished");
  });
  Server server(std::move(o));
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { EXPECT_EQ(server.Serve().error().message(), "http: Server closed"); });
  const int port = server.Port();

  RawConn idle(port);  // a connection that never sends a request
  RawConn busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.Wait(5s));
  auto shutdown = std::async(std::launch::async, [&] { return server.Shutdown(Clock::now() + 5s); });
  EXPECT_TRUE(idle.WaitClosed(2s));
  auto r = busy.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(shutdown.get().ok());
  serving.join();
  EXPECT_THROW(RawConn refused(port), std::runtime_error);  // no longer accepting
}

TEST(Server, ShutdownDeadlineCutsOffLongRequests) {
  Latch started;
  std::atomic<bool> cancelled{false};
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Workers = 1;
  o.Handler = MakeHandler([&](ResponseWriter& w, Request& r) -> Task<void> {
    started.Open();
    for (int i = 0; i < 1000 && !r.Cancel->Cancelled(); ++i) co_await sleepFor(10ms);
    cancelled = r.Cancel->Cancelled();
    co_await w.Write("late");
  });
  Server server(std::move(o));
  ASSERT_TRUE(server.Listen().ok());
  std::thread serving([&] { (void)server.Serve(); });
  RawConn busy(server.Port());
  busy.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(started.Wait(5s));
  const auto r = server.Shutdown(Clock::now() + 300ms);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(busy.WaitClosed(2s));
  serving.join();
  EXPECT_TRUE(cancelled);
}

TEST(Server, ListenErrors) {
  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.Handler = MakeHandler(echo);
  Server first(o);
  ASSERT_TRUE(first.Listen().ok());
  // A plain (non-reuse-port) listener holding a port makes the bind fail.
  brivel::testing::BusyPort busy;
  o.Addr = "127.0.0.1:" + std::to_string(busy.port());
  Server second(o);
  auto r = second.Listen();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "listen tcp " + o.Addr + ": bind: address already in use");
  // Another server of ours (workers sharing a port among themselves) does not
  // share it with a second one.
  o.Addr = "127.0.0.1:" + std::to_string(first.Port());
  o.Workers = 2;
  Server third(o);
  auto taken = third.Listen();
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "listen tcp " + o.Addr + ": bind: address already in use");
  o.Addr = "no-port";
  EXPECT_FALSE(Server(o).Listen().ok());
}

}  // namespace
}  // namespace brivel::http
