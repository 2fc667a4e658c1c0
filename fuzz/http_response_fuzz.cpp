// An upstream's response bytes through the parser the transport uses: the
// head, a fixed-length, chunked or close-delimited body into a small buffer,
// the trailers. Nothing a framing field may become a trailer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http.hpp"
#include "http/parser.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  brivel::http::detail::MessageParser<false> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  char buf[4096];
  for (int steps = 0; steps < 100000 && !parser.is_done(); ++steps) {
    parser.SetTarget(buf, sizeof buf);
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::need_more && in.empty()) {
      parser.put_eof(ec);  // the upstream closed
      break;
    }
    if (ec) return 0;
    if (used == 0 && parser.Taken() == 0) break;
  }
  for (const auto& [name, value] : parser.trailers) {
    if (!brivel::http::AllowedInTrailer(name)) std::abort();
  }
  if (parser.is_header_done() && (parser.status < 0 || parser.status > 999)) std::abort();
  return 0;
}
