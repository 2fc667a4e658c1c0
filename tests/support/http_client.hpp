// A deliberately plain blocking HTTP/1.1 client over a raw socket, for tests
// that need to control every byte on the wire.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace brivel::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header lines as received
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::multimap<std::string, std::string> trailers;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RawConn {
 public:
  explicit RawConn(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(const std::string& bytes);
  // Reads one response (interim 1xx responses are returned as responses of
  // their own). status 0: the connection ended or timed out first.
  RawResponse Read(bool headRequest = false);
  // True when the peer closes the connection (EOF or reset) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  bool fill();
  bool readLine(std::string& line);
  bool readExact(size_t n, std::string& out);

  int fd_ = -1;
  std::string buf_;
};

// Waits until something accepts connections on the port.
bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One request on a fresh connection.
RawResponse Fetch(int port, const std::string& request);

}  // namespace brivel::testing
