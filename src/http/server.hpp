// The HTTP/1.1 server: thread per core, each worker with its own io_context
// and its own SO_REUSEPORT acceptor; one coroutine per connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "http/http.hpp"

namespace boost::asio::ssl {
class context;
}

namespace brivel::http {

struct ServerOptions {
  std::string Addr;                    // ":8443", "127.0.0.1:0", "[::1]:80"
  std::shared_ptr<http::Handler> Handler;
  std::chrono::milliseconds ReadHeaderTimeout{5000};
  size_t MaxHeaderBytes = 1 << 20;
  int Workers = 0;                     // 0: one per CPU the process may run on
  std::shared_ptr<boost::asio::ssl::context> TLS;  // serve HTTPS when set
  // A request body that makes no progress this long ends the request; and
  // all its waits for the client together may last this long plus a second
  // for every MinBodyRate bytes it delivered (0: no minimum rate), so that a
  // byte sent now and then cannot keep a request open for ever.
  std::chrono::milliseconds BodyReadTimeout{60000};
  uint64_t MinBodyRate = 500;
  // A keep-alive connection waiting this long for its next request is closed.
  std::chrono::milliseconds IdleTimeout{120000};
  // HTTP/2: request body bytes the handlers of all connections may hold at
  // once (read from their streams and not yet let go); past it, body reads
  // wait. (An HTTP/1.1 connection reads one body at a time.)
  size_t MaxBodyBytesHeld = size_t{128} << 20;
  // HTTP/2: decoded request header bytes the live streams of all
  // connections may keep at once; a header list that would pass it is
  // refused with 431. (HPACK lets a few bytes on the wire stand for a full
  // list on every stream.)
  size_t MaxHeaderBytesHeld = size_t{64} << 20;
  // HTTP/2: handlers the streams of all connections may run at once; past
  // it, a connection starts one only while it runs fewer than 4, and its
  // other streams wait their turn. A handler holds its answer until the
  // client takes it, and one connection may ask for a hundred at once.
  size_t MaxHandlersRunning = 256;
};

// What Serve returns after Shutdown.
extern const Error ErrServerClosed;

// The name of every worker thread (the one Serve runs on included), as top
// -H, perf and /proc/PID/task/TID/comm show it.
extern const char* const kWorkerThreadName;

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening sockets; the error reads like
  // "listen tcp :8443: bind: address already in use".
  Result<void> Listen();
  // The bound port (after Listen).
  int Port() const;
  // The worker threads it serves with (the option, or its default).
  int Workers() const;
  // Serves until Shutdown; returns ErrServerClosed then. Listens first when
  // Listen was not called.
  Result<void> Serve();
  // Stops accepting, closes idle connections, lets active requests finish
  // until the deadline, then cuts off whatever still runs. Safe to call from
  // any thread, also before Serve; an error says the deadline passed.
  Result<void> Shutdown(Clock::time_point deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brivel::http
