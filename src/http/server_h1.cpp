// The HTTP/1.1 codec of the server: one coroutine per connection, requests
// served one after another (pipelined requests wait their turn).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <limits>
#include <utility>

#include "base/strings.hpp"
#include "http/deadline.hpp"
#include "http/drained_socket.hpp"
#include "http/parser.hpp"
#include "http/request_head.hpp"
#include "http/server_conn.hpp"
#include "http/write_buffers.hpp"

namespace brivel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::kDetached;
using detail::kHoldBack;
using detail::kTuple;

// Unread request body bytes discarded after a response so the connection can
// be kept; a larger remainder closes the connection instead.
constexpr size_t kMaxDrain = 256 * 1024;
// What a connection reads while it waits for its next request (or watches
// for the client leaving): most request heads fit.
constexpr size_t kReadAhead = 2048;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string plainResponse(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, status.size(), status);
}

template <typename Stream>
class H1Body;

template <typename Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <typename... Args>
  Conn(Server::Impl& srv, Worker& w, std::string remote, Clock::time_point accepted, Args&&... args)
      : ConnBase(srv, w),
        stream_(std::forward<Args>(args)...),
        deadline_(w.ioc.get_executor(), [this] { closeSocket(); }),
        raEvent_(w.ioc),
        accepted_(accepted),
        remote_(std::move(remote)) {}

  Task<void> Run();

  void beginShutdown() override {
    shutdown_ = true;
    if (idle_) closeSocket();
    if (onShutdown_) std::exchange(onShutdown_, {})();
  }
  void forceClose() override {
    if (cancel_) cancel_->Cancel();
    closeSocket();
  }
  void sweep(Clock::time_point now) override {
    if (closed_) return;
    if ((idle_ && waitingSince_ + srv_.opts.IdleTimeout <= now) ||
        (readingBody_ && (waitingSince_ + srv_.opts.BodyReadTimeout <= now ||
                          pace_.Exhausted(now, srv_.opts.BodyReadTimeout, srv_.opts.MinBodyRate)))) {
      closeSocket();
    }
  }
  // A request body starts: its pace is its own.
  void bodyBegin() { pace_ = {}; }
  // A read of the body waits for the client.
  void bodyWait() {
    readingBody_ = true;
    waitingSince_ = Clock::now();
    pace_.Wait(waitingSince_);
  }
  // The wait ended with n bytes.
  void bodyTook(size_t n) {
    readingBody_ = false;
    waitingSince_ = Clock::now();
    pace_.Took(waitingSince_, n);
  }

  // ---- used by the request body and the response writer ----
  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buf_; }
  void setDeadline(Clock::time_point tp) { deadline_.Arm(tp); }
  void clearDeadline() { deadline_.Disarm(); }
  void markBroken() { broken_ = true; }
  bool broken() const { return broken_; }
  bool shuttingDown() const { return shutdown_; }
  void startReadAhead();
  // After a protocol switch: bytes the read-ahead already has first, then the
  // connection itself.
  Task<Result<size_t>> tunnelRead(std::span<char> out) {
    if (raRunning_) {
      raEvent_.expires_at(Clock::time_point::max());
      co_await raEvent_.async_wait(kTuple);
    }
    if (buf_.size() > 0) {
      const size_t n = std::min(out.size(), buf_.size());
      std::memcpy(out.data(), buf_.data().data(), n);
      buf_.consume(n);
      co_return n;
    }
    if (raDone_ && raEc_) co_return size_t{0};
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Error("read: " + ec.message());
    co_return n;
  }
  // After a protocol switch: told when the server begins to shut down.
  void onShutdown(std::function<void()> f) {
    if (f && shutdown_) {
      f();
      return;
    }
    onShutdown_ = std::move(f);
  }
  void closeWrite() {
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
  }
  Task<Result<void>> writeAll(WriteBuffers bufs, std::optional<Clock::time_point> deadline);

 private:
  void readAheadDone(error_code ec, size_t n);
  Task<bool> awaitNext();
  Task<bool> serveOne();
  Task<bool> drain(H1Body<Stream>& body);
  Task<void> writeRaw(std::string text) {
    co_await asio::async_write(stream_, asio::buffer(text), kTuple);
  }
  void closeSocket() {
    closed_ = true;
    error_code ec;
    beast::get_lowest_layer(stream_).close(ec);
  }

  Stream stream_;
  beast::flat_buffer buf_;
  Deadline deadline_;  // the current I/O step's limit: cuts the connection
  Clock::time_point waitingSince_ = Clock::now();  // idle, or last body progress
  std::optional<Clock::time_point> headerDeadline_;  // not yet armed
  bool readingBody_ = false;
  BodyPace pace_;  // of the request body being read
  asio::steady_timer raEvent_;
  Clock::time_point accepted_;
  std::string remote_;
  bool idle_ = true;
  bool shutdown_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool raRunning_ = false;
  bool raDone_ = false;
  error_code raEc_;
  std::shared_ptr<CancelSignal> cancel_;
  std::function<void()> onShutdown_;  // of a switched connection
};

