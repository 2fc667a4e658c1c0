// The HTTP/2 codec of the server. nghttp2 keeps the protocol state (frames,
// HPACK, flow control, stream states, the protocol's own validation of
// requests); this file moves bytes between it and the socket and serves each
// stream as a Request through the same Handler and ResponseWriter contract as
// HTTP/1.1, each in its own coroutine on the connection's worker.
//
// Memory per connection stays bounded whatever the client does: request
// bodies in flight by the receive windows (a stream's window opens only as its
// handler reads), bodies handed to handlers by the body budgets (Holdings),
// responses by a per-stream and a per-connection send budget that make Write
// wait and by cutting a
// connection whose socket write stalls, header blocks by the header list limit
// (per stream, per connection and for the server) and nghttp2's CONTINUATION
// limit, control frame replies by nghttp2's outbound queue limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <map>

#include "http/deadline.hpp"
#include "http/h2_common.hpp"
#include "http/server_conn.hpp"

namespace brivel::http {
namespace {

namespace asio = boost::asio;
using detail::kDetached;
using detail::kHoldBack;
using detail::kTuple;
using h2::FieldList;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Streams a client may reset in a burst, and per second after that: opening
// and resetting streams in a loop costs the server a handler start each.
constexpr uint64_t kResetBurst = 200;
constexpr uint64_t kResetRate = 50;
// Empty DATA frames that do not end their stream do nothing but cost work.
constexpr size_t kMaxEmptyFrames = 1000;
// Decoded header fields the live streams of one connection keep together, in
// per-stream limits (ServerOptions::MaxHeaderBytes): 2 MiB by default. A few
// bytes of HPACK references can stand for a full list on every stream.
constexpr size_t kHeaderListsPerConnection = 2;
// Decoded header bytes a connection may have refused (kept nothing of) before
// it is ended: decoding itself is the cost HPACK references amplify (a few
// bytes naming a 4 KB table entry), and 431s do not stop a client from
// asking again.
constexpr size_t kRefusedHeaderListsPerConnection = 8;
// Response bytes the streams of one connection may hold for sending, all
// together (each stream at most h2::kSendBuffer): a client that opens wide
// windows and never reads makes every handler's output pile up here until
// the stalled write is cut. Two streams' buffers keep the socket busy (the
// kernel's send buffer queues far more behind them).
constexpr size_t kConnectionSendBudget = 2 * h2::kSendBuffer;

// Request bodies. The screening reads a body whole before it judges it, so
// what matters is not the receive window but what handlers hold: the bytes
// they read, until they let go of the body. A stream reads only once admitted
// (in arrival order): at most kBodyReaders streams of a connection read an
// unfinished body at once, and a stream is admitted only while the bodies the
// connection's handlers hold stay below kConnectionBodyBudget and the
// server's below ServerOptions::MaxBodyBytesHeld. An admitted stream reads its
// body to the end (nothing it waits for depends on another stream), except
// that no stream takes bytes while the server is over its budget. A body that
// is already all here needs no admission.
constexpr int kBodyReaders = 2;
constexpr size_t kConnectionBodyBudget = size_t{16} << 20;
// What one body counts for at most: the screening keeps at most its
// inspection limit (engine.max_body_size, 10 MiB by default) and streams the
// rest, so a longer upload must not eat the budgets.
constexpr size_t kBodyChargeCap = size_t{16} << 20;
// A stream's window before it is admitted. Waiting streams must not be able
// to fill the connection's window between them, or the admitted ones would
// starve.
constexpr int32_t kPrereadWindow = 4096;
// Handlers started for streams whose body has not all arrived. The rest wait
// unstarted, in arrival order, holding only their stream and its 4 KiB: a
// handler waiting for its turn to read holds its coroutine frames and read
// buffer, some kilobytes, and a client may open a hundred such streams on
// each of its connections. Only kBodyReaders of them read at once anyway.
constexpr int kBodyHandlers = 4 * kBodyReaders;
// Handlers a connection may always run, however many the server runs: past
// ServerOptions::MaxHandlersRunning in all, a connection starts a handler
// only while it runs fewer than these. A handler holds its answer until the
// client takes it, an inspected one whole, and a client that reads nothing
// (or asks for a hundred answers on each of its connections at once) would
// otherwise have a hundred of them per connection fetched and held.
constexpr int kHandlersPerConnection = 4;
static_assert(kMaxConcurrentStreams * kPrereadWindow + kBodyReaders * h2::kStreamWindow < h2::kConnectionWindow);

// What the streams of one connection hold, counted against its budgets.
// Shared by the connection, its streams and their body readers, since a
// stream may outlive the connection's bookkeeping by a moment.
struct Holdings {
  Holdings(std::atomic<size_t>& bodies, std::atomic<size_t>& headers) : serverBodies(bodies), serverHeaders(headers) {}
  size_t headerBytes = 0;  // decoded fields kept by live streams
  size_t bodyBytes = 0;    // body bytes handed to handlers that still hold them
  int readers = 0;         // streams admitted to read an unfinished body
  size_t sendBytes = 0;    // response bytes queued in the streams' outboxes
  std::atomic<size_t>& serverBodies;   // bodyBytes over all the server's connections
  std::atomic<size_t>& serverHeaders;  // headerBytes likewise

