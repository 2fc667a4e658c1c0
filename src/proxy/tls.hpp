// TLS settings of the main listener.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace brivel::proxy {

// No settings (a null pointer) when TLS is off; otherwise a server context
// with the certificate chain and its key, TLS 1.2 as the lowest version, and
// ALPN offering "h2", then "http/1.1". The ACME inputs have no effect.
Result<std::shared_ptr<boost::asio::ssl::context>> ConfigureTLS(bool enabled, const std::string& certFile,
                                                                 const std::string& keyFile, bool acmeEnabled,
                                                                 const std::vector<std::string>& acmeDomains);

}  // namespace brivel::proxy
