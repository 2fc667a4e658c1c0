/*
 * Carries requests to an upstream as HTTP/2 streams that share one TLS connection and one nghttp2
 * session. H2RoundTrip submits the header list, registers an UpStream under its id, feeds the
 * request body through that stream's outbox and waits for the response head. The session's
 * callbacks find the same UpStream by id, fill it and wake whoever waits on it. H2Response then
 * takes the stream over, and its reads drain the inbox and hand flow-control window back.
 * StartH2Upstream has to succeed before a connection can take a request.
 */
#include "http/client_h2.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

#include "http/deadline.hpp"

namespace brivel::http::detail {
namespace {

namespace asio = boost::asio;
// Makes a wait return its error as a value instead of throwing; a cancelled timer is the normal
// way a waiter is woken here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The response header list, decoded, as for HTTP/1.1 upstreams.
constexpr size_t kMaxResponseHeaderBytes = 1 << 20;

// One request stream.
struct UpStream {
  explicit UpStream(const asio::any_io_executor& ex) : event(ex) {}

  // Holds nghttp2_submit_request's result: a stream id, or a negative error code if the submit
  // failed.
  int32_t id = -1;
  asio::steady_timer event;  // wakes the one waiter: head, body bytes, room, end
  int status = 0;
  http::Header header;
  http::Header trailer;
  // Counts names, values and 32 bytes per field; an interim answer sets it back to 0.
  size_t headerBytes = 0;
  // Once set, onHeader stores nothing more for the stream; H2RoundTrip turns it into an error when
  // the head is complete.
  bool tooLarge = false;
  bool headDone = false;
  // Set when the stream leaves the connection's map. The id must not be used for session calls on
  // the stream after that, hence the checks in reset and resume.
  bool closed = false;
  uint32_t error = 0;  // the close's error code
  h2::Inbox in;        // response body
  h2::Outbox out;      // request body

  // Ends only a wait already in progress and leaves no mark for a later one. Waiters therefore
  // test the stream's state first and test it again after each wake.
  void wake() { event.cancel(); }
  // The expiry lies at the end of time, so only a cancel ends the wait. Setting it also cancels a
  // wait already pending, which is why a stream can have just one waiter.
  Task<void> wait() {
    event.expires_at(Clock::time_point::max());
    co_await event.async_wait(kTuple);
  }
};

}  // namespace

// Owns the session's side of the streams. An entry stays in the map from add until the stream
// closes, and the shared pointers let a round trip or a response go on reading an UpStream after
// its entry is gone.
class H2Upstream : public h2::Connection, public std::enable_shared_from_this<H2Upstream> {
 public:
  H2Upstream(h2::TLSSocket s, const asio::any_io_executor& ex)
      : h2::Connection(std::make_unique<h2::StreamOf<h2::TLSSocket>>(std::move(s)), ex), idleSince_(Clock::now()) {}

  bool start();
  // Counts requests still queued in nghttp2 as well as open ones, since both are in the map. With
  // a limit of 100 the hundredth entry makes this false; with a limit of 0 it is false even when
  // empty.
  bool available() const {
    return !closed() && !goaway_ && !refusesStreams_ &&
           streams_.size() < nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  bool refusesStreams() const { return refusesStreams_; }
  // Writes the time in either case, but it means something only when the result is true.
  bool idleSince(Clock::time_point& since) const {
    since = idleSince_;
    return !closed() && streams_.empty();
  }
  void add(const std::shared_ptr<UpStream>& s) { streams_[s->id] = s; }
  // Only queues the RST_STREAM; the stream counts as closed once onStreamClose runs. The waiter is
  // woken at once so that it can notice an expired deadline or a cancel.
  void reset(UpStream& s, uint32_t code) {
    if (!s.closed && !closed()) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    s.wake();
    WakeWriter();
  }
  // nghttp2 leaves a deferred body source alone until it is resumed, so this must follow each
  // append to the outbox and the setting of its final flag.
  void resume(UpStream& s) {
    if (!s.closed) nghttp2_session_resume_data(session_, s.id);
    WakeWriter();
  }
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* self);

