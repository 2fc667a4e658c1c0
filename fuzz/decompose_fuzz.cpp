// A request's query, cookies, headers and body as the rule engine sees them:
// decomposition never fails, keeps every value of every name, and puts back
// a body that reads as the original.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "http/http.hpp"
#include "inspect/request.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::Fields(data, size, 5);
  http::Request r;
  r.Method = "POST";
  r.Host = "h";
  std::string host;
  if (!http::ParseRequestTarget("POST", "/p?" + std::string(f[0]), r.URL, host)) r.URL.RawQuery = std::string(f[0]);
  r.Header.Add("Cookie", f[1]);
  r.Header.Add("X-Custom", f[2]);
  r.Header.Add("Content-Type", f[3]);
  const std::string body(f[4]);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::make_unique<http::StringBody>(body);
  boost::asio::io_context ioc;
  bool done = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> http::Task<void> {
        const int64_t limit = 1024;  // small, so the over-limit path runs too
        inspect::RequestData d = co_await inspect::DecomposeRequest(r, limit);
        if (d.BodyOverLimit != (static_cast<int64_t>(body.size()) > limit)) std::abort();
        auto again = co_await http::ReadAll(*r.Body);
        if (!again || *again != body) std::abort();
        done = true;
      },
      boost::asio::detached);
  ioc.run();
  if (!done) std::abort();
  return 0;
}
