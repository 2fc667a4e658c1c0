// A reverse proxy for one request: copies the inbound request, lets a
// rewrite step point it at an upstream, sends it with the Transport and
// streams the answer back, without hop-by-hop headers either way.
#pragma once

#include <functional>
#include <string>

#include "http/client.hpp"
#include "http/http.hpp"

namespace brivel::http {

// What became of one proxied exchange.
enum class ProxyOutcome {
  kServed,     // the upstream's answer was relayed completely
  kFailed,     // the exchange failed; the error handler answered
  kAbandoned,  // relaying the body broke off after the status was sent; the client connection is closed
};

struct ReverseProxy {
  Transport* transport = nullptr;
  // Points the outbound copy at the upstream (URL, Host, forwarding headers).
  std::function<void(const Request& in, ClientRequest& out)> Rewrite;
  // Optional check or change of the upstream's answer before anything of it
  // is relayed; an error goes to the error handler instead.
  std::function<Result<void>(ClientResponse&)> ModifyResponse;
  // Answers the client when the exchange failed.
  std::function<Task<void>(ResponseWriter&, Request&, const Error&)> ErrorHandler;
  // After a 101: relays the two connections (both valid until it returns);
  // without it the bytes are copied both ways unread.
  std::function<Task<void>(Duplex& client, ClientResponse& upstream)> Relay;

  Task<ProxyOutcome> ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  Task<ProxyOutcome> tunnel(ResponseWriter& w, ClientResponse& res, const std::string& protocol) const;
};

// The hop-by-hop headers of a message: the fixed set and those its
// Connection header names ("Te: trailers" is kept).
void RemoveHopByHopHeaders(Header& h);
// A query holding ";" or a malformed escape, rebuilt from its well-formed
// parameters (sorted by key); other queries are returned unchanged.
std::string CleanQueryParams(std::string_view q);
// The joined path of a target and a request path, with exactly one slash.
std::string SingleJoiningSlash(std::string_view a, std::string_view b);

}  // namespace brivel::http