 private:
  // Streams that ended earlier have left the map and keep their own code. The rest get a code
  // other than NO_ERROR, so a reader cannot take the cut for a clean end.
  void onClosed() override {
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->error = NGHTTP2_CANCEL;
      s->wake();
    }
    streams_.clear();
  }
  std::shared_ptr<UpStream> find(int32_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* self);
  void onSettings();

  std::map<int32_t, std::shared_ptr<UpStream>> streams_;
  // Never cleared: open streams may finish, but no new one starts on this connection.
  bool goaway_ = false;
  bool refusesStreams_ = false;  // the upstream allows no stream at all
  Clock::time_point idleSince_;
};

// shared_from_this needs an owning shared_ptr, so this cannot run in the constructor. The final
// wake gets the queued SETTINGS written without waiting for a first request.
bool H2Upstream::start() {
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, h2::kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxResponseHeaderBytes},
  };
  // Windows open as the response bodies are read, so a slow client holds
  // the upstream back instead of filling memory here.
  const bool made = NewSession(
      false, this,
      [](nghttp2_session_callbacks* cb) {
        nghttp2_session_callbacks_set_on_header_callback(cb, &H2Upstream::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Upstream::onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Upstream::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Upstream::onStreamClose);
      },
      {}, settings);
  if (!made) return false;
  Start(shared_from_this());
  WakeWriter();
  return true;
}

// Runs once per decoded field. ":status" with "200" counts as 7 + 3 + 32 = 42 bytes towards the
// limit of 1048576. Going over it still returns 0, because the failure concerns this stream and
// not the whole session.
int H2Upstream::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* namePtr, size_t namelen,
                         const uint8_t* valuePtr, size_t valuelen, uint8_t, void* self) {
  auto s = static_cast<H2Upstream*>(self)->find(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::string_view name(reinterpret_cast<const char*>(namePtr), namelen);
  const std::string_view value(reinterpret_cast<const char*>(valuePtr), valuelen);
  s->headerBytes += namelen + valuelen + 32;
  if (s->headerBytes > kMaxResponseHeaderBytes) s->tooLarge = true;
  if (s->tooLarge) return 0;
  // After the final head, a further header block can only be trailers.
  if (s->headDone) {
    if (AllowedInTrailer(name)) s->trailer.Add(name, value);
  } else if (name == ":status") {
    s->status = 0;
    // For "204" the value goes 2, 20, 204.
    for (char ch : value) s->status = s->status * 10 + (ch - '0');  // three digits, checked by nghttp2
  } else if (name.front() != ':') {
    s->header.Add(name, value);
  }
  return 0;
}

// Runs when a frame is complete, so for HEADERS its fields have already passed through onHeader
// and the status is known.
int H2Upstream::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<H2Upstream*>(self);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    c->goaway_ = true;  // streams above its last id are closed as refused
    return 0;
  }
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    c->onSettings();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto s = c->find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headDone) {
    if (s->status >= 100 && s->status < 200) {
      // An interim answer: the final one follows.
      s->status = 0;
      // Fields of a 103, say, must not mix with those of the final answer.
      s->header.Clear();
      s->headerBytes = 0;
    } else {
      s->headDone = true;
    }
  }
  // Also true of a HEADERS frame: a head without a body, or the trailers. It is set before the
  // wake so that the reader sees the end.
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->in.ended = true;
  s->wake();
  return 0;
}

int H2Upstream::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                            void* self) {
  auto s = static_cast<H2Upstream*>(self)->find(id);
  if (!s) {
    // Nobody will read these bytes, so they are given back at once; otherwise the window shared by
    // the other streams would stay smaller.
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  // No window is returned here: that happens in H2Response::read, as the bytes are taken.
  s->in.data.append(reinterpret_cast<const char*>(data), len);
  s->wake();
  return 0;
}

int H2Upstream::onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* self) {
  auto* c = static_cast<H2Upstream*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  // This copy keeps the stream alive when the erase below drops the map's reference.
  auto s = it->second;
  c->streams_.erase(it);
  if (c->streams_.empty()) c->idleSince_ = Clock::now();
  s->closed = true;
  s->error = code;
  // A finished stream keeps its unread body for the reader; a reset one
  // has none to give.
  if (code != NGHTTP2_NO_ERROR || !s->in.ended) {
    // The stream's own window is gone with it; only the connection's still needs the credit.
    if (const size_t unread = s->in.Drop(); unread > 0) nghttp2_session_consume_connection(session, unread);
  }
  s->wake();
  return 0;
}

