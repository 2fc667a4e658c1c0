// Bytes as a client sends them on one connection: each head judged as the
// server judges it, its body (fixed length or chunked, with trailers) read
// through the same parser into a small buffer, pipelined requests one after
// another. A served request never carries two framings, an invalid Host or
// a framing field among its trailers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_head.hpp"

namespace bhttp = boost::beast::http;
using brivel::http::Request;
using brivel::http::detail::MessageParser;

namespace {

// Reads the body the way the server does; false when it cannot complete.
bool readBody(MessageParser<true>& parser, std::string_view& in) {
  char buf[4096];
  while (!parser.is_done()) {
    parser.SetTarget(buf, sizeof buf);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
    if (used == 0 && parser.Taken() == 0) return false;  // waits for bytes that never come
  }
  for (const auto& [name, value] : parser.trailers) {
    if (!brivel::http::AllowedInTrailer(name)) std::abort();
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 8; ++n) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    MessageParser<true> parser;
    Request req;
    const auto v = brivel::http::detail::JudgeRequestHead(in.substr(0, end + 4), 8192, parser, req);
    if (!v.refusal.empty()) return 0;
    if (!req.TransferEncoding.empty() && req.Header.Has("Content-Length")) std::abort();
    if (!brivel::http::ValidHost(req.Host)) std::abort();
    in.remove_prefix(v.used);
    if (!readBody(parser, in)) return 0;
  }
  return 0;
}
