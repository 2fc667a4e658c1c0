#include "proxy/response_buffer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <latch>
#include <random>
#include <thread>

#include "compress/codec.hpp"
#include "proxy/dlp_config.hpp"
#include "support/http_client.hpp"
#include "support/logs.hpp"
#include "support/origin.hpp"
#include "support/recorder.hpp"

namespace brivel::proxy {
namespace {

using brivel::testing::Recorder;
using brivel::testing::RunTask;

TEST(ByteBudget, ConcurrentReservationsNeverPassTheLimit) {
  byteBudget b(1000);
  EXPECT_TRUE(b.tryReserve(0));
  EXPECT_TRUE(b.tryReserve(-5));
  EXPECT_EQ(b.inUse(), 0);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (b.tryReserve(7)) granted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1000 / 7);
  EXPECT_EQ(b.inUse(), 7 * (1000 / 7));
  b.release(7 * (1000 / 7));
  EXPECT_EQ(b.inUse(), 0);
  // The peak stays when the reservations go, and a refused one leaves it.
  EXPECT_EQ(b.peak(), 7 * (1000 / 7));
  EXPECT_TRUE(b.tryReserve(10));
  EXPECT_FALSE(b.tryReserve(991));
  EXPECT_EQ(b.peak(), 7 * (1000 / 7));
  b.release(10);
  EXPECT_EQ(budgetLimitOf(0), 134217728);
  EXPECT_EQ(budgetLimitOf(-1), 134217728);
  EXPECT_EQ(budgetLimitOf(5), 5);
}

TEST(SendRegistry, StalledSendsOfEveryThreadAreCut) {
  // Sends registered on threads of their own (each with its executor) are
  // all seen by one look, cut on their own executors, and gone once they
  // end.
  struct cutRecorder : Recorder {
    std::atomic<bool> cut{false};
    bool SetWriteDeadline(http::Clock::time_point) override {
      cut = true;
      return true;
    }
  };
  constexpr int kThreads = 4;
  sendRegistry registry;
  std::array<cutRecorder, kThreads> writers;
  std::latch registered(kThreads), done(1);
  std::atomic<int> cutOnOwnThread{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      boost::asio::io_context ioc;
      auto work = boost::asio::make_work_guard(ioc);
      {
        const sendRegistry::Registration send = registry.Begin(ioc.get_executor(), writers[t]);
        registered.count_down();
        ioc.run_one_for(std::chrono::seconds(30));  // the cut, posted to this executor
        if (writers[t].cut) cutOnOwnThread.fetch_add(1);
        done.wait();
      }
    });
  }
  registered.wait();
  const http::Clock::time_point now = http::Clock::now();
  EXPECT_EQ(registry.CutStalled(now + std::chrono::hours(1), Duration::zero()), static_cast<size_t>(kThreads));
  done.count_down();
  for (auto& t : threads) t.join();
  EXPECT_EQ(cutOnOwnThread.load(), kThreads);
  // Looked at again later: every send ended and unregistered.
  EXPECT_EQ(registry.CutStalled(now + std::chrono::hours(2), Duration::zero()), 0u);
}

