/*
 * Maps response fields that name the upstream back to the address the client used.
 * RewriteUpstreamOrigin scans the header first and asks for the client's origin only if a relevant
 * field is present, then takes all fields out and puts them back in order, changed or not. URLs go
 * through rewriteUpstreamURL, after refreshURL has located the one inside a Refresh value, and
 * cookies through withoutUpstreamDomain. These helpers return nullopt for "leave the value as it
 * is".
 */
#include "proxy/redirects.hpp"

#include <boost/url/parse.hpp>

#include <array>

#include "base/strings.hpp"

namespace brivel::proxy {
namespace {

using http::EqualFold;

// Boost.URL's views as standard ones.
template <typename S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

std::string_view defaultPort(std::string_view scheme) {
  if (EqualFold(scheme, "http")) return "80";
  if (EqualFold(scheme, "https")) return "443";
  return "";
}

// Refresh: "5; url=https://host/next", the URL possibly quoted. The offset
// and length of the URL, or nullopt when the value names none.
std::optional<std::pair<size_t, size_t>> refreshURL(std::string_view v) {
  const size_t semi = v.find_first_of(";,");
  if (semi == std::string_view::npos) return std::nullopt;
  size_t i = semi + 1;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  // The index never passes the end, so the subtraction cannot wrap around.
  if (v.size() - i < 3 || !EqualFold(v.substr(i, 3), "url")) return std::nullopt;
  i += 3;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  if (i == v.size() || v[i] != '=') return std::nullopt;
  ++i;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  size_t end = v.size();
  if (i < v.size() && (v[i] == '\'' || v[i] == '"')) {
    const size_t close = v.find(v[i], i + 1);
    ++i;
    // Without a closing quote the URL runs to the end of the value.
    if (close != std::string_view::npos) end = close;
  }
  return std::pair{i, end - i};
}

// A Set-Cookie value without a Domain attribute naming `host`.
std::optional<std::string> withoutUpstreamDomain(std::string_view cookie, std::string_view host) {
  size_t pos = cookie.find(';');
  while (pos != std::string_view::npos) {
    const size_t next = cookie.find(';', pos + 1);
    const std::string_view attr = TrimSpace(cookie.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1));
    const size_t eq = attr.find('=');
    if (eq != std::string_view::npos && EqualFold(TrimSpace(attr.substr(0, eq)), "domain")) {
      std::string_view domain = TrimSpace(attr.substr(eq + 1));
      if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (EqualFold(domain, host)) {
        // The cut runs from the semicolon before the attribute up to the next one: "id=1;
        // Domain=h; Path=/" becomes "id=1; Path=/".
        std::string out(cookie.substr(0, pos));
        if (next != std::string_view::npos) out.append(cookie.substr(next));
        return out;
      }
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rewriteUpstreamURL(std::string_view url, const boost::urls::url& upstream,
                                              const PublicOrigin& client) {
  if (client.host.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(url);
  // A relative reference has no authority and already resolves against the address the client
  // used, so it needs no change.
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo()) return std::nullopt;
  const boost::urls::url_view u = *parsed;
  // A network-path reference ("//host/x") keeps the scheme of the page.
  const std::string_view scheme = sv(u.has_scheme() ? u.scheme() : upstream.scheme());
  if (!EqualFold(scheme, sv(upstream.scheme())) || !EqualFold(sv(u.encoded_host()), sv(upstream.encoded_host()))) {
    return std::nullopt;
  }
  const std::string_view port = u.has_port() ? sv(u.port()) : defaultPort(scheme);
  const std::string_view upstreamPort = upstream.has_port() ? sv(upstream.port()) : defaultPort(scheme);
  if (port != upstreamPort) return std::nullopt;

  // The base path the proxy adds on the way in is taken off on the way out;
  // a URL outside it is not one the proxy maps.
  std::string_view path = sv(u.encoded_path());
  // Trailing slashes go first, so "/app/" and "/app" act alike and a bare "/" means no base path.
  std::string_view base = sv(upstream.encoded_path());
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!base.empty()) {
    // The match must end at a segment boundary: with base "/app", "/app/x" becomes "/x", while
    // "/application" is refused.
    if (path.substr(0, base.size()) != base || (path.size() > base.size() && path[base.size()] != '/')) {
      return std::nullopt;
    }
    path.remove_prefix(base.size());
  }
  std::string out = u.has_scheme() ? client.scheme + "://" : "//";
  out += client.host;
  // A URL naming exactly the base path leaves nothing behind, so the root stands in.
  out += path.empty() ? "/" : path;
  if (u.has_query()) out.append("?").append(sv(u.encoded_query()));
  if (u.has_fragment()) out.append("#").append(sv(u.encoded_fragment()));
  return out;
}

void RewriteUpstreamOrigin(http::Header& h, const boost::urls::url& upstream,
                           const std::function<PublicOrigin()>& origin) {
  static constexpr std::array<std::string_view, 4> kNames = {"Location", "Content-Location", "Refresh", "Set-Cookie"};
  bool any = false;
  for (const auto& [k, v] : h.Fields()) {
    for (std::string_view n : kNames) any = any || EqualFold(k, n);
  }
  if (!any) return;
  const PublicOrigin client = origin();
  if (client.host.empty()) return;
  // TakeFields empties the header, so every field must reach the Append at the loop's end or it is
  // lost.
  std::vector<http::Header::Field> fields = h.TakeFields();
  for (auto& field : fields) {
    const std::string& k = field.first;
    std::string& v = field.second;
    if (EqualFold(k, "Location") || EqualFold(k, "Content-Location")) {
      if (auto r = rewriteUpstreamURL(TrimSpace(v), upstream, client)) v = std::move(*r);
    } else if (EqualFold(k, "Refresh")) {
      if (auto at = refreshURL(v)) {
        if (auto r = rewriteUpstreamURL(std::string_view(v).substr(at->first, at->second), upstream, client)) {
          // Only the URL's range is replaced, which keeps the delay and any quotes.
          v.replace(at->first, at->second, *r);
        }
      }
    } else if (EqualFold(k, "Set-Cookie")) {
      if (auto r = withoutUpstreamDomain(v, sv(upstream.encoded_host()))) v = std::move(*r);
    }
    h.Append(std::move(field));
  }
}

}  // namespace brivel::proxy
