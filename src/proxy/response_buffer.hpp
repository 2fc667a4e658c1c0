// In-memory capture of an upstream response for inspection before the client
// sees any of it. Memory is bounded per response (the buffer's limit) and
// across all responses in flight (one shared byte budget); a buffer is
// accounted by the capacity it holds, which is what the process really uses.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "compress/codec.hpp"
#include "config/config.hpp"
#include "http/http.hpp"

namespace brivel::proxy {

// The ways Write refuses bytes.
extern const Error errBufferLimit;      // "upstream response exceeds the DLP buffer limit"
extern const Error errBudgetExhausted;  // "DLP buffering budget exhausted"
extern const Error errRefetchWhole;     // "partial response discarded for the whole representation"

// What the response path does with one upstream answer, decided when its
// status and header arrive (or, for a body without a type, its first bytes).
enum class ResponseRoute {
  kUndecided,  // waiting for the first bytes of a body without a type
  kInspect,    // captured whole, judged, scanned, then committed (or refused)
  kStream,     // relayed to the client as it arrives, unread
  kRefetch,    // a part of an inspected representation: discarded, the whole is asked for
  kSpill,      // inspected, and larger than the buffer: its first buffer judged and sent, the rest filtered
};

class responseBuffer;

// The header now describes a body coded for the client with coding: the
// length and digests of the identity body go, a strong validator becomes
// weak (the coded bytes differ from the ones it named; a weak one still says
// the content is the same), and ranges are no longer offered (they would be
// ranges of the identity body).
void DescribeCodedBody(http::Header& h, std::string_view coding);

// Takes over an inspected answer that would pass the buffer's limit
// (oversize_action: stream). Begin is called once, with the buffer full to
// its limit and nothing sent; Write with every later body write; End once
// the exchange is over. An error from Begin or Write stops the exchange:
// the sink has answered the client, or cut it, and the client's writer is
// no longer the buffer's to abort.
class spillSink {
 public:
  virtual ~spillSink() = default;
  virtual http::Task<Result<void>> Begin(responseBuffer& b) = 0;
  virtual http::Task<Result<void>> Write(std::string_view p) = 0;
  // complete: the upstream's body ended normally.
  virtual http::Task<void> End(bool complete) = 0;
};


// Bytes reserved by all buffers together; lock-free, shared by every request.
class byteBudget {
 public:
  explicit byteBudget(int64_t limit) : limit_(limit) {}
  // Reserves n bytes unless that would pass the limit; the test and the
  // increment are one atomic step.
  bool tryReserve(int64_t n);
  void release(int64_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }
  int64_t inUse() const { return used_.load(std::memory_order_acquire); }
  // The most ever reserved at once: what a sampled inUse() can miss when a
  // reservation lasts only microseconds.
  int64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  int64_t limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> peak_{0};
};
// The committed responses being written to their clients, each holding its
// share of the budget until its last byte is out. A client that stops
// reading would keep that share for the whole write deadline; when the
// budget runs short, sends that have made no progress for a while are cut
// instead, so a few clients that never read cannot starve everyone else.
class sendRegistry {
  struct shard;

 public:
  struct Send {
    std::atomic<int64_t> lastProgress;  // steady clock, nanoseconds
    boost::asio::any_io_executor executor;
    http::ResponseWriter* writer;  // touched on executor only, while active
    bool active = true;            // likewise
    shard* home = nullptr;         // where it is registered
  };
  // A registered send; unregisters when it goes, on the send's executor.
  class Registration {
   public:
    Registration(sendRegistry& r, std::shared_ptr<Send> s) : r_(r), s_(std::move(s)) {}
    ~Registration() { r_.end(s_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void Progress() const;

   private:
    sendRegistry& r_;
    std::shared_ptr<Send> s_;
  };
  // Registers a send about to start on the calling coroutine's executor.
  Registration Begin(boost::asio::any_io_executor ex, http::ResponseWriter& w);
  // Cuts (on their own executors) the sends without progress since
  // now - grace; returns how many. Under sustained pressure every request
  // asks: the sends are looked through at most every 100 ms.
  size_t CutStalled(http::Clock::time_point now, Duration grace);

 private:
  void end(const std::shared_ptr<Send>& s);

  // Every response of an inspected path registers and unregisters its send:
  // each thread does so in a shard of its own (picked once per thread), so
  // the workers do not pass one lock and one list between them per
  // response. CutStalled, rare, looks through them all.
  static constexpr size_t kShards = 16;
  struct alignas(64) shard {
    std::mutex mu;
    std::vector<std::shared_ptr<Send>> sends;
  };
  shard& threadShard();

  std::array<shard, kShards> shards_;
  std::atomic<int64_t> lastLook_{0};  // steady clock, nanoseconds
};

// A limit of 0 or less gives the configuration's default.
inline int64_t budgetLimitOf(int64_t configured) {
  return configured > 0 ? configured : config::kDefaultDLPMaxBufferedBytes;
}

// A response writer that keeps status, headers, trailers and the whole body,
// or, once its route says so, passes everything on to the client's writer.
// Belongs to one request; only its budget is shared.
class responseBuffer : public http::ResponseWriter {
 public:
  // Decides the route from the status, the header, the body's first bytes
  // (at least kSniffBytes of them unless complete) and whether the body is
  // complete. Returns kUndecided only while more bytes could change it.
  using Router = std::function<ResponseRoute(int status, const http::Header& header, std::string_view head,
                                             bool complete)>;

