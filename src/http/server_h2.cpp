// The HTTP/2 codec of the server. nghttp2 keeps the protocol state (frames,
// HPACK, flow control, stream states, the protocol's own validation of
// requests); this file moves bytes between it and the socket and serves each
// stream as a Request through the same Handler and ResponseWriter contract as
// HTTP/1.1, each in its own coroutine on the connection's worker.
//
// Memory per connection stays bounded whatever the client does: request
// bodies by the receive windows (a stream's window opens only as its handler
// reads), responses by a per-stream send buffer that makes Write wait, header
// blocks by the header list limit and nghttp2's CONTINUATION limit, control
// frame replies by nghttp2's outbound queue limit.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <map>

#include "http/server_conn.hpp"

namespace brivel::http {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using detail::kDetached;
using detail::kHoldBack;
using detail::kTuple;

constexpr uint32_t kMaxConcurrentStreams = 100;
// Receive windows: a stream's request body bytes buffered before its handler
// reads them, and all streams' together.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1 << 20;
// Response bytes a stream holds for sending before Write waits.
constexpr size_t kStreamSendBuffer = 64 * 1024;
// Bytes gathered for one socket write.
constexpr size_t kWriteBatch = 64 * 1024;
// Streams a client may reset in a burst, and per second after that: opening
// and resetting streams in a loop costs the server a handler start each.
constexpr uint64_t kResetBurst = 200;
constexpr uint64_t kResetRate = 50;
// How long a connection that sent its GOAWAY still reads (and drops) input.
constexpr Clock::duration kLinger = std::chrono::seconds(2);
// Empty DATA frames that do not end their stream do nothing but cost work.
constexpr size_t kMaxEmptyFrames = 1000;

// Fields that belong to one HTTP/1.1 connection; they have no place in an
// HTTP/2 response.
bool connectionSpecific(std::string_view name) {
  for (std::string_view n : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade", "TE"}) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Name/value pairs in the form nghttp2 takes (it copies them on submit).
class FieldList {
 public:
  void Add(std::string_view name, std::string_view value) {
    std::string v(value);
    for (char& ch : v) {
      if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';  // would end the field on an HTTP/1.1 hop
    }
    store_.emplace_back(name.front() == ':' ? std::string(name) : lowerName(name), std::move(v));
  }
  std::vector<nghttp2_nv> View() const {
    std::vector<nghttp2_nv> nv;
    nv.reserve(store_.size());
    for (const auto& [n, v] : store_) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }
  bool empty() const { return store_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> store_;
};

// One request stream.
struct Stream {
  Stream(asio::io_context& ioc, int32_t streamID) : id(streamID), inEvent(ioc), outEvent(ioc) {}

  int32_t id;
  Request req;
  // The header block as it arrives.
  std::string method, path, authority, host, cookie;
  int hostFields = 0;
  size_t headerBytes = 0;
  bool tooLarge = false;
  bool headersDone = false;
  Clock::time_point begun = Clock::now();
  // The request body: bytes received and not yet read by the handler.
  std::string in;
  size_t inPos = 0;
  bool inEnded = false;
  bool reading = false;  // a handler waits for body bytes
  Clock::time_point lastRead;
  bool expectContinue = false;
  // The response: bytes written by the handler and not yet framed.
  std::string out;
  size_t outPos = 0;
  bool submitted = false;  // the response header is out
  bool outFinal = false;   // the handler has finished its body
  FieldList trailer;
  Clock::time_point lastSent;
  bool handlerDone = false;
  bool closed = false;  // nghttp2 closed the stream (finished or reset)
  asio::steady_timer inEvent;   // wakes a body reader
  asio::steady_timer outEvent;  // wakes a writer waiting for room
  std::shared_ptr<CancelSignal> cancel = std::make_shared<CancelSignal>();

  size_t pendingOut() const { return out.size() - outPos; }
};

class H2Writer;

class H2Conn : public ConnBase, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(Server::Impl& srv, Worker& w, std::string remote, TLSSocket sock, Clock::time_point accepted)
      : ConnBase(srv, w),
        stream_(std::move(sock)),
        remote_(std::move(remote)),
        accepted_(accepted),
        lastActive_(accepted),
        writeEvent_(w.ioc) {}
  ~H2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Task<void> Run();

  void beginShutdown() override {
    if (closed_ || shutdown_) return;
    shutdown_ = true;
    // Streams up to the last one seen still finish; later ones are refused.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wakeWriter();
  }
  void forceClose() override { teardown(false); }
  void sweep(Clock::time_point now) override;

  // ---- used by the streams' readers and writers ----
  bool closed() const { return closed_; }
  nghttp2_session* session() { return session_; }
  asio::io_context& ioc() { return worker_.ioc; }
  void wakeWriter() { writeEvent_.cancel(); }
  void resume(Stream& s) {
    if (!s.closed && s.submitted) nghttp2_session_resume_data(session_, s.id);
    wakeWriter();
  }
  void reset(Stream& s, uint32_t code) {
    if (!s.closed && !closed_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    s.cancel->Cancel();
    wakeWriter();
  }
  // The handler took n body bytes: open the windows by as much.
  void consumed(Stream& s, size_t n) {
    if (closed_) return;
    if (s.closed) {
      nghttp2_session_consume_connection(session_, n);
    } else {
      nghttp2_session_consume(session_, s.id, n);
    }
    wakeWriter();
  }
  void submitResponse(Stream& s, const FieldList& fields, bool withBody);

 private:
  bool startSession();
  Task<void> writeLoop();
  void teardown(bool linger);
  void closeSocket() {
    error_code ec;
    stream_.lowest_layer().close(ec);
  }
  std::shared_ptr<Stream> find(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void requestReady(const std::shared_ptr<Stream>& s);
  std::string_view judge(Stream& s);
  Task<void> serve(std::shared_ptr<Stream> s);
  void refuse(Stream& s, std::string_view status);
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

  TLSSocket stream_;
  std::string remote_;
  Clock::time_point accepted_;
  Clock::time_point lastActive_;  // when the last stream opened or closed
  asio::steady_timer writeEvent_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool anyStream_ = false;
  bool shutdown_ = false;
  bool closed_ = false;
  bool idleClosing_ = false;
  Clock::time_point lingerUntil_ = Clock::time_point::max();
  size_t emptyFrames_ = 0;
};

// The request body of one stream.
class H2Body : public BodyReader {
 public:
  H2Body(H2Conn& c, std::shared_ptr<Stream> s) : c_(c), s_(std::move(s)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    Stream& s = *s_;
    for (;;) {
      if (buf.empty()) co_return size_t{0};
      if (s.inPos < s.in.size()) {
        const size_t n = std::min(buf.size(), s.in.size() - s.inPos);
        std::memcpy(buf.data(), s.in.data() + s.inPos, n);
        s.inPos += n;
        if (s.inPos == s.in.size()) {
          s.in.clear();
          s.inPos = 0;
        }
        c_.consumed(s, n);
        co_return n;
      }
      if (s.inEnded) co_return size_t{0};
      if (s.closed || c_.closed()) co_return Error("http2: stream reset");
      if (s.expectContinue && !s.submitted) {
        // The client waits for this before it sends the body.
        s.expectContinue = false;
        FieldList interim;
        interim.Add(":status", "100");
        const auto nv = interim.View();
        nghttp2_submit_headers(c_.session(), NGHTTP2_FLAG_NONE, s.id, nullptr, nv.data(), nv.size(), nullptr);
        c_.wakeWriter();
      }
      s.reading = true;
      s.lastRead = Clock::now();
      s.inEvent.expires_at(Clock::time_point::max());
      co_await s.inEvent.async_wait(kTuple);
      s.reading = false;
    }
  }

 private:
  H2Conn& c_;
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
    if (!detail::BodyAllowedForStatus(status_)) {
      co_return Error("http: request method or response status code does not allow body");
    }
    if (!s_->submitted && declared_ < 0) declared_ = detail::DeclaredLength(header_).value_or(-1);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      co_return Error("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) co_return Ok();
    if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
    if (!s_->submitted && s_->out.size() + data.size() < kHoldBack) {
      s_->out.append(data);
      co_return Ok();
    }
    commit(false);
    while (!data.empty()) {
      auto room = co_await waitForRoom();
      if (!room) co_return room;
      if (s_->outPos > s_->out.size() / 2) {
        s_->out.erase(0, s_->outPos);
        s_->outPos = 0;
      }
      const size_t n = std::min(data.size(), kStreamSendBuffer - s_->pendingOut());
      s_->out.append(data.substr(0, n));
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
    if (declared_ >= 0 && written_ < declared_ && !head_ && detail::BodyAllowedForStatus(status_)) {
      c_.reset(*s_, NGHTTP2_INTERNAL_ERROR);  // the client must not take a short body for a whole one
      return;
    }
    trailers_->ForEach(header_, [&](std::string_view k, std::string_view v) {
      if (!connectionSpecific(k)) s_->trailer.Add(k, v);
    });
    s_->outFinal = true;
    c_.resume(*s_);
  }

 private:
  void commit(bool final) {
    if (s_->submitted) return;
    trailers_.emplace(header_);
    declared_ = detail::DeclaredLength(header_).value_or(-1);
    const bool bodyOK = detail::BodyAllowedForStatus(status_);
    if (bodyOK && declared_ < 0 && final && trailers_->empty()) {
      header_.Set("Content-Length", std::to_string(written_));
      declared_ = written_;
    }
    FieldList fields;
    fields.Add(":status", std::to_string(status_));
    bool haveDate = false;
    for (const auto& [k, v] : header_.Fields()) {
      if (trailers_->Holds(k) || connectionSpecific(k) || k.empty()) continue;
      bool token = true;
      for (char ch : k) token = token && IsTokenChar(ch);
      if (!token) continue;
      haveDate = haveDate || EqualFold(k, "Date");
      fields.Add(k, v);
    }
    if (!haveDate) fields.Add("Date", detail::HTTPDate());
    const bool body = bodyOK && !head_ && !(final && s_->out.empty() && trailers_->empty());
    c_.submitResponse(*s_, fields, body);
  }

  // Waits until the stream's send buffer has room, up to the write deadline.
  Task<Result<void>> waitForRoom() {
    while (s_->pendingOut() >= kStreamSendBuffer) {
      if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
      if (deadline_ != Clock::time_point{} && deadline_ <= Clock::now()) {
        c_.reset(*s_, NGHTTP2_CANCEL);
        co_return Error("i/o timeout");
      }
      waiting_ = true;
      s_->outEvent.expires_at(deadline_ == Clock::time_point{} ? Clock::time_point::max() : deadline_);
      co_await s_->outEvent.async_wait(kTuple);
      waiting_ = false;
    }
    if (s_->closed || c_.closed()) co_return Error("http2: stream closed");
    co_return Ok();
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
  if (s.closed || closed_) return;
  const auto nv = fields.View();
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Conn::readBody;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), withBody ? &provider : nullptr);
  wakeWriter();
}

bool H2Conn::startSession() {
  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Conn::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Conn::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Conn::onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &H2Conn::onFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Conn::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Conn::onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Windows open as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
  const int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(srv_.opts.MaxHeaderBytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

Task<void> H2Conn::Run() {
  auto self = shared_from_this();
  if (!startSession()) {
    teardown(false);
    co_return;
  }
  asio::co_spawn(worker_.ioc, [self]() { return self->writeLoop(); }, kDetached);
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    if (closed_) continue;  // lingering: what the client still sends is dropped
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;  // an error nghttp2 cannot even answer
    // The writer sends what this produced, and ends the connection once
    // nghttp2 is done with it (a GOAWAY exchanged).
    wakeWriter();
  }
  teardown(false);
  error_code ec;
  stream_.lowest_layer().close(ec);
}

Task<void> H2Conn::writeLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        teardown(false);
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        teardown(true);
        co_return;
      }
      if (out.capacity() > 4 * kHoldBack) std::string().swap(out);  // an idle connection keeps little
      writeEvent_.expires_at(Clock::time_point::max());
      co_await writeEvent_.async_wait(kTuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), kTuple);
    (void)n;
    if (ec) break;
  }
  teardown(false);
}

// The connection is gone: every stream still running learns it at once.
// After a GOAWAY the connection lingers: closing a socket with unread input
// resets it, and the client would lose the GOAWAY that tells it why.
void H2Conn::teardown(bool linger) {
  if (closed_) {
    if (!linger) closeSocket();
    return;
  }
  closed_ = true;
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->cancel->Cancel();
    s->inEvent.cancel();
    s->outEvent.cancel();
  }
  streams_.clear();
  writeEvent_.cancel();
  if (!linger) {
    closeSocket();
    return;
  }
  error_code ec;
  stream_.lowest_layer().shutdown(TCPSocket::shutdown_send, ec);
  lingerUntil_ = Clock::now() + kLinger;
}

void H2Conn::sweep(Clock::time_point now) {
  if (closed_) {
    if (lingerUntil_ <= now) closeSocket();
    return;
  }
  if (idleClosing_ || (!anyStream_ && accepted_ + srv_.opts.ReadHeaderTimeout <= now)) {
    teardown(false);
    return;
  }
  if (streams_.empty() && lastActive_ + srv_.opts.IdleTimeout <= now) {
    // Said politely first; the next sweep cuts a client that does not read it.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    idleClosing_ = true;
    wakeWriter();
    return;
  }
  std::vector<std::shared_ptr<Stream>> stalled;
  for (auto& [id, s] : streams_) {
    // A header block holds up the whole connection until it ends.
    if (!s->headersDone && s->begun + srv_.opts.ReadHeaderTimeout <= now) {
      teardown(false);
      return;
    }
    const bool bodyStalled = s->reading && s->lastRead + srv_.opts.BodyReadTimeout <= now;
    const bool sendStalled = s->handlerDone && s->pendingOut() > 0 && s->lastSent + srv_.opts.BodyReadTimeout <= now;
    if (bodyStalled || sendStalled) stalled.push_back(s);
  }
  for (auto& s : stalled) reset(*s, NGHTTP2_CANCEL);
}

// ---- requests ----

int H2Conn::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  c->streams_[frame->hd.stream_id] = std::make_shared<Stream>(c->worker_.ioc, frame->hd.stream_id);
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
  // references can stand for megabytes. Past the limit the block is still
  // decoded (the compression state must stay in step) but nothing is kept.
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > c->srv_.opts.MaxHeaderBytes) s->tooLarge = true;
  if (s->tooLarge) return 0;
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
    s->inEnded = true;
    s->inEvent.cancel();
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
    s.expectContinue = !s.inEnded;
  }
  if (s.inEnded) {
    r.ContentLength = 0;
  } else {
    r.ContentLength = r.Header.Has("Content-Length") ? detail::DeclaredLength(r.Header).value_or(-1) : -1;
  }
  return {};
}

