#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/strings.hpp"
#include "http/deadline.hpp"
#include "http/parser.hpp"
#include "http/request_head.hpp"

namespace brivel::http {

const Error ErrServerClosed("http: Server closed");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Completion of detached coroutines: whatever escapes one must not unwind
// through io_context::run() and take the worker down.
constexpr auto kDetached = [](std::exception_ptr) {};

// Unread request body bytes discarded after a response so the connection can
// be kept; a larger remainder closes the connection instead.
constexpr size_t kMaxDrain = 256 * 1024;
// Response bytes held back before the header is committed, so that small
// answers go out with a Content-Length in one write.
constexpr size_t kHoldBack = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// "Tue, 15 Nov 1994 08:12:31 GMT", recomputed at most once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    cached.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    cachedAt = now;
  }
  return cached;
}

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

std::string remoteText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string plainResponse(std::string_view status) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      status, status.size(), status);
}

}  // namespace

struct Worker;

// The part of a connection the server's shutdown sees.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Shutdown: an idle connection closes now; an active one after its response.
  virtual void beginShutdown() = 0;
  // The deadline passed: cut the connection.
  virtual void forceClose() = 0;
  // The worker's periodic check: closes the connection when it has waited
  // too long for its next request, or its request body stopped arriving.
  virtual void sweep(Clock::time_point now) = 0;
};

// Member order matters: destroying the io_context destroys the suspended
// connection coroutines, whose connections unregister from `conns`; the
// acceptor must go before its io_context.
struct Worker {
  std::unordered_set<ConnBase*> conns;
  asio::io_context ioc{1};
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

struct Server::Impl {
  ServerOptions opts;
  int port = 0;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> openConns{0};
  std::mutex mu;
  std::condition_variable cv;
  // Last: the workers (and the connections they hold) go first.
  std::vector<std::unique_ptr<Worker>> workers;