TEST(ResponseBuffer, AnnouncedLengthIsReservedOnceOrRefused) {
  byteBudget budget(10000);
  {
    responseBuffer b(5000, false, &budget);
    b.Header().Set("Content-Length", "3000");
    b.WriteHeader(200);
    EXPECT_EQ(budget.inUse(), 3000);  // the exact size, before any byte
    ASSERT_TRUE(b.write(std::string(3000, 'x')));
    EXPECT_EQ(budget.inUse(), 3000);
  }
  EXPECT_EQ(budget.inUse(), 0);  // the destructor hands it back
  {
    // Above the per-response limit: overflow at once, nothing reserved.
    responseBuffer b(5000, false, &budget);
    b.Header().Set("Content-Length", "5001");
    b.WriteHeader(200);
    EXPECT_TRUE(b.overflow());
    EXPECT_EQ(budget.inUse(), 0);
    EXPECT_EQ(b.write("a").error().message(), "upstream response exceeds the DLP buffer limit");
  }
  {
    // Within the limit but more than the budget has left.
    responseBuffer hog(0, false, &budget);
    hog.Header().Set("Content-Length", "8000");
    hog.WriteHeader(200);
    responseBuffer b(5000, false, &budget);
    b.Header().Set("Content-Length", "4000");
    b.WriteHeader(200);
    EXPECT_TRUE(b.exhausted());
    EXPECT_EQ(b.write("a").error().message(), "DLP buffering budget exhausted");
    EXPECT_EQ(budget.inUse(), 8000);
  }
  EXPECT_EQ(budget.inUse(), 0);
  // Lengths that do not announce a body allocate nothing: bad text, zero,
  // HEAD, and statuses without a body.
  for (auto [cl, status, head] : std::vector<std::tuple<const char*, int, bool>>{
           {"abc", 200, false}, {"0", 200, false}, {"-5", 200, false}, {"12x", 200, false},
           {"100", 200, true}, {"100", 204, false}, {"100", 304, false}}) {
    responseBuffer b(5000, head, &budget);
    b.Header().Set("Content-Length", cl);
    b.WriteHeader(status);
    EXPECT_EQ(budget.inUse(), 0) << cl << " " << status;
  }
}

TEST(ResponseBuffer, GrowsGeometricallyUpToTheLimit) {
  byteBudget budget(1 << 20);
  responseBuffer b(10000, false, &budget);
  ASSERT_TRUE(b.write(std::string(10, 'a')));
  EXPECT_EQ(b.status(), 200);  // Write without WriteHeader answers 200
  EXPECT_EQ(budget.inUse(), 4096);
  ASSERT_TRUE(b.write(std::string(4090, 'b')));
  EXPECT_EQ(budget.inUse(), 8192);
  EXPECT_EQ(b.reserved(), 8192);
  // Doubling is capped at the limit, and a body of exactly the limit fits.
  ASSERT_TRUE(b.write(std::string(10000 - 4100, 'c')));
  EXPECT_EQ(budget.inUse(), 10000);
  EXPECT_EQ(b.body().size(), 10000u);
  EXPECT_EQ(b.body().substr(0, 11), "aaaaaaaaaab");
  // One byte more: overflow, and the memory goes back at once.
  EXPECT_FALSE(b.write("z"));
  EXPECT_TRUE(b.overflow());
  EXPECT_EQ(budget.inUse(), 0);
  EXPECT_TRUE(b.body().empty());
  EXPECT_FALSE(b.write("z"));  // sticky
  b.release();
  b.release();
  EXPECT_EQ(budget.inUse(), 0);
}

TEST(ResponseBuffer, StatusRulesAndExtraReservations) {
  byteBudget budget(5000);
  responseBuffer b(0, false, &budget);
  EXPECT_EQ(b.limit(), 10485760);
  b.WriteHeader(103);  // informational answers are not kept
  b.WriteHeader(201);
  b.WriteHeader(404);
  EXPECT_EQ(b.status(), 201);
  ASSERT_TRUE(b.write("x"));
  EXPECT_TRUE(b.reserveExtra(900));
  EXPECT_EQ(b.reserved(), 4096 + 900);
  EXPECT_FALSE(b.reserveExtra(5));  // 4996 + 5 > 5000
  EXPECT_EQ(budget.inUse(), 4996);
  b.release();
  EXPECT_EQ(budget.inUse(), 0);
  // Without a budget nothing is counted, and nothing is refused.
  responseBuffer unbudgeted(0, false, nullptr);
  EXPECT_TRUE(unbudgeted.reserveExtra(1 << 30));
  ASSERT_TRUE(unbudgeted.write("y"));
}