// An upstream that allows no concurrent stream can serve nothing on this
// connection: the requests nghttp2 holds back for a free stream would wait
// for ever. They never left, so they are refused (the transport tries them
// elsewhere), and the session takes no more.
void H2Upstream::onSettings() {
  // A limit above 0 needs nothing here, since available reads the current value itself.
  if (nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) != 0) return;
  refusesStreams_ = true;
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (nghttp2_session_find_stream(session_, it->first) != nullptr) {
      ++it;  // already sent: the upstream answers or resets it
      continue;
    }
    // H2RoundTrip finds the stream closed without a head, sees this code and reports the request
    // as refused.
    it->second->closed = true;
    it->second->error = NGHTTP2_REFUSED_STREAM;
    it->second->wake();
    it = streams_.erase(it);
  }
  if (streams_.empty()) idleSince_ = Clock::now();
}

ssize_t H2Upstream::readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* self) {
  auto s = static_cast<H2Upstream*>(self)->find(id);
  // This error makes nghttp2 reset the one stream; the session and its other streams go on.
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const ssize_t n = s->out.Read(session, id, buf, length, flags);
  if (n > 0) s->wake();  // room for the request body
  return n;
}

namespace {

// Resets the stream when the request is cancelled, for as long as it lives.
class CancelGuard {
 public:
  CancelGuard(std::shared_ptr<CancelSignal> sig, const std::shared_ptr<H2Upstream>& c,
              const std::shared_ptr<UpStream>& s)
      : sig_(std::move(sig)) {
    if (!sig_) return;
    // Weak pointers, so that a registered cancel keeps neither the connection nor the stream
    // alive.
    id_ = sig_->OnCancel([wc = std::weak_ptr<H2Upstream>(c), ws = std::weak_ptr<UpStream>(s)] {
      auto c = wc.lock();
      auto s = ws.lock();
      if (c && s) c->reset(*s, NGHTTP2_CANCEL);
    });
  }
  ~CancelGuard() {
    if (sig_) sig_->Remove(id_);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<CancelSignal> sig_;
  uint64_t id_ = 0;
};

// Serves the response after H2RoundTrip returns, with a cancel guard of its own because the round
// trip's has ended by then.
class H2Response : public ClientResponse {
 public:
  H2Response(std::shared_ptr<H2Upstream> c, std::shared_ptr<UpStream> s, const ClientRequest& req)
      : c_(std::move(c)),
        s_(std::move(s)),
        cancel_(req.Cancel),
        guard_(cancel_, c_, s_),
        idle_(s_->event.get_executor(), req.BodyIdleTimeout, [this] { c_->reset(*s_, NGHTTP2_CANCEL); }) {}
  ~H2Response() override {
    // Given up before its end: the upstream stops sending.
    if (!s_->closed) c_->reset(*s_, NGHTTP2_CANCEL);
  }
  Task<Result<size_t>> TunnelRead(std::span<char>) override { co_return Error("http2: no tunnel"); }
  Task<Result<void>> TunnelWrite(std::string_view) override { co_return Error("http2: no tunnel"); }
  void TunnelClose() override {}
  void TunnelAbort() override {}

  // Buffered bytes come first, then a clean end, then a failure, and only then a wait. With 5000
  // bytes unread and a 4096-byte buffer, the calls return 4096, then 904, then 0 if the stream has
  // ended.
  Task<Result<size_t>> read(std::span<char> buf) {
    UpStream& s = *s_;
    for (;;) {
      if (buf.empty()) co_return size_t{0};
      if (s.in.unread() > 0) {
        const size_t n = s.in.Take(buf);
        // This opens the flow-control window again; without it the upstream would stall once the
        // window is used up.
        c_->Consumed(s.id, s.closed, n);
        co_return n;
      }
      // The response may end while the request side is still open, so an open stream counts as a
      // clean end too.
      if (s.in.ended && (!s.closed || s.error == NGHTTP2_NO_ERROR)) {
        Trailer = std::move(s.trailer);
        s.trailer.Clear();
        co_return size_t{0};
      }
      if (s.closed) {
        // Asked first, because a cancel shows up here as a stream reset.
        if (cancel_ && cancel_->Cancelled()) co_return Error("context canceled");
        co_return Errorf("http2: stream reset by upstream: {}", nghttp2_http2_strerror(s.error));
      }
      // The limit runs only during the wait, so time the caller spends between reads does not
      // count. On expiry the callback resets the stream, and that wakes this wait.
      idle_.Begin();
      co_await s.wait();
      idle_.End();
      if (idle_.Expired()) co_return Error("http: response body idle timeout");
    }
  }

