// An HTTP/2 client scripted by the fuzz input, talking to the server's HTTP/2
// codec over an in-memory byte stream, with a handler that reads each request
// body whole (as the screening does) and answers with a body and a trailer.
// Beyond "no crash", it checks the memory bounds and the liveness the codec
// promises whatever the client does:
//  - header lists: the decoded fields handlers see stay under MaxHeaderBytes
//    per stream and 2 x MaxHeaderBytes over the connection's live streams;
//  - request bodies: the bytes handlers hold (read and not let go) stay under
//    the server's budget (plus one read) and the connection's (16 MiB plus
//    two bodies), at most two streams read an unfinished body at once, the
//    windows of admitted streams stay within a quarter of the server's
//    budget (one window at least), and the server's counts return to 0;
//  - responses: the bytes handlers wrote that the client has not received
//    stay under a send buffer per stream plus one socket write, also while
//    the client reads nothing;
//  - handlers: with the server's count of running handlers used up, the
//    connection runs at most 4, and every count returns to 0;
//  - a client that stops reading: once a socket write is stuck, the next
//    sweep past the no-progress limit cuts the connection;
//  - progress: a plain request after the hostile part is answered unless the
//    connection was ended, a silent client is let go within a bounded number
//    of sweeps, and every input ends within a bounded amount of work.
//
// Time is driven, not waited for: a "tick" runs the connection's sweep as if
// it came late (past every limit) and lets every handler's write deadline
// pass, so inputs stay fast and deterministic.
//
// Input: one byte of settings (0x01 a small server body budget, 0x02 a
// silent end, 0x04 the client acknowledges settings, 0x08 it opens windows
// for what it receives, 0x10 no handlers beyond the connection's own 4),
// then operations (see Harness::step).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/h2_common.hpp"
#include "http/server_conn.hpp"

namespace asio = boost::asio;
using namespace brivel;
using namespace brivel::http;

namespace {

using error_code = boost::system::error_code;

// Small limits keep inputs small: a header list of 2 KiB per stream (4 KiB
// over the connection), a server body budget of 64 KiB when the input asks.
constexpr size_t kMaxHeaderBytes = 2048;
constexpr size_t kSmallServerBudget = 64 * 1024;
// The server's bounds as documented (server_h2.cpp); the fuzzer checks
// against them, so a change there must be mirrored here.
constexpr size_t kConnectionBodyBudget = size_t{16} << 20;
constexpr size_t kBodyChargeCap = size_t{16} << 20;
constexpr int kBodyReaders = 2;
constexpr size_t kHandlersPerConnection = 4;
constexpr size_t kSendBuffer = h2::kSendBuffer;
constexpr size_t kConnectionSendBudget = 2 * kSendBuffer;
// One socket write: frames gathered up to 64 KiB, and the DATA frame (up to
// 16 KiB of body) that took the batch past it.
constexpr size_t kWriteBatch = 64 * 1024 + 16384;
constexpr size_t kMaxStreams = 100;
// ReadAll reads 16 KiB at a time: what one read may take past the server's
// budget.
constexpr size_t kReadChunk = 16384;
// Bodies that arrive whole before their stream is admitted, each within a
// stream's window before the client acknowledged our settings (nghttp2's
// default, 64 KiB), held by at most about every live stream at once.
constexpr size_t kWholeBodies = (kMaxStreams + 28) * 65535;

// Work limits: what the client may make the server receive, and how much
// event loop work one input may cost before it counts as a hang.
constexpr size_t kMaxClientBytes = size_t{40} << 20;
constexpr size_t kMaxHandlerRuns = 20'000'000;
constexpr int kMaxSettleRounds = 20000;
// Sweeps a silent client may take before the connection must be gone: the
// streams waiting to read are reset two at a time (each admitted one stalls
// in turn), then the idle GOAWAY, then the close.
constexpr int kMaxTicks = static_cast<int>(kMaxStreams) / kBodyReaders + 8;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "h2 invariant broken: %s\n", what);
  std::abort();
}

// ---- the wire between the client and the codec ----

