// The HTTP platform's contract, shared by the HTTP/1.1 server and everything
// that handles requests: Request, ResponseWriter, Handler.
//
// Threading: a connection, its requests and their handlers live on one worker
// thread (one io_context); nothing here is locked. A handler that hands work
// to another thread must come back to the worker before touching these.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/header.hpp"

namespace brivel::http {

template <typename T>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;

// Fires once: the client went away, or the server is shutting down.
class CancelSignal {
 public:
  // Safe from any thread (a scan running elsewhere polls it); the rest
  // belongs to the request's own thread.
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Runs fn when the signal fires (at once when it already has). The id
  // removes it again.
  uint64_t OnCancel(std::function<void()> fn);
  void Remove(uint64_t id);
  void Cancel();

 private:
  std::atomic<bool> cancelled_{false};
  uint64_t next_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
};

// Whether a response with this status may carry a body: never 1xx, 204 or
// 304. An answer to HEAD never carries one either, whatever its status.
constexpr bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// A request body, read as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
};

// A body that is already complete.
class EmptyBody : public BodyReader {
 public:
  Task<Result<size_t>> Read(std::span<char>) override { co_return size_t{0}; }
};

// A body held in memory.
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

struct URL {
  std::string Scheme;    // absolute-form targets only
  std::string Host;      // absolute-form targets only
  std::string Path;      // decoded
  std::string RawPath;   // as sent, when it differs from the plain encoding of Path
  std::string RawQuery;  // without "?"
  // The path as it goes on the wire.
  std::string EscapedPath() const;
};

struct Request {
  std::string Method;
  std::string RequestURI;  // the request target exactly as received
  http::URL URL;
  std::string Proto = "HTTP/1.1";
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  http::Header Header;  // without Host
  std::string Host;     // from the Host header (or an absolute target)
  int64_t ContentLength = 0;  // -1 when unknown (chunked)
  std::vector<std::string> TransferEncoding;
  http::Header Trailer;  // filled once the body has been read to its end
  std::unique_ptr<BodyReader> Body;
  std::string RemoteAddr;  // "ip:port"
  bool TLS = false;
  bool Close = false;  // the client asked to close after this exchange
  std::shared_ptr<CancelSignal> Cancel;
};

// The client connection after a protocol switch: a two-way byte stream.
class Duplex {
 public:
  virtual ~Duplex() = default;
  // 0 means the client finished sending.
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
  virtual Task<Result<void>> Write(std::string_view data) = 0;
  // Tells the client nothing more will be sent.
  virtual void CloseWrite() = 0;
  // Closes the connection at once: a read or write under way fails.
  virtual void Close() = 0;
  // f runs once, on the connection's executor, when the server begins to
  // shut down (at once if it has already begun), so that the protocol
  // spoken now can say goodbye before the shutdown deadline cuts it. An
  // empty f forgets the one given before; the owner of f must do so before
  // it goes.
  virtual void OnShutdown(std::function<void()> f) { (void)f; }
};

// How a handler answers. Header entries set after the body has started are
// trailers when the header "Trailer" announced them or when their name
// starts with "Trailer:".
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual http::Header& Header() = 0;
  // The first call wins; Write without it answers 200.
  virtual void WriteHeader(int status) = 0;
  virtual Task<Result<void>> Write(std::string_view data) = 0;
  // Sends the header and whatever the writer holds back.
  virtual Task<Result<void>> Flush() = 0;
  // Writes after this point in time fail and break the connection, a write
  // under way included; the zero time point removes the deadline. Returns
  // false when the writer cannot enforce deadlines.
  virtual bool SetWriteDeadline(Clock::time_point deadline) = 0;
  // Gives up on the response: the client connection is closed without
  // completing it, so the client sees a truncated answer, never a complete
  // but wrong one.
  virtual void Abort() = 0;
  // Answers 101 with the header set so far and hands over the connection as
  // a byte stream (valid until the handler returns; the connection is closed
  // then). Fails when the response has already started.
  virtual Task<Result<Duplex*>> SwitchProtocols() = 0;
};

inline constexpr std::string_view kTrailerPrefix = "Trailer:";

// A response's trailer fields as the writer contract defines them. Announced
// names that may not be trailers are left out: those go in the header (a
// "Trailer: Content-Length" from an upstream must not take the framing out of
// the response).
class ResponseTrailers {
 public:
  explicit ResponseTrailers(const http::Header& h);
  bool empty() const { return announced_.empty() && !marked_; }
  // Whether the field is held for the trailer rather than sent in the header.
  bool Holds(std::string_view name) const;
  // Calls f(name, value) for each trailer field, names canonical.
  template <typename F>
  void ForEach(const http::Header& h, F&& f) const {
    for (const auto& t : announced_) {
      for (auto v : h.Values(t)) f(std::string_view(t), v);
    }
    for (const auto& [k, v] : h.Fields()) {
      if (k.rfind(kTrailerPrefix, 0) != 0) continue;
      const std::string_view name = std::string_view(k).substr(kTrailerPrefix.size());
      if (AllowedInTrailer(name)) f(std::string_view(CanonicalHeaderKey(name)), std::string_view(v));
    }
  }

 private:
  std::vector<std::string> announced_;
  bool marked_ = false;  // a field named with kTrailerPrefix was there
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<Task<void>(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// The request target as a URL (and, for an absolute-form target, its
// authority in host); false when it is not a valid target for the method.
// Deliberately lenient about the characters of the path and query (raw "<",
// ">", quotes, braces...): hostile requests must reach the screening rather
// than be refused here. Refused: control characters, malformed escapes in the
// path, an absolute form with another scheme than http/https or with user
// information, and CONNECT (a reverse proxy opens no tunnels).
bool ParseRequestTarget(const std::string& method, const std::string& target, URL& url, std::string& host);
// A Host value (or :authority, or absolute-form authority): a name of
// letters, digits, "-", "_" and "." (IPv4 addresses included) or a bracketed
// IPv6 literal, with an optional port of digits up to 65535; nothing else.
// Empty is valid. The one check for every way a client names the host.
bool ValidHost(std::string_view host);

// Reads a whole body (up to limit bytes; more is an error).
Task<Result<std::string>> ReadAll(BodyReader& body, size_t limit = SIZE_MAX);

}  // namespace brivel::http
