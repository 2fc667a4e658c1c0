#include "proxy/clientip.hpp"

#include <gtest/gtest.h>

namespace brivel::proxy {
namespace {

TrustedProxies trusted(std::vector<std::string> entries) {
  auto t = ParseTrustedProxies(entries);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return *t;
}

http::Request request(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string host = "shop.example", bool tls = false) {
  http::Request r;
  r.RemoteAddr = std::move(remote);
  r.Host = std::move(host);
  r.TLS = tls;
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

TEST(ParseTrustedProxies, EntriesAreNormalised) {
  const struct {
    const char* entry;
    const char* stored;
  } cases[] = {
      {"10.1.2.3/16", "10.1.0.0/16"},     {"fe80::1%eth0", "fe80::1/128"},  {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
      {" 192.168.1.7 ", "192.168.1.7/32"}, {"::ffff:10.0.0.9", "10.0.0.9/32"}, {"2001:db8::/32", "2001:db8::/32"},
      {"::ffff:192.168.7.9/120", "192.168.7.0/24"},
  };
  for (const auto& c : cases) {
    auto p = parseTrustedEntry(c.entry);
    ASSERT_TRUE(p.ok()) << c.entry << ": " << p.error().message();
    EXPECT_EQ(p->String(), c.stored) << c.entry;
  }
  EXPECT_EQ(parseTrustedEntry("").error().message(), "ParseAddr(\"\"): unable to parse IP");
  EXPECT_EQ(parseTrustedEntry("  ").error().message(), "ParseAddr(\"\"): unable to parse IP");
  EXPECT_NE(parseTrustedEntry("0.0.0.0/0").error().message().find("is too wide"), std::string::npos);
  EXPECT_EQ(ParseTrustedProxies({"10.0.0.0/8", "bogus"}).error().message(), "ParseAddr(\"bogus\"): unable to parse IP");
  EXPECT_TRUE(ParseTrustedProxies({})->Empty());
  EXPECT_TRUE(TrustedProxies().Empty());
  EXPECT_FALSE(TrustedProxies().Contains(*netip::ParseAddr("10.0.0.1")));
}

TEST(Resolve, ClientAndChain) {
  const TrustedProxies t = trusted({"10.0.0.0/8"});
  std::vector<std::string> seventy;
  std::string longLine = "1.1.1.1";
  for (int i = 0; i < 70; ++i) longLine += ", 10.0.1." + std::to_string(i);
  const struct {
    std::string name;
    http::Request req;
    std::string client;
    std::vector<std::string> chain;
  } cases[] = {
      {"untrusted peer", request("203.0.113.9:5000", {{"X-Forwarded-For", "1.1.1.1"}}), "203.0.113.9", {}},
      {"trusted chain", request("10.0.0.2:5000", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}}), "198.51.100.7",
       {"198.51.100.7", "10.0.0.5"}},
      {"two lines", request("10.0.0.2:1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2, 10.0.0.5"}}),
       "2.2.2.2", {"2.2.2.2", "10.0.0.5"}},
      {"walk crosses lines", request("10.0.0.2:1", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "10.0.0.5"}}),
       "1.1.1.1", {"1.1.1.1", "10.0.0.5"}},
      {"empty entry stops", request("10.0.0.2:1", {{"X-Forwarded-For", "1.1.1.1,, 10.0.0.5"}}), "10.0.0.5",
       {"10.0.0.5"}},
      {"leading comma ends line", request("10.0.0.2:1", {{"X-Forwarded-For", "3.3.3.3"}, {"X-Forwarded-For", ", 10.0.0.5"}}),
       "3.3.3.3", {"3.3.3.3", "10.0.0.5"}},
      {"word on the right", request("10.0.0.2:1", {{"X-Forwarded-For", "unknown"}, {"X-Real-IP", "1.1.1.1"}}),
       "10.0.0.2", {}},
      {"garbage further left", request("10.0.0.2:1", {{"X-Forwarded-For", "_hidden, 10.0.0.7"}}), "10.0.0.7",
       {"10.0.0.7"}},
      {"real ip", request("10.0.0.2:1", {{"X-Real-IP", "  [2001:db8::1]  "}}), "2001:db8::1", {"2001:db8::1"}},
      {"real ip garbage", request("10.0.0.2:1", {{"X-Real-IP", "nope"}}), "10.0.0.2", {}},
      {"blank xff uses real ip", request("10.0.0.2:1", {{"X-Forwarded-For", "  "}, {"X-Real-IP", "4.4.4.4"}}),
       "4.4.4.4", {"4.4.4.4"}},
      {"untrusted real ip", request("8.8.8.8:1", {{"X-Real-IP", "4.4.4.4"}}), "8.8.8.8", {}},
      {"hop forms", request("10.0.0.2:1", {{"X-Forwarded-For", "1.2.3.4:8080, [::1]:443, [10.9.9.9], 10.0.0.3"}}),
       "::1", {"::1", "10.9.9.9", "10.0.0.3"}},
      {"mapped peer", request("[::ffff:10.0.0.2]:1", {{"X-Forwarded-For", "::ffff:5.5.5.5"}}), "5.5.5.5", {"5.5.5.5"}},
      {"v6 peer with zone", request("[fe80::1%eth0]:9", {}), "fe80::1", {}},
      {"unparsable remote", request("pipe:whatever", {{"X-Forwarded-For", "1.1.1.1"}}), "pipe", {}},
      {"remote without port", request("@sock", {}), "@sock", {}},
  };
  for (const auto& c : cases) {
    const auto [client, chain] = t.Resolve(c.req);
    EXPECT_EQ(client, c.client) << c.name;
    EXPECT_EQ(chain, c.chain) << c.name;
  }
  // 70 trusted hops left of the peer: the 64th from the right is the client.
  const auto [client, chain] = t.Resolve(request("10.0.0.2:1", {{"X-Forwarded-For", longLine}}));
  EXPECT_EQ(client, "10.0.1.6");
  EXPECT_EQ(chain.size(), 64u);
}