TEST(ResponseBuffer, EncodedAndPartial) {
  struct Case {
    std::vector<std::string> encodings;
    std::string body;
    bool encoded;
  };
  for (const Case& c : std::vector<Case>{{{}, "b", false},
                                          {{"identity"}, "b", false},
                                          {{"Identity, IDENTITY", " identity "}, "b", false},
                                          {{"gzip"}, "b", true},
                                          {{"identity, br"}, "b", true},
                                          {{", ,"}, "b", false},
                                          {{"gzip"}, "", false}}) {
    responseBuffer b(0, false, nullptr);
    for (const auto& e : c.encodings) b.Header().Add("Content-Encoding", e);
    if (!c.body.empty()) {
      ASSERT_TRUE(b.write(c.body));
    }
    EXPECT_EQ(b.encoded(), c.encoded) << ::testing::PrintToString(c.encodings) << " body=" << c.body;
  }
  for (auto [status, type, partial] : std::vector<std::tuple<int, const char*, bool>>{
           {206, "text/html", true},
           {200, " Multipart/ByteRanges; boundary=x", true},
           {200, "multipart/mixed", false},
           {200, "text/html", false}}) {
    responseBuffer b(0, false, nullptr);
    b.Header().Set("Content-Type", type);
    b.WriteHeader(status);
    EXPECT_EQ(b.partial(), partial) << status << " " << type;
  }
}

TEST(ResponseBuffer, CommitCopiesHeadersSetsLengthAndSendsTrailers) {
  // A masked body: no validators or digests, the new length, no ranges.
  responseBuffer b(0, false, nullptr);
  for (const char* h : {"Etag", "Content-Md5", "Digest", "Content-Digest", "Repr-Digest"}) b.Header().Set(h, "v");
  b.Header().Set("Content-Length", "11");
  b.Header().Set("Accept-Ranges", "bytes");
  b.Header().Add("Set-Cookie", "a=1");
  b.Header().Add("Set-Cookie", "b=2");
  b.Header().Set("Trailer:Etag", "t");
  b.WriteHeader(200);
  ASSERT_TRUE(b.write("secret 1234"));
  b.replaceBody("secret ****XX");
  Recorder w;
  w.h.Set("Set-Cookie", "from-client-writer");
  w.h.Set("X-Kept", "yes");
  RunTask(b.commit(w));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "secret ****XX");
  EXPECT_EQ(w.headerAtStatus.Get("Content-Length"), "13");
  EXPECT_EQ(w.headerAtStatus.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(w.headerAtStatus.Get("X-Kept"), "yes");
  for (const char* h : {"Etag", "Content-Md5", "Digest", "Content-Digest", "Repr-Digest", "Accept-Ranges", "Trailer:Etag"}) {
    EXPECT_FALSE(w.h.Has(h)) << h;
  }

  // Announced and unannounced trailers go out after the body, and the
  // response keeps no length of its own.
  responseBuffer t(0, false, nullptr);
  t.Header().Set("Trailer", "x-sum, ");
  t.Header().Set("Content-Length", "4");
  ASSERT_TRUE(t.write("body"));
  t.Header().Set("X-Sum", "42");
  t.Header().Set("Trailer:X-Late", "7");
  Recorder tw;
  RunTask(t.commit(tw));
  EXPECT_EQ(tw.headerAtStatus.Get("Content-Length"), "4");  // as the upstream sent it

  // Announcing a framing field as a trailer keeps it in the header, with
  // the body's own value.
  responseBuffer framing(0, false, nullptr);
  framing.Header().Set("Trailer", "Content-Length, X-Sum");
  framing.Header().Set("Content-Length", "99");
  ASSERT_TRUE(framing.write("body"));
  framing.Header().Set("X-Sum", "1");
  Recorder fw;
  RunTask(framing.commit(fw));
  EXPECT_EQ(fw.headerAtStatus.Get("Content-Length"), "4");
  EXPECT_EQ(fw.h.Values("Content-Length").size(), 1u);  // not repeated after the body
  EXPECT_FALSE(fw.headerAtStatus.Has("X-Sum"));
  EXPECT_EQ(fw.h.Get("X-Sum"), "1");

  // A length that disagrees with the captured body never goes out.
  responseBuffer lying(0, false, nullptr);
  lying.Header().Set("Trailer", "X-Sum");
  lying.Header().Set("Content-Length", "9");
  ASSERT_TRUE(lying.write("body"));
  Recorder lw;
  RunTask(lying.commit(lw));
  EXPECT_EQ(lw.headerAtStatus.Get("Content-Length"), "4");
  EXPECT_FALSE(tw.headerAtStatus.Has("X-Sum"));
  EXPECT_FALSE(tw.headerAtStatus.Has("Trailer:X-Late"));
  EXPECT_EQ(tw.h.Get("X-Sum"), "42");
  EXPECT_EQ(tw.h.Get("Trailer:X-Late"), "7");

  // HEAD keeps the upstream's length; 204 and 304 get none.
  for (auto [status, head, want] : std::vector<std::tuple<int, bool, const char*>>{
           {200, true, "99"}, {204, false, ""}, {304, false, ""}}) {
    responseBuffer h(0, head, nullptr);
    if (status == 200) h.Header().Set("Content-Length", "99");
    h.WriteHeader(status);
    Recorder hw;
    RunTask(h.commit(hw));
    EXPECT_EQ(hw.headerAtStatus.Get("Content-Length"), want) << status;
    EXPECT_EQ(hw.status, status);
  }
}

