/*
 * Serves scripted connections from one background thread: the constructor binds and starts it,
 * each accepted socket goes to the script, and the destructor stops it.
 */
#include "support/scripted_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brivel::testing {

ScriptedOrigin::ScriptedOrigin(std::function<void(int fd)> script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes the kernel pick a free one, which getsockname reads back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("scripted origin: cannot listen");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // the listener was shut down
      // Runs on the accept thread, so the next connection waits; the loop closes fd, so the script
      // must not.
      script_(fd);
      ::close(fd);
    }
  });
}

ScriptedOrigin::~ScriptedOrigin() {
  ::shutdown(listener_, SHUT_RDWR);
  // Also waits for a running script to return.
  thread_.join();
  ::close(listener_);
}

std::string ReadUntil(int fd, const std::string& until, size_t atLeast) {
  std::string got;
  char buf[4096];
  // Both conditions must hold: with atLeast 100, a match at byte 40 keeps reading.
  while (got.find(until) == std::string::npos || got.size() < atLeast) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace brivel::testing