  void connClosed() {
    if (openConns.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  Task<void> acceptLoop(Worker& w);
  // Idle and stalled-body limits are enforced by one periodic sweep over the
  // worker's connections: a timer armed and cancelled per request would cost
  // system calls on every request for limits that rarely fire.
  Task<void> sweepLoop(Worker& w);
};

namespace {

template <typename Stream>
class H1Body;

template <typename Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  template <typename... Args>
  Conn(Server::Impl& srv, Worker& w, std::string remote, Args&&... args)
      : srv_(srv),
        worker_(w),
        stream_(std::forward<Args>(args)...),
        deadline_(w.ioc.get_executor(), [this] { closeSocket(); }),
        raEvent_(w.ioc),
        remote_(std::move(remote)) {
    worker_.conns.insert(this);
  }
  ~Conn() override {
    worker_.conns.erase(this);
    srv_.connClosed();
  }

  Task<void> Run();

  void beginShutdown() override {
    shutdown_ = true;
    if (idle_) closeSocket();
  }
  void forceClose() override {
    if (cancel_) cancel_->Cancel();
    closeSocket();
  }
  void sweep(Clock::time_point now) override {
    if (closed_) return;
    if ((idle_ && waitingSince_ + srv_.opts.IdleTimeout <= now) ||
        (readingBody_ && waitingSince_ + srv_.opts.BodyReadTimeout <= now)) {
      closeSocket();
    }
  }
  // The request body is being read; each call marks progress.
  void bodyProgress(bool reading) {
    readingBody_ = reading;
    waitingSince_ = Clock::now();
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
  void closeWrite() {
    error_code ec;
    beast::get_lowest_layer(stream_).shutdown(tcp::socket::shutdown_send, ec);
  }
  Task<Result<void>> writeAll(std::vector<asio::const_buffer> bufs, std::optional<Clock::time_point> deadline);

 private:
  Task<void> readAhead();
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

  Server::Impl& srv_;
  Worker& worker_;
  Stream stream_;
  beast::flat_buffer buf_;
  Deadline deadline_;  // the current I/O step's limit: cuts the connection
  Clock::time_point waitingSince_ = Clock::now();  // idle, or last body progress
  std::optional<Clock::time_point> headerDeadline_;  // not yet armed
  bool readingBody_ = false;
  asio::steady_timer raEvent_;
  std::string remote_;
  bool idle_ = true;
  bool shutdown_ = false;
  bool closed_ = false;
  bool broken_ = false;
  bool raRunning_ = false;
  bool raDone_ = false;
  error_code raEc_;
  std::shared_ptr<CancelSignal> cancel_;
};

// The request body, read from the connection on demand.
template <typename Stream>
class H1Body : public BodyReader {
 public:
  H1Body(Conn<Stream>& c, detail::MessageParser<true>& p, Request& r, bool expectContinue, bool& committed)
      : c_(c), p_(p), r_(r), expectContinue_(expectContinue), committed_(committed) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t{0};
    if (failed_) co_return Error("http: request body read after an error");
    if (buf.empty()) co_return size_t{0};
    // The interim answer goes out only when someone wants the body and no
    // final answer has been started.
    if (expectContinue_ && !continueSent_ && !committed_) {
      continueSent_ = true;
      // (A braced list inside co_await trips GCC 12; build the vector first.)
      std::vector<asio::const_buffer> bufs(1, asio::buffer(kContinue));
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
    // A body that stops arriving would hold the connection for ever: the
    // worker's sweep cuts it when no read made progress for the limit.
    c_.bodyProgress(true);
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
    c_.bodyProgress(false);
    const size_t n = p_.Taken();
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
    if (!bodyAllowedForStatus(status_)) co_return Error("http: request method or response status code does not allow body");
    if (declaredLength_ >= 0 || (!committed_ && parseDeclaredLength())) {
      if (written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
        co_return Error("http: wrote more than the declared Content-Length");
      }
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) co_return Ok();
    if (!committed_ && pending_.size() + data.size() < kHoldBack) {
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
    std::vector<asio::const_buffer> bufs(1, asio::buffer(head));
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
      std::vector<asio::const_buffer> bufs(1, asio::buffer(data.data(), data.size()));
      co_return co_await c_.writeAll(std::move(bufs), std::nullopt);
    }
    void CloseWrite() override { c_.closeWrite(); }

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
    if (declaredLength_ >= 0 && written_ < declaredLength_ && !head_ && bodyAllowedForStatus(status_)) {
      closeAfter_ = true;  // the client waits for bytes that never come
    }
    co_return Ok();
  }
  bool closeAfter() const { return closeAfter_; }

 private:
  bool parseDeclaredLength() {
    const auto cl = header_.Get("Content-Length");
    if (cl.empty()) return false;
    int64_t v = 0;
    for (char ch : cl) {
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
      if (v > (int64_t{1} << 60)) return false;
    }
    declaredLength_ = v;
    return true;
  }

  // Names announced in "Trailer", except fields that may not be trailers:
  // those go out in the header (a "Trailer: Content-Length" from an upstream
  // must not take the framing out of the response).
  std::vector<std::string> announcedTrailers() const {
    std::vector<std::string> out;
    for (auto v : header_.Values("Trailer")) {
      ForEachListItem(v, [&](std::string_view item) {
        if (!item.empty() && AllowedInTrailer(item)) out.push_back(CanonicalHeaderKey(item));
      });
    }
    return out;
  }

  std::string headerBlock(bool final) {
    if (!parseDeclaredLength()) declaredLength_ = -1;
    trailerNames_ = announcedTrailers();
    const bool bodyOK = bodyAllowedForStatus(status_);
    if (bodyOK && declaredLength_ < 0) {
      if (final && trailerNames_.empty() && !header_.Has("Transfer-Encoding")) {
        // The whole body is known: send its length.
        header_.Set("Content-Length", std::to_string(written_));
        declaredLength_ = written_;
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
      if (k.rfind(kTrailerPrefix, 0) == 0) continue;
      if (EqualFold(k, "Transfer-Encoding") || (chunked_ && EqualFold(k, "Content-Length"))) continue;
      bool isTrailer = false;
      for (const auto& t : trailerNames_) isTrailer = isTrailer || EqualFold(t, k);
      if (isTrailer) continue;
      if (EqualFold(k, "Date")) haveDate = true;
      if (EqualFold(k, "Connection") && HasToken(v, "close")) closeAfter_ = true;
      AppendHeaderField(out, k, v);
    }
    if (!haveDate) AppendHeaderField(out, "Date", httpDate());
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
    std::vector<asio::const_buffer> bufs;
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
        for (const auto& t : trailerNames_) {
          for (auto v : header_.Values(t)) AppendHeaderField(tail, t, v);
        }
        for (const auto& [k, v] : header_.Fields()) {
          if (k.rfind(kTrailerPrefix, 0) != 0) continue;
          const std::string_view name = std::string_view(k).substr(kTrailerPrefix.size());
          if (AllowedInTrailer(name)) AppendHeaderField(tail, CanonicalHeaderKey(name), v);
        }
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
  std::vector<std::string> trailerNames_;
  std::optional<Clock::time_point> writeDeadline_;
  bool writing_ = false;
};

template <typename Stream>
Task<Result<void>> Conn<Stream>::writeAll(std::vector<asio::const_buffer> bufs,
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
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kTuple);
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
  // The buffer is empty: give back what the last request needed, so that a
  // connection waiting for its next request holds only a small read buffer.
  buf_.shrink_to_fit();
  raRunning_ = true;
  asio::co_spawn(worker_.ioc, [self = this->shared_from_this()]() { return self->readAhead(); }, kDetached);
}

// Reads ahead once the request body is complete: an end of stream while the
// handler still works means the client left; data is the next request.
template <typename Stream>
Task<void> Conn<Stream>::readAhead() {
  auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(2048), kTuple);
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
  setDeadline(Clock::now() + srv_.opts.ReadHeaderTimeout);
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      closeSocket();
      co_return;
    }
  }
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
  req.TLS = !std::is_same_v<Stream, tcp::socket>;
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

Task<void> Server::Impl::sweepLoop(Worker& w) {
  const Clock::duration period = std::clamp<Clock::duration>(std::min(opts.IdleTimeout, opts.BodyReadTimeout) / 4,
                                                             std::chrono::milliseconds(10), std::chrono::seconds(1));
  asio::steady_timer tick(w.ioc);
  for (;;) {
    tick.expires_after(period);
    auto [ec] = co_await tick.async_wait(kTuple);
    if (ec) co_return;
    const Clock::time_point now = Clock::now();
    std::vector<ConnBase*> conns(w.conns.begin(), w.conns.end());
    for (ConnBase* c : conns) {
      if (w.conns.count(c) != 0) c->sweep(now);
    }
  }
}

Task<void> Server::Impl::acceptLoop(Worker& w) {
  Clock::duration backoff = Clock::duration::zero();
  for (;;) {
    auto [ec, sock] = co_await w.acceptor->async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !w.acceptor->is_open() || shuttingDown) co_return;
      // Out of descriptors (EMFILE, ENFILE) or another passing failure: the
      // pending connection stays queued, so retrying at once would spin.
      // Back off, 5 ms doubling up to 1 s, and keep serving the connections
      // we have; the next success resets the pause.
      backoff = std::clamp<Clock::duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      asio::steady_timer pause(w.ioc, backoff);
      co_await pause.async_wait(kTuple);
      continue;
    }
    backoff = Clock::duration::zero();
    if (shuttingDown) co_return;
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const auto ep = sock.remote_endpoint(ignored);
    openConns.fetch_add(1);
    if (opts.TLS) {
      auto c = std::make_shared<Conn<asio::ssl::stream<tcp::socket>>>(*this, w, remoteText(ep), std::move(sock),
                                                                     *opts.TLS);
      asio::co_spawn(w.ioc, [c]() { return c->Run(); }, kDetached);
    } else {
      auto c = std::make_shared<Conn<tcp::socket>>(*this, w, remoteText(ep), std::move(sock));
      asio::co_spawn(w.ioc, [c]() { return c->Run(); }, kDetached);
    }
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.Workers <= 0) impl_->opts.Workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Server::~Server() {
  if (!impl_->stopped) {
    (void)Shutdown(Clock::now());
  }
}

int Server::Port() const { return impl_->port; }

namespace {

// Splits "host:port" the way listeners are written (":8443", "[::1]:80").
Result<tcp::endpoint> resolveListen(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp {}: address {}: missing port in address", addr, addr);
  std::string host = addr.substr(0, colon);
  const std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  if (portText.empty() || portText.size() > 5) return Errorf("listen tcp {}: unknown port", addr);
  for (char c : portText) {
    if (c < '0' || c > '9') return Errorf("listen tcp {}: unknown port", addr);
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return Errorf("listen tcp {}: address {}: invalid port", addr, portText);
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(port));
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, portText, ec);
  if (ec || results.empty()) return Errorf("listen tcp {}: lookup {}: no such host", addr, host);
  return results.begin()->endpoint();
}

}  // namespace

Result<void> Server::Listen() {
  Impl& s = *impl_;
  if (s.listening) return Ok();
  auto ep = resolveListen(s.opts.Addr);
  if (!ep) return ep.error();
  tcp::endpoint endpoint = *ep;
  // The workers share the port through SO_REUSEPORT, which would also let
  // another process of the same user join in silently (a stale instance left
  // by a deploy would keep serving part of the traffic). A first bind without
  // it fails while anyone listens on the port, and picks the port for ":0".
  {
    asio::io_context probeContext;
    tcp::acceptor probe(probeContext);
    error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return Errorf("listen tcp {}: bind: {}", s.opts.Addr, SystemErrorText(ec.value()));
    endpoint.port(probe.local_endpoint().port());
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < s.opts.Workers; ++i) {
    auto w = std::make_unique<Worker>();
    tcp::acceptor a(w->ioc);
    error_code ec;
    a.open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) {
      const int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = error_code(errno, boost::system::system_category());
      }
    }
    if (!ec) a.bind(endpoint, ec);
    if (ec) return Errorf("listen tcp {}: bind: {}", s.opts.Addr, SystemErrorText(ec.value()));
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp {}: listen: {}", s.opts.Addr, SystemErrorText(ec.value()));
    w->acceptor.emplace(std::move(a));
    workers.push_back(std::move(w));
  }
  // Shutdown may run on another thread at any time: it sees the workers
  // through the lock, all of them or none.
  std::lock_guard lock(s.mu);
  s.workers = std::move(workers);
  s.port = endpoint.port();
  s.listening = true;
  return Ok();
}