  void keepHeaders(size_t n) {
    headerBytes += n;
    serverHeaders.fetch_add(n, std::memory_order_relaxed);
  }
  void dropHeaders(size_t n) {
    headerBytes -= n;
    serverHeaders.fetch_sub(n, std::memory_order_relaxed);
  }
};

// One request stream.
struct Stream {
  Stream(asio::io_context& ioc, int32_t streamID, std::shared_ptr<Holdings> h)
      : id(streamID), held(std::move(h)), inEvent(ioc), outEvent(ioc) {}
  ~Stream() {
    held->dropHeaders(headerBytesKept);
    held->sendBytes -= out.pending();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t id;
  Request req;
  // The header block as it arrives.
  std::string method, path, authority, host, cookie;
  int hostFields = 0;
  size_t headerBytes = 0;  // decoded, kept or not
  std::shared_ptr<Holdings> held;
  size_t headerBytesKept = 0;  // counted in held
  bool tooLarge = false;
  bool headersDone = false;
  Clock::time_point begun = Clock::now();
  h2::Inbox in;  // the request body, received and not yet read by the handler
  bool reading = false;  // a handler waits for body bytes
  bool queued = false;    // waits for admission
  bool admitted = false;  // reads an unfinished body
  bool waitsToStart = false;  // its handler waits for a place (kBodyHandlers, kHandlersPerConnection)
  bool bodyHandler = false;   // its handler runs while its body is unfinished
  bool handlerRuns = false;   // counted in H2Conn::handlers_ and the server's runningHandlers
  // An admitted stream's window, counted across the server while it is open
  // (Server::Impl::openBodyWindows): the bytes the client may send into it
  // are held before any handler takes them.
  size_t windowHeld = 0;
  size_t prepaid = 0;  // received bytes charged when the window was let go
  bool serverWait = false;  // next in line, held back by the server's budget
  size_t bodyCharged = 0;  // counted in held while the handler holds the body
  Clock::time_point lastRead;
  BodyPace pace;  // the handler's waits for body bytes
  bool expectContinue = false;
  h2::Outbox out;  // the response body, written by the handler and not yet framed (held->sendBytes)
  bool submitted = false;  // the response header is out
  Clock::time_point lastSent;
  bool handlerDone = false;
  bool closed = false;  // nghttp2 closed the stream (finished or reset)
  asio::steady_timer inEvent;   // wakes a body reader
  asio::steady_timer outEvent;  // wakes a writer waiting for room
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();
};

// Body bytes a handler holds, counted until it lets go of the body; one body
// counts for kBodyChargeCap at most.
void Charge(Stream& s, size_t n) {
  const size_t c = std::min(n, kBodyChargeCap - s.bodyCharged);
  s.bodyCharged += c;
  s.held->bodyBytes += c;
  s.held->serverBodies += c;
}

class H2Writer;

class H2Conn : public ConnBase, public h2::Connection, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl& srv, Worker& w, std::string remote, std::unique_ptr<h2::ByteStream> stream,
         Clock::time_point accepted)
      : ConnBase(srv, w),
        h2::Connection(std::move(stream), w.ioc.get_executor()),
        remote_(std::move(remote)),
        accepted_(accepted),
        lastActive_(accepted) {}

