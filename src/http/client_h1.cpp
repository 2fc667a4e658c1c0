// The upstream transport's HTTP/1.1 exchange: the request head and body on a
// connection, interim answers, the response head, and a body that returns
// the connection to the pool once read to its end.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "http/client_conn.hpp"
#include "http/deadline.hpp"

namespace brivel::http {
namespace {

using namespace upstream;

class ClientBody;

class Response : public ClientResponse {
 public:
  Response(Transport::Impl* t, IdlePools& pools, std::unique_ptr<UpConn> c, bool keepAlive,
           Clock::duration bodyIdle)
      : t_(t),
        pools_(pools),
        conn_(std::move(c)),
        keepAlive_(keepAlive),
        idle(conn_->socket().get_executor(), bodyIdle, [this] {
          if (conn_) conn_->close();
        }) {}
  ~Response() override {
    if (conn_) conn_->close();
  }
  Task<Result<size_t>> TunnelRead(std::span<char> out) override {
    if (!conn_) co_return Error("tunnel closed");
    if (conn_->buf.size() > 0) {
      const size_t n = std::min(out.size(), conn_->buf.size());
      std::memcpy(out.data(), conn_->buf.data().data(), n);
      conn_->buf.consume(n);
      co_return n;
    }
    auto [ec, n] = co_await conn_->readSome(asio::buffer(out.data(), out.size()));
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return Error("read: " + ec.message());
    co_return n;
  }
  Task<Result<void>> TunnelWrite(std::string_view data) override {
    if (!conn_) co_return Error("tunnel closed");
    WriteBuffers b{asio::buffer(data)};
    const error_code ec = co_await conn_->writeAll(b);
    if (ec) co_return Error("write: " + ec.message());
    co_return Ok();
  }
  void TunnelClose() override {
    if (conn_) {
      error_code ec;
      conn_->socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }
  void TunnelAbort() override {
    if (conn_) conn_->close();
  }

  // The body reached its end: the connection may serve the next request.
  void release() {
    if (conn_ && keepAlive_ && conn_->buf.size() == 0) {
      t_->putIdle(pools_, std::move(conn_));
    } else if (conn_) {
      conn_->close();
      conn_.reset();
    }
  }
  // The connection cannot serve another request: closed, never pooled.
  void discard() {
    if (conn_) conn_->close();
    conn_.reset();
  }
  UpConn* conn() { return conn_.get(); }
  std::unique_ptr<detail::MessageParser<false>> parser;
  std::shared_ptr<CancelSignal> cancel;

 private:
  Transport::Impl* t_;  // alive while conn_ is: the connection owns a reference
  IdlePools& pools_;
  std::unique_ptr<UpConn> conn_;
  bool keepAlive_;

 public:
  // Cuts a body that stops arriving (closing the connection fails the read).
  IdleDeadline idle;
};

class ClientBody : public BodyReader {
 public:
  explicit ClientBody(Response& r) : r_(r) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (done_) co_return size_t{0};
    if (failed_ || r_.conn() == nullptr) co_return Error("http: read on a broken response body");
    if (buf.empty()) co_return size_t{0};
    CancelHook hook(r_.cancel);
    hook.conn = r_.conn();
    auto& p = *r_.parser;
    const error_code ec = co_await readBodyInto(*r_.conn(), p, buf, &r_.idle);
    const size_t n = p.Taken();
    p.SetTarget(nullptr, 0);
    if (ec) {
      failed_ = true;
      r_.discard();  // a broken body leaves the connection unusable
      if (r_.cancel && r_.cancel->Cancelled()) co_return Error("context canceled");
      if (r_.idle.Expired()) co_return Error("http: response body idle timeout");
      co_return Error(ec == bhttp::error::partial_message ? "unexpected EOF" : "read: " + ec.message());
    }
    if (p.is_done()) {
      done_ = true;
      for (auto& [k, v] : p.trailers) r_.Trailer.Add(k, v);
      r_.release();
    }
    co_return n;
  }