// A routed buffer as the reverse proxy drives it (header, writes, flushes,
// trailers after the body): a streamed answer reaches the client writer as
// it comes, the held first bytes of an untyped body first, its trailers at
// the end, nothing in the budget; a discarded part refuses its bytes.
TEST(ResponseBuffer, RoutedAnswersPassThroughOrAreHeld) {
  struct Step {
    const char* name;
    ResponseRoute atHeader;  // what the router says before any byte
    ResponseRoute atHead;    // and once the first bytes are there
    std::vector<std::string> writes;
    ResponseRoute want;
    std::string clientBody;  // what the client writer got
  };
  const std::string kib(kSniffBytes, 'k');
  const Step steps[] = {
      {"typed stream", ResponseRoute::kStream, ResponseRoute::kStream, {"ab", "cd"}, ResponseRoute::kStream, "abcd"},
      {"sniffed stream", ResponseRoute::kUndecided, ResponseRoute::kStream, {"ab", kib, "cd"}, ResponseRoute::kStream,
       "ab" + kib + "cd"},
      {"sniffed, inspected", ResponseRoute::kUndecided, ResponseRoute::kInspect, {"ab", kib}, ResponseRoute::kInspect,
       ""},
      {"short, streamed at the end", ResponseRoute::kUndecided, ResponseRoute::kStream, {"ab"}, ResponseRoute::kStream,
       "ab"},
      {"inspected", ResponseRoute::kInspect, ResponseRoute::kInspect, {"ab"}, ResponseRoute::kInspect, ""},
  };
  for (const Step& s : steps) {
    byteBudget budget(1 << 20);
    Recorder client;
    responseBuffer b(1 << 20, false, &budget);
    int asked = 0;
    b.routeTo(
        client,
        [&](int status, const http::Header& h, std::string_view head, bool complete) {
          ++asked;
          EXPECT_EQ(status, 206) << s.name;
          EXPECT_EQ(h.Get("Accept-Ranges"), "bytes") << s.name;
          return head.empty() && !complete ? s.atHeader : s.atHead;
        },
        Duration(0));
    b.Header().Set("Accept-Ranges", "bytes");
    b.Header().Set("Trailer", "X-Sum");
    b.WriteHeader(206);
    bool ok = true;
    brivel::testing::RunTask([&]() -> http::Task<void> {
      for (const auto& w : s.writes) ok = ok && co_await b.Write(w);
      ok = ok && co_await b.Flush();
      b.Header().Set("X-Sum", "1");
      co_await b.finish(true);
    }());
    EXPECT_TRUE(ok) << s.name;
    EXPECT_EQ(b.route(), s.want) << s.name;
    EXPECT_EQ(client.body, s.clientBody) << s.name;
    EXPECT_LE(asked, 2) << s.name;
    if (s.want == ResponseRoute::kStream) {
      EXPECT_EQ(client.status, 206) << s.name;
      EXPECT_EQ(client.h.Get("Accept-Ranges"), "bytes") << s.name;
      EXPECT_EQ(client.h.Get("X-Sum"), "1") << s.name;
      EXPECT_EQ(b.streamed(), static_cast<int64_t>(s.clientBody.size())) << s.name;
      EXPECT_TRUE(b.body().empty()) << s.name;
    } else {
      EXPECT_EQ(client.status, 0) << s.name;
      EXPECT_EQ(b.body(), s.writes.size() == 1 ? s.writes[0] : "ab" + kib) << s.name;
    }
    b.release();
    EXPECT_EQ(budget.inUse(), 0) << s.name;
  }

  // A part to be fetched again: its bytes are refused and nothing is kept.
  byteBudget budget(1 << 20);
  Recorder client;
  responseBuffer b(1 << 20, false, &budget);
  b.routeTo(client, [](int, const http::Header&, std::string_view, bool) { return ResponseRoute::kRefetch; },
            Duration(0));
  b.WriteHeader(206);
  const auto r = brivel::testing::RunTask(b.Write("part"));
  EXPECT_TRUE(r.error().Is(errRefetchWhole));
  EXPECT_EQ(budget.inUse(), 0);
  EXPECT_EQ(client.status, 0);
}