  void Run() {
    if (!startSession()) {
      Close(false);
      return;
    }
    Start(shared_from_this());
    WakeWriter();  // our SETTINGS
  }

  void beginShutdown() override {
    if (closed() || shutdown_) return;
    shutdown_ = true;
    // Streams up to the last one seen still finish; later ones are refused.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    WakeWriter();
  }
  void forceClose() override { Close(false); }
  void sweep(Clock::time_point now) override;

  // ---- used by the streams' readers and writers ----
  void resume(Stream& s) {
    if (!s.closed && s.submitted) nghttp2_session_resume_data(session_, s.id);
    WakeWriter();
  }
  // Response bytes into the stream's outbox, counted in the connection's
  // send budget.
  void queue(Stream& s, std::string_view bytes) {
    s.out.Append(bytes);
    held_->sendBytes += bytes.size();
  }
  // What a writer of the stream may queue now (0: wait for the client).
  size_t sendRoom(const Stream& s) const {
    const size_t stream = h2::kSendBuffer - std::min(h2::kSendBuffer, s.out.pending());
    const size_t conn = kConnectionSendBudget - std::min(kConnectionSendBudget, held_->sendBytes);
    return std::min(stream, conn);
  }
  void waitingForSend(int n) { sendWaiters_ += n; }
  void reset(Stream& s, uint32_t code) {
    if (!s.closed && !closed()) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    s.cancel->Cancel();
    WakeWriter();
  }
  void submitResponse(Stream& s, const FieldList& fields, bool withBody);
  // Body admission (see kBodyReaders): whether the stream may take body
  // bytes now; joins the queue or is admitted as needed.
  bool mayTake(Stream& s);
  // The stream reads no more: out of the queue, its reader place given back.
  void leave(Stream& s);
  // Streams waiting for admission or for the server's budget look again.
  void wakeWaiters();

 private:
  bool startSession();
  void onClosed() override;
  std::shared_ptr<Stream> find(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void requestReady(const std::shared_ptr<Stream>& s);
  // Whether the stream's handler may start now (kBodyHandlers,
  // kHandlersPerConnection).
  bool mayStart(const Stream& s) const;
  void start(const std::shared_ptr<Stream>& s);
  // Starts the waiting streams that may start now, in arrival order.
  void startWaiting();
  // The stream's body ended, or its handler or the stream did: the next
  // waiting handler may start.
  void bodySettled(Stream& s);
  std::string_view judge(Stream& s);
  Task<void> serve(std::shared_ptr<Stream> s);
  void refuse(Stream& s, std::string_view status);
  // After output left: writers waiting for the connection's budget look
  // again.
  void sendProgress();
  void dropBody(Stream& s);

  // nghttp2 callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* self);

  std::string remote_;
  Clock::time_point accepted_;
  Clock::time_point lastActive_;  // when the last stream opened or closed
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  std::shared_ptr<Holdings> held_ = std::make_shared<Holdings>(srv_.heldBodyBytes, srv_.heldHeaderBytes);
  std::deque<int32_t> admissions_;  // streams waiting to read, first come first
  std::deque<std::shared_ptr<Stream>> unstarted_;  // waiting for a handler place, first come first
  int bodyHandlers_ = 0;
  int handlers_ = 0;  // handlers running
  int sendWaiters_ = 0;  // writers waiting for the connection's send budget
  bool anyStream_ = false;
  bool shutdown_ = false;
  bool idleClosing_ = false;
  size_t emptyFrames_ = 0;
  size_t refusedHeaderBytes_ = 0;
};

// The request body of one stream. Its bytes stay charged to the budgets until
// the handler lets go of it.
class H2Body : public BodyReader {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<Stream> s) : c_(std::move(c)), s_(std::move(s)) {}
  ~H2Body() override {
    c_->leave(*s_);
    s_->held->bodyBytes -= s_->bodyCharged;
    s_->held->serverBodies -= s_->bodyCharged;
    s_->bodyCharged = 0;
  }
  H2Body(const H2Body&) = delete;
  H2Body& operator=(const H2Body&) = delete;

