#include "inspect/request.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/netip.hpp"
#include "base/strings.hpp"
#include "config/config.hpp"
#include "inspect/decoder.hpp"

namespace brivel::inspect {
namespace {

// The bytes already read, then the rest of the original body.
class ReplayBody : public http::BodyReader {
 public:
  ReplayBody(std::string head, std::unique_ptr<http::BodyReader> rest, bool restDone)
      : head_(std::move(head)), rest_(std::move(rest)), restDone_(restDone) {}
  // What was read ahead; a view valid until this body is read.
  std::string_view Head() const { return head_; }
  http::Task<Result<size_t>> Read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      const size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      co_return n;
    }
    if (restDone_ || !rest_) co_return size_t{0};
    co_return co_await rest_->Read(buf);
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  std::unique_ptr<http::BodyReader> rest_;
  bool restDone_;
};

bool validCookieValueByte(char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<QueryPair> ParseQuery(std::string_view q) {
  std::vector<QueryPair> out;
  out.reserve(static_cast<size_t>(std::count(q.begin(), q.end(), '&')) + 1);
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    const size_t eq = pair.find('=');
    const bool hasValue = eq != std::string_view::npos;
    out.push_back({QueryUnescapeLenient(pair.substr(0, eq)),
                   QueryUnescapeLenient(hasValue ? pair.substr(eq + 1) : std::string_view()), hasValue});
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseCookies(const std::vector<std::string_view>& lines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view line : lines) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = trimSpaces(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      const std::string_view name = trimSpaces(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), http::IsTokenChar)) continue;
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!std::all_of(value.begin(), value.end(), validCookieValueByte)) continue;
      out.emplace_back(std::string(name), std::string(value));
    }
  }
  return out;
}

