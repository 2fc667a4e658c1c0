/*
 * Works out a request's client address from its connection's peer and, only when that peer lies in
 * a configured prefix, from the forwarding headers. ParseTrustedProxies turns the configured
 * entries into prefixes, and Contains checks normalized addresses against them. Resolve walks
 * X-Forwarded-For from the nearest hop outward until a hop falls outside the prefixes.
 * ApplyForwardHeaders builds on Resolve and originOf to replace the outbound forwarding headers,
 * so the upstream sees one consistent answer.
 */
#include "proxy/clientip.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "base/strings.hpp"
#include "config/config.hpp"

namespace brivel::proxy {
namespace {

// Counts hops across all header lines together, not per line. At the cap the walk ends normally
// and Resolve takes the last hop collected as the client, even though it is a trusted one.
constexpr size_t kMaxTrustedHops = 64;
constexpr size_t kMaxHopBytes = 64;

// Names to delete, not names to send: ApplyForwardHeaders adds back at most X-Forwarded-For,
// X-Real-Ip, X-Forwarded-Proto and X-Forwarded-Host. A forwarding header missing from this list
// would pass through as the client sent it.
constexpr std::array<std::string_view, 12> kStripped = {
    "Forwarded",          "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto",
    "X-Forwarded-Port",   "X-Forwarded-Server", "X-Original-Forwarded-For", "X-Real-Ip",
    "True-Client-Ip",     "Cf-Connecting-Ip", "X-Client-Ip",     "X-Cluster-Client-Ip",
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "addr:port" with IPv6 in brackets (a zone allowed inside them).
netip::Addr parseAddrPort(std::string_view s) {
  size_t colon;
  netip::Addr addr;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return {};
    colon = close + 1;
    // For "[::1]:443", close is 4 and colon 5, so this takes the three characters "::1". Brackets
    // are for IPv6 only; an IPv4 address inside them is refused.
    auto a = netip::ParseAddr(s.substr(1, close - 1));
    if (!a || !a->Is6()) return {};
    addr = *a;
  } else {
    colon = s.rfind(':');
    if (colon == std::string_view::npos) return {};
    auto a = netip::ParseAddr(s.substr(0, colon));
    // Without brackets only IPv4 may carry a port: "2001:db8::1:80" would split into a valid IPv6
    // address and "80", but the colon before 80 may just as well belong to the address.
    if (!a || !a->Is4()) return {};
    addr = *a;
  }
  const std::string_view port = s.substr(colon + 1);
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check below.
  if (port.empty() || port.size() > 5) return {};
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return {};
  return addr;
}

netip::Addr peerAddr(std::string_view remote) {
  if (auto a = parseAddrPort(remote); a.IsValid()) return normalizeAddr(a);
  std::string_view host;
  if (SplitHostPort(remote, host)) {
    if (auto a = netip::ParseAddr(host)) return normalizeAddr(*a);
  }
  return {};
}

}  // namespace

netip::Addr normalizeAddr(const netip::Addr& a) { return a.WithZone("").Unmap(); }

Result<netip::Prefix> parseTrustedEntry(std::string_view entry) {
  const std::string_view e = TrimSpace(entry);
  if (e.find('/') == std::string_view::npos) {
    auto a = netip::ParseAddr(e);
    if (!a) return a.error();
    const netip::Addr n = normalizeAddr(*a);
    // A bare address trusts that single host: a /32 for IPv4 (an IPv4-mapped address included), a
    // /128 for IPv6.
    return netip::Prefix(n, n.BitLen());
  }
  auto p = netip::ParsePrefix(e);
  if (!p) return p.error();
  if (auto r = config::CheckTrustedPrefix(*p); !r) return r.error();
  netip::Addr a = p->Address().WithZone("");
  int bits = p->Bits();
  if (a.Is4In6() && bits > 96) {
    a = a.Unmap();
    bits -= 96;
  }
  return netip::Prefix(a, bits).Masked();
}

Result<TrustedProxies> ParseTrustedProxies(const std::vector<std::string>& entries) {
  std::vector<netip::Prefix> out;
  out.reserve(entries.size());
  for (const std::string& e : entries) {
    auto p = parseTrustedEntry(e);
    // One bad entry fails the whole list, so no partly built set is returned. An empty list is
    // valid and trusts no peer.
    if (!p) return p.error();
    out.push_back(*p);
  }
  return TrustedProxies(std::move(out));
}

bool TrustedProxies::Contains(const netip::Addr& a) const {
  const netip::Addr n = normalizeAddr(a);
  return std::any_of(prefixes_.begin(), prefixes_.end(), [&](const netip::Prefix& p) { return p.Contains(n); });
}

netip::Addr parseHop(std::string_view hop) {
  const std::string_view h = TrimSpace(hop);
  if (h.empty() || h.size() > kMaxHopBytes) return {};
  // The bare form comes first because an IPv6 address has colons of its own; then "addr:port", and
  // last brackets without a port, such as "[2001:db8::1]".
  if (auto a = netip::ParseAddr(h)) return normalizeAddr(*a);
  if (auto a = parseAddrPort(h); a.IsValid()) return normalizeAddr(a);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    if (auto a = netip::ParseAddr(h.substr(1, h.size() - 2))) return normalizeAddr(*a);
  }
  return {};
}