  Task<Result<size_t>> Read(std::span<char> buf) override {
    Stream& s = *s_;
    for (;;) {
      if (buf.empty()) co_return size_t{0};
      const bool mayTake = c_->mayTake(s);
      if (mayTake && s.in.unread() > 0) {
        const size_t n = s.in.Take(buf);
        const size_t paid = std::min(n, s.prepaid);
        s.prepaid -= paid;
        Charge(s, n - paid);
        c_->Consumed(s.id, s.closed, n);
        s.lastRead = Clock::now();  // the window opens again: the client's turn
        s.pace.Took(s.lastRead, n);
        co_return n;
      }
      if (s.in.ended && s.in.unread() == 0) co_return size_t{0};
      if (s.closed || c_->closed()) {
        c_->leave(s);
        co_return Error("http2: stream reset");
      }
      if (s.expectContinue && s.admitted && !s.submitted) {
        // The client waits for this before it sends the body.
        s.expectContinue = false;
        FieldList interim;
        interim.Add(":status", "100");
        const auto nv = interim.View();
        nghttp2_submit_headers(c_->session(), NGHTTP2_FLAG_NONE, s.id, nullptr, nv.data(), nv.size(), nullptr);
        c_->WakeWriter();
      }
      // Waiting for the client, or for the server's budget, counts against
      // the no-progress limit (from the last bytes taken or received);
      // waiting for the streams ahead on the connection does not (they have
      // limits of their own).
      s.reading = s.admitted || s.in.ended || s.serverWait;
      if (s.reading) s.pace.Wait(Clock::now());
      s.inEvent.expires_at(Clock::time_point::max());
      co_await s.inEvent.async_wait(kTuple);
      s.reading = false;
    }
  }

 private:
  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<Stream> s_;
};

class H2Writer : public ResponseWriter {
 public:
  H2Writer(H2Conn& c, std::shared_ptr<Stream> s) : c_(c), s_(std::move(s)), head_(s_->req.Method == "HEAD") {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  Task<Result<void>> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) {
      co_return Error("http: request method or response status code does not allow body");
    }
    if (!s_->submitted && declared_ < 0) declared_ = DeclaredLength(header_).value_or(-1);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      co_return Error("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) co_return Ok();
    if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
    if (!s_->submitted && s_->out.pending() + data.size() < kHoldBack) {
      c_.queue(*s_, data);
      co_return Ok();
    }
    commit(false);
    while (!data.empty()) {
      auto room = co_await waitForRoom();
      if (!room) co_return room.error();
      const size_t n = std::min(data.size(), *room);
      c_.queue(*s_, data.substr(0, n));
      data.remove_prefix(n);
      c_.resume(*s_);
    }
    co_return Ok();
  }
  Task<Result<void>> Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
    commit(false);
    c_.resume(*s_);
    co_return Ok();
  }
  bool SetWriteDeadline(Clock::time_point deadline) override {
    deadline_ = deadline;
    if (waiting_) s_->outEvent.cancel();  // the wait under way takes the new limit
    return true;
  }
  void Abort() override { aborted_ = true; }
  Task<Result<Duplex*>> SwitchProtocols() override { co_return Error("http2: protocol switching is not supported"); }

  bool aborted() const { return aborted_; }
  // After the handler: the header when it is not out yet, the end of the
  // body and the trailer.
  void Finish() {
    if (status_ == 0) WriteHeader(200);
    if (s_->closed || c_.closed()) return;
    commit(true);
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) {
      c_.reset(*s_, NGHTTP2_INTERNAL_ERROR);  // the client must not take a short body for a whole one
      return;
    }
    trailers_->ForEach(header_, [&](std::string_view k, std::string_view v) {
      if (!h2::ConnectionSpecific(k)) s_->out.trailer.Add(k, v);
    });
    s_->out.final = true;
    c_.resume(*s_);
  }

 private:
  void commit(bool final) {
    if (s_->submitted) return;
    trailers_.emplace(header_);
    declared_ = DeclaredLength(header_).value_or(-1);
    const bool bodyOK = BodyAllowedForStatus(status_);
    if (bodyOK && declared_ < 0 && final && trailers_->empty()) {
      header_.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
    }
    FieldList fields;
    fields.Add(":status", std::to_string(status_));
    bool haveDate = false;
    for (const auto& [k, v] : header_.Fields()) {
      if (trailers_->Holds(k) || h2::ConnectionSpecific(k)) continue;
      haveDate = haveDate || EqualFold(k, "Date");
      fields.Add(k, v);
    }
    if (!haveDate) fields.Add("Date", detail::HTTPDate());
    const bool body = bodyOK && !head_ && !(final && s_->out.pending() == 0 && trailers_->empty());
    c_.submitResponse(*s_, fields, body);
  }

  // Waits until the stream's send buffer and the connection's send budget
  // have room, up to the write deadline; returns the room.
  Task<Result<size_t>> waitForRoom() {
    for (;;) {
      if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
      if (const size_t room = c_.sendRoom(*s_); room > 0) co_return room;
      if (deadline_ != Clock::time_point{} && deadline_ <= Clock::now()) {
        c_.reset(*s_, NGHTTP2_CANCEL);
        co_return Error("i/o timeout");
      }
      waiting_ = true;
      c_.waitingForSend(+1);
      s_->outEvent.expires_at(deadline_ == Clock::time_point{} ? Clock::time_point::max() : deadline_);
      co_await s_->outEvent.async_wait(kTuple);
      c_.waitingForSend(-1);
      waiting_ = false;
    }
  }

  H2Conn& c_;
  std::shared_ptr<Stream> s_;
  http::Header header_;
  int status_ = 0;
  bool head_;
  bool aborted_ = false;
  bool waiting_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  Clock::time_point deadline_{};
  std::optional<ResponseTrailers> trailers_;
};

