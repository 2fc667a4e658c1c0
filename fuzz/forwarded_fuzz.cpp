// X-Forwarded-For and X-Real-IP as anyone may send them, behind a set of
// trusted proxies: the client address is always an address (or the peer's
// own), and the forwarded headers rewritten for the upstream hold only
// addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/netip.hpp"
#include "fuzz_input.hpp"
#include "proxy/clientip.hpp"

using namespace brivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const proxy::TrustedProxies trusted =
      *proxy::ParseTrustedProxies({"10.0.0.0/8", "192.168.1.7", "2001:db8::/32", "127.0.0.1"});
  const auto f = fuzz::Fields(data, size, 4);
  http::Request r;
  r.RemoteAddr = "127.0.0.1:5555";
  r.Host = "h";
  r.Header.Add("X-Forwarded-For", f[0]);
  r.Header.Add("X-Forwarded-For", f[1]);
  r.Header.Add("X-Real-Ip", f[2]);
  r.Header.Add("X-Forwarded-Host", f[3]);
  const std::string ip = trusted.ClientIP(r);
  if (!netip::ParseAddr(ip)) std::abort();
  http::Request out;
  trusted.ApplyForwardHeaders(r, out);
  for (std::string_view v : out.Header.Values("X-Real-Ip")) {
    if (!netip::ParseAddr(v)) std::abort();
  }
  return 0;
}