// The request body, read from the connection on demand.
template <typename Stream>
class H1Body : public BodyReader {
 public:
  H1Body(Conn<Stream>& c, detail::MessageParser<true>& p, Request& r, bool expectContinue, bool& committed)
      : c_(c), p_(p), r_(r), expectContinue_(expectContinue), committed_(committed) {
    c_.bodyBegin();
  }

  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t{0};
    if (failed_) co_return Error("http: request body read after an error");
    if (buf.empty()) co_return size_t{0};
    // The interim answer goes out only when someone wants the body and no
    // final answer has been started.
    if (expectContinue_ && !continueSent_ && !committed_) {
      continueSent_ = true;
      // (A braced list inside co_await trips GCC 12; build the list first.)
      WriteBuffers bufs(1, asio::buffer(kContinue));
      auto r = co_await c_.writeAll(std::move(bufs), std::nullopt);
      if (!r) {
        failed_ = true;
        co_return r.error();
      }
    }
    p_.SetTarget(buf.data(), buf.size());
    // Bounded while the body is read: an endless chunk extension or trailer
    // ends in buffer_overflow instead of filling memory.
    c_.buffer().max_size(detail::kMaxPendingBodyBytes);
    // A body that stops arriving, or arrives a byte now and then, would hold
    // the connection for ever: the worker's sweep cuts it when a read makes
    // no progress for the limit or the body falls below the minimum rate.
    c_.bodyWait();
    while (p_.Taken() == 0 && !p_.is_done()) {
      const auto res = co_await bhttp::async_read_some(c_.stream(), c_.buffer(), p_, kTuple);
      const error_code ec = std::get<0>(res);
      if (ec) {
        failed_ = true;
        c_.markBroken();
        if (r_.Cancel && (ec == bhttp::error::partial_message || ec == asio::error::eof ||
                          ec == asio::error::connection_reset || ec == asio::error::operation_aborted)) {
          r_.Cancel->Cancel();
        }
        co_return Error(ec == bhttp::error::partial_message ? "unexpected EOF" : "http: " + ec.message());
      }
    }
    const size_t n = p_.Taken();
    c_.bodyTook(n);
    p_.SetTarget(nullptr, 0);
    c_.buffer().max_size(std::numeric_limits<size_t>::max());
    if (p_.is_done()) finish();
    co_return n;
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  void finish() {
    if (done_) return;
    done_ = true;
    for (auto& [k, v] : p_.trailers) r_.Trailer.Add(k, v);
    c_.startReadAhead();
  }

 private:
  Conn<Stream>& c_;
  detail::MessageParser<true>& p_;
  Request& r_;
  bool expectContinue_;
  bool& committed_;
  bool continueSent_ = false;
  bool done_ = false;
  bool failed_ = false;
};