void H2Conn::submitResponse(Stream& s, const FieldList& fields, bool withBody) {
  s.submitted = true;
  if (s.closed || closed()) return;
  const auto nv = fields.View();
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Conn::readBody;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), withBody ? &provider : nullptr);
  WakeWriter();
}

bool H2Conn::startSession() {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kPrereadWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(srv_.opts.MaxHeaderBytes, UINT32_MAX))},
  };
  return NewSession(
      true, this,
      [](nghttp2_session_callbacks* cb) {
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::onFrameRecv);
        nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Conn::onFrameSend);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::onStreamClose);
      },
      [](nghttp2_option* opt) { nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate); }, settings);
}

// The connection is gone: every stream still running learns it at once.
void H2Conn::onClosed() {
  unstarted_.clear();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->cancel->Cancel();
    s->inEvent.cancel();
    s->outEvent.cancel();
  }
  streams_.clear();
}

void H2Conn::sweep(Clock::time_point now) {
  if (closed()) {
    if (LingerOver(now)) Cut();
    return;
  }
  // A client that stopped reading: nothing else would ever free what waits
  // for it (the resets of its streams could not leave either).
  if (PeerStalled(now, srv_.opts.BodyReadTimeout)) {
    Abort();
    return;
  }
  if (idleClosing_ || (!anyStream_ && accepted_ + srv_.opts.ReadHeaderTimeout <= now)) {
    Close(false);
    return;
  }
  if (streams_.empty() && lastActive_ + srv_.opts.IdleTimeout <= now) {
    // Said politely first; the next sweep cuts a client that does not read it.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    idleClosing_ = true;
    WakeWriter();
    return;
  }
  std::vector<std::shared_ptr<Stream>> stalled;
  bool bodyStalled = false;
  const auto limit = srv_.opts.BodyReadTimeout;
  for (auto& [id, s] : streams_) {
    // A header block holds up the whole connection until it ends.
    if (!s->headersDone && s->begun + srv_.opts.ReadHeaderTimeout <= now) {
      Close(false);
      return;
    }
    const bool bodyLate =
        s->reading && (s->lastRead + limit <= now || s->pace.Exhausted(now, limit, srv_.opts.MinBodyRate));
    // A finished response still here has output that cannot leave: bytes, or
    // only its end (a DATA frame the client's shut window holds back too).
    const bool sendStalled = s->handlerDone && s->lastSent + limit <= now;
    if (bodyLate || sendStalled) stalled.push_back(s);
    bodyStalled = bodyStalled || bodyLate;
  }
  for (auto& s : stalled) reset(*s, NGHTTP2_CANCEL);
  if (bodyStalled) {
    // As a body timeout ends an HTTP/1.1 connection: the streams queued
    // behind this one for admission would otherwise each wait their turn to
    // stall the same way. Said politely; the next sweep cuts a client that
    // does not read it.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    idleClosing_ = true;
    WakeWriter();
    return;
  }
  // The server's budgets and handler count are shared with other workers'
  // connections, which give back without telling this one.
  wakeWaiters();
  startWaiting();
}