  // maxResponseBytes of 0 or less gives 10 MiB; budget may be null.
  responseBuffer(int64_t maxResponseBytes, bool headOnly, byteBudget* budget);
  ~responseBuffer() override { release(); }
  responseBuffer(const responseBuffer&) = delete;
  responseBuffer& operator=(const responseBuffer&) = delete;

  // Lets router choose the route when the header arrives; a streamed answer
  // goes to client, each write of it given writeIdle to complete (none when
  // zero). Without a router every answer is inspected.
  void routeTo(http::ResponseWriter& client, Router router, Duration writeIdle);
  // Codes a streamed answer for the client: called once with the status and
  // the header about to go out, it returns a coder (and makes the header
  // describe the coded body) or nothing. Every write is coded; what the
  // coder holds back leaves on Flush (the proxy flushes each read of a body
  // of unknown length or an event stream) and at the end.
  // A body of declared length up to kCodeWholeBytes is held until it is
  // all here (unless a flush comes first) and coded in one pass, sent with
  // its coded length: less than a streamed gzip coder's state (268 KiB).
  static constexpr int64_t kCodeWholeBytes = 256 * 1024;
  using StreamCoder = std::function<std::unique_ptr<compress::Encoder>(int status, http::Header& header)>;
  void codeStreamWith(StreamCoder coder) { coder_ = std::move(coder); }
  // An inspected answer of known encoding that would pass the limit goes to
  // sink instead of being refused (routeTo must be called too).
  void spillTo(spillSink* sink) { spill_ = sink; }
  // For a sink: moves the header to the client's writer and sends it. With
  // rewritten, the body may differ from the upstream's: its length and the
  // fields describing its bytes are dropped. Ranges are never offered.
  void sendHeader(bool rewritten);
  // For a sink: a write to the client under the idle write deadline.
  http::Task<Result<void>> passOn(std::string_view p) { return pass(p); }
  // For a sink: the held body, to be rewritten in place.
  std::span<char> heldBytes() { return {data_.data(), data_.size()}; }
  ResponseRoute route() const { return route_; }
  // Body bytes passed on to the client unread.
  int64_t streamed() const { return streamed_; }
  // Why the coder of a streamed answer failed; the client's response was
  // then cut. Nothing while it has not.
  const std::optional<Error>& codingFailure() const { return codingFailure_; }
  // After the exchange (complete: the upstream's body ended normally): a
  // route still undecided is decided on what came, and a streamed answer
  // gets its trailers and loses its write deadline.
  http::Task<void> finish(bool complete);

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  http::Task<Result<void>> Write(std::string_view p) override;
  // Until the answer streams nothing is sent from a buffer: flushing does
  // nothing, and neither deadlines nor aborts are offered. A streamed answer
  // passes them on. A protocol switch is refused unless allowed.
  http::Task<Result<void>> Flush() override;
  bool SetWriteDeadline(http::Clock::time_point t) override {
    return sending() && client_->SetWriteDeadline(t);
  }
  void Abort() override {
    if (sending()) client_->Abort();
  }
  http::Task<Result<http::Duplex*>> SwitchProtocols() override;
  // A 101 the caller relays itself goes straight to the client's writer
  // (routeTo must be called too).
  void allowSwitch() { switchAllowed_ = true; }
  // Whether the answer was a protocol switch passed to the client.
  bool switched() const { return switched_; }