struct Wire {
  explicit Wire(asio::io_context& ioc) : readWake(ioc), writeWake(ioc) {}
  std::string toServer;  // sent by the client, not yet read by the server
  size_t toServerPos = 0;
  bool clientEOF = false;
  std::string fromServer;  // accepted from the server, not yet parsed
  std::string leftServer;  // likewise, not yet tallied (Harness::checkOutput)
  bool reading = true;     // the client reads what the server writes
  size_t allowance = 0;    // what a client that does not read still accepts (socket buffers)
  bool writeBlocked = false;
  bool closed = false;
  bool serverShut = false;
  asio::steady_timer readWake, writeWake;
};

// The codec's side: reads what the client sent, writes into what the client
// accepts; a client that does not read makes writes wait until the
// connection is closed.
class FuzzStream : public h2::ByteStream {
 public:
  explicit FuzzStream(Wire& w) : w_(w) {}

  Task<std::tuple<error_code, size_t>> ReadSome(asio::mutable_buffer b) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // never inline, like a socket
    for (;;) {
      if (w_.closed) co_return std::tuple{error_code(asio::error::operation_aborted), size_t{0}};
      const size_t avail = w_.toServer.size() - w_.toServerPos;
      if (avail > 0) {
        const size_t n = std::min(avail, b.size());
        std::memcpy(b.data(), w_.toServer.data() + w_.toServerPos, n);
        w_.toServerPos += n;
        if (w_.toServerPos == w_.toServer.size()) {
          w_.toServer.clear();
          w_.toServerPos = 0;
        }
        co_return std::tuple{error_code(), n};
      }
      if (w_.clientEOF) co_return std::tuple{error_code(asio::error::eof), size_t{0}};
      w_.readWake.expires_at(Clock::time_point::max());
      co_await w_.readWake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  Task<std::tuple<error_code, size_t>> WriteSome(asio::const_buffer b) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
      if (w_.closed || w_.serverShut) co_return std::tuple{error_code(asio::error::broken_pipe), size_t{0}};
      size_t n = b.size();
      if (!w_.reading) n = std::min(n, w_.allowance);
      if (n > 0) {
        if (!w_.reading) w_.allowance -= n;
        w_.fromServer.append(static_cast<const char*>(b.data()), n);
        w_.leftServer.append(static_cast<const char*>(b.data()), n);
        co_return std::tuple{error_code(), n};
      }
      w_.writeBlocked = true;
      w_.writeWake.expires_at(Clock::time_point::max());
      co_await w_.writeWake.async_wait(asio::as_tuple(asio::use_awaitable));
      w_.writeBlocked = false;
    }
  }
  void ShutdownSend() override { w_.serverShut = true; }
  void Close() override {
    w_.closed = true;
    w_.readWake.cancel();
    w_.writeWake.cancel();
  }
  void Abort() override { Close(); }

 private:
  Wire& w_;
};

// ---- HPACK, as much as the client needs ----