bool H2Conn::mayTake(Stream& s) {
  const bool serverFull = s.bodyCharged < kBodyChargeCap &&
                          held_->serverBodies.load(std::memory_order_relaxed) >= srv_.opts.MaxBodyBytesHeld;
  if (s.admitted || s.in.ended) {
    if (s.in.ended) leave(s);  // all here: no place in the queue needed
    return !serverFull;
  }
  if (!s.queued) {
    s.queued = true;
    admissions_.push_back(s.id);
  }
  if (admissions_.front() != s.id || held_->readers >= kBodyReaders || held_->bodyBytes >= kConnectionBodyBudget ||
      s.closed || closed()) {
    return false;
  }
  // Admission opens the stream's window: the windows open across the server
  // stay within a quarter of its budget (one always fits, or no body could
  // move under a small budget).
  const size_t windows = srv_.openBodyWindows.load(std::memory_order_relaxed);
  if (serverFull || (windows > 0 && windows + h2::kStreamWindow > srv_.opts.MaxBodyBytesHeld / 4)) {
    // Its turn, held back by what other connections hold: timed like a wait
    // for the client, or bodies that fill the server's budget would keep
    // every connection queued behind them open for as long as they last.
    if (!s.serverWait) s.lastRead = Clock::now();
    s.serverWait = true;
    return false;
  }
  s.serverWait = false;
  admissions_.pop_front();
  s.queued = false;
  s.admitted = true;
  s.windowHeld = h2::kStreamWindow;
  srv_.openBodyWindows += s.windowHeld;
  s.lastRead = Clock::now();
  ++held_->readers;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, s.id, h2::kStreamWindow);
  WakeWriter();
  wakeWaiters();  // the next in line may fit too
  return true;
}

void H2Conn::leave(Stream& s) {
  if (s.queued) {
    s.queued = false;
    std::erase(admissions_, s.id);
    wakeWaiters();
  }
  if (s.admitted) {
    s.admitted = false;
    --held_->readers;
    // The window is let go; what it brought and no handler took yet is
    // charged now, as taken.
    const size_t unread = s.in.unread();
    Charge(s, unread);
    s.prepaid += unread;
    srv_.openBodyWindows -= s.windowHeld;
    s.windowHeld = 0;
    wakeWaiters();
  }
}

void H2Conn::wakeWaiters() {
  for (auto& [id, s] : streams_) {
    if (s->queued || (s->reading && !s->closed)) s->inEvent.cancel();
  }
}

// ---- requests ----

int H2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(c->worker_.ioc, frame->hd.stream_id, c->held_);
  c->anyStream_ = true;
  c->lastActive_ = Clock::now();
  return 0;
}

int H2Conn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* namePtr, size_t namelen,
                     const uint8_t* valuePtr, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto s = c->find(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view name(reinterpret_cast<const char*>(namePtr), namelen);
  const std::string_view value(reinterpret_cast<const char*>(valuePtr), valuelen);
  // The decoded size counts, not the compressed one: a few bytes of HPACK
  // references can stand for megabytes. Past the stream's limit, or the
  // connection's, the block is still decoded (the compression state must stay
  // in step) but nothing is kept.
  const size_t size = namelen + valuelen + 32;
  s->headerBytes += size;
  const ServerOptions& opts = c->srv_.opts;
  if (!s->tooLarge && (s->headerBytes > opts.MaxHeaderBytes ||
                       c->held_->headerBytes + size > kHeaderListsPerConnection * opts.MaxHeaderBytes ||
                       c->held_->serverHeaders.load(std::memory_order_relaxed) + size > opts.MaxHeaderBytesHeld)) {
    s->tooLarge = true;
    c->refusedHeaderBytes_ += s->headerBytes - size;  // decoded in vain so far; this field is counted below
    if (!s->headersDone) {
      // Refused with 431: what was kept goes at once.
      s->req.Header = {};
      s->cookie.clear();
      c->held_->dropHeaders(s->headerBytesKept);
      s->headerBytesKept = 0;
    }
  }
  if (s->tooLarge) {
    c->refusedHeaderBytes_ += size;
    if (c->refusedHeaderBytes_ > kRefusedHeaderListsPerConnection * opts.MaxHeaderBytes) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;  // ends the connection without decoding further
    }
    return 0;
  }
  s->headerBytesKept += size;
  c->held_->keepHeaders(size);
  if (s->headersDone) {
    if (AllowedInTrailer(name)) s->req.Trailer.Add(name, value);
    return 0;
  }
  if (name == ":method") {
    s->method = value;
  } else if (name == ":path") {
    s->path = value;
  } else if (name == ":authority") {
    s->authority = value;
  } else if (name.front() == ':') {
    // ":scheme" (https on this listener) and ":protocol"; nghttp2 has
    // refused every other pseudo-header.
  } else if (name == "cookie") {
    // Sent as several fields in HTTP/2; one field for everything after us.
    if (!s->cookie.empty()) s->cookie += "; ";
    s->cookie += value;
  } else if (name == "host") {
    ++s->hostFields;
    s->host = value;
  } else {
    s->req.Header.Add(name, value);
  }
  return 0;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 && !endStream && ++c->emptyFrames_ > kMaxEmptyFrames) {
    nghttp2_session_terminate_session(c->session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return 0;
  }
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  if (endStream) {
    s->in.ended = true;
    s->inEvent.cancel();
    c->bodySettled(*s);
    if (s->waitsToStart) c->startWaiting();  // all here: it no longer needs a body handler's place
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    s->headersDone = true;
    c->requestReady(s);
  }
  return 0;
}