template <typename Stream>
class H1Writer : public ResponseWriter {
 public:
  H1Writer(Conn<Stream>& c, const Request& r, bool& committed)
      : c_(c), head_(r.Method == "HEAD"), http10_(r.ProtoMinor == 0), committed_(committed), closeAfter_(r.Close) {}

  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  Task<Result<void>> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowedForStatus(status_)) co_return Error("http: request method or response status code does not allow body");
    if (declaredLength_ >= 0 || (!committed_ && parseDeclaredLength())) {
      if (written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
        co_return Error("http: wrote more than the declared Content-Length");
      }
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) co_return Ok();
    // Held back while the body may still grow; a write that completes the
    // declared length goes out with the header at once, without a copy.
    const bool complete = declaredLength_ >= 0 && written_ == declaredLength_;
    if (!committed_ && !complete && pending_.size() + data.size() < kHoldBack) {
      pending_.append(data);
      co_return Ok();
    }
    // Large writes go out straight from the caller's buffer.
    co_return co_await send(false, data);
  }
  Task<Result<void>> Flush() override {
    if (status_ == 0) WriteHeader(200);
    co_return co_await send(false, {});
  }
  bool SetWriteDeadline(Clock::time_point deadline) override {
    if (deadline == Clock::time_point{}) {
      writeDeadline_.reset();
    } else {
      writeDeadline_ = deadline;
      // A write under way takes the new limit too: an earlier one can cut a
      // client that stopped reading.
      if (writing_) c_.setDeadline(deadline);
    }
    return true;
  }
  void Abort() override { aborted_ = true; }
  bool aborted() const { return aborted_; }

  Task<Result<Duplex*>> SwitchProtocols() override {
    if (committed_) co_return Error("http: response already started");
    status_ = 101;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : header_.Fields()) AppendHeaderField(head, k, v);
    head += "\r\n";
    committed_ = true;
    switched_ = true;
    WriteBuffers bufs(1, asio::buffer(head));
    auto r = co_await c_.writeAll(std::move(bufs), std::nullopt);
    if (!r) co_return r.error();
    duplex_ = std::make_unique<ConnDuplex>(c_);
    co_return duplex_.get();
  }
  bool switched() const { return switched_; }

 private:
  class ConnDuplex : public Duplex {
   public:
    explicit ConnDuplex(Conn<Stream>& c) : c_(c) {}
    Task<Result<size_t>> Read(std::span<char> out) override { co_return co_await c_.tunnelRead(out); }
    Task<Result<void>> Write(std::string_view data) override {
      WriteBuffers bufs(1, asio::buffer(data.data(), data.size()));
      co_return co_await c_.writeAll(std::move(bufs), std::nullopt);
    }
    void CloseWrite() override { c_.closeWrite(); }
    void Close() override { c_.forceClose(); }
    void OnShutdown(std::function<void()> f) override { c_.onShutdown(std::move(f)); }

   private:
    Conn<Stream>& c_;
  };
  std::unique_ptr<ConnDuplex> duplex_;
  bool switched_ = false;

 public:

  // After the handler: the rest of the body, the end of a chunked body with
  // its trailers.
  Task<Result<void>> Finish() {
    if (status_ == 0) WriteHeader(200);
    auto r = co_await send(true, {});
    if (!r) co_return r;
    if (declaredLength_ >= 0 && written_ < declaredLength_ && !head_ && BodyAllowedForStatus(status_)) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
    co_return Ok();
  }
  bool closeAfter() const { return closeAfter_; }

 private:
  bool parseDeclaredLength() {
    const auto v = DeclaredLength(header_);
    if (v) declaredLength_ = *v;
    return v.has_value();
  }

  std::string headerBlock(bool final) {
    if (!parseDeclaredLength()) declaredLength_ = -1;
    trailers_.emplace(header_);
    const bool bodyOK = BodyAllowedForStatus(status_);
    if (bodyOK && declaredLength_ < 0) {
      if (final && trailers_->empty() && !header_.Has("Transfer-Encoding") && !(head_ && written_ == 0)) {
        // The whole body is known: send its length (for HEAD, the length
        // the handler wrote and we dropped; nothing written says nothing).
        header_.Set("Content-Length", std::to_string(written_));
        declaredLength_ = written_;
      } else if (head_) {
        // An answer to HEAD ends with its header: no framing, no body.
      } else if (http10_) {
        closeAfter_ = true;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
      }
    }
    if (c_.broken() || c_.shuttingDown()) closeAfter_ = true;
    std::string out;
    out.reserve(256 + header_.size() * 32);
    out += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    bool haveDate = false;
    for (const auto& [k, v] : header_.Fields()) {
      if (trailers_->Holds(k)) continue;
      if (EqualFold(k, "Transfer-Encoding") || (chunked_ && EqualFold(k, "Content-Length"))) continue;
      if (EqualFold(k, "Date")) haveDate = true;
      if (EqualFold(k, "Connection") && HasToken(v, "close")) closeAfter_ = true;
      AppendHeaderField(out, k, v);
    }
    if (!haveDate) AppendHeaderField(out, "Date", detail::HTTPDate());
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (closeAfter_ && !header_.Has("Connection")) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // Sends the header when it is not out yet, what is held back, then `extra`
  // (without copying it), framed as chunks when the body is chunked.
  Task<Result<void>> send(bool final, std::string_view extra) {
    if (failed_) co_return Error("http: connection broken");
    std::string head;
    if (!committed_) {
      head = headerBlock(final && extra.empty());
      committed_ = true;
    }
    const size_t bodyBytes = pending_.size() + extra.size();
    std::string sizeLine;
    std::string tail;
    WriteBuffers bufs;
    if (!head.empty()) bufs.push_back(asio::buffer(head));
    if (chunked_ && bodyBytes > 0) {
      sizeLine = fmt::format("{:x}\r\n", bodyBytes);
      bufs.push_back(asio::buffer(sizeLine));
    }
    if (!pending_.empty()) bufs.push_back(asio::buffer(pending_));
    if (!extra.empty()) bufs.push_back(asio::buffer(extra.data(), extra.size()));
    if (chunked_) {
      if (bodyBytes > 0) tail = "\r\n";
      if (final) {
        tail += "0\r\n";
        trailers_->ForEach(header_, [&](std::string_view k, std::string_view v) { AppendHeaderField(tail, k, v); });
        tail += "\r\n";
      }
      if (!tail.empty()) bufs.push_back(asio::buffer(tail));
    }
    if (bufs.empty()) co_return Ok();
    writing_ = true;
    auto r = co_await c_.writeAll(std::move(bufs), writeDeadline_);
    writing_ = false;
    pending_.clear();
    if (!r) failed_ = true;
    co_return r;
  }

  Conn<Stream>& c_;
  http::Header header_;
  int status_ = 0;
  bool head_;
  bool http10_;
  bool& committed_;
  bool closeAfter_;
  bool chunked_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<ResponseTrailers> trailers_;  // known once the header is built
  std::optional<Clock::time_point> writeDeadline_;
  bool writing_ = false;
};

