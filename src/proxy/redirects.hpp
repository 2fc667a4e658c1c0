// An upstream builds absolute URLs from the address it was sent to: a
// redirect to its own origin would take the browser past the proxy (and past
// the screening), and a cookie scoped to its host would never come back. Such
// fields are made to name the address the client used, as a reverse proxy's
// users expect by default.
#pragma once

#include <boost/url/url.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"
#include "proxy/clientip.hpp"

namespace brivel::proxy {

// Location, Content-Location and the URL of Refresh: when they point at the
// upstream's origin (its scheme, host and port) under its base path, the
// origin becomes the client's and the base path is taken off. A Set-Cookie
// Domain attribute naming the upstream's host is dropped (the cookie then
// belongs to the host the client used). Nothing changes when the client
// named no host. `client` is asked only when a field may need it.
void RewriteUpstreamOrigin(http::Header& h, const boost::urls::url& upstream,
                           const std::function<PublicOrigin()>& client);

// One URL as above; nullopt when it does not point at the upstream.
std::optional<std::string> rewriteUpstreamURL(std::string_view url, const boost::urls::url& upstream,
                                              const PublicOrigin& client);

}  // namespace brivel::proxy
