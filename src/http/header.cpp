/*
 * Stores, looks up and writes HTTP header fields. Add brings a name to canonical form as it is
 * stored, while lookups and removals compare names without regard to case, so callers may use any
 * letter case. Fields sit in one vector in insertion order; Get and Values scan it and return
 * views into it, not copies. The free functions work beside the class: they test token characters,
 * write a field as text, and judge trailer names and declared lengths.
 */
#include "http/header.hpp"

#include <algorithm>
#include <array>

namespace brivel::http {

namespace {

constexpr bool tokenChar(unsigned char u) {
  if (u >= 0x80 || u <= 0x20 || u == 0x7F) return false;
  switch (u) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Every name of every message passes through these: a table per byte.
constexpr auto kTokenChars = [] {
  // One entry for each possible byte value, filled at compile time, so a lookup needs no bounds
  // check as long as the index is an unsigned char.
  std::array<bool, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = tokenChar(static_cast<unsigned char>(i));
  return t;
}();

// An empty string passes, since no byte fails; a caller that can't accept an empty name has to
// test for it separately.
bool isToken(std::string_view s) {
  for (char c : s) {
    // Without the cast, a byte from 0x80 up would be a negative index where char is signed.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

void AppendHeaderField(std::string& out, std::string_view name, std::string_view value) {
  if (name.empty() || !isToken(name)) return;
  out.append(name).append(": ");
  // Marks where the value begins, so that the replacement below leaves the name and anything
  // already in out alone.
  const size_t start = out.size();
  out.append(value);
  // Line breaks are rare: looked for in bulk, replaced one by one.
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    // Each byte is replaced in place, so the length stays the same: a CR LF pair inside the value
    // becomes two spaces.
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
  }
  out.append("\r\n");
}

std::string CanonicalHeaderKey(std::string_view name) {
  // A name with spaces or non-token bytes is left as it is.
  if (!isToken(name)) return std::string(name);
  std::string out(name);
  // True at the start of a word. For "x-REAL-ip" it is set for the x, the R and the i, which gives
  // "X-Real-Ip".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Only a hyphen starts a new word; after a digit or any other token character, letters are
    // lowered.
    upper = c == '-';
  }
  return out;
}

// The whole list is walked even after a match, because ForEachListItem can't be stopped early;
// found only spares the remaining comparisons. Items match whole, so "upgrade" isn't found in
// "upgrade-insecure".
bool HasToken(std::string_view list, std::string_view token) {
  bool found = false;
  ForEachListItem(list, [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

// The view points into the stored field and is good only until the fields change. A missing name
// and an empty value look the same here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// The views follow insertion order and have the same lifetime as the one from Get.
std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

// The field ends up last, wherever its earlier values stood. Neither argument may be a view into
// this header's own fields, since Del destroys or moves those strings before Add copies them.
void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

// The value is stored as given; line breaks in it are replaced only when AppendHeaderField writes
// it out.
void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

// One pass moves the kept fields forward in their order, then erase cuts off the tail. An absent
// name changes nothing.
void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

// The views refer to string literals, so they stay valid for the whole run. Codes outside the
// table, such as 306, give an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool AllowedInTrailer(std::string_view name) {
  static constexpr std::string_view kForbidden[] = {
      "Transfer-Encoding", "Content-Length", "Content-Type", "Content-Encoding", "Content-Range", "Trailer",
      "Host", "Connection", "Keep-Alive", "Upgrade", "TE", "Expect", "Max-Forwards", "Range", "If-Match",
      "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Authorization", "Proxy-Authorization",
      "Proxy-Authenticate", "Proxy-Connection", "WWW-Authenticate", "Cookie", "Set-Cookie", "Cache-Control", "Age",
      "Expires", "Date", "Pragma", "Vary", "Location", "Retry-After", "Forwarded", "X-Forwarded-For",
      "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-Ip", "Via",
  };
  // This is a deny list: a name that isn't on it, such as "X-Checksum", is allowed.
  for (std::string_view f : kForbidden) {
    if (EqualFold(f, name)) return false;
  }
  return true;
}

std::optional<int64_t> DeclaredLength(const Header& h) {
  const auto cl = h.Get("Content-Length");
  if (cl.empty()) return std::nullopt;
  // Checked before each step: a 19-digit value must be refused, not wrap.
  constexpr int64_t kMax = int64_t{1} << 60;
  int64_t v = 0;
  for (char ch : cl) {
    // Digits are the only bytes accepted, so a sign, a space or a list such as "5, 5" gives no
    // length at all rather than a partial one.
    if (ch < '0' || ch > '9') return std::nullopt;
    // Tests v * 10 + digit <= kMax without computing the left side. With v at 115292150460684697,
    // a digit 6 passes and gives exactly 2^60, while a 7 is refused.
    if (v > (kMax - (ch - '0')) / 10) return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace brivel::http
