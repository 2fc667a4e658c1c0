/*
 * Checks and takes apart request targets and hosts, and supplies small pieces used around a
 * request: cancellation callbacks, body reading, handler wrapping and trailer bookkeeping.
 * ParseRequestTarget splits a target into a URL, calling ValidHost on an authority it finds and
 * unescapePath on the path. It keeps the path both decoded and as received, and URL::EscapedPath
 * later prefers the received spelling. ReadAll drains a BodyReader until a read of zero bytes, the
 * signal StringBody gives at its end.
 */
#include "http/http.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "base/netip.hpp"
#include "base/strings.hpp"

namespace brivel::http {

namespace {

// Decodes %XX escapes; false on a malformed one. "+" stays "+" in paths.
bool unescapePath(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two more characters must follow the percent sign: "%41" passes, "%4" at the end of the input
    // doesn't.
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%2F" hi is 2 and lo is 15, which gives 47, a slash. The index then skips both digits,
    // and the loop's own step moves past the last one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty()) return true;  // allowed when the target names no authority
  // host [":" port]: a name of letters, digits, "-", "_" and "." (IPv4
  // addresses among them), or a bracketed IPv6 literal. Anything else
  // (quotes, brackets, "$", ";", "=", spaces, user information, a path)
  // names no host and would reach the application as text it trusts.
  constexpr size_t kMaxHostBytes = 255;
  std::string_view name = host;
  std::string_view port;
  bool hasPort = false;
  if (host.front() == '[') {
    // For "[::1]:443" close is 4, so literal is "::1", rest is ":443" and port is "443".
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    auto addr = netip::ParseAddr(literal);
    // Brackets are for IPv6 only, so an IPv4 address inside them is refused, and so is a literal
    // with a zone.
    if (!addr || !addr->Is6() || !addr->Zone().empty()) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    hasPort = !rest.empty();
    port = hasPort ? rest.substr(1) : std::string_view();
  } else {
    // The first colon splits the host. An IPv6 address without brackets therefore fails: "::1"
    // leaves an empty name.
    const size_t colon = host.find(':');
    hasPort = colon != std::string_view::npos;
    name = host.substr(0, colon);
    port = hasPort ? host.substr(colon + 1) : std::string_view();
    const bool nameOK = !name.empty() && name.size() <= kMaxHostBytes &&
                        std::all_of(name.begin(), name.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_' || c == '.';
                        });
    if (!nameOK) return false;
  }
  if (!hasPort) return true;
  // A colon must be followed by a port. The limit of five digits keeps n at 99999 or less, so the
  // sum below can't overflow.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

// The url is filled in step by step, so its contents count only when the result is true. host is
// written only for an absolute-form target and otherwise keeps the caller's value.
bool ParseRequestTarget(const std::string& method, const std::string& target, URL& url, std::string& host) {
  if (target.empty() || method == "CONNECT") return false;
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  if (target == "*") {
    if (method != "OPTIONS") return false;
    url.Path = "*";
    return true;
  }
  std::string_view rest = target;
  if (target[0] != '/') {
    // absolute-form: "http" or "https" "://" authority [path]
    const size_t schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    url.Scheme = std::string(rest.substr(0, schemeEnd));
    if (!EqualFold(url.Scheme, "http") && !EqualFold(url.Scheme, "https")) return false;
    rest.remove_prefix(schemeEnd + 3);
    // npos is the largest size_t, so min picks whichever delimiter comes first and stays npos when
    // there is neither. With "h?x=1" left after the scheme, authEnd is 1 and the host is "h".
    const size_t authEnd = std::min(rest.find('/'), rest.find('?'));
    url.Host = std::string(rest.substr(0, std::min(authEnd, rest.size())));
    if (url.Host.empty() || !ValidHost(url.Host)) return false;
    host = url.Host;
    rest.remove_prefix(std::min(authEnd, rest.size()));
  }
  const size_t q = rest.find('?');
  // Without a query q is npos, and substr then takes all of rest.
  const std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) url.RawQuery = std::string(rest.substr(q + 1));
  if (!unescapePath(rawPath, url.Path)) return false;
  // Decoding loses the difference between "/a%2Fb" and "/a/b"; RawPath preserves it for
  // EscapedPath.
  url.RawPath = std::string(rawPath);
  // Reached when an absolute-form target has no path, with or without a query; both spellings are
  // set so that they agree.
  if (url.Path.empty()) {
    url.Path = "/";
    url.RawPath = "/";
  }
  return true;
}

// After cancellation the callback runs at once, inside this call, and the 0 returned says that
// nothing was stored. Otherwise the result is the id that Remove takes.
uint64_t CancelSignal::OnCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return 0;
  }
  callbacks_.emplace_back(++next_, std::move(fn));
  return next_;
}