// The Request from the header block, or the status line of a refusal.
std::string_view H2Conn::judge(Stream& s) {
  Request& r = s.req;
  r.Method = s.method;
  r.RequestURI = s.path;
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Host = s.authority.empty() ? s.host : s.authority;
  if (!s.cookie.empty()) r.Header.Add("Cookie", s.cookie);
  r.RemoteAddr = remote_;
  r.TLS = true;
  r.Cancel = s.cancel;
  if (s.tooLarge) return "431 Request Header Fields Too Large";
  std::string absHost;
  if (!ParseRequestTarget(r.Method, r.RequestURI, r.URL, absHost) || !absHost.empty() || s.hostFields > 1 ||
      !ValidHost(r.Host)) {
    return "400 Bad Request";
  }
  const std::string_view expect = r.Header.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) return "417 Expectation Failed";
    s.expectContinue = !s.in.ended;
  }
  if (s.in.ended) {
    r.ContentLength = 0;
  } else {
    r.ContentLength = r.Header.Has("Content-Length") ? DeclaredLength(r.Header).value_or(-1) : -1;
  }
  return {};
}

void H2Conn::requestReady(const std::shared_ptr<Stream>& s) {
  const std::string_view refusal = judge(*s);
  if (!refusal.empty()) {
    refuse(*s, refusal);
    return;
  }
  if (!unstarted_.empty() || !mayStart(*s)) {
    s->waitsToStart = true;
    unstarted_.push_back(s);
    startWaiting();
    return;
  }
  start(s);
}

bool H2Conn::mayStart(const Stream& s) const {
  if (!s.in.ended && bodyHandlers_ >= kBodyHandlers) return false;
  return handlers_ < kHandlersPerConnection ||
         srv_.runningHandlers.load(std::memory_order_relaxed) < srv_.opts.MaxHandlersRunning;
}

void H2Conn::startWaiting() {
  // A stream whose body has not arrived may wait for a body handler's place
  // while one that came after it, with its body whole, starts.
  for (auto it = unstarted_.begin(); it != unstarted_.end() && !closed();) {
    if (!mayStart(**it)) {
      ++it;
      continue;
    }
    auto next = std::move(*it);
    unstarted_.erase(it);
    next->waitsToStart = false;
    start(next);  // runs the handler to its first wait, which may change the queue
    it = unstarted_.begin();
  }
}

void H2Conn::start(const std::shared_ptr<Stream>& s) {
  // A stream that waited may have received its whole body meanwhile.
  if (s->in.ended && s->in.unread() == 0) {
    s->req.Body = std::make_unique<EmptyBody>();
  } else {
    s->req.Body = std::make_unique<H2Body>(shared_from_this(), s);
  }
  if (!s->in.ended) {
    s->bodyHandler = true;
    ++bodyHandlers_;
  }
  s->handlerRuns = true;
  ++handlers_;
  ++srv_.runningHandlers;
  // Every request is served, whatever its connection's output: a new
  // stream's answer can begin (its header is not flow-controlled) while the
  // client's windows hold the others back, and its body waits for the send
  // budget like theirs.
  asio::co_spawn(worker_.ioc, [self = shared_from_this(), s]() { return self->serve(s); }, kDetached);
}

