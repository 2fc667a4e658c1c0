// An upstream response captured and committed: whatever headers and
// trailers the upstream announced, the writer is handed a Content-Length
// only when it is the body's, and the budget gets every byte back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "http/header.hpp"
#include "proxy/response_buffer.hpp"
#include "support/recorder.hpp"

using namespace brivel;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(data, size, 4);
  proxy::byteBudget budget(1 << 20);
  proxy::responseBuffer buf(65536, false, &budget);
  // Header lines "Name: value" from the first field, trailers from the second.
  auto addLines = [&](std::string_view text, const std::string& prefix) {
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        buf.Header().Add(prefix + std::string(line.substr(0, colon)), line.substr(colon + 1));
      }
      if (nl == std::string_view::npos) break;
      text.remove_prefix(nl + 1);
    }
  };
  addLines(f[0], "");
  const int status = f[2].empty() ? 200 : 100 + static_cast<unsigned char>(f[2][0]) % 500;
  buf.WriteHeader(status);
  boost::asio::io_context ioc;
  testing::Recorder out;
  boost::asio::co_spawn(
      ioc,
      [&]() -> http::Task<void> {
        (void)co_await buf.Write(f[3]);
        addLines(f[1], std::string(http::kTrailerPrefix));
        co_await buf.commit(out);
      },
      boost::asio::detached);
  ioc.run();
  if (buf.overflow() || buf.exhausted()) return 0;
  // For a status with a body, a Content-Length handed to the writer is the
  // body's, and without any trailer in sight it is always there. (With
  // trailers the writer frames by chunks; 204, 304 and HEAD answers may
  // carry the representation's length.)
  if (proxy::bodyAllowed(out.status)) {
    bool trailers = out.h.Has("Trailer");
    for (const auto& [name, value] : out.h.Fields()) trailers = trailers || name.starts_with(http::kTrailerPrefix);
    const std::string_view cl = out.h.Get("Content-Length");
    if (!cl.empty() && cl != std::to_string(out.body.size())) std::abort();
    if (!trailers && cl.empty()) std::abort();
  }
  buf.release();
  if (budget.inUse() != 0) std::abort();
  return 0;
}
