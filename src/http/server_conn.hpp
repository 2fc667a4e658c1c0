// Internal: what the server's protocol codecs share. The server accepts and
// owns the workers; a codec (HTTP/1.1 in server_h1.cpp, HTTP/2 in
// server_h2.cpp) serves one connection behind the same Handler contract.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/server.hpp"

namespace brivel::http {

namespace h2 {
class ByteStream;
}

using TCPSocket = boost::asio::ip::tcp::socket;
using TLSSocket = boost::asio::ssl::stream<TCPSocket>;

namespace detail {
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Completion of detached coroutines: whatever escapes one must not unwind
// through io_context::run() and take the worker down.
constexpr auto kDetached = [](std::exception_ptr) {};
// Response bytes held back before the header is committed, so that small
// answers go out with a Content-Length (and in one write).
constexpr size_t kHoldBack = 4096;
}  // namespace detail

struct Worker;

// One accepted connection as the server's shutdown and sweep see it. It
// counts itself among the server's open connections while it exists.
class ConnBase {
 public:
  ConnBase(Server::Impl& srv, Worker& w);
  virtual ~ConnBase();
  ConnBase(const ConnBase&) = delete;
  ConnBase& operator=(const ConnBase&) = delete;

  // Shutdown: an idle connection closes now; an active one after its response.
  virtual void beginShutdown() = 0;
  // The deadline passed: cut the connection.
  virtual void forceClose() = 0;
  // The worker's periodic check: closes the connection when it has waited
  // too long for its next request, or a request body stopped arriving.
  virtual void sweep(Clock::time_point now) = 0;

 protected:
  Server::Impl& srv_;
  Worker& worker_;
};

// Member order matters: destroying the io_context destroys the suspended
// connection coroutines, whose connections unregister from `conns`; the
// acceptor must go before its io_context.
struct Worker {
  std::unordered_set<ConnBase*> conns;
  boost::asio::io_context ioc{1};
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::thread thread;
};

struct Server::Impl {
  ServerOptions opts;
  int port = 0;
  bool listening = false;
  bool serving = false;
  bool stopped = false;
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> openConns{0};
  // HTTP/2 request body bytes held by handlers, against opts.MaxBodyBytesHeld.
  std::atomic<size_t> heldBodyBytes{0};
  // The windows of HTTP/2 streams admitted to read a body: what clients may
  // send before any handler takes it. At most a quarter of
  // opts.MaxBodyBytesHeld.
  std::atomic<size_t> openBodyWindows{0};
  // HTTP/2 decoded header bytes kept by live streams, against
  // opts.MaxHeaderBytesHeld.
  std::atomic<size_t> heldHeaderBytes{0};
  // HTTP/2 handlers running, against opts.MaxHandlersRunning.
  std::atomic<size_t> runningHandlers{0};
  std::mutex mu;
  std::condition_variable cv;
  // Last: the workers (and the connections they hold) go first.
  std::vector<std::unique_ptr<Worker>> workers;

  void connClosed() {
    if (openConns.fetch_sub(1) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
  Task<void> acceptLoop(Worker& w);
  // Idle and stalled-body limits are enforced by one periodic sweep over the
  // worker's connections: a timer armed and cancelled per request would cost
  // system calls on every request for limits that rarely fire.
  Task<void> sweepLoop(Worker& w);
};

namespace detail {

// "Tue, 15 Nov 1994 08:12:31 GMT", recomputed at most once a second per thread.
const std::string& HTTPDate();

// Serves an accepted connection until it closes; `accepted` is when the
// client connected (the first request header is due within the limit).
void ServeHTTP1(Server::Impl& srv, Worker& w, std::string remote, TCPSocket sock, Clock::time_point accepted);
void ServeHTTP1(Server::Impl& srv, Worker& w, std::string remote, TLSSocket sock, Clock::time_point accepted);
// A connection that speaks HTTP/2: a TLS one that negotiated "h2" (or any
// byte stream, for exercising the codec on its own).
void ServeHTTP2(Server::Impl& srv, Worker& w, std::string remote, std::unique_ptr<h2::ByteStream> stream,
                Clock::time_point accepted);

}  // namespace detail
}  // namespace brivel::http