TEST(ParseHop, Forms) {
  for (const char* ok : {"1.2.3.4:8080", "[::1]:443", "[::1]", " 10.0.0.1 ", "::ffff:1.2.3.4", "2001:db8::1"}) {
    EXPECT_TRUE(parseHop(ok).IsValid()) << ok;
  }
  const std::string long65 = "1.2.3.4" + std::string(58, ' ') + "x";
  for (std::string bad : {std::string(""), std::string("  "), std::string("[]"), std::string("[::1]:99999"),
                          std::string("1.2.3.4:"), std::string("obfuscated"), std::string("1.2.3.4:80:1"),
                          std::string(65, '1'), long65}) {
    EXPECT_FALSE(parseHop(bad).IsValid()) << bad;
  }
  EXPECT_EQ(parseHop("[fe80::1%eth0]:1").String(), "fe80::1");
}

TEST(Resolve, ForgedHeaderOfAnyLengthIsCheap) {
  const TrustedProxies t = trusted({"10.0.0.0/8"});
  // Four megabytes of trusted-looking hops: the walk stops after 64.
  std::string huge;
  while (huge.size() < (4u << 20)) huge += "10.1.2.3, ";
  huge += "10.0.0.1";
  const auto [client, chain] = t.Resolve(request("10.0.0.2:1", {{"X-Forwarded-For", huge}}));
  EXPECT_EQ(chain.size(), 64u);
  // One enormous entry: no hop, stop at once.
  const auto r2 = t.Resolve(request("10.0.0.2:1", {{"X-Forwarded-For", std::string(4u << 20, 'a')}}));
  EXPECT_EQ(r2.first, "10.0.0.2");
}

