// Trusted proxies: which peers may say who the client is, the client address
// of a request, and the forwarding headers the upstream receives.
//
// Built once at start-up, then only read: safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/netip.hpp"
#include "http/http.hpp"

namespace brivel::proxy {

// The scheme and host a client reached the proxy by.
struct PublicOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // host[:port]; empty when the client named none
};

class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<netip::Prefix> prefixes) : prefixes_(std::move(prefixes)) {}

  bool Empty() const { return prefixes_.empty(); }
  bool Contains(const netip::Addr& a) const;
  const std::vector<netip::Prefix>& Prefixes() const { return prefixes_; }

  // The client address text and the forwarding chain (client first, the hop
  // nearest to the proxy last; empty when no forwarding header was used).
  std::pair<std::string, std::vector<std::string>> Resolve(const http::Request& r) const;
  std::string ClientIP(const http::Request& r) const { return Resolve(r).first; }
  // Rewrites the outbound request's forwarding headers (`out`) with only what
  // this proxy vouches for.
  void ApplyForwardHeaders(const http::Request& in, http::Header& out) const;
  // The request's own scheme and Host, or what a trusted proxy in front says
  // of them (X-Forwarded-Proto, X-Forwarded-Host).
  PublicOrigin OriginOf(const http::Request& in) const;

 private:
  static PublicOrigin originOf(const http::Request& in, bool peerTrusted);
  std::vector<netip::Prefix> prefixes_;
};

Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries);
Result<netip::Prefix> parseTrustedEntry(std::string_view entry);

// Exposed for tests.
netip::Addr normalizeAddr(const netip::Addr& a);
// One X-Forwarded-For entry as an address, or the invalid address.
netip::Addr parseHop(std::string_view hop);
bool validForwardedHost(std::string_view host);
// The hops collected right to left (nearest first) and whether the header
// held anything at all.
std::pair<std::vector<netip::Addr>, bool> walkForwarded(const TrustedProxies& t,
                                                        const std::vector<std::string_view>& lines);

}  // namespace brivel::proxy