void H2Conn::requestReady(const std::shared_ptr<Stream>& s) {
  const std::string_view refusal = judge(*s);
  if (!refusal.empty()) {
    refuse(*s, refusal);
    return;
  }
  if (s->inEnded) {
    s->req.Body = std::make_unique<EmptyBody>();
  } else {
    s->req.Body = std::make_unique<H2Body>(*this, s);
  }
  asio::co_spawn(worker_.ioc, [self = shared_from_this(), s]() { return self->serve(s); }, kDetached);
}

void H2Conn::refuse(Stream& s, std::string_view status) {
  s.handlerDone = true;
  s.out = status;
  s.outFinal = true;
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
  s->req.Body.reset();
}

// Nobody will read the rest of the body: what is buffered goes back to the
// windows, and what still arrives is taken as it comes.
void H2Conn::dropBody(Stream& s) {
  const size_t unread = s.in.size() - s.inPos;
  s.in.clear();
  s.inPos = 0;
  if (unread > 0) consumed(s, unread);
}

int H2Conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  auto s = c->find(id);
  if (!s || s->handlerDone) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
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
  const size_t n = std::min(length, s->pendingOut());
  std::memcpy(buf, s->out.data() + s->outPos, n);
  s->outPos += n;
  if (s->outPos == s->out.size()) {
    s->out.clear();
    s->outPos = 0;
  }
  if (n > 0) {
    s->lastSent = Clock::now();
    s->outEvent.cancel();
  }
  if (s->outFinal && s->pendingOut() == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailer.empty()) {
      const auto nv = s->trailer.View();
      if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

int H2Conn::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Conn*>(self);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(frame->hd.stream_id);
  // The response is complete while the client still sends a body nobody
  // reads: tell it to stop.
  if (s && !s->inEnded) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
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
  // Closed before the handler finished: the client reset it.
  if (!s->handlerDone) s->cancel->Cancel();
  const size_t unread = s->in.size() - s->inPos;
  s->in.clear();
  s->inPos = 0;
  if (unread > 0) nghttp2_session_consume_connection(c->session_, unread);
  s->inEvent.cancel();
  s->outEvent.cancel();
  return 0;
}

}  // namespace

namespace detail {

void ServeHTTP2(Server::Impl& srv, Worker& w, std::string remote, TLSSocket sock, Clock::time_point accepted) {
  auto c = std::make_shared<H2Conn>(srv, w, std::move(remote), std::move(sock), accepted);
  asio::co_spawn(w.ioc, [c]() { return c->Run(); }, kDetached);
}

}  // namespace detail
}  // namespace brivel::http