void PutInt(std::string& out, uint8_t first, int prefix, size_t v) {
  const size_t max = (size_t{1} << prefix) - 1;
  if (v < max) {
    out += static_cast<char>(first | v);
    return;
  }
  out += static_cast<char>(first | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>(0x80 | (v & 0x7f));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutInt(out, 0, 7, s.size());
  out += s;
}

// Literal without indexing: the server's table is touched only by the
// fields inserted on purpose (Literal with indexing).
void Literal(std::string& out, std::string_view name, std::string_view value, bool index = false) {
  out += static_cast<char>(index ? 0x40 : 0x00);
  PutString(out, name);
  PutString(out, value);
}

void Frame(std::string& out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const size_t n = payload.size();
  const char head[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>((stream >> 24) & 0x7f),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(head, 9);
  out.append(payload);
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;

// The stream of a request path "/h2/<id>": what the client put there, so
// the handler can tell its stream.
int32_t StreamOfPath(std::string_view path) {
  if (path.substr(0, 4) != "/h2/") return 0;
  int32_t id = 0;
  for (char c : path.substr(4)) {
    if (c < '0' || c > '9' || id > 100'000'000) return 0;
    id = id * 10 + (c - '0');
  }
  return id;
}

size_t FieldBytes(const Header& h) {
  size_t n = 0;
  for (const auto& [k, v] : h.Fields()) n += k.size() + v.size() + 32;
  return n;
}

// ---- the test ----

class Harness {
 public:
  Harness(const uint8_t* data, size_t size) : in_(data), left_(size) {}

  void Run();

 private:
  // What a handler holds, given back when it ends however it ends (also
  // when its coroutine is destroyed with the worker).
  struct Held {
    Harness& h;
    int32_t id;
    size_t headerBytes = 0;
    size_t bodyBytes = 0;  // counted as the server counts: at most kBodyChargeCap per body
    ResponseWriter* writer;
    ~Held() {
      h.liveHeaderBytes_ -= headerBytes;
      h.heldBodyBytes_ -= bodyBytes;
      h.unfinishedReaders_.erase(id);
      h.writers_.erase(writer);
    }
  };

  // The request body as ReadAll sees it, counting what the handler takes.
  class CountingBody : public BodyReader {
   public:
    CountingBody(BodyReader& b, Held& held) : b_(b), held_(held) {}
    Task<Result<size_t>> Read(std::span<char> buf) override {
      auto n = co_await b_.Read(buf);
      Harness& h = held_.h;
      if (!n || *n == 0) {
        h.unfinishedReaders_.erase(held_.id);
        co_return n;
      }
      const size_t charge = std::min(*n, kBodyChargeCap - std::min(kBodyChargeCap, held_.bodyBytes));
      held_.bodyBytes += charge;
      h.heldBodyBytes_ += charge;
      if (h.heldBodyBytes_ > h.srv_.opts.MaxBodyBytesHeld + kReadChunk) Fail("body bytes held over the server's budget");
      if (h.heldBodyBytes_ > kConnectionBodyBudget + kBodyReaders * kBodyChargeCap + kWholeBodies) {
        Fail("body bytes held over the connection's budget");
      }
      // Taking bytes of a body the client has not finished needs one of the
      // reader places.
      if (held_.id != 0 && !h.clientEnded(held_.id)) h.unfinishedReaders_.insert(held_.id);
      int unfinished = 0;
      for (int32_t id : h.unfinishedReaders_) unfinished += h.clientEnded(id) ? 0 : 1;
      if (unfinished > kBodyReaders) Fail("more streams read an unfinished body than there are reader places");
      co_return n;
    }

   private:
    BodyReader& b_;
    Held& held_;
  };

  Task<void> serve(ResponseWriter& w, Request& r);
  void step(uint8_t op);
  uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *in_++;
  }
  bool open() const { return !wire_->closed; }
  struct ClientStream;
  ClientStream& stream(uint32_t id);
  bool clientEnded(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() || it->second.ended;
  }

  // Client side.
  uint32_t pickStream(uint8_t sel);
  void send(std::string bytes);
  void sendHeaders(uint32_t id, uint8_t flags, uint8_t big, uint8_t refs, uint8_t reply);
  void sendData(uint32_t id, uint8_t flags, size_t want);
  void parseServer();
  void settle();
  void pollAll();
  void tick();
  uint32_t normalRequest();
  void checkOutput();

  const uint8_t* in_;
  size_t left_;

  Server::Impl srv_;
  Worker* worker_ = nullptr;
  Wire* wire_ = nullptr;
  size_t handlerRuns_ = 0;
  size_t clientBytes_ = 0;

  // What handlers see and hold.
  size_t liveHeaderBytes_ = 0;
  size_t heldBodyBytes_ = 0;
  std::set<int32_t> unfinishedReaders_;
  std::set<ResponseWriter*> writers_;
  std::map<int32_t, size_t> written_;
  std::set<int32_t> abandoned_;  // streams whose writer gave up

  // The client's view of the connection.
  struct ClientStream {
    int64_t window = 65535;  // what the client may send
    bool ended = false;      // the client sent END_STREAM
    bool dead = false;       // reset either way: its response bytes are dropped
    bool answered = false;
  };
  std::map<uint32_t, ClientStream> streams_;
  // What left the server for each stream, read or not: the wire took it.
  struct Departed {
    size_t body = 0;
    bool reset = false;  // the server reset the stream and dropped the rest
  };
  std::map<uint32_t, Departed> departed_;
  uint32_t nextStream_ = 1;
  int64_t connWindow_ = 65535;
  int64_t initialWindow_ = 65535;
  bool ackSettings_ = false;
  bool autoWindow_ = false;
  bool handlersLimited_ = false;  // the server's count of running handlers is used up
  bool goawayRecv_ = false;
  bool clientGoaway_ = false;
};

Harness::ClientStream& Harness::stream(uint32_t id) {
  auto [it, fresh] = streams_.try_emplace(id);
  if (fresh) it->second.window = initialWindow_;
  return it->second;
}

Task<void> Harness::serve(ResponseWriter& w, Request& r) {
  Held held{*this, StreamOfPath(r.RequestURI), 0, 0, &w};
  writers_.insert(&w);
  if (handlersLimited_ && writers_.size() > kHandlersPerConnection) {
    Fail("more handlers run than a connection may run past the server's count");
  }
  // The decoded fields as the handler sees them, in the server's measure
  // (name, value and 32 per field); the pseudo-header names stand in for
  // method, target and authority.
  held.headerBytes = 7 + r.Method.size() + 32 + 5 + r.RequestURI.size() + 32 + FieldBytes(r.Header);
  if (!r.Host.empty()) held.headerBytes += 10 + r.Host.size() + 32;
  liveHeaderBytes_ += held.headerBytes;
  if (held.headerBytes > kMaxHeaderBytes) Fail("a header list over MaxHeaderBytes reached the handler");
  if (liveHeaderBytes_ > 2 * kMaxHeaderBytes) Fail("header lists of live streams over 2 x MaxHeaderBytes");

  CountingBody body(*r.Body, held);
  auto got = co_await ReadAll(body);
  // Trailers arrive with the end of the body and count with the header list.
  const size_t trailer = FieldBytes(r.Trailer);
  held.headerBytes += trailer;
  liveHeaderBytes_ += trailer;
  if (held.headerBytes > kMaxHeaderBytes) Fail("a header list and trailer over MaxHeaderBytes reached the handler");
  if (liveHeaderBytes_ > 2 * kMaxHeaderBytes) Fail("header lists of live streams over 2 x MaxHeaderBytes");

  size_t reply = 0;
  for (char c : r.Header.Get("X-Reply").substr(0, 3)) reply = reply * 10 + static_cast<size_t>(c >= '0' && c <= '9' ? c - '0' : 0);
  reply = std::min<size_t>(reply, 255) * 1024;
  w.Header().Set("Trailer", "X-Sum");
  if (!got) {
    (void)co_await w.Write("error");
  } else if (reply == 0) {
    (void)co_await w.Write(std::string_view(*got).substr(0, 100));
  }
  static const std::string kChunk(8192, 'r');
  while (reply > 0 && got) {
    const size_t n = std::min(reply, kChunk.size());
    if (!co_await w.Write(std::string_view(kChunk).substr(0, n))) {
      // The server resets the stream and drops what it still holds of it,
      // though the reset may wait behind a stuck socket write.
      if (held.id != 0) abandoned_.insert(held.id);
      break;
    }
    if (held.id != 0) written_[held.id] += n;
    reply -= n;
  }
  w.Header().Set("X-Sum", std::to_string(got ? got->size() : 0));
}

uint32_t Harness::pickStream(uint8_t sel) {
  if (sel == 0xff || (sel < 0x80 && streams_.empty())) {
    const uint32_t id = nextStream_;
    nextStream_ += 2;
    return id;
  }
  if (sel == 0xfe) return 0;
  if (sel & 0x80) {
    const uint32_t id = 2 * (sel & 0x7f) + 1;
    nextStream_ = std::max(nextStream_, id + 2);
    return id;
  }
  auto it = streams_.begin();
  std::advance(it, sel % streams_.size());
  return it->first;
}

void Harness::send(std::string bytes) {
  if (!open() || bytes.empty()) return;
  clientBytes_ += bytes.size();
  wire_->toServer += bytes;
  wire_->readWake.cancel();
  settle();
}

// A header block. Flags: 0x01 END_STREAM, 0x02 split into a CONTINUATION,
// 0x04 POST, 0x08 insert a large field into the table (big x 8 bytes), 0x10
// trailer fields (no pseudo-headers), 0x20 expect 100-continue, 0x40 leave
// the block unfinished, 0x80 cookie crumbs. refs (up to 15): references to
// the newest table entry, each decoded in full; more would only cost time, a
// list of 2 KiB being too large already.
void Harness::sendHeaders(uint32_t id, uint8_t flags, uint8_t big, uint8_t refs, uint8_t reply) {
  std::string block;
  if ((flags & 0x10) == 0) {
    block += static_cast<char>((flags & 0x04) ? 0x83 : 0x82);  // :method POST / GET
    block += static_cast<char>(0x87);                           // :scheme https
    Literal(block, ":path", "/h2/" + std::to_string(id));
    Literal(block, ":authority", "fuzz.test");
    if (reply != 0) Literal(block, "x-reply", std::to_string(reply));
    if (flags & 0x20) Literal(block, "expect", "100-continue");
    if (flags & 0x80) {
      Literal(block, "cookie", "a=1");
      Literal(block, "cookie", "b=2");
    }
  } else {
    Literal(block, "x-trailer", "t");
  }
  if (flags & 0x08) {
    // Fits the table (4096 bytes with its 32 per entry), so index 62 is it.
    const size_t n = size_t{big} * 8;
    Literal(block, "x-big", std::string(n, 'b'), true);
  }
  for (int i = 0; i < refs % 16; ++i) block += static_cast<char>(0x80 | 62);

  std::string out;
  const uint8_t end = (flags & 0x01) ? kEndStream : 0;
  if (flags & 0x40) {
    Frame(out, kHeaders, end, id, block);
  } else if (flags & 0x02) {
    const size_t half = block.size() / 2;
    Frame(out, kHeaders, end, id, std::string_view(block).substr(0, half));
    Frame(out, kContinuation, kEndHeaders, id, std::string_view(block).substr(half));
  } else {
    Frame(out, kHeaders, end | kEndHeaders, id, block);
  }
  auto& s = stream(id);
  s.ended = s.ended || (flags & 0x01);
  send(std::move(out));
}

// Body bytes: within the windows the server gave (sent as they open, for as
// long as they do), or (0x02) regardless of them. 0x01 ends the stream,
// 0x04 pads the frames.
void Harness::sendData(uint32_t id, uint8_t flags, size_t want) {
  want = std::min(want, kMaxClientBytes - std::min(kMaxClientBytes, clientBytes_));
  const bool ignoreWindows = (flags & 0x02) != 0;
  const bool end = (flags & 0x01) != 0;
  const bool padded = (flags & 0x04) != 0;
  static const std::string kFill(16384, 'd');
  for (int round = 0; open() && round < kMaxSettleRounds; ++round) {
    auto& s = stream(id);
    size_t room = want;
    if (!ignoreWindows) {
      // Padding counts against the windows too: 8 bytes a frame.
      int64_t avail = std::min(s.window, connWindow_);
      if (padded) avail -= 8 * ((avail + 16383) / 16384);
      room = static_cast<size_t>(std::clamp<int64_t>(avail, 0, static_cast<int64_t>(want)));
    }
    if (room == 0 && !(end && want == 0)) break;
    std::string out;
    size_t sent = 0, cost = 0;
    do {
      const size_t n = std::min<size_t>(room - sent, padded ? 16384 - 8 : 16384);
      sent += n;
      const uint8_t endFlag = end && sent == want ? kEndStream : 0;
      if (padded) {
        std::string payload(1, '\x07');
        payload.append(kFill, 0, n);
        payload.append(7, '\0');
        Frame(out, kData, endFlag | kPadded, id, payload);
        cost += n + 8;
      } else {
        Frame(out, kData, endFlag, id, std::string_view(kFill).substr(0, n));
        cost += n;
      }
    } while (sent < room);
    s.window -= static_cast<int64_t>(cost);
    connWindow_ -= static_cast<int64_t>(cost);
    want -= room;
    if (end && want == 0) s.ended = true;
    send(std::move(out));
    if (want == 0) break;
  }
}

// What the client learns from the server's frames: windows, answers, resets,
// GOAWAY. It acknowledges settings and opens windows for response bodies when
// the input says it does.
void Harness::parseServer() {
  std::string reply;
  std::string& in = wire_->fromServer;
  size_t pos = 0;
  while (in.size() - pos >= 9) {
    const auto* p = reinterpret_cast<const uint8_t*>(in.data() + pos);
    const size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    if (in.size() - pos < 9 + len) break;
    const uint8_t type = p[3], flags = p[4];
    const uint32_t id = ((uint32_t{p[5]} & 0x7f) << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8];
    const uint8_t* payload = p + 9;
    pos += 9 + len;
    auto be32 = [](const uint8_t* b) { return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]; };
    switch (type) {
      case kData: {
        if (autoWindow_ && len > 0) {
          // At least 1 KiB at a time: a window of a byte answered a byte at
          // a time is one round trip per byte of the answer, which only
          // costs the fuzzer time (and the client as much as the server).
          const size_t open = std::max<size_t>(len, 1024);
          std::string inc(4, '\0');
          for (int i = 0; i < 4; ++i) inc[i] = static_cast<char>(open >> (24 - 8 * i));
          Frame(reply, kWindowUpdate, 0, 0, inc);
          if (!(flags & kEndStream)) Frame(reply, kWindowUpdate, 0, id, inc);
        }
        break;
      }
      case kHeaders:
        stream(id).answered = true;
        break;
      case kRstStream:
        stream(id).answered = true;
        stream(id).dead = true;
        break;
      case kSettings:
        if (flags & kAck) break;
        for (size_t i = 0; i + 6 <= len; i += 6) {
          if (((payload[i] << 8) | payload[i + 1]) != 4) continue;  // SETTINGS_INITIAL_WINDOW_SIZE
          const int64_t v = be32(payload + i + 2);
          for (auto& [sid, s] : streams_) s.window += v - initialWindow_;
          initialWindow_ = v;
        }
        if (ackSettings_) Frame(reply, kSettings, kAck, 0, {});
        break;
      case kWindowUpdate:
        if (len == 4) (id == 0 ? connWindow_ : stream(id).window) += be32(payload) & 0x7fffffff;
        break;
      case kGoaway:
        goawayRecv_ = true;
        break;
      default:
        break;
    }
  }
  in.erase(0, pos);
  if (!reply.empty() && open()) {
    wire_->toServer += reply;
    wire_->readWake.cancel();
  }
}

void Harness::pollAll() {
  auto& ioc = worker_->ioc;
  ioc.restart();
  while (size_t n = ioc.poll()) {
    handlerRuns_ += n;
    if (handlerRuns_ > kMaxHandlerRuns) Fail("no end in sight: the event loop keeps running");
  }
}

// Runs the server and the client's automatic answers until nothing moves.
void Harness::settle() {
  for (int round = 0; round < kMaxSettleRounds; ++round) {
    pollAll();
    const size_t before = wire_->toServer.size() - wire_->toServerPos;
    if (wire_->reading) parseServer();
    if (wire_->toServer.size() - wire_->toServerPos == before) {
      checkOutput();
      return;
    }
  }
  Fail("no end in sight: the client and the server keep answering each other");
}

// Response bytes written by handlers that have not left the server: each
// stream's send buffer and the connection's send budget, whichever binds
// first, plus one socket write under way. What the wire took has left, read
// by the client or not (a reset stream's rest is dropped with it, as is the
// rest of one whose writer gave up).
void Harness::checkOutput() {
  const size_t windows = srv_.openBodyWindows.load();
  if (windows > std::max<size_t>(h2::kStreamWindow, srv_.opts.MaxBodyBytesHeld / 4)) {
    Fail("admitted streams' windows over a quarter of the server's body budget");
  }
  std::string& out = wire_->leftServer;
  size_t pos = 0;
  while (out.size() - pos >= 9) {
    const auto* p = reinterpret_cast<const uint8_t*>(out.data() + pos);
    const size_t len = (size_t{p[0]} << 16) | (size_t{p[1]} << 8) | p[2];
    if (out.size() - pos < 9 + len) break;
    const uint32_t id = ((uint32_t{p[5]} & 0x7f) << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8];
    if (p[3] == kData) {
      size_t body = len;
      if ((p[4] & kPadded) && len > 0) body = len - 1 - std::min<size_t>(p[9], len - 1);
      departed_[id].body += body;
    } else if (p[3] == kRstStream) {
      departed_[id].reset = true;
    }
    pos += 9 + len;
  }
  out.erase(0, pos);
  size_t pending = 0, streams = 0;
  for (const auto& [id, n] : written_) {
    auto it = streams_.find(static_cast<uint32_t>(id));
    const Departed& gone = departed_[static_cast<uint32_t>(id)];
    if ((it != streams_.end() && it->second.dead) || gone.reset || abandoned_.count(id) != 0 || n <= gone.body) {
      continue;
    }
    pending += n - gone.body;
    ++streams;
  }
  // (What a handler writes before its header is out, under 4 KiB a stream,
  // waits for no budget.)
  const size_t bound = std::min(streams * kSendBuffer, kConnectionSendBudget + streams * 4096);
  if (pending > bound + kWriteBatch + 32 * 1024) {
    Fail("response bytes buffered past the send budgets");
  }
}

// Time passes beyond every limit: handlers' write deadlines, the sweep's
// limits. A socket write that was stuck must end the connection.
void Harness::tick() {
  const bool stuck = wire_->writeBlocked;
  for (ResponseWriter* w : std::vector(writers_.begin(), writers_.end())) {
    if (writers_.count(w) != 0) w->SetWriteDeadline(Clock::now());
  }
  const auto& o = srv_.opts;
  const auto late = Clock::now() + std::max({o.BodyReadTimeout, o.IdleTimeout, o.ReadHeaderTimeout}) +
                    std::chrono::seconds(3);  // past the linger after a GOAWAY too
  for (ConnBase* c : std::vector(worker_->conns.begin(), worker_->conns.end())) {
    if (worker_->conns.count(c) != 0) c->sweep(late);
  }
  settle();
  if (stuck && srv_.openConns.load() != 0) Fail("a write stuck past the no-progress limit did not end the connection");
}

// A GET with nothing hostile about it.
uint32_t Harness::normalRequest() {
  if (nextStream_ > 0x7fffffff) return 0;
  const uint32_t id = pickStream(0xff);
  sendHeaders(id, 0x01, 0, 0, 0);
  return id;
}

// Operations (first byte mod 13):
//  0 HEADERS   stream, flags, big, refs, reply KiB (see sendHeaders)
//  1 DATA      stream, flags, size in 64-byte units (2 bytes)
//  2 WINDOW_UPDATE  stream (0xfe: the connection), increment (2 bytes, shift)
//  3 SETTINGS  id, value (4 bytes)
//  4 SETTINGS ACK
//  5 RST_STREAM stream, code
//  6 PING      count (back to back)
//  7 any frame but a header block: type, flags, stream, length, payload
//  8 stop reading; accept n x 256 more bytes (socket buffers)
//  9 read again
// 10 tick: time passes beyond every limit
// 11 a plain request, which must be answered
// 12 HEADERS on count new streams: count, flags, big, refs, reply
// Streams: 0xff a new one, 0xfe stream 0, 0x80|n stream 2n+1, else one
// the client used.
void Harness::step(uint8_t op) {
  switch (op % 13) {
    case 0: {
      const uint32_t id = pickStream(byte());
      const uint8_t flags = byte(), big = byte(), refs = byte(), reply = byte();
      sendHeaders(id, flags, big, refs, reply);
      break;
    }
    case 1: {
      const uint32_t id = pickStream(byte());
      const uint8_t flags = byte();
      const size_t units = byte() | (size_t{byte()} << 8);
      sendData(id, flags, units * 64);
      break;
    }
    case 2: {
      const uint32_t id = pickStream(byte());
      const uint32_t v = (uint32_t{byte()} << 8) | byte();
      const uint32_t inc = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{v} << (byte() % 24), 0x7fffffff));
      std::string p = {static_cast<char>(inc >> 24), static_cast<char>(inc >> 16), static_cast<char>(inc >> 8),
                       static_cast<char>(inc)};
      std::string out;
      Frame(out, kWindowUpdate, 0, id, p);
      send(std::move(out));
      break;
    }
    case 3: {
      std::string p(6, '\0');
      p[1] = static_cast<char>(byte() % 8);
      for (int i = 2; i < 6; ++i) p[i] = static_cast<char>(byte());
      std::string out;
      Frame(out, kSettings, 0, 0, p);
      send(std::move(out));
      break;
    }
    case 4: {
      std::string out;
      Frame(out, kSettings, kAck, 0, {});
      send(std::move(out));
      break;
    }
    case 5: {
      const uint32_t id = pickStream(byte());
      const uint8_t code = byte() % 14;
      std::string out;
      Frame(out, kRstStream, 0, id, std::string{0, 0, 0, static_cast<char>(code)});
      stream(id).dead = true;
      send(std::move(out));
      break;
    }
    case 6: {
      std::string out;
      for (int n = byte(); n >= 0; --n) Frame(out, kPing, 0, 0, "pingping");
      send(std::move(out));
      break;
    }
    case 7: {
      uint8_t type = byte();
      if (type == kHeaders || type == kContinuation || type == 5) type = 2;  // header blocks are the encoder's
      const uint8_t flags = byte();
      const uint32_t id = pickStream(byte());
      std::string payload;
      for (int n = byte(); n > 0 && left_ > 0; --n) payload += static_cast<char>(byte());
      if (type == kGoaway) clientGoaway_ = true;
      if ((type == kData) && (flags & kEndStream)) stream(id).ended = true;
      std::string out;
      Frame(out, type, flags, id, payload);
      send(std::move(out));
      break;
    }
    case 8:
      wire_->reading = false;
      wire_->allowance = size_t{byte()} * 256;
      break;
    case 9:
      wire_->reading = true;
      wire_->writeWake.cancel();
      settle();
      break;
    case 10:
      tick();
      break;
    case 11: {
      const uint32_t id = normalRequest();
      // A client that reads gets its answer unless the connection ends, or
      // its handler waits for one of the connection's to end.
      const bool waitsItsTurn = handlersLimited_ && writers_.size() >= kHandlersPerConnection;
      if (id != 0 && wire_->reading && open() && !goawayRecv_ && !clientGoaway_ && !waitsItsTurn &&
          !stream(id).answered) {
        Fail("a plain request got no answer on a connection still open");
      }
      break;
    }
    case 12: {
      const int count = byte();
      const uint8_t flags = byte() & ~0x50, big = byte(), refs = byte(), reply = byte();
      for (int i = 0; i <= count && open(); ++i) sendHeaders(pickStream(0xff), flags, big, refs, reply);
      break;
    }
  }
}

