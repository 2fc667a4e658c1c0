// An upstream answer routed as it arrives: whatever its header, status and
// body, the route is settled once the body is complete, a streamed answer
// reaches the client byte for byte (status and body), and the budget gets
// every byte back.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "proxy/response_inspector.hpp"
#include "support/recorder.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(data, size, 4);
  static const proxy::DLPConfig kMasking = [] {
    proxy::DLPConfig c = proxy::DefaultDLPConfig();
    for (auto& d : c.detectors) d.action = "mask";
    return c;
  }();
  proxy::ResponseInspector inspector(kMasking, 1 << 20, nullptr, std::chrono::seconds(1));
  proxy::responseBuffer buf(65536, false, &inspector.budget());
  testing::Recorder client;
  const int status = f[1].empty() ? 200 : 200 + static_cast<unsigned char>(f[1][0]) % 400;
  const bool refetchable = !f[1].empty() && (f[1][0] & 1);
  buf.routeTo(
      client,
      [&](int s, const http::Header& h, std::string_view head, bool complete) {
        const auto r = inspector.route({s, h, head, complete, false, refetchable});
        if (complete && r == proxy::ResponseRoute::kUndecided) std::abort();
        if (!complete && head.size() >= proxy::kSniffBytes && r == proxy::ResponseRoute::kUndecided) std::abort();
        return r;
      },
      Duration(0));
  // Header lines "Name: value".
  for (std::string_view text = f[0]; !text.empty();) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) buf.Header().Add(std::string(line.substr(0, colon)), line.substr(colon + 1));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  const std::string_view type = buf.Header().Get("Content-Type");
  const std::string_view part = proxy::firstPartType(type, f[2]);
  if (!part.empty() && (part.data() < f[2].data() || part.data() + part.size() > f[2].data() + f[2].size())) {
    std::abort();
  }
  buf.WriteHeader(status);
  // The body in pieces of the sizes the third field gives, as reads deliver it.
  std::string body(f[2]);
  body += f[3];
  bool served = true;
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&]() -> http::Task<void> {
        size_t off = 0;
        for (size_t i = 0; off < body.size(); ++i) {
          const size_t n = f[1].size() > 1 ? 1 + static_cast<unsigned char>(f[1][1 + i % (f[1].size() - 1)]) * 16 : 700;
          if (!co_await buf.Write(std::string_view(body).substr(off, n))) {
            served = false;
            break;
          }
          off += n;
        }
        co_await buf.finish(served);
      },
      boost::asio::detached);
  ioc.run();
  if (buf.route() == proxy::ResponseRoute::kUndecided) std::abort();
  if (buf.route() == proxy::ResponseRoute::kStream) {
    if (client.status != status || client.body != body) std::abort();
  }
  buf.release();
  if (inspector.budget().inUse() != 0) std::abort();
  return 0;
}
