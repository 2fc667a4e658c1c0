// The upstream HTTP/1.1 client: pooled keep-alive connections per worker
// thread, plain or TLS (verified against the system roots), streaming request
// and response bodies with trailers, a short wait for "100 Continue", and a
// cancellation signal that aborts whatever is in flight.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "http/http.hpp"

namespace brivel::http {

struct ClientRequest {
  std::string Method = "GET";
  std::string Scheme = "http";  // "http" or "https"
  std::string Host;             // host[:port] to connect to
  std::string Target = "/";     // request target: escaped path and query
  std::string HostHeader;       // Host sent; Host when empty
  http::Header Header;
  // Optional body; ContentLength -1 sends it chunked (with Trailer).
  BodyReader* Body = nullptr;
  int64_t ContentLength = 0;
  http::Header Trailer;
  // Trailers read when the chunked body ends, e.g. those of an inbound
  // request whose body is being relayed; Trailer is used when unset.
  const http::Header* TrailerFrom = nullptr;
  std::shared_ptr<CancelSignal> Cancel;
  // How long the response head may take once the request is sent
  // (ErrResponseHeaderTimeout), and how long a read of the response body
  // may wait for the next bytes (the body read then fails). Zero: no limit.
  Clock::duration ResponseHeaderTimeout{0};
  Clock::duration BodyIdleTimeout{0};
};

// The upstream did not start its answer within ResponseHeaderTimeout.
extern const Error ErrResponseHeaderTimeout;

// The response. Its body reads from the upstream connection; the connection
// returns to the pool once the body has been read to its end.
class ClientResponse {
 public:
  virtual ~ClientResponse() = default;
  int StatusCode = 0;
  std::string Proto = "HTTP/1.1";
  http::Header Header;
  int64_t ContentLength = -1;  // -1 when unknown
  http::Header Trailer;        // complete once Body has returned 0
  std::unique_ptr<BodyReader> Body;
  // After a 101: the raw connection for a two-way tunnel (bytes the client
  // already read are returned first).
  virtual Task<Result<size_t>> TunnelRead(std::span<char> buf) = 0;
  virtual Task<Result<void>> TunnelWrite(std::string_view data) = 0;
  virtual void TunnelClose() = 0;
  // Closes the tunnel's connection at once: a read or write under way fails.
  virtual void TunnelAbort() = 0;
};

struct TransportOptions {
  std::chrono::milliseconds DialTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  std::chrono::milliseconds IdleConnTimeout{90000};
  size_t MaxIdleConns = 100;  // per worker thread
  bool VerifyTLS = true;
  std::string CAFile;  // extra trusted roots (tests); the system roots otherwise
  // Outbound proxies, read from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (or
  // their lower-case forms) when the transport is made.
  bool ProxyFromEnvironment = true;
};

// Which proxy, if any, a request to scheme://host goes through: "" for a
// direct connection. Loopback hosts never use a proxy.
std::string ProxyFor(std::string_view scheme, std::string_view hostport, std::string_view httpProxy,
                     std::string_view httpsProxy, std::string_view noProxy);

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request on the calling coroutine's executor and returns the
  // response head; errors are transport failures only (any status is a
  // response).
  Task<Result<std::unique_ptr<ClientResponse>>> RoundTrip(ClientRequest& req);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Splits an "http(s)://host[:port]/path?query" URL into a request; false
// when it is not such a URL.
bool ParseRequestURL(std::string_view url, ClientRequest& req);

}  // namespace brivel::http
