#include "http/reverse_proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "base/strings.hpp"

namespace brivel::http {
namespace {

constexpr std::array<std::string_view, 9> kHopHeaders = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// What a rewrite typically adds to the outbound copy: the forwarding fields,
// the upgrade pair.
constexpr size_t kAddedFields = 6;

bool isUpgrade(const Header& h) { return HasToken(h.Get("Connection"), "upgrade") && h.Has("Upgrade"); }

}  // namespace

void RemoveHopByHopHeaders(Header& h) {
  // The fields named by Connection and the fixed set, in one pass (linear in
  // the number of fields however many tokens Connection lists). The usual
  // tokens ("keep-alive", "close", "upgrade") need no set: a typical message
  // allocates nothing here.
  auto isHop = [](std::string_view name) {
    for (std::string_view hop : kHopHeaders) {
      if (EqualFold(hop, name)) return true;
    }
    return false;
  };
  std::unordered_set<std::string> named;
  bool namesTE = false;
  bool namesClose = false;
  for (const auto& [k, v] : h.Fields()) {
    if (!EqualFold(k, "Connection")) continue;
    ForEachListItem(v, [&](std::string_view item) {
      if (EqualFold(item, "te")) {
        namesTE = true;
      } else if (EqualFold(item, "close")) {
        namesClose = true;
      } else if (!item.empty() && !isHop(item)) {
        named.insert(ToLowerASCII(item));
      }
    });
  }
  const bool teTrailers = !namesTE && HasToken(h.Get("Te"), "trailers");
  h.DelIf([&](std::string_view name) {
    if (isHop(name) || (namesClose && EqualFold(name, "close"))) return true;
    return !named.empty() && named.count(ToLowerASCII(name)) > 0;
  });
  if (teTrailers) h.Set("Te", "trailers");
}

std::string CleanQueryParams(std::string_view q) {
  bool clean = true;
  for (size_t i = 0; i < q.size() && clean;) {
    if (q[i] == ';') {
      clean = false;
    } else if (q[i] == '%') {
      if (i + 2 >= q.size() || HexValue(q[i + 1]) < 0 || HexValue(q[i + 2]) < 0) clean = false;
      i += 3;
    } else {
      ++i;
    }
  }
  if (clean) return std::string(q);
  // Keep the well-formed parameters, sorted by key (values keep their order).
  std::map<std::string, std::vector<std::string>> params;
  size_t pos = 0;
  while (pos <= q.size()) {
    size_t end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    const std::string_view pair = q.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  std::string out;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string SingleJoiningSlash(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

namespace {

// Copies one direction of a tunnel until its end, then ends the other side's
// writing so the peer sees the close too.
Task<void> pipe(std::function<Task<Result<size_t>>(std::span<char>)> read,
                std::function<Task<Result<void>>(std::string_view)> write, std::function<void()> closeWrite) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = co_await read(std::span<char>(buf));
    if (!n || *n == 0) break;
    if (!(co_await write(std::string_view(buf.data(), *n)))) break;
  }
  closeWrite();
}

}  // namespace

// After a 101: the client and the upstream talk directly, bytes both ways.
Task<ProxyOutcome> ReverseProxy::tunnel(ResponseWriter& w, ClientResponse& res, const std::string& protocol) const {
  using namespace boost::asio::experimental::awaitable_operators;
  w.Header().Set("Connection", "Upgrade");
  w.Header().Set("Upgrade", protocol);
  auto duplex = co_await w.SwitchProtocols();
  if (!duplex) {
    w.Abort();
    co_return ProxyOutcome::kAbandoned;
  }
  Duplex* client = *duplex;
  if (Relay) {
    co_await Relay(*client, res);
    co_return ProxyOutcome::kServed;
  }
  co_await (pipe([client](std::span<char> b) { return client->Read(b); },
                 [&res](std::string_view d) { return res.TunnelWrite(d); }, [&res] { res.TunnelClose(); }) &&
            pipe([&res](std::span<char> b) { return res.TunnelRead(b); },
                 [client](std::string_view d) { return client->Write(d); }, [client] { client->CloseWrite(); }));
  co_return ProxyOutcome::kServed;
}

Task<ProxyOutcome> ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.Method = r.Method;
  // A copy with room for the forwarding fields the rewrite adds (a plain
  // copy holds exactly the fields it copies, and grew twice on the way).
  out.Header.Reserve(r.Header.size() + kAddedFields);
  for (const auto& [k, v] : r.Header.Fields()) out.Header.Append({k, v});
  const bool upgrade = isUpgrade(r.Header);
  const std::string upgradeTo(r.Header.Get("Upgrade"));
  RemoveHopByHopHeaders(out.Header);
  if (upgrade) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", upgradeTo);
  }
  // The rewrite step sets these from what the proxy vouches for.
  for (std::string_view h : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) out.Header.Del(h);
  out.Body = r.Body.get();
  out.ContentLength = r.ContentLength;
  out.TrailerFrom = &r.Trailer;
  out.Cancel = r.Cancel;
  Rewrite(r, out);

