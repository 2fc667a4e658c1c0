// Internal: the head of one HTTP/1.1 request judged as the server judges it,
// apart from any connection, so that the rules can be tested and fuzzed on
// bytes alone. Included only by translation units that carry Beast.
#pragma once

#include <string_view>

#include "http/http.hpp"
#include "http/parser.hpp"

namespace brivel::http::detail {

struct HeadVerdict {
  // Empty when the request is to be served; otherwise the status line of the
  // refusal ("400 Bad Request", "417 ...", "431 ...", "501 ...", "505 ..."),
  // after which the connection closes.
  std::string_view refusal;
  bool expectContinue = false;
  size_t used = 0;  // bytes of head the parser took
};

// head holds the bytes up to and including the blank line. Fills req from
// it (everything but the connection's own facts: remote address, TLS, the
// body, the cancel signal); the parser keeps its state for the body.
HeadVerdict JudgeRequestHead(std::string_view head, size_t maxHeaderBytes, MessageParser<true>& parser, Request& req);

}  // namespace brivel::http::detail