const std::string* FindField(const FieldList& fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

namespace {

bool withoutBody(const http::Request& r) {
  return !r.Body || (r.ContentLength == 0 && dynamic_cast<http::EmptyBody*>(r.Body.get()) != nullptr);
}

}  // namespace

http::Task<Result<ExtractedBody>> ExtractBody(http::Request& r, int64_t bodyLimit) {
  if (withoutBody(r)) co_return ExtractedBody{};
  const size_t limit = static_cast<size_t>(bodyLimit > 0 ? bodyLimit : config::kDefaultMaxBodyBytes);
  std::string data;
  // The read buffer starts small and grows as the body arrives: a handler
  // waiting for a body that has not begun (an HTTP/2 stream waiting for its
  // turn, of which a client may open a hundred) holds little.
  std::vector<char> buf(4 * 1024);
  bool ended = false;
  while (data.size() <= limit) {
    const size_t want = std::min(buf.size(), limit + 1 - data.size());
    auto n = co_await r.Body->Read(std::span<char>(buf.data(), want));
    if (!n) co_return n.error();
    if (*n == 0) {
      ended = true;
      break;
    }
    data.append(buf.data(), *n);
    if (*n == buf.size() && buf.size() < 64 * 1024) buf.resize(buf.size() * 2);
  }
  ExtractedBody out;
  out.overLimit = data.size() > limit;
  // The upstream gets the bytes read, then whatever the client still sends;
  // the inspection reads them where they are kept for it.
  auto replay = std::make_unique<ReplayBody>(std::move(data), std::move(r.Body), ended);
  out.bytes = replay->Head().substr(0, limit);
  r.Body = std::move(replay);
  co_return out;
}

namespace {

// Whether a URL's host is this machine or a private network's address: an
// application reached that way (an intranet wiki at 10.0.0.5, a developer's
// localhost) names it in every Referer and Origin it sends.
bool privateHost(std::string_view host) {
  if (http::EqualFold(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto a = netip::ParseAddr(host);
  if (!a || !a->Zone().empty()) return false;
  static const std::vector<netip::Prefix> kPrivate = [] {
    std::vector<netip::Prefix> nets;
    for (std::string_view n : {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7"}) {
      nets.push_back(*netip::ParsePrefix(n));
    }
    return nets;
  }();
  const netip::Addr addr = a->Unmap();
  return std::any_of(kPrivate.begin(), kPrivate.end(), [&](const netip::Prefix& n) { return n.Contains(addr); });
}

// A Referer or Origin that names the request's own site (the page that
// linked here, on the same host) or a private address is no evidence of
// anything: its scheme and host are left out and only its path and query,
// where text of a visitor's choosing would be, are inspected. Any other
// site's address is inspected whole, and so is one with user information
// (what a browser never sends).
std::string_view withoutOwnOrigin(std::string_view name, std::string_view value, std::string_view host) {
  if (!(http::EqualFold(name, "Referer") || http::EqualFold(name, "Origin"))) return value;
  const size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return value;
  const size_t start = scheme + 3;
  const size_t end = std::min(value.find_first_of("/?#", start), value.size());
  const std::string_view authority = value.substr(start, end - start);
  if (authority.find('@') != std::string_view::npos) return value;
  if (!host.empty() && http::EqualFold(authority, host)) return value.substr(end);
  std::string_view hostOnly = authority;
  if (SplitHostPort(authority, hostOnly)) {
    // Only a port of digits: text after the colon is no address, and would
    // be left out with it (http://10.0.0.5:80'union select...).
    const std::string_view port = authority.substr(authority.rfind(':') + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return value;
  } else {
    hostOnly = authority;
  }
  return privateHost(hostOnly) ? value.substr(end) : value;
}

// A value that is base64 of text is inspected as that text as well, under
// the same name (so exclusions of the field cover it): applications decode
// such values, and a payload hidden in one reaches no rule otherwise.
// Cookie and header values are not URL-decoded as such, but "=" padding is
// often sent as "%3D": a value with escapes is tried once decoded. Two
// shapes carry base64 in a part of the value: the credentials after the
// scheme of an Authorization field ("Basic dXNlcjpwYXNz") and the three
// dot-separated parts of a JSON Web Token, each part tried on its own.
// Every value passes through here: one scan that ends at the first byte no
// such value holds (a space, a comma) dismisses most of them.
void addDecodedBase64(FieldList& out, std::string_view raw, const std::string& name, Source source,
                      bool credentials = false) {
  if (credentials) {
    const size_t space = raw.find(' ');
    if (space != std::string_view::npos) raw = raw.substr(space + 1);
  }
  if (raw.size() < 12 || raw.size() > kMaxBase64Value) return;
  size_t dots = 0;
  bool escaped = false;
  for (const char c : raw) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '-' || c == '_' || c == '=') {
      continue;
    }
    if (c == '.') {
      ++dots;
    } else if (c == '%') {
      escaped = true;
    } else {
      return;
    }
  }
  if (dots != 0 && dots != 2) return;
  std::string unescaped;
  if (escaped) {
    unescaped = QueryUnescapeLenient(raw);
    raw = unescaped;
  }
  // Callers pass the name of out's last field, which adding to out may
  // move: it is copied before the first addition (and only then).
  std::optional<std::string> ownName;
  auto add = [&](std::string_view part) {
    if (auto text = DecodeBase64Text(part)) {
      if (!ownName) ownName = name;
      out.push_back({*ownName, NormalizeText(*text), source});
    }
  };
  if (dots == 0) {
    add(raw);
    return;
  }
  for (size_t start = 0; start <= raw.size();) {
    const size_t dot = std::min(raw.find('.', start), raw.size());
    add(raw.substr(start, dot - start));
    start = dot + 1;
  }
}

// Header and cookie names only keep values apart: lower-cased, not decoded.
void addFields(FieldList& out, const http::Header& h, std::string_view host) {
  for (const auto& [name, value] : h.Fields()) {
    out.push_back({ToLowerASCII(name), NormalizeText(withoutOwnOrigin(name, value, host)), Source::kHeader});
    addDecodedBase64(out, value, out.back().name, Source::kHeader,
                     http::EqualFold(name, "Authorization") || http::EqualFold(name, "Proxy-Authorization"));
  }
}

// Names an application gives its parameters.
bool identifierName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '[' || c == ']' || c == ':' || c == '$';
  });
}

// A parameter given more than once is read by some frameworks as its values
// joined with commas (ASP.NET: "id=1/*&id=*/union/*&id=*/select..." reads
// "1/*,*/union/*,*/select..."): such values are inspected joined as well, as
// one more value of that name, when one before the last could open what a
// later one closes (a comment, a tag, a quote, a parenthesis); a comma after
// plain text breaks no syntax. Each value joins one text, so the joined
// texts are no longer than the values.
void addRepeatsJoined(FieldList& args, const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                      Source source) {
  if (pairs.size() < 2) return;
  // Most requests have no value that opens anything: nothing to group then.
  auto opener = [](std::string_view v) {
    if (v.empty()) return false;  // memchr takes no null pointer, even for no bytes
    for (const char c : std::string_view("*<'\"`(")) {  // one vectorised scan a sign
      if (std::memchr(v.data(), c, v.size()) != nullptr) return true;
    }
    return false;
  };
  if (std::none_of(pairs.begin(), pairs.end(), [&](const auto& p) { return opener(p.second); })) return;
  // Names compared without case, as those frameworks do (id and ID are one).
  auto less = [](std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
  };
  std::vector<size_t> order(pairs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(pairs[a].first, pairs[b].first); });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && http::EqualFold(pairs[order[j]].first, pairs[order[i]].first)) ++j;
    bool opens = false;
    for (size_t k = i; k + 1 < j && !opens; ++k) {
      opens = opener(pairs[order[k]].second);
    }
    if (opens) {
      std::string joined(pairs[order[i]].second);
      for (size_t k = i + 1; k < j; ++k) {
        joined += ',';
        joined += pairs[order[k]].second;
      }
      std::string name = NormalizeText(pairs[order[i]].first);
      args.push_back({std::move(name), NormalizeText(joined), source});
    }
    i = j;
  }
}

