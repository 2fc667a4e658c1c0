// A hostile or broken upstream for tests, on raw sockets.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace brivel::testing {

// A hostile or broken upstream: accepts connections on an ephemeral loopback
// port and runs the test's script on each raw socket, one at a time.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::function<void(int fd)> script);
  ~ScriptedOrigin();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::function<void(int)> script_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads from fd until the text holds `until` (or the peer stops); returns it all.
std::string ReadUntil(int fd, const std::string& until, size_t atLeast = 0);

}  // namespace brivel::testing
