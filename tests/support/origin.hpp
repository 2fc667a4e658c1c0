// An origin server for tests: the project's own HTTP server on an ephemeral
// loopback port, serving on a thread of its own, with a handler of the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace brivel::testing {

class Origin {
 public:
  explicit Origin(http::HandlerFunc h, int workers = 1,
                  std::chrono::milliseconds headerTimeout = std::chrono::seconds(5),
                  const std::function<void(http::ServerOptions&)>& tune = {}) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = http::MakeHandler(std::move(h));
    o.Workers = workers;
    o.ReadHeaderTimeout = headerTimeout;
    if (tune) tune(o);
    server_ = std::make_unique<http::Server>(std::move(o));
    if (auto r = server_->Listen(); !r) throw std::runtime_error(r.error().message());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Origin() {
    (void)server_->Shutdown(http::Clock::now() + std::chrono::seconds(2));
    thread_.join();
  }
  int port() const { return server_->Port(); }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A flag one thread opens and another waits for.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard l(mu_);
    return open_;
  }
  bool Wait(std::chrono::milliseconds t) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, t, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace brivel::testing