 private:
  // The guard and the idle deadline use the members declared before them. Keep this order: members
  // are built from the top down and destroyed from the bottom up.
  std::shared_ptr<H2Upstream> c_;
  std::shared_ptr<UpStream> s_;
  std::shared_ptr<CancelSignal> cancel_;
  CancelGuard guard_;
  IdleDeadline idle_;  // cuts a body that stops arriving
};

class H2ResponseBody : public BodyReader {
 public:
  explicit H2ResponseBody(H2Response& r) : r_(r) {}
  Task<Result<size_t>> Read(std::span<char> buf) override { co_return co_await r_.read(buf); }

 private:
  // The response owns this reader through its Body, so the reference holds as long as the reader
  // does.
  H2Response& r_;
};

// HTTP/2 wants the pseudo-header fields ahead of the others. Host gives way to :authority, and
// Expect is dropped because the body is sent without waiting for a 100.
h2::FieldList requestFields(const ClientRequest& req, bool hasBody) {
  h2::FieldList f;
  f.Add(":method", req.Method);
  f.Add(":scheme", "https");
  f.Add(":authority", req.HostHeader.empty() ? req.Host : req.HostHeader);
  f.Add(":path", req.Target.empty() ? "/" : req.Target);
  for (const auto& [k, v] : req.Header.Fields()) {
    if (EqualFold(k, "TE") && EqualFold(v, "trailers")) {
      f.Add(k, v);  // the one TE HTTP/2 allows (gRPC needs it)
      continue;
    }
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Expect") ||
        h2::ConnectionSpecific(k)) {
      continue;
    }
    f.Add(k, v);
  }
  // A length of -1, meaning unknown, is not announced; the end of the stream marks the end of the
  // body.
  if (hasBody && req.ContentLength >= 0) f.Add("content-length", std::to_string(req.ContentLength));
  return f;
}

// Streams the request body into the stream, its trailers at the end. Stops
// early, without error, when the upstream ends the stream first (it answered
// without wanting the rest).
Task<Result<void>> sendBody(H2Upstream& c, UpStream& s, ClientRequest& req) {
  // Room is checked before a read, not after, so the outbox can exceed its limit by up to one such
  // chunk.
  std::vector<char> chunk(32 * 1024);
  int64_t sent = 0;
  for (;;) {
    while (s.out.pending() >= h2::kSendBuffer && !s.closed) co_await s.wait();
    // Checked again after the wait, which a close ends as well as freed room.
    if (s.closed) co_return Ok();
    auto n = co_await req.Body->Read(std::span<char>(chunk));
    if (!n) co_return n.error();
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    s.out.Append(std::string_view(chunk.data(), *n));
    c.resume(s);
  }
  // Returning here leaves the final flag unset, so a body of the wrong length is not ended as if
  // complete; H2RoundTrip resets the stream.
  if (req.ContentLength >= 0 && sent != req.ContentLength) {
    co_return Errorf("http: ContentLength={} with Body length {}", req.ContentLength, sent);
  }
  // Read only after the body's end, so fields added while the body was being read are included.
  const http::Header& trailers = req.TrailerFrom != nullptr ? *req.TrailerFrom : req.Trailer;
  for (const auto& [k, v] : trailers.Fields()) {
    if (AllowedInTrailer(k)) s.out.trailer.Add(k, v);
  }
  // Comes after the trailers, since it tells the outbox that nothing more will follow.
  s.out.final = true;
  c.resume(s);
  co_return Ok();
}

}  // namespace

std::shared_ptr<H2Upstream> StartH2Upstream(h2::TLSSocket stream) {
  // Taken before the move below, which leaves the stream unusable.
  const auto ex = stream.get_executor();
  auto c = std::make_shared<H2Upstream>(std::move(stream), ex);
  if (!c->start()) return nullptr;
  return c;
}

