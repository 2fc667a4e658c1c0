// An origin server for tests: the project's own HTTP server on an ephemeral
// loopback port, serving on a thread of its own, with a handler of the test.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace brivel::testing {

class Origin {
 public:
  explicit Origin(http::HandlerFunc h, int workers = 1) {
    http::ServerOptions o;
    o.Addr = "127.0.0.1:0";
    o.Handler = http::MakeHandler(std::move(h));
    o.Workers = workers;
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

}  // namespace brivel::testing