Result<void> Server::Serve() {
  Impl& s = *impl_;
  if (auto r = Listen(); !r) return r;
  {
    std::lock_guard lock(s.mu);
    if (s.stopped || s.shuttingDown) return ErrServerClosed;
    s.serving = true;
  }
  for (auto& w : s.workers) {
    Worker* wp = w.get();
    asio::co_spawn(wp->ioc, [impl = impl_.get(), wp]() { return impl->acceptLoop(*wp); }, kDetached);
    asio::co_spawn(wp->ioc, [impl = impl_.get(), wp]() { return impl->sweepLoop(*wp); }, kDetached);
  }
  for (size_t i = 1; i < s.workers.size(); ++i) {
    Worker* wp = s.workers[i].get();
    wp->thread = std::thread([wp] { wp->ioc.run(); });
  }
  s.workers[0]->ioc.run();
  for (size_t i = 1; i < s.workers.size(); ++i) {
    if (s.workers[i]->thread.joinable()) s.workers[i]->thread.join();
  }
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
  return ErrServerClosed;
}

Result<void> Server::Shutdown(Clock::time_point deadline) {
  Impl& s = *impl_;
  std::vector<Worker*> workers;
  {
    std::lock_guard lock(s.mu);
    s.shuttingDown = true;
    for (auto& w : s.workers) workers.push_back(w.get());
  }
  for (Worker* wp : workers) {
    asio::post(wp->ioc, [wp] {
      error_code ec;
      if (wp->acceptor) wp->acceptor->close(ec);
      std::vector<ConnBase*> conns(wp->conns.begin(), wp->conns.end());
      for (ConnBase* c : conns) {
        if (wp->conns.count(c) != 0) c->beginShutdown();
      }
    });
  }
  bool inTime = true;
  {
    std::unique_lock lock(s.mu);
    inTime = s.cv.wait_until(lock, deadline, [&] { return s.openConns.load() == 0; });
  }
  if (!inTime) {
    for (Worker* wp : workers) {
      asio::post(wp->ioc, [wp] {
        std::vector<ConnBase*> conns(wp->conns.begin(), wp->conns.end());
        for (ConnBase* c : conns) {
          if (wp->conns.count(c) != 0) c->forceClose();
        }
      });
    }
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(1), [&] { return s.openConns.load() == 0; });
  }
  // Nothing is left to wait for: stop the loops so Serve returns.
  for (Worker* wp : workers) wp->ioc.stop();
  {
    std::unique_lock lock(s.mu);
    if (s.serving) s.cv.wait(lock, [&] { return s.stopped; });
    s.stopped = true;
  }
  if (!inTime) return Error("context deadline exceeded");
  return Ok();
}

}  // namespace brivel::http