std::pair<std::vector<netip::Addr>, bool> walkForwarded(const TrustedProxies& t,
                                                        const std::vector<std::string_view>& lines) {
  const bool present = std::any_of(lines.begin(), lines.end(), [](std::string_view l) {
    return std::any_of(l.begin(), l.end(), [](char c) { return !isSpace(c); });
  });
  std::vector<netip::Addr> hops;
  if (!present) return {hops, false};
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::string_view l = *line;
    size_t end = l.size();  // entries are l[start, end)
    for (;;) {
      if (hops.size() >= kMaxTrustedHops) return {hops, true};
      // Find the entry's start scanning left. An entry holding more than a
      // hop's worth of non-blank bytes is no hop: stop there, so a forged
      // header of any length costs bounded work.
      size_t start = end;
      size_t solid = 0;
      while (start > 0 && l[start - 1] != ',') {
        --start;
        if (!isSpace(l[start]) && ++solid > kMaxHopBytes) return {hops, true};
      }
      const std::string_view entry = l.substr(start, end - start);
      const netip::Addr hop = parseHop(entry);
      // An empty entry is invalid too, so a header ending in a comma stops here with no hops but
      // still counts as present.
      if (!hop.IsValid()) return {hops, true};
      hops.push_back(hop);
      if (!t.Contains(hop)) return {hops, true};
      // The line is done at its start, or at a comma that opens it (the empty
      // text before such a comma is passed over).
      if (start <= 1) break;
      end = start - 1;
    }
  }
  return {hops, true};
}

std::pair<std::string, std::vector<std::string>> TrustedProxies::Resolve(const http::Request& r) const {
  const netip::Addr peer = peerAddr(r.RemoteAddr);
  if (!peer.IsValid()) {
    std::string_view host;
    if (SplitHostPort(r.RemoteAddr, host)) return {std::string(host), {}};
    return {r.RemoteAddr, {}};
  }
  if (!Contains(peer)) return {peer.String(), {}};
  const auto [hops, present] = walkForwarded(*this, r.Header.Values("X-Forwarded-For"));
  if (present) {
    // A header was there but its nearest entry was unreadable: the peer is the answer, and
    // X-Real-Ip is not tried in its place.
    if (hops.empty()) return {peer.String(), {}};
    std::vector<std::string> chain;
    chain.reserve(hops.size());
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) chain.push_back(it->String());
    return {hops.back().String(), chain};
  }
  const std::string_view realIP = TrimSpace(r.Header.Get("X-Real-Ip"));
  if (!realIP.empty()) {
    if (const netip::Addr a = parseHop(realIP); a.IsValid()) return {a.String(), {a.String()}};
  }
  return {peer.String(), {}};
}

// The rule a client's own Host is held to.
bool validForwardedHost(std::string_view host) { return !host.empty() && http::ValidHost(host); }

void TrustedProxies::ApplyForwardHeaders(const http::Request& in, http::Header& out) const {
  std::string peerText;
  bool peerTrusted = false;
  bool peerSplit = true;  // the peer's host could be told from its port
  const netip::Addr peer = peerAddr(in.RemoteAddr);
  if (peer.IsValid()) {
    peerText = peer.String();
    peerTrusted = Contains(peer);
  } else {
    std::string_view host;
    peerSplit = SplitHostPort(in.RemoteAddr, host);
    if (peerSplit) peerText = std::string(host);
  }
  // Only a trusted peer's forwarding headers are read; any other peer is
  // the client itself, as Resolve answers for it.
  std::string client;
  std::vector<std::string> chain;
  if (peerTrusted) {
    std::tie(client, chain) = Resolve(in);
  } else {
    // When no host can be split off, the raw RemoteAddr goes into X-Real-Ip, while peerText stays
    // empty and no X-Forwarded-For is added.
    client = peerSplit ? peerText : in.RemoteAddr;
  }

  // Strip every client-supplied forwarding header, underscore spellings too
  // (what follows adds each of them anew, once).
  out.DelIf([](std::string_view name) {
    auto fold = [](char c) {
      if (c == '_') return '-';
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::any_of(kStripped.begin(), kStripped.end(), [&](std::string_view stripped) {
      return std::equal(name.begin(), name.end(), stripped.begin(), stripped.end(),
                        [&](char a, char b) { return fold(a) == fold(b); });
    });
  });

  if (chain.empty()) {
    // The usual case, an untrusted peer: its address alone, without a list.
    if (!peerText.empty()) out.Add("X-Forwarded-For", peerText);
  } else {
    if (!peerText.empty()) chain.push_back(peerText);
    out.Add("X-Forwarded-For", Join(chain, ", "));
  }
  if (!client.empty()) out.Add("X-Real-Ip", client);

  const PublicOrigin origin = originOf(in, peerTrusted);
  out.Add("X-Forwarded-Proto", origin.scheme);
  if (!origin.host.empty()) out.Add("X-Forwarded-Host", origin.host);
}

PublicOrigin TrustedProxies::OriginOf(const http::Request& in) const {
  const netip::Addr peer = peerAddr(in.RemoteAddr);
  return originOf(in, peer.IsValid() && Contains(peer));
}

PublicOrigin TrustedProxies::originOf(const http::Request& in, bool peerTrusted) {
  PublicOrigin o{in.TLS ? "https" : "http", in.Host};
  if (peerTrusted) {
    const auto protos = in.Header.Values("X-Forwarded-Proto");
    // Only the first header line counts, and it must match exactly: "HTTPS" or "https, http"
    // leaves the scheme taken from the connection.
    if (!protos.empty() && (protos[0] == "http" || protos[0] == "https")) o.scheme = std::string(protos[0]);
    const auto hosts = in.Header.Values("X-Forwarded-Host");
    if (!hosts.empty() && validForwardedHost(hosts[0])) o.host = std::string(hosts[0]);
  }
  return o;
}

}  // namespace brivel::proxy