  // The synchronous core of Write.
  Result<void> write(std::string_view p);
  // Grows the store to capacity n, reserving it before the old one is handed
  // back; false (and nothing changed) when the budget refuses.
  bool grow(int64_t n);
  // Memory granted for a masked copy of the body.
  bool reserveExtra(int64_t n);
  // Drops the body and hands the whole reservation back; harmless twice.
  void release();
  bool encoded() const;
  bool partial() const;
  // Takes a masked body (reserved through reserveExtra) and drops the
  // headers that described the old one.
  void replaceBody(std::string body);
  // Takes the body coded for the client (reserved through reserveExtra):
  // Content-Encoding names the coding, digests of the identity body go, and
  // a strong validator becomes weak (the coded bytes differ from the ones it
  // named; a weak one still says the content is the same).
  void encodeBody(std::string coded, std::string_view coding);
  // Takes the decoded form of a coded body (reserved through reserveExtra).
  void takeDecodedBody(std::string plain);
  // Writes the buffered response to the client; write errors are ignored.
  // A large body goes out in slices, each reported to progress. An inspected
  // body was read whole: its Accept-Ranges is dropped unless keepRanges.
  http::Task<void> commit(http::ResponseWriter& w, const std::function<void()>& progress = {},
                          bool keepRanges = false);

  int status() const { return status_; }
  bool overflow() const { return overflow_; }
  bool exhausted() const { return exhausted_; }
  int64_t limit() const { return limit_; }
  int64_t reserved() const { return reserved_; }
  std::string_view body() const { return data_; }

 private:
  bool codedHeader() const;
  // Whether the client's writer is this answer's: a streamed one, or a
  // spilled one its sink has not ended (by answering or cutting it).
  bool sending() const {
    return route_ == ResponseRoute::kStream || (route_ == ResponseRoute::kSpill && !spillEnded_);
  }
  Result<void> spilled(Result<void> r) {
    if (!r) spillEnded_ = true;
    return r;
  }
  // Whether the capture would pass the limit with n more bytes and may
  // spill instead.
  bool spills(size_t n) const;
  void presize();
  void dropBody();
  // Asks the router; a settled route takes effect (a stream sends the header).
  void decide(std::string_view head, bool complete);
  // Moves the captured header fields to the client's writer, replacing what
  // it holds under the same names.
  void moveHeaderTo(http::Header& dst);
  // The answer streams from here: its header goes to the client (coded for
  // it if the coder says so).
  void startStream();
  // A write of a streamed answer, under the idle write deadline.
  http::Task<Result<void>> pass(std::string_view p);
  http::Task<Result<void>> send(std::string_view p);
  // Notes a coder's failure and cuts the client's response.
  Error codingFailed(Error e);
  // Gives the coder what was held to be coded whole, and stops holding.
  Result<void> streamHeld();

  http::Header header_;
  std::string data_;
  int64_t capacity_ = 0;  // what was granted for data_; data_.capacity() may round up
  int status_ = 200;
  bool wroteHeader_ = false;
  int64_t limit_;
  bool overflow_ = false;
  bool exhausted_ = false;
  bool headOnly_;
  byteBudget* budget_;
  int64_t reserved_ = 0;
  ResponseRoute route_ = ResponseRoute::kInspect;
  Router router_;
  spillSink* spill_ = nullptr;
  bool spillEnded_ = false;
  http::ResponseWriter* client_ = nullptr;
  Duration writeIdle_{0};
  bool switchAllowed_ = false;
  bool switched_ = false;
  int64_t streamed_ = 0;
  StreamCoder coder_;
  std::unique_ptr<compress::Encoder> encoder_;  // a streamed answer's coder
  std::string coded_;                           // its output of one write
  // The streamed body's declared length while it is held to be coded whole
  // (held_ its bytes so far); -1 when it is not (unknown, too long, coded,
  // or flushed).
  int64_t wholeLength_ = -1;
  std::string held_;
  bool codedWhole_ = false;  // the coder had the whole body at once and ended (coded_ its output, sent at the end)
  std::optional<Error> codingFailure_;
};

}  // namespace brivel::proxy