void Harness::Run() {
  const uint8_t settings = byte();
  srv_.opts.MaxHeaderBytes = kMaxHeaderBytes;
  if (settings & 0x01) srv_.opts.MaxBodyBytesHeld = kSmallServerBudget;
  const bool silentEnd = (settings & 0x02) != 0;
  ackSettings_ = (settings & 0x04) != 0;
  autoWindow_ = (settings & 0x08) != 0;
  handlersLimited_ = (settings & 0x10) != 0;
  if (handlersLimited_) srv_.opts.MaxHandlersRunning = 0;
  srv_.opts.Handler = MakeHandler([this](ResponseWriter& w, Request& r) { return serve(w, r); });
  {
    Worker w;
    Wire wire(w.ioc);
    worker_ = &w;
    wire_ = &wire;
    detail::ServeHTTP2(srv_, w, "fuzz", std::make_unique<FuzzStream>(wire), Clock::now());
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(preface, kSettings, 0, 0, {});
    send(std::move(preface));
    while (left_ > 0 && open()) step(byte());

    if (open() && wire.reading) step(11);
    if (silentEnd) {
      for (int i = 0; i < kMaxTicks && srv_.openConns.load() != 0; ++i) tick();
      if (srv_.openConns.load() != 0) Fail("a silent client kept its connection past the sweeps");
    } else {
      wire.clientEOF = true;
      wire.readWake.cancel();
      settle();
      if (srv_.openConns.load() != 0) Fail("the connection outlived the client's end");
    }
    if (srv_.heldBodyBytes.load() != 0 || heldBodyBytes_ != 0 || srv_.openBodyWindows.load() != 0) {
      Fail("body bytes still counted after the connection");
    }
    if (liveHeaderBytes_ != 0 || srv_.heldHeaderBytes.load() != 0) {
      Fail("header bytes still counted after the connection");
    }
    if (!writers_.empty() || srv_.runningHandlers.load() != 0) Fail("handlers still counted after the connection");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness h(data, size);
  h.Run();
  return 0;
}