TEST(ApplyForwardHeaders, Table) {
  const TrustedProxies t = trusted({"10.0.0.0/8"});
  const struct {
    std::string name;
    http::Request in;
    std::string xff, realIP, proto, host;
  } cases[] = {
      {"untrusted", request("203.0.113.9:5000", {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-Host", "evil"}}),
       "203.0.113.9", "203.0.113.9", "http", "shop.example"},
      {"trusted chain", request("10.0.0.2:1", {{"X-Forwarded-For", "198.51.100.7, 10.0.0.5"}}),
       "198.51.100.7, 10.0.0.5, 10.0.0.2", "198.51.100.7", "http", "shop.example"},
      {"mapped peer", request("[::ffff:10.0.0.2]:1"), "10.0.0.2", "10.0.0.2", "http", "shop.example"},
      {"tls", request("203.0.113.9:1", {}, "shop.example", true), "203.0.113.9", "203.0.113.9", "https",
       "shop.example"},
      {"trusted proto and host",
       request("10.0.0.2:1", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "www.example:8443"}}),
       "10.0.0.2", "10.0.0.2", "https", "www.example:8443"},
      {"proto case-sensitive", request("10.0.0.2:1", {{"X-Forwarded-Proto", "HTTPS"}}), "10.0.0.2", "10.0.0.2", "http",
       "shop.example"},
      {"two hosts rejected", request("10.0.0.2:1", {{"X-Forwarded-Host", "a.example, b.example"}}), "10.0.0.2",
       "10.0.0.2", "http", "shop.example"},
      {"untrusted proto ignored", request("8.8.8.8:1", {{"X-Forwarded-Proto", "https"}}), "8.8.8.8", "8.8.8.8", "http",
       "shop.example"},
      {"no host", request("8.8.8.8:1", {}, ""), "8.8.8.8", "8.8.8.8", "http", ""},
      // Peers that are no address: named as they came, and a forged chain
      // is not read from them.
      {"named peer", request("app.internal:9000", {{"X-Forwarded-For", "1.1.1.1"}}), "app.internal", "app.internal",
       "http", "shop.example"},
      {"peer without a port", request("unix", {{"X-Forwarded-For", "1.1.1.1"}}), "", "unix", "http", "shop.example"},
      {"peer without a host", request(":80"), "", "", "http", "shop.example"},
  };
  for (const auto& c : cases) {
    http::Request out;
    out.Header = c.in.Header;
    out.Header.Add("X_Real_IP", "6.6.6.6");
    out.Header.Add("x-cluster-client-ip", "6.6.6.6");
    out.Header.Add("Forwarded", "for=6.6.6.6");
    out.Header.Add("true_client_ip", "6.6.6.6");
    out.Header.Add("Accept", "text/html");
    t.ApplyForwardHeaders(c.in, out.Header);
    EXPECT_EQ(out.Header.Values("X-Forwarded-For"),
              c.xff.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{c.xff})
        << c.name;
    EXPECT_EQ(out.Header.Get("X-Real-Ip"), c.realIP) << c.name;
    EXPECT_EQ(out.Header.Get("X-Forwarded-Proto"), c.proto) << c.name;
    EXPECT_EQ(out.Header.Get("X-Forwarded-Host"), c.host) << c.name;
    EXPECT_EQ(out.Header.Has("X-Forwarded-Host"), !c.host.empty()) << c.name;
    for (const char* gone : {"X_Real_IP", "X-Cluster-Client-Ip", "Forwarded", "true_client_ip"}) {
      EXPECT_FALSE(out.Header.Has(gone)) << c.name << " " << gone;
    }
    EXPECT_EQ(out.Header.Get("Accept"), "text/html");
  }
}

TEST(validForwardedHost, Table) {
  for (const char* ok : {"a", "shop.example", "[::1]:8443", "a_b-c.d:1"}) EXPECT_TRUE(validForwardedHost(ok)) << ok;
  for (std::string bad : {std::string(""), std::string(256, 'a'), std::string("a b"), std::string("a,b"),
                          std::string("a/b"), std::string("u@h"), std::string("h\xc3\xa9")}) {
    EXPECT_FALSE(validForwardedHost(bad)) << bad;
  }
  EXPECT_TRUE(validForwardedHost(std::string(255, 'a')));
}

}  // namespace
}  // namespace brivel::proxy
