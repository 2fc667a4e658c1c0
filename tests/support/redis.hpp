// A real redis-server on an ephemeral loopback port, without persistence,
// for as long as the object lives.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace brivel::testing {

class RedisServer {
 public:
  RedisServer() : port_(FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_),
                                                               "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                                               "no"});
    if (!WaitListening(port_)) throw std::runtime_error("redis-server did not start: " + proc_->Stdout());
  }
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace brivel::testing