// A gzip coder that fails at one step: the third write, the second flush,
// the end, or the body coded whole (kNever: it does not fail). It counts
// the bodies it was given whole.
class FailingCoder final : public compress::Encoder {
 public:
  enum class Step { kNever, kWrite, kFlush, kFinish, kWhole };
  FailingCoder(Step at, std::atomic<int>* wholes)
      : at_(at), wholes_(wholes), real_(std::move(compress::MakeEncoder(compress::Coding::kGzip, {})).value()) {}
  compress::Coding coding() const override { return compress::Coding::kGzip; }
  Result<void> Write(std::string_view in, std::string& out) override {
    if (at_ == Step::kWrite && ++writes_ == 3) return Error("deflate failed (-2)");
    return real_->Write(in, out);
  }
  Result<void> Flush(std::string& out) override {
    if (at_ == Step::kFlush && ++flushes_ == 2) return Error("deflate failed (-2)");
    return real_->Flush(out);
  }
  Result<void> Finish(std::string& out) override {
    if (at_ == Step::kFinish) return Error("deflate failed (-2)");
    return real_->Finish(out);
  }
  Result<void> WriteWhole(std::string_view in, std::string& out) override {
    ++*wholes_;
    if (at_ == Step::kWhole) return Error("libdeflate_gzip_compress failed");
    return real_->WriteWhole(in, out);
  }
  size_t MemoryBytes() const override { return real_->MemoryBytes(); }

 private:
  Step at_;
  std::atomic<int>* wholes_;
  int writes_ = 0;
  int flushes_ = 0;
  std::unique_ptr<compress::Encoder> real_;
};