template <typename Stream>
Task<Result<void>> Conn<Stream>::writeAll(WriteBuffers bufs,
                                          std::optional<Clock::time_point> deadline) {
  if (closed_) co_return Error("http: connection closed");
  if (deadline) {
    if (*deadline <= Clock::now()) {
      broken_ = true;
      closeSocket();
      co_return Error("i/o timeout");
    }
    setDeadline(*deadline);
  }
  auto [ec, n] = co_await asio::async_write(stream_, bufs, TransferWhole{}, kTuple);
  (void)n;
  if (deadline) clearDeadline();
  if (ec) {
    broken_ = true;
    if (cancel_) cancel_->Cancel();
    co_return Error(deadline && *deadline <= Clock::now() ? "i/o timeout" : "write: " + ec.message());
  }
  co_return Ok();
}

template <typename Stream>
void Conn<Stream>::startReadAhead() {
  if (raRunning_ || raDone_ || closed_) return;
  if (buf_.size() > 0) {
    raDone_ = true;  // the next request is already here (pipelining)
    return;
  }
  // The buffer is empty: give back what a large request needed, so that a
  // connection waiting for its next request holds only a small read buffer
  // (one that size stays: reallocating it per request costs a malloc/free).
  if (buf_.capacity() > kReadAhead) buf_.shrink_to_fit();
  raRunning_ = true;
  // A plain completion handler, not a coroutine: its operation comes from
  // Asio's recycled handler memory instead of a fresh frame per request.
  stream_.async_read_some(buf_.prepare(kReadAhead), [self = this->shared_from_this()](error_code ec, size_t n) {
    self->readAheadDone(ec, n);
  });
}

// Reads ahead once the request body is complete: an end of stream while the
// handler still works means the client left; data is the next request.
template <typename Stream>
void Conn<Stream>::readAheadDone(error_code ec, size_t n) {
  buf_.commit(n);
  raRunning_ = false;
  raDone_ = true;
  raEc_ = n > 0 ? error_code() : ec;
  if (raEc_ && cancel_) cancel_->Cancel();
  raEvent_.cancel();
}

template <typename Stream>
Task<void> Conn<Stream>::Run() {
  auto self = this->shared_from_this();
  setDeadline(accepted_ + srv_.opts.ReadHeaderTimeout);
  bool first = true;
  while (!closed_) {
    if (!first && !co_await awaitNext()) break;
    if (!co_await serveOne()) break;
    first = false;
  }
  clearDeadline();
  if (!closed_) {
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
    closeSocket();
  }
}

// Between requests: waits up to the idle limit for the next request to begin.
// False when the connection is to be closed instead. Kept apart from serveOne
// so that an idle connection holds only this small frame.
template <typename Stream>
Task<bool> Conn<Stream>::awaitNext() {
  idle_ = true;
  waitingSince_ = Clock::now();  // the sweep closes the connection after the idle limit
  if (shutdown_) co_return false;
  if (buf_.size() == 0) {
    if (!raDone_) {
      startReadAhead();
      if (!raDone_) {
        raEvent_.expires_at(Clock::time_point::max());
        co_await raEvent_.async_wait(kTuple);
      }
    }
    if (raEc_ || buf_.size() == 0) co_return false;
  }
  if (shutdown_) co_return false;
  // Counted from the first byte, armed only if the header is not already all
  // here (it usually is: one timer update less per request).
  headerDeadline_ = Clock::now() + srv_.opts.ReadHeaderTimeout;
  co_return true;
}