  auto resp = co_await transport->RoundTrip(out);
  if (!resp) {
    co_await ErrorHandler(w, r, resp.error());
    co_return ProxyOutcome::kFailed;
  }
  ClientResponse& res = **resp;
  if (ModifyResponse) {
    if (auto checked = ModifyResponse(res); !checked) {
      co_await ErrorHandler(w, r, checked.error());
      co_return ProxyOutcome::kFailed;
    }
  }

  // Trailers the upstream announced are announced to the client too.
  std::vector<std::string> announced;
  for (auto v : res.Header.Values("Trailer")) announced.emplace_back(v);
  const bool resUpgrade = res.StatusCode == 101;
  const std::string resUpgradeTo(res.Header.Get("Upgrade"));
  RemoveHopByHopHeaders(res.Header);
  const bool flushEach = res.ContentLength < 0 || res.Header.Get("Content-Type").rfind("text/event-stream", 0) == 0;
  Header& dst = w.Header();
  // The upstream's fields move over: nothing reads them from res after this.
  dst.AppendAll(std::move(res.Header));
  for (const auto& t : announced) dst.Add("Trailer", t);
  if (resUpgrade) {
    if (!upgrade || !EqualFold(resUpgradeTo, upgradeTo)) {
      co_await ErrorHandler(w, r, Errorf("backend tried to switch protocol {} when {} was requested", resUpgradeTo, upgradeTo));
      co_return ProxyOutcome::kFailed;
    }
    co_return co_await tunnel(w, res, resUpgradeTo);
  }
  w.WriteHeader(res.StatusCode);

  // Left uninitialised: zeroing 64 KiB per response is measurable. A body of
  // known small length gets a buffer its size: a 64 KiB block per small
  // response costs more in the allocator than the copy itself.
  constexpr int64_t kCopyBuffer = 64 * 1024;
  constexpr int64_t kLargeCopyBuffer = 256 * 1024;
  const size_t bufSize = static_cast<size_t>(
      res.ContentLength > (int64_t{1} << 20) ? kLargeCopyBuffer
      : res.ContentLength >= 0              ? std::clamp<int64_t>(res.ContentLength, 512, kCopyBuffer)
                                            : kCopyBuffer);
  const auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
  for (;;) {
    auto n = co_await res.Body->Read(std::span<char>(buf.get(), bufSize));
    if (!n) {
      w.Abort();
      co_return ProxyOutcome::kAbandoned;
    }
    if (*n == 0) break;
    auto wr = co_await w.Write(std::string_view(buf.get(), *n));
    if (!wr) {
      w.Abort();
      co_return ProxyOutcome::kAbandoned;
    }
    if (flushEach) {
      if (!(co_await w.Flush())) {
        w.Abort();
        co_return ProxyOutcome::kAbandoned;
      }
    }
  }
  for (const auto& [k, v] : res.Trailer.Fields()) {
    bool wasAnnounced = false;
    for (const auto& a : announced) wasAnnounced = wasAnnounced || HasToken(a, k);
    dst.Add(wasAnnounced ? k : std::string(kTrailerPrefix) + k, v);
  }
  co_return ProxyOutcome::kServed;
}

}  // namespace brivel::http