 private:
  Response& r_;
  bool done_ = false;
  bool failed_ = false;
};

// The request line and header block; Content-Length and Transfer-Encoding
// are ours to set from the body, whatever the caller's header says.
std::string requestHead(const ClientRequest& req, bool viaProxy, bool hasBody, bool chunked) {
  std::string head;
  head.reserve(256 + req.Header.size() * 40);
  head.append(req.Method).append(" ");
  if (viaProxy) head.append("http://").append(req.Host);  // through a proxy, a plain request names its whole URL
  head.append(req.Target.empty() ? "/" : req.Target).append(" HTTP/1.1\r\n");
  AppendHeaderField(head, "Host", req.HostHeader.empty() ? req.Host : req.HostHeader);
  for (const auto& [k, v] : req.Header.Fields()) {
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
    AppendHeaderField(head, k, v);
  }
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (hasBody) {
    head.append("Content-Length: ").append(std::to_string(req.ContentLength)).append("\r\n");
  } else if (req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
    head.append("Content-Length: 0\r\n");
  }
  head.append("\r\n");
  return head;
}

// Streams the request body (chunked with its trailers, or exactly its
// announced length).
Task<Result<void>> sendRequestBody(UpConn& conn, ClientRequest& req, bool chunked) {
  std::vector<char> chunk(32 * 1024);
  int64_t sent = 0;
  for (;;) {
    auto n = co_await req.Body->Read(std::span<char>(chunk));
    if (!n) co_return n.error();
    if (*n == 0) break;
    sent += static_cast<int64_t>(*n);
    WriteBuffers b;
    std::string sizeLine;
    if (chunked) {
      sizeLine = fmt::format("{:x}\r\n", *n);
      b.push_back(asio::buffer(sizeLine));
    }
    b.push_back(asio::buffer(chunk.data(), *n));
    if (chunked) b.push_back(asio::buffer("\r\n", 2));
    if (auto ec = co_await conn.writeAll(b)) co_return Errorf("write: {}", ec.message());
  }
  if (!chunked && sent != req.ContentLength) {
    co_return Errorf("http: ContentLength={} with Body length {}", req.ContentLength, sent);
  }
  if (chunked) {
    std::string tail = "0\r\n";
    const http::Header& trailers = req.TrailerFrom != nullptr ? *req.TrailerFrom : req.Trailer;
    for (const auto& [k, v] : trailers.Fields()) AppendHeaderField(tail, k, v);
    tail += "\r\n";
    WriteBuffers b{asio::buffer(tail)};
    if (auto ec = co_await conn.writeAll(b)) co_return Errorf("write: {}", ec.message());
  }
  co_return Ok();
}

std::unique_ptr<detail::MessageParser<false>> newResponseParser(bool head) {
  auto parser = std::make_unique<detail::MessageParser<false>>();
  parser->header_limit(1 << 20);
  parser->body_limit(boost::none);
  if (head) parser->skip(true);
  return parser;
}

// The response from its parsed head; its body reads on from the connection.
std::unique_ptr<ClientResponse> response(Transport::Impl* t, IdlePools& pools,
                                         std::unique_ptr<UpConn> conn,
                                         std::unique_ptr<detail::MessageParser<false>> parser, bool keepAlive,
                                         const ClientRequest& req) {
  auto resp = std::make_unique<Response>(t, pools, std::move(conn), keepAlive, req.BodyIdleTimeout);
  resp->StatusCode = parser->status;
  resp->Proto = fmt::format("HTTP/{}.{}", parser->version / 10, parser->version % 10);
  resp->Header = std::move(parser->fields);
  if (auto cl = parser->content_length(); cl && !parser->chunked()) {
    resp->ContentLength = static_cast<int64_t>(*cl);
  }
  resp->cancel = req.Cancel;
  const bool done = parser->is_done();
  resp->parser = std::move(parser);
  if (resp->StatusCode == 101) {
    resp->Body = std::make_unique<EmptyBody>();
  } else if (done) {
    // No body at all (HEAD, 204, 304, Content-Length: 0).
    resp->Body = std::make_unique<EmptyBody>();
    resp->ContentLength = resp->ContentLength < 0 ? 0 : resp->ContentLength;
    resp->release();
  } else {
    resp->Body = std::make_unique<ClientBody>(*resp);
  }
  return resp;
}

}  // namespace

namespace detail {

Task<Result<std::unique_ptr<ClientResponse>>> H1RoundTrip(Transport::Impl* t, IdlePools& pools,
                                                          std::unique_ptr<UpConn> conn, ClientRequest& req,
                                                          bool mayRetry, bool& retry) {
  retry = false;
  const bool hasBody = req.Body != nullptr && req.ContentLength != 0;
  const bool chunked = hasBody && req.ContentLength < 0;
  const bool expectContinue = hasBody && HasToken(req.Header.Get("Expect"), "100-continue");
  const bool viaProxy =
      req.Scheme == "http" && !ProxyFor(req.Scheme, req.Host, t->httpProxy, t->httpsProxy, t->noProxy).empty();
  const std::string head = requestHead(req, viaProxy, hasBody, chunked);
  auto cancelled = [&] { return req.Cancel && req.Cancel->Cancelled(); };
  bool bodyStarted = false;
  // A failure on a reused connection before anything of the body went out
  // is retried once on a fresh one: the upstream may have closed it just now.
  auto retryable = [&] { return mayRetry && !bodyStarted && !cancelled(); };

  WriteBuffers out{asio::buffer(head)};
  error_code wec = co_await conn->writeAll(out);
  if (wec) {
    if (retryable()) {
      retry = true;
      co_return Errorf("write: {}", wec.message());
    }
    co_return cancelled() ? Error("context canceled") : Errorf("write: {}", wec.message());
  }

  auto sendBody = [&]() -> Task<Result<void>> {
    bodyStarted = true;
    return sendRequestBody(*conn, req, chunked);
  };

  bool bodyPending = hasBody;
  bool waitForContinue = hasBody && expectContinue && !conn->tls();
  UpConn* raw = conn.get();
  // (The executor first: GCC 12 mishandles temporaries in a full expression
  // with a co_await.)
  const auto ex = co_await asio::this_coro::executor;
  if (waitForContinue) {
    // Give the upstream a moment to answer (100 Continue, or a refusal)
    // before sending the body; an upstream that just waits for the body
    // gets it when the moment has passed.
    Deadline wait(ex, t->opts.ExpectContinueTimeout, [raw] { raw->socket().cancel(); });
    auto [rec] = co_await conn->socket().async_wait(tcp::socket::wait_read, kTuple);
    wait.Disarm();
    waitForContinue = !rec && !wait.Expired();  // an answer is coming: read it first
  }
  if (hasBody && !waitForContinue) {
    auto r = co_await sendBody();
    if (!r) co_return cancelled() ? Error("context canceled") : r.error();
    bodyPending = false;
  }

  // The head is due within the limit once the request is out; the time a
  // body sent after "100 Continue" takes is not the upstream's.
  Deadline headDeadline(ex, [raw] { raw->close(); });
  const auto armHead = [&] {
    if (req.ResponseHeaderTimeout > Clock::duration::zero()) headDeadline.Arm(Clock::now() + req.ResponseHeaderTimeout);
  };
  armHead();
  auto parser = newResponseParser(req.Method == "HEAD");
  bool gotAny = false;
  for (;;) {
    const size_t before = conn->buf.size();
    const error_code ec = co_await parseSome(*conn, *parser, true);
    gotAny = gotAny || conn->buf.size() != before || parser->is_header_done();
    if (headDeadline.Expired()) co_return ErrResponseHeaderTimeout;
    if (ec) {
      if (!gotAny && retryable()) break;
      if (cancelled()) co_return Error("context canceled");
      if (ec == bhttp::error::partial_message) co_return Error("EOF");
      co_return Errorf("malformed HTTP response: {}", ec.message());
    }
    const int status = parser->status;
    if (status >= 100 && status < 200 && status != 101) {
      // An interim answer: send the body now if it waited for "100 Continue".
      if (bodyPending) {
        headDeadline.Disarm();
        auto r = co_await sendBody();
        if (!r) co_return cancelled() ? Error("context canceled") : r.error();
        bodyPending = false;
        armHead();
      }
      parser = newResponseParser(req.Method == "HEAD");
      continue;
    }
    break;
  }
  if (!parser->is_header_done()) {
    retry = true;  // nothing came back: once more on a fresh connection
    co_return Error("EOF");
  }

  headDeadline.Disarm();
  if (bodyPending) {
    if (parser->status >= 200 && parser->status < 300) {
      auto r = co_await sendBody();
      if (!r) co_return cancelled() ? Error("context canceled") : r.error();
    }
    // Otherwise the upstream answered without the body: the connection
    // cannot be reused, since the body was never sent.
  }

  const bool keepAlive = parser->keep_alive() && !bodyPending;
  co_return response(t, pools, std::move(conn), std::move(parser), keepAlive, req);
}

}  // namespace detail
}  // namespace brivel::http
