// Internal: the upstream transport's HTTP/2 side. One session per TLS
// connection that negotiated "h2", carrying concurrent requests as streams.
#pragma once

#include <memory>

#include "http/client.hpp"
#include "http/h2_common.hpp"

namespace brivel::http::detail {

class H2Upstream;

// Starts a session on a connection whose handshake chose "h2"; null when
// nghttp2 cannot make one.
std::shared_ptr<H2Upstream> StartH2Upstream(h2::TLSSocket stream);

// Whether a new request may start on the session: open, no GOAWAY seen, and
// below the upstream's limit of concurrent streams.
bool H2Available(const H2Upstream& s);
// The upstream's settings allow no stream at all on this connection.
bool H2RefusesStreams(const H2Upstream& s);
// Open with no request in flight since `since`.
bool H2IdleSince(const H2Upstream& s, Clock::time_point& since);
void H2Close(H2Upstream& s);
bool H2Closed(const H2Upstream& s);

// Sends one request as a stream; the body is sent before the response head
// is awaited. `refused` is set when the upstream refused the stream before
// processing it (REFUSED_STREAM, or a GOAWAY below its id): the request may
// be retried on another connection.
Task<Result<std::unique_ptr<ClientResponse>>> H2RoundTrip(std::shared_ptr<H2Upstream> s, ClientRequest& req,
                                                          bool& refused);

}  // namespace brivel::http::detail