void H2Conn::bodySettled(Stream& s) {
  if (!s.bodyHandler) return;
  s.bodyHandler = false;
  --bodyHandlers_;
  startWaiting();
}

void H2Conn::sendProgress() {
  if (held_->sendBytes >= kConnectionSendBudget || sendWaiters_ == 0) return;
  for (auto& [id, s] : streams_) s->outEvent.cancel();
}

void H2Conn::refuse(Stream& s, std::string_view status) {
  s.handlerDone = true;
  s.lastSent = Clock::now();
  queue(s, status);
  s.out.final = true;
  FieldList fields;
  fields.Add(":status", status.substr(0, 3));
  fields.Add("Content-Type", "text/plain; charset=utf-8");
  fields.Add("Content-Length", std::to_string(status.size()));
  fields.Add("Date", detail::HTTPDate());
  submitResponse(s, fields, true);
  dropBody(s);
}

Task<void> H2Conn::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // Counted as running until it ends, also when the worker destroys its
  // coroutine.
  struct Running {
    H2Conn& c;
    Stream& s;
    void end() {
      if (!s.handlerRuns) return;
      s.handlerRuns = false;
      --c.handlers_;
      --c.srv_.runningHandlers;
    }
    ~Running() { end(); }
  } running{*this, *s};
  H2Writer w(*this, s);
  bool failed = false;
  try {
    co_await srv_.opts.Handler->ServeHTTP(w, s->req);
  } catch (...) {
    // A failing handler takes down its stream only.
    failed = true;
  }
  if (failed || w.aborted()) {
    reset(*s, NGHTTP2_INTERNAL_ERROR);
  } else {
    w.Finish();
  }
  s->handlerDone = true;
  s->lastSent = Clock::now();
  dropBody(*s);
  s->req.Body.reset();  // its bytes leave the budgets
  running.end();
  bodySettled(*s);
  startWaiting();
  wakeWaiters();
}

// Nobody will read the rest of the body: what is buffered goes back to the
// windows, and what still arrives is taken as it comes.
void H2Conn::dropBody(Stream& s) {
  if (const size_t unread = s.in.Drop(); unread > 0) Consumed(s.id, s.closed, unread);
}

int H2Conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto s = c->find(id);
  if (!s || s->handlerDone) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->in.data.append(reinterpret_cast<const char*>(data), len);
  s->lastRead = Clock::now();
  s->inEvent.cancel();
  return 0;
}

// ---- responses ----

ssize_t H2Conn::readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto s = c->find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const ssize_t n = s->out.Read(session, id, buf, length, flags);
  if (n > 0) {
    c->held_->sendBytes -= static_cast<size_t>(n);
    s->lastSent = Clock::now();
    s->outEvent.cancel();  // room for the writer
    c->sendProgress();
  }
  return n;
}

int H2Conn::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(frame->hd.stream_id);
  // The response is complete while the client still sends a body nobody
  // reads: tell it to stop.
  if (s && !s->in.ended) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->lastActive_ = Clock::now();
  s->closed = true;
  if (s->waitsToStart) {
    // Reset before its handler started: nobody to answer.
    std::erase(c->unstarted_, s);
    s->waitsToStart = false;
    s->handlerDone = true;
  }
  // Closed before the handler finished: the client reset it.
  if (!s->handlerDone) s->cancel->Cancel();
  if (const size_t unread = s->in.Drop(); unread > 0) nghttp2_session_consume_connection(c->session_, unread);
  // Nothing more of the response can leave.
  c->held_->sendBytes -= s->out.pending();
  s->out = {};
  s->inEvent.cancel();
  s->outEvent.cancel();
  c->sendProgress();
  return 0;
}

}  // namespace

namespace detail {

void ServeHTTP2(Server::Impl& srv, Worker& w, std::string remote, std::unique_ptr<h2::ByteStream> stream,
                Clock::time_point accepted) {
  std::make_shared<H2Conn>(srv, w, std::move(remote), std::move(stream), accepted)->Run();
}

}  // namespace detail
}  // namespace brivel::http