// The query's values and names. An application that reads the raw query
// string sees a value and what follows it across a "&" as one text
// ("q=1' union&select password from users--", "q=<svg&onload=alert(1)>"):
// a value followed by names without "=" or names that are no identifiers,
// or a value that leaves a tag open followed by further elements, is
// inspected joined with them as well, as one more value of its argument.
// Each element joins at most one such text, so the joined texts are no
// longer than the query.
void addQuery(RequestData& d, std::string_view rawQuery) {
  std::vector<QueryPair> pairs = ParseQuery(rawQuery);
  d.Args.reserve(pairs.size());
  d.ArgNames.reserve(pairs.size());
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t owner = kNone;     // the pair whose value following names may continue
  size_t ownerArg = kNone;  // its value in d.Args
  bool tagOpen = false;
  std::string joined;  // built only when a pair continues the owner's value
  auto flush = [&] {
    if (joined.empty()) return;
    std::string name = d.Args[ownerArg].name;  // copied first: adding to d.Args may move it
    d.Args.push_back({std::move(name), NormalizeText(joined), Source::kQuery});
    joined.clear();
  };
  for (size_t i = 0; i < pairs.size(); ++i) {
    const QueryPair& p = pairs[i];
    std::string n = NormalizeText(p.name);
    d.ArgNames.push_back({n, n, Source::kQuery});
    if (owner != kNone && (tagOpen || !p.hasValue || !identifierName(p.name))) {
      if (joined.empty()) joined = pairs[owner].value;
      joined += '&';
      joined += p.name;
      if (p.hasValue) joined += '=' + p.value;
    } else {
      flush();
      owner = p.hasValue ? i : kNone;
      ownerArg = d.Args.size();
      const size_t lt = p.value.rfind('<');
      tagOpen = owner != kNone && lt != std::string::npos && p.value.find('>', lt) == std::string::npos;
    }
    d.Args.push_back({std::move(n), NormalizeText(p.value), Source::kQuery});
    addDecodedBase64(d.Args, p.value, d.Args.back().name, Source::kQuery);
  }
  flush();
  std::vector<std::pair<std::string_view, std::string_view>> valued;
  valued.reserve(pairs.size());
  for (const QueryPair& p : pairs) {
    if (p.hasValue) valued.emplace_back(p.name, p.value);
  }
  addRepeatsJoined(d.Args, valued, Source::kQuery);
}

