/*
 * Turns the raw bytes of one request head into a filled Request plus a verdict, with no I/O. Size
 * and line folding are checked on the bytes before the parser sees them; then the parsed fields
 * move into the request and the rules on version, framing, target and host run in turn. The first
 * rule broken sets the refusal and returns, so a refused request may be only partly filled.
 */
#include "http/request_head.hpp"

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "http/header.hpp"

namespace brivel::http::detail {

namespace bhttp = boost::beast::http;

namespace {

// Obsolete line folding is refused before the parser quietly unfolds it.
bool folded(std::string_view head) {
  const size_t firstLineEnd = head.find("\r\n");
  // Searching from the first line's own CRLF also catches a fold directly after the start line;
  // npos, the largest size_t, fails the comparison.
  return head.find("\r\n ", firstLineEnd) < head.size() - 2 || head.find("\r\n\t", firstLineEnd) < head.size() - 2;
}

}  // namespace

HeadVerdict JudgeRequestHead(std::string_view head, size_t maxHeaderBytes, MessageParser<true>& parser, Request& req) {
  HeadVerdict v;
  if (head.size() > maxHeaderBytes) {
    v.refusal = "431 Request Header Fields Too Large";
    return v;
  }
  if (folded(head)) {
    v.refusal = "400 Bad Request";
    return v;
  }
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeaderBytes + 4, UINT32_MAX)));
  // No body size is enforced by the parser from here on.
  parser.body_limit(boost::none);
  boost::system::error_code pec;
  v.used = parser.put(boost::asio::buffer(head.data(), head.size()), pec);
  if (pec || !parser.is_header_done()) {
    v.refusal = pec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request";
    return v;
  }
  // The start line and the fields move over: the parser reads on only the
  // body and its trailers.
  req.Method = std::move(parser.method);
  req.RequestURI = std::move(parser.target);
  // The version is one number: 11 gives major 1 and minor 1.
  req.ProtoMajor = parser.version / 10;
  req.ProtoMinor = parser.version % 10;
  req.Proto = parser.version == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", req.ProtoMajor, req.ProtoMinor);
  int hostCount = 0;
  bool badExpect = false;
  req.Header = std::move(parser.fields);
  req.Header.TakeIf([&](Header::Field& field) {
    const auto& [k, val] = field;
    if (EqualFold(k, "Host")) {
      ++hostCount;
      req.Host = std::move(field.second);  // the last one, as before; more than one is refused below
      return true;
    }
    if (EqualFold(k, "Expect")) {
      if (EqualFold(val, "100-continue")) {
        v.expectContinue = true;
      } else {
        badExpect = true;
      }
    }
    return false;
  });
  for (auto te : req.Header.Values("Transfer-Encoding")) req.TransferEncoding.emplace_back(te);
  if (req.ProtoMajor != 1) {
    v.refusal = "505 HTTP Version Not Supported";
    return v;
  }
  std::string absHost;
  const bool targetOK = ParseRequestTarget(req.Method, req.RequestURI, req.URL, absHost);
  // An absolute target overrides the Host field but does not replace it: HTTP/1.1 without that
  // field still has hostCount 0 and gets 400.
  if (!absHost.empty()) req.Host = absHost;
  // "gzip, chunked" in one field fails too, since the whole value is compared.
  const bool teOK = req.TransferEncoding.empty() ||
                    (req.TransferEncoding.size() == 1 && EqualFold(req.TransferEncoding[0], "chunked"));
  if (!teOK) {
    v.refusal = "501 Not Implemented";
    return v;
  }
  if (!targetOK || hostCount > 1 || (hostCount == 0 && req.ProtoMinor >= 1) || !ValidHost(req.Host) ||
      (!req.TransferEncoding.empty() && req.Header.Has("Content-Length"))) {
    v.refusal = "400 Bad Request";
    return v;
  }
  if (badExpect) {
    v.refusal = "417 Expectation Failed";
    return v;
  }
  const std::string_view connection = req.Header.Get("Connection");
  // HTTP/1.0 closes unless keep-alive is asked for; 1.1 persists unless close is.
  req.Close = HasToken(connection, "close") || (req.ProtoMinor == 0 && !HasToken(connection, "keep-alive"));
  // Without chunking or a stated length the body counts as empty, 0.
  req.ContentLength = parser.chunked() ? -1 : static_cast<int64_t>(parser.content_length().value_or(0));
  return v;
}

}  // namespace brivel::http::detail