// A coder that fails while a streamed answer is coded, mid-way or at its
// end: the client, on a real connection, sees the connection closed short
// of the chunked body's end (never a complete answer missing the end of its
// coding), and the buffer says why. The same answer with a coder that does
// not fail ends with its last chunk and decodes whole. A body of declared
// length, in one write or several, is given to the coder whole once it is
// all there (and only then) and goes out with its coded length; a failure
// of that one pass cuts the answer the same way. A flush before the end
// (the upstream paused) makes it stream as any other body.
TEST(ResponseBuffer, ACoderThatFailsCutsTheStreamedAnswer) {
  const std::string chunk(20000, 'p');
  struct Case {
    const char* name;
    FailingCoder::Step at;
    bool declared;  // Content-Length given, the body in `parts` writes
    int parts = 1;
    bool flushes = false;  // a flush after each of those writes (the upstream paused)
  };
  const Case cases[] = {{"no failure", FailingCoder::Step::kNever, false},
                        {"a write", FailingCoder::Step::kWrite, false},
                        {"a flush", FailingCoder::Step::kFlush, false},
                        {"the end", FailingCoder::Step::kFinish, false},
                        {"whole, no failure", FailingCoder::Step::kNever, true},
                        {"whole, in three reads", FailingCoder::Step::kNever, true, 3},
                        {"declared, flushed after each of three reads", FailingCoder::Step::kNever, true, 3, true},
                        {"whole, the one pass", FailingCoder::Step::kWhole, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Coded in one pass and sent with its length: a declared body that no
    // flush made stream.
    const bool whole = c.declared && !c.flushes;
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::atomic<int> wholes{0};
    brivel::testing::Origin front([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      responseBuffer b(1 << 20, false, nullptr);
      b.routeTo(
          w, [](int, const http::Header&, std::string_view, bool) { return ResponseRoute::kStream; }, Duration(0));
      b.codeStreamWith([&](int, http::Header& h) {
        DescribeCodedBody(h, "gzip");
        return std::make_unique<FailingCoder>(c.at, &wholes);
      });
      b.Header().Set("Content-Type", "text/html");
      if (c.declared) b.Header().Set("Content-Length", std::to_string(chunk.size()));
      b.WriteHeader(200);
      // As the reverse proxy drives a body of unknown length: a flush after
      // every write, an abort when either fails; one of known length
      // without flushes.
      bool ok = true;
      for (size_t at = 0, step = chunk.size() / c.parts + 1; c.declared && ok && at < chunk.size(); at += step) {
        ok = static_cast<bool>(co_await b.Write(std::string_view(chunk).substr(at, step)));
        if (ok && c.flushes) ok = static_cast<bool>(co_await b.Flush());
      }
      for (int i = 0; i < 4 && ok && !c.declared; ++i) ok = co_await b.Write(chunk) && co_await b.Flush();
      if (!ok) b.Abort();
      co_await b.finish(ok);
      failed = b.codingFailure().has_value();
      done = true;
    });
    brivel::testing::RawConn conn(front.port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string raw;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (c.at != FailingCoder::Step::kNever) continue;
      if (raw.ends_with("\r\n0\r\n\r\n")) break;
      // Coded whole, a short answer goes out with its length.
      const size_t headEnd = raw.find("\r\n\r\n");
      const size_t at = raw.find("Content-Length: ");
      if (headEnd != std::string::npos && at != std::string::npos && at < headEnd &&
          raw.size() >= headEnd + 4 + std::stoul(raw.substr(at + 16))) {
        break;
      }
    }
    ASSERT_TRUE(brivel::testing::Eventually([&] { return done.load(); }));
    EXPECT_EQ(wholes.load(), whole ? 1 : 0);
    EXPECT_EQ(failed.load(), c.at != FailingCoder::Step::kNever);
    const size_t end = raw.find("\r\n\r\n");
    if (c.at != FailingCoder::Step::kNever && whole) {
      // Nothing went out yet when the one pass failed: the connection
      // closes without an answer.
      EXPECT_EQ(raw, "");
      continue;
    }
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, end);
    EXPECT_NE(raw.find("Content-Encoding: gzip\r\n"), std::string::npos) << raw.substr(0, end);
    // Coded whole, the answer has its length; otherwise it is chunked.
    EXPECT_EQ(raw.find("Transfer-Encoding: chunked\r\n") == std::string::npos, whole) << raw.substr(0, end);
    if (c.at != FailingCoder::Step::kNever) {
      EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n")) << "a cut coded body ended as a complete one";
      continue;
    }
    std::string coded;
    if (whole) coded = raw.substr(end + 4);
    // Unchunked and decoded, the body is what was written.
    for (size_t at = end + 4; !whole;) {
      const size_t eol = raw.find("\r\n", at);
      ASSERT_NE(eol, std::string::npos);
      const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      coded += raw.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    compress::BodyDecoder dec({"gzip"}, {});
    std::string plain;
    EXPECT_EQ(dec.Write(coded, plain), compress::DecodeStatus::kOk);
    EXPECT_EQ(dec.Finish(plain), compress::DecodeStatus::kDone);
    EXPECT_EQ(plain, c.declared ? chunk : chunk + chunk + chunk + chunk);
  }
}

// Trailers that come after a body coded whole (an HTTP/2 upstream may send
// them after a body of declared length without announcing them) reach a
// client on HTTP/1.1: the answer then goes out chunked, the trailers in its
// last chunk; without them it keeps its coded length. Either way the body
// decodes to what was written: a page that barely compresses (its coded
// bytes more than the client's writer holds back to learn the length
// itself) and one that codes to a few bytes.
TEST(ResponseBuffer, ABodyCodedWholeKeepsTheTrailersAfterIt) {
  std::string random(20000, '\0');
  std::mt19937 rng(7);
  for (char& c : random) c = static_cast<char>('a' + rng() % 26);
  for (const auto& [page, trailer] : {std::pair{random, true}, std::pair{random, false},
                                      std::pair{std::string(20000, 'p'), true}, std::pair{std::string(20000, 'p'), false}}) {
    SCOPED_TRACE(std::string(trailer ? "a trailer after the body, " : "no trailer, ") +
                 (page == random ? "random" : "repeated"));
    std::atomic<bool> done{false};
    brivel::testing::Origin front([&](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
      responseBuffer b(1 << 20, false, nullptr);
      b.routeTo(
          w, [](int, const http::Header&, std::string_view, bool) { return ResponseRoute::kStream; }, Duration(0));
      b.codeStreamWith([](int, http::Header& h) {
        DescribeCodedBody(h, "gzip");
        return std::move(compress::MakeEncoder(compress::Coding::kGzip, {})).value();
      });
      b.Header().Set("Content-Type", "text/html");
      b.Header().Set("Content-Length", std::to_string(page.size()));
      b.WriteHeader(200);
      const bool ok = static_cast<bool>(co_await b.Write(page));
      // As the reverse proxy adds an upstream's trailer it did not announce.
      if (trailer) b.Header().Add(std::string(http::kTrailerPrefix) + "X-Sum", "7");
      co_await b.finish(ok);
      done = true;
    });
    brivel::testing::RawConn conn(front.port());
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string raw;
    char buf[65536];
    size_t end = std::string::npos;
    bool chunked = false;
    for (;;) {
      const ssize_t n = ::recv(conn.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
      end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::string head = raw.substr(0, end + 2);
      chunked = head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
      if (chunked) {
        if (raw.find("\r\n0\r\n", end) != std::string::npos && raw.ends_with("\r\n\r\n")) break;
        continue;
      }
      const size_t at = head.find("Content-Length: ");
      ASSERT_NE(at, std::string::npos) << head;
      if (raw.size() >= end + 4 + std::stoul(head.substr(at + 16))) break;
    }
    ASSERT_TRUE(brivel::testing::Eventually([&] { return done.load(); }));
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(chunked, trailer) << raw.substr(0, end);
    std::string coded;
    std::string tail;
    if (chunked) {
      for (size_t at = end + 4;;) {
        const size_t eol = raw.find("\r\n", at);
        ASSERT_NE(eol, std::string::npos);
        const size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (n == 0) {
          tail = raw.substr(eol + 2);
          break;
        }
        coded += raw.substr(eol + 2, n);
        at = eol + 2 + n + 2;
      }
    } else {
      coded = raw.substr(end + 4);
    }
    EXPECT_EQ(tail, trailer ? "X-Sum: 7\r\n\r\n" : "");
    compress::BodyDecoder dec({"gzip"}, {});
    std::string plain;
    EXPECT_EQ(dec.Write(coded, plain), compress::DecodeStatus::kOk);
    EXPECT_EQ(dec.Finish(plain), compress::DecodeStatus::kDone);
    EXPECT_EQ(plain, page);
  }
}

}  // namespace
}  // namespace brivel::proxy