// One request and its response; false when the connection is to be closed.
template <typename Stream>
Task<bool> Conn<Stream>::serveOne() {
  raDone_ = false;
  raEc_ = {};

  // Read the header block ourselves first: it lets obsolete line folding be
  // refused before the parser quietly unfolds it.
  size_t headerEnd = 0;
  size_t scanned = 0;
  for (;;) {
    const std::string_view data(static_cast<const char*>(buf_.data().data()), buf_.size());
    const size_t pos = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
    if (pos != std::string_view::npos) {
      headerEnd = pos + 4;
      break;
    }
    scanned = data.size();
    if (buf_.size() > srv_.opts.MaxHeaderBytes) {
      clearDeadline();
      co_await writeRaw(plainResponse("431 Request Header Fields Too Large"));
      co_return false;
    }
    idle_ = buf_.size() == 0;
    if (headerDeadline_) {
      setDeadline(*headerDeadline_);
      headerDeadline_.reset();
    }
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(16384), kTuple);
    buf_.commit(n);
    if (ec) co_return false;  // closed, reset, or the header time limit
    idle_ = false;
  }
  idle_ = false;
  clearDeadline();
  detail::MessageParser<true> parser;
  Request req;
  const detail::HeadVerdict head = detail::JudgeRequestHead(
      std::string_view(static_cast<const char*>(buf_.data().data()), headerEnd), srv_.opts.MaxHeaderBytes, parser, req);
  if (!head.refusal.empty()) {
    co_await writeRaw(plainResponse(head.refusal));
    co_return false;
  }
  buf_.consume(head.used);
  const bool expectContinue = head.expectContinue;
  req.RemoteAddr = remote_;
  req.TLS = !std::is_base_of_v<tcp::socket, Stream>;
  cancel_ = std::make_shared<CancelSignal>();
  req.Cancel = cancel_;

  bool committed = false;
  H1Writer<Stream> w(*this, req, committed);
  H1Body<Stream>* body = nullptr;
  // A request without a body is complete once its header is: watch the
  // connection from now on, so a client that leaves is noticed at once.
  if (parser.is_done() || (!parser.chunked() && parser.content_length().value_or(0) == 0)) {
    req.Body = std::make_unique<EmptyBody>();
    startReadAhead();
  } else {
    auto b = std::make_unique<H1Body<Stream>>(*this, parser, req, expectContinue, committed);
    body = b.get();
    req.Body = std::move(b);
  }

  bool handlerFailed = false;
  try {
    co_await srv_.opts.Handler->ServeHTTP(w, req);
  } catch (...) {
    // A failing handler must not take the worker down; the client gets a
    // broken connection, as it would from any crashed origin.
    handlerFailed = true;
  }
  if (handlerFailed || closed_ || w.aborted() || w.switched()) {
    cancel_.reset();
    co_return false;
  }
  auto fin = co_await w.Finish();
  cancel_.reset();
  if (!fin || w.closeAfter() || broken_ || req.Close || shutdown_) co_return false;

  // Discard a body the handler left unread, when it is small enough.
  if (body != nullptr && !body->done()) co_return co_await drain(*body);
  co_return true;
}

template <typename Stream>
Task<bool> Conn<Stream>::drain(H1Body<Stream>& body) {
  if (body.failed()) co_return false;
  std::vector<char> sink(16384);
  size_t drained = 0;
  while (!body.done() && drained <= kMaxDrain) {
    auto n = co_await body.Read(std::span<char>(sink));
    if (!n || *n == 0) break;
    drained += *n;
  }
  co_return body.done();
}

}  // namespace

namespace detail {

void ServeHTTP1(Server::Impl& srv, Worker& w, std::string remote, TCPSocket sock, Clock::time_point accepted) {
  auto c = std::make_shared<Conn<DrainedSocket>>(srv, w, std::move(remote), accepted,
                                                 DrainedSocket(std::move(sock), DrainedSocket::AfterEmpty::Wait));
  asio::co_spawn(w.ioc, [c]() { return c->Run(); }, kDetached);
}

void ServeHTTP1(Server::Impl& srv, Worker& w, std::string remote, TLSSocket sock, Clock::time_point accepted) {
  auto c = std::make_shared<Conn<TLSSocket>>(srv, w, std::move(remote), accepted, std::move(sock));
  asio::co_spawn(w.ioc, [c]() { return c->Run(); }, kDetached);
}

}  // namespace detail
}  // namespace brivel::http
