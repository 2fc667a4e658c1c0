// The 64 KiB page bench/origin.sh serves (rows with dates, phone numbers,
// links with "&amp;" and a little non-ASCII text; nothing a detector or a
// response rule finds), for the benchmarks that run a response pass alone.
#pragma once

#include <string>

namespace brivel::bench {

inline std::string OriginPage() {
  std::string body;
  for (int n = 1; body.size() < 64 * 1024; ++n) {
    const std::string id = std::to_string(n);
    body += "<div class=\"order-row\" data-id=\"" + id + "\"><a href=\"/orders/view?id=" + id +
            "&amp;tab=items\">Order #" + id + "</a><span class=\"status\">Shipped 2026-12-" +
            std::to_string(n % 28 + 1) + "</span><p>Delivered to M\xc3\xbcller GmbH, Hauptstra\xc3\x9f" "e " + id +
            ", on Monday. Questions? Call +49 30 1234 " + std::to_string(1000 + n) + ".</p></div>\n";
  }
  body.resize(64 * 1024);
  return body;
}

}  // namespace brivel::bench