bool H2Available(const H2Upstream& s) { return s.available(); }
bool H2RefusesStreams(const H2Upstream& s) { return s.refusesStreams(); }
bool H2IdleSince(const H2Upstream& s, Clock::time_point& since) { return s.idleSince(since); }
void H2Close(H2Upstream& s) { s.Close(false); }
bool H2Closed(const H2Upstream& s) { return s.closed(); }

// Sets refused only where another connection may do better: this one takes no more streams, its
// stream ids have run out, or the upstream refused the stream.
Task<Result<std::unique_ptr<ClientResponse>>> H2RoundTrip(std::shared_ptr<H2Upstream> c, ClientRequest& req,
                                                          bool& refused) {
  refused = false;
  if (!c->available()) {
    refused = true;
    co_return Error("http2: connection not available");
  }
  const auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<UpStream>(ex);
  const bool hasBody = req.Body != nullptr && req.ContentLength != 0;
  const auto fields = requestFields(req, hasBody);
  const auto nv = fields.View();
  nghttp2_data_provider provider{};
  provider.read_callback = &H2Upstream::readBody;
  // Only queues the request. Without a provider nghttp2 ends the stream with the HEADERS frame.
  s->id = nghttp2_submit_request(c->session(), nullptr, nv.data(), nv.size(), hasBody ? &provider : nullptr, nullptr);
  if (s->id < 0) {
    refused = s->id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE;
    co_return Errorf("http2: {}", nghttp2_strerror(s->id));
  }
  // Must come before the first suspension: the callbacks look the stream up by id, and readBody
  // fails the body of one it cannot find.
  c->add(s);
  c->WakeWriter();
  const auto cancelled = [&] { return req.Cancel && req.Cancel->Cancelled(); };
  {
    // Covers the body and the wait for the head. Nothing suspends between the end of this block
    // and H2Response's own guard, so no cancel slips in between.
    CancelGuard guard(req.Cancel, c, s);
    if (hasBody) {
      auto r = co_await sendBody(*c, *s, req);
      if (!r) {
        c->reset(*s, NGHTTP2_CANCEL);
        co_return cancelled() ? Error("context canceled") : r.error();
      }
    }
    // The head is due within the limit once the request is out.
    Deadline headDeadline(ex, [&] { c->reset(*s, NGHTTP2_CANCEL); });
    // Zero means no limit.
    if (req.ResponseHeaderTimeout > Clock::duration::zero()) {
      headDeadline.Arm(Clock::now() + req.ResponseHeaderTimeout);
    }
    while (!s->headDone && !s->closed && !headDeadline.Expired()) co_await s->wait();
    headDeadline.Disarm();
    // Asked before the head is looked at, so an expired limit counts even if the head has just
    // arrived.
    if (headDeadline.Expired()) co_return ErrResponseHeaderTimeout;
  }
  if (cancelled()) {
    c->reset(*s, NGHTTP2_CANCEL);
    co_return Error("context canceled");
  }
  if (!s->headDone) {
    if (s->error == NGHTTP2_REFUSED_STREAM) {
      refused = true;
      co_return Error("http2: stream refused by upstream");
    }
    co_return Errorf("http2: stream reset by upstream: {}", nghttp2_http2_strerror(s->error));
  }
  if (s->tooLarge) {
    c->reset(*s, NGHTTP2_CANCEL);
    co_return Error("malformed HTTP response: header fields too large");
  }
  const std::optional<int64_t> length = DeclaredLength(s->header);
  // An empty length means either no field or an unusable one; only the second is an error, while
  // the first becomes -1 below.
  if (!length && s->header.Has("Content-Length")) {
    c->reset(*s, NGHTTP2_PROTOCOL_ERROR);
    co_return Error("malformed HTTP response: invalid Content-Length");
  }
  auto resp = std::make_unique<H2Response>(c, s, req);
  resp->StatusCode = s->status;
  resp->Proto = "HTTP/2.0";
  resp->Header = std::move(s->header);
  resp->ContentLength = length.value_or(-1);
  // Created last because it refers to the response.
  resp->Body = std::make_unique<H2ResponseBody>(*resp);
  co_return std::unique_ptr<ClientResponse>(std::move(resp));
}

}  // namespace brivel::http::detail
