// Large bodies for tests without holding them: a generated body and its
// hash on the sending side, a client that hashes what it reads on the other.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace brivel::testing {

inline constexpr uint64_t kFNVOffset = 0xcbf29ce484222325ULL;

// FNV-1a, continued from h.
inline uint64_t FNV(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Pseudo-random bytes (splitmix64), made a piece at a time, and the hash of
// all pieces so far. A card-like digit run opens the body, where a masking
// detector would find it.
struct GeneratedBody {
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  uint64_t hash = kFNVOffset;
  bool first = true;
  std::string Next(size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      std::memcpy(out.data() + i, &z, std::min<size_t>(8, n - i));
    }
    if (first) {
      constexpr std::string_view kCard = "4111 1111 1111 1111";
      out.replace(0, std::min(out.size(), kCard.size()), kCard.substr(0, std::min(out.size(), kCard.size())));
      first = false;
    }
    hash = FNV(hash, out);
    return out;
  }
};

// What a client that reads a response as it comes got: status, head, and
// the length and hash of the body.
struct Download {
  int status = 0;
  std::string head;
  int64_t length = 0;
  uint64_t hash = kFNVOffset;
};

// GETs target with "Connection: close" (and the extra header lines) and
// reads to the end; onFirstBytes runs when the first body bytes arrive.
inline Download DownloadFrom(int port, const std::string& target, const std::function<void()>& onFirstBytes,
                             const std::string& extra = "") {
  RawConn c(port, std::chrono::seconds(60));
  c.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" + extra + "\r\n");
  Download d;
  std::string buf(256 << 10, '\0');
  bool inBody = false;
  const auto body = [&](std::string_view bytes) {
    if (bytes.empty()) return;
    if (d.length == 0 && onFirstBytes) onFirstBytes();
    d.length += static_cast<int64_t>(bytes.size());
    d.hash = FNV(d.hash, bytes);
  };
  for (;;) {
    const ssize_t n = ::recv(c.fd(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const std::string_view got(buf.data(), static_cast<size_t>(n));
    if (inBody) {
      body(got);
      continue;
    }
    d.head.append(got);
    const size_t end = d.head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    inBody = true;
    const std::string rest = d.head.substr(end + 4);
    d.head.resize(end + 4);
    if (d.head.size() > 12) d.status = std::stoi(d.head.substr(9, 3));
    body(rest);
  }
  return d;
}

}  // namespace brivel::testing
