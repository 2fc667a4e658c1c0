/*
 * Sends request bytes exactly as given and parses what comes back with just enough HTTP to find
 * where a response ends. Received bytes collect in buf_, and the line and length readers remove
 * only what they use, so the start of a following response stays there for the next Read. A
 * connection is meant for one thread, as nothing here locks.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brivel::testing {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}
}  // namespace

RawConn::RawConn(int port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  }
  // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 and 500000. It limits each
  // single recv, not a whole response.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConn::~RawConn() { Close(); }

void RawConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor lets the destructor run after an explicit Close without closing a
  // number that may since belong to another file.
  fd_ = -1;
}

void RawConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawConn::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool RawConn::fill() {
  char tmp[65536];
  const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

bool RawConn::readLine(std::string& line) {
  for (;;) {
    const size_t pos = buf_.find("\r\n");
    if (pos != std::string::npos) {
      line = buf_.substr(0, pos);
      buf_.erase(0, pos + 2);
      return true;
    }
    if (!fill()) return false;
  }
}

bool RawConn::readExact(size_t n, std::string& out) {
  while (buf_.size() < n) {
    if (!fill()) return false;
  }
  // Appends rather than assigns, so successive chunks build up one body.
  out.append(buf_, 0, n);
  buf_.erase(0, n);
  return true;
}

// The status is stored only on the successful exits. A response cut off in its body keeps the head
// and headers read so far but reports status 0.
RawResponse RawConn::Read(bool headRequest) {
  RawResponse r;
  std::string line;
  if (!readLine(line)) return r;
  r.head = line + "\r\n";
  if (line.size() < 12) return r;
  // In "HTTP/1.1 200 OK" the code occupies positions 9 to 11, which is why a line shorter than 12
  // characters is rejected above.
  const int status = std::atoi(line.substr(9, 3).c_str());
  while (readLine(line) && !line.empty()) {
    r.head += line + "\r\n";
    const size_t colon = line.find(':');
    if (colon != std::string::npos) r.headers.emplace(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  // These responses have no body even if a Content-Length is present, so waiting for one would
  // stall or eat the next response.
  if (status < 200 || status == 204 || status == 304 || headRequest) {
    r.status = status;
    return r;
  }
  if (lower(r.header("transfer-encoding")) == "chunked") {
    for (;;) {
      if (!readLine(line)) return r;
      // Chunk sizes are hexadecimal, so "1a" means 26. Parsing stops at the first other character,
      // which skips any chunk extension.
      const size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) break;
      if (!readExact(size, r.body)) return r;
      std::string crlf;
      if (!readExact(2, crlf)) return r;
    }
    while (readLine(line) && !line.empty()) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos) r.trailers.emplace(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
  } else if (!r.header("content-length").empty()) {
    if (!readExact(std::stoul(r.header("content-length")), r.body)) return r;
  } else {
    // Without a length the body runs until the connection ends; a receive timeout ends it too.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  r.status = status;
  return r;
}

bool RawConn::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[4096];
    // Pending data has to be read before the end of the stream can show, so it is kept in buf_ and
    // the wait goes on with the time left.
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool WaitListening(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      RawConn c(port);
      return true;
    } catch (const std::runtime_error&) {
      // Refused: the listener is not bound yet. Poll again shortly.
      ::poll(nullptr, 0, 10);
    }
  }
  return false;
}

RawResponse Fetch(int port, const std::string& request) {
  RawConn c(port);
  c.Send(request);
  return c.Read(request.rfind("HEAD ", 0) == 0);
}

}  // namespace brivel::testing