// An id that isn't stored, such as one whose callback has already run, changes nothing.
void CancelSignal::Remove(uint64_t id) {
  callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(), [&](const auto& c) { return c.first == id; }),
                   callbacks_.end());
}

void CancelSignal::Cancel() {
  // The exchange lets only the first call go on, so the callbacks run once. The flag is already
  // set while they run, so an OnCancel made from one of them runs its function immediately.
  if (cancelled_.exchange(true)) return;
  // The list is moved out first because a callback may call Remove or OnCancel, which must not
  // alter the vector being walked. Removing an id at that point no longer stops its callback.
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, fn] : callbacks) fn();
}

namespace {

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Characters a path may carry unescaped.
bool pathChar(char c) {
  if (unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/': case '%':
      return true;
    default:
      return false;
  }
}

// A percent sign isn't kept, so the input must be a decoded path: "/a b" becomes "/a%20b", but
// "%20" would become "%2520".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const bool keep = unreserved(c) || c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' ||
                      c == ';' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      // The shift needs an unsigned value: byte 0xE9 gives indexes 14 and 9, hence "%E9", while a
      // negative char would index outside kHex.
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  // Owned by the handler, which must therefore outlive a ServeHTTP call still in progress.
  HandlerFunc fn_;
};

}  // namespace

std::string URL::EscapedPath() const {
  // RawPath is used only when each of its characters may stand in a path, percent signs included;
  // one stray character, such as a space, means the path is escaped afresh from Path.
  if (!RawPath.empty() && std::all_of(RawPath.begin(), RawPath.end(), pathChar)) return RawPath;
  return escapePath(Path);
}

// Returns 0 once the data is used up, and also for an empty buf, so a caller looking for the end
// must offer room.
Task<Result<size_t>> StringBody::Read(std::span<char> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  co_return n;
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

Task<Result<std::string>> ReadAll(BodyReader& body, size_t limit) {
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return out;
    // Checked before appending, so out never grows past limit. A body of exactly limit bytes is
    // accepted.
    if (out.size() + *n > limit) co_return Error("http: request body too large");
    out.append(buf.data(), *n);
  }
}

ResponseTrailers::ResponseTrailers(const http::Header& h) {
  for (auto v : h.Values("Trailer")) {
    ForEachListItem(v, [&](std::string_view item) {
      // Skips the empty items that ForEachListItem passes on, as in "A,,B", and the names a
      // trailer may not carry.
      if (!item.empty() && AllowedInTrailer(item)) announced_.push_back(CanonicalHeaderKey(item));
    });
  }
  // Fields marked as trailers count too: a whole body without a length
  // must not get one (and lose them) only because none was announced.
  for (const auto& [k, v] : h.Fields()) {
    // rfind from position 0 is a starts-with test, and it is case-sensitive. The name after the
    // prefix must itself be allowed in a trailer, or the field doesn't count.
    marked_ = marked_ || (k.rfind(kTrailerPrefix, 0) == 0 && AllowedInTrailer(std::string_view(k).substr(kTrailerPrefix.size())));
  }
}

bool ResponseTrailers::Holds(std::string_view name) const {
  // A prefixed name counts without having been announced; other names must match an announced one,
  // in any letter case.
  if (name.rfind(kTrailerPrefix, 0) == 0) return true;
  for (const auto& t : announced_) {
    if (EqualFold(t, name)) return true;
  }
  return false;
}

}  // namespace brivel::http