bool identityEncoding(const http::Header& h) {
  for (std::string_view v : h.Values("Content-Encoding")) {
    if (!TrimSpace(v).empty() && !http::EqualFold(TrimSpace(v), "identity")) return false;
  }
  return true;
}

// The parsed body's values, names and files, normalised for matching.
// The parsed body's values, names and files, normalised for matching. A
// location stays as its format decoded it: it only says where a value was.
// Names repeat (a key in every element of an array, a form's field names
// again as names): each distinct one is normalised once.
void addBody(RequestData& d, ParsedBody body, bool fields) {
  d.BodyRefused = body.error;
  if (!fields) return;
  d.Args.reserve(d.Args.size() + body.fields.size());
  d.ArgNames.reserve(d.ArgNames.size() + body.names.size());
  std::unordered_map<std::string_view, std::string> names;
  auto normalName = [&](std::string_view n) -> const std::string& {
    auto [it, added] = names.try_emplace(n);
    if (added) it->second = NormalizeText(n);
    return it->second;
  };
  std::vector<std::pair<std::string_view, std::string_view>> form;
  form.reserve(body.fields.size());
  for (const BodyField& f : body.fields) {
    d.Args.push_back({std::string(f.name), NormalizeText(f.value), f.source});
    addDecodedBase64(d.Args, f.value, d.Args.back().name, f.source);
    if (f.source == Source::kForm) form.emplace_back(f.name, f.value);
  }
  addRepeatsJoined(d.Args, form, Source::kForm);
  for (const BodyField& n : body.names) d.ArgNames.push_back({std::string(n.name), normalName(n.value), n.source});
  for (UploadedFile& f : body.files) d.Files.push_back({f.field, NormalizeText(f.filename), Source::kFile});
  d.Uploads = std::move(body.files);
}

}  // namespace

http::Task<RequestData> DecomposeRequest(http::Request& r, int64_t bodyLimit, Parts parts, BodyLimits limits) {
  RequestData d;
  if (parts.uri) d.URI = NormalizeText(r.URL.Path);
  d.Method = ToLowerASCII(r.Method);
  if (parts.args) {
    // Argument names are decoded too: rules may look at them (args_names),
    // those without "=" included.
    addQuery(d, r.URL.RawQuery);
  }
  if (parts.cookies) {
    for (const auto& [name, value] : ParseCookies(r.Header.Values("Cookie"))) {
      d.Cookies.push_back({ToLowerASCII(name), NormalizeText(value), Source::kCookie});
      addDecodedBase64(d.Cookies, value, d.Cookies.back().name, Source::kCookie);
    }
  }
  std::string_view host = r.RemoteAddr;
  SplitHostPort(r.RemoteAddr, host);
  d.RemoteAddr = std::string(TrimSpace(host));
  // The body first: trailer fields are known only once it has ended. (Most
  // requests have none: no read is started for them.)
  if (!withoutBody(r)) {
    auto body = co_await ExtractBody(r, bodyLimit);
    if (!body) {
      d.BodyUnreadable = true;
    } else {
      d.BodyOverLimit = body->overLimit;
      const std::string_view type = r.Header.Get("Content-Type");
      if (!identityEncoding(r.Header) && BodyKindOf(type) != BodyKind::kBinary) {
        d.BodyRefused = BodyError::kEncoding;  // compressed: the fields cannot be read here
      } else {
        addBody(d, ParseBody(type, body->bytes, limits, body->overLimit), parts.args);
      }
      if (parts.body && !body->bytes.empty()) d.Body = NormalizeText(body->bytes);
    }
  }
  if (parts.headers) {
    // The Host field is kept apart from the others by the server; the
    // application reads it all the same.
    d.Headers.reserve(1 + r.Header.Fields().size() + r.Trailer.Fields().size());
    if (!r.Host.empty()) d.Headers.push_back({"host", NormalizeText(r.Host), Source::kHeader});
    addFields(d.Headers, r.Header, r.Host);
    addFields(d.Headers, r.Trailer, r.Host);
  }
  co_return d;
}

}  // namespace brivel::inspect
