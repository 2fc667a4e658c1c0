// Bytes as an HTTP/2 client sends them after the connection preface, fed to
// the server's HTTP/2 codec over a socket pair, with a handler that reads
// each request body and answers with a body and a trailer. Whatever the
// frames, the connection ends (the input ends, then the read side), every
// stream's handler finishes, and nothing is left open.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/h2_common.hpp"
#include "http/server_conn.hpp"

namespace asio = boost::asio;
using namespace brivel::http;

namespace {

Task<void> answer(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.Body, 1 << 20);
  w.Header().Set("Trailer", "X-Sum");
  w.Header().Set("X-Path", r.URL.Path);
  (void)co_await w.Write(body ? std::string_view(*body).substr(0, 100) : std::string_view("error"));
  w.Header().Set("X-Sum", std::to_string(body ? body->size() : 0));
}

// The client side: writes the input, then reads what the server sends until
// it closes.
Task<void> client(asio::local::stream_protocol::socket& s, std::string_view input) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::string out(kPreface);
  out.append(input);
  auto [wec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)n;
  boost::system::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
  char buf[16384];
  for (;;) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  (void)wec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server::Impl srv;
  srv.opts.Handler = MakeHandler(answer);
  srv.opts.MaxHeaderBytes = 64 * 1024;
  {
    Worker w;
    asio::local::stream_protocol::socket ours(w.ioc), theirs(w.ioc);
    asio::local::connect_pair(ours, theirs);
    detail::ServeHTTP2(srv, w, "fuzz",
                       std::make_unique<h2::StreamOf<asio::local::stream_protocol::socket>>(std::move(theirs)),
                       Clock::now());
    asio::co_spawn(w.ioc, client(ours, std::string_view(reinterpret_cast<const char*>(data), size)),
                   detail::kDetached);
    // Runs dry once the connection and its streams are done; a handler
    // waiting for a body that never comes ends with the connection.
    w.ioc.run_for(std::chrono::seconds(10));
    if (srv.openConns.load() != 0) std::abort();  // something kept the connection open
  }
  return 0;
}
