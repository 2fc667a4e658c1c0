/*
 * Checks configuration validation by feeding good and bad values to the validators and comparing
 * whole error messages, so a change of wording, index or check order fails a test. Proxy lists,
 * upstream lists and engine settings are each validated directly. The last test goes through YAML
 * text instead, which shows that engine validation also runs during loading. Tables hold the
 * refused cases, and no state is shared between tests.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace brivel::config {
namespace {

TEST(validateTrustedProxies, AcceptedEntries) {
  for (const char* e : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "203.0.113.0/24", "10.1.2.3",
                        "  10.0.0.0/8 \t", "fd12:3456::/16", "2001:db8::/32", "::ffff:10.0.0.0/104", "10.1.0.0/8",
                        "fe80::1%eth0", "::ffff:203.0.113.0/120", "0.0.0.0/16", "2001:db8::1"}) {
    auto r = validateTrustedProxies({e});
    // The streamed message is evaluated only on failure, so error() is not called on a successful
    // result.
    EXPECT_TRUE(r.ok()) << e << ": " << r.error().message();
  }
  EXPECT_TRUE(validateTrustedProxies({}).ok());
}

TEST(validateTrustedProxies, RefusedEntriesNameTheirIndex) {
  const std::string wide = " is too wide (minimum /16 for IPv4 or /32 for IPv6, or /8 and /16 inside a private range)";
  const struct {
    const char* entry;
    std::string err;
  } cases[] = {
      {"0.0.0.0/0", "prefix \"0.0.0.0/0\"" + wide},
      {"10.0.0.0/7", "prefix \"10.0.0.0/7\"" + wide},
      {"100.64.0.0/10", "prefix \"100.64.0.0/10\"" + wide},
      {"172.0.0.0/12", "prefix \"172.0.0.0/12\"" + wide},
      {"192.168.0.0/12", "prefix \"192.168.0.0/12\"" + wide},
      {"::/0", "prefix \"::/0\"" + wide},
      {"fc00::/7", "prefix \"fc00::/7\"" + wide},
      {"2001:db8::/31", "prefix \"2001:db8::/31\"" + wide},
      {"::ffff:0.0.0.0/95", "prefix \"::ffff:0.0.0.0/95\" is too wide"},
      {"::ffff:100.64.0.0/106", "prefix \"::ffff:100.64.0.0/106\"" + wide},
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"   ", "ParseAddr(\"\"): unable to parse IP"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"fe80::%eth0/64", "netip.ParsePrefix(\"fe80::%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"proxy.local", "ParseAddr(\"proxy.local\"): unexpected character (at \"proxy.local\")"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
  };
  for (const auto& c : cases) {
    // A valid entry comes first so that the expected index is 1, proving the position is that of
    // the bad entry.
    auto r = validateTrustedProxies({"10.0.0.1", c.entry});
    ASSERT_FALSE(r.ok()) << c.entry;
    EXPECT_EQ(r.error().message(), "brivel.proxy.trusted_proxies[1]: " + c.err);
  }
}

TEST(validateUpstreamNames, NamesAndURLs) {
  auto names = [](std::vector<std::pair<std::string, std::string>> list) {
    std::vector<UpstreamConfig> ups;
    for (auto& [n, u] : list) ups.push_back(UpstreamConfig{n, u, {}});
    return validateUpstreamNames(ups);
  };
  EXPECT_TRUE(names({}).ok());
  // Names are compared case-sensitively, so these two are not duplicates.
  EXPECT_TRUE(names({{"api", "http://a"}, {"API", "http://b"}}).ok());
  // A URL only has to parse: a scheme, a host or even any text at all is not required here.
  EXPECT_TRUE(names({{"rel", "/just/a/path"}, {"hostport", "localhost:8080"}, {"bare", ""}}).ok());
  EXPECT_EQ(names({{"api", "http://a"}, {"api", "http://b"}}).error().message(),
            "brivel.upstreams[1]: duplicate upstream name");
  EXPECT_EQ(names({{"a", "http://a"}, {"", "http://b"}}).error().message(),
            "brivel.upstreams[1]: name must not be empty");
  // An unclosed IPv6 bracket and, below, a percent sign without two hex digits are what make
  // parsing fail.
  EXPECT_EQ(names({{"a", "http://[::1"}}).error().message(), "brivel.upstreams[0]: url cannot be parsed");
  EXPECT_EQ(names({{"a", "http://x/%zz"}}).error().message(), "brivel.upstreams[0]: url cannot be parsed");
  // The name checks of an entry come before its URL.
  EXPECT_EQ(names({{"a", "http://a"}, {"a", "%zz"}}).error().message(),
            "brivel.upstreams[1]: duplicate upstream name");
}

TEST(EngineConfigValidate, Table) {
  auto engine = [](std::string mode, int64_t resp, int64_t buf, Duration wt) {
    EngineConfig e;
    e.Mode = std::move(mode);
    e.DLPMaxResponseBytes = resp;
    e.DLPMaxBufferedBytes = buf;
    e.DLPWriteTimeout = wt;
    return e.validate();
  };
  const Duration minute = std::chrono::seconds(60);
  const std::string pre = "invalid brivel.engine configuration: ";
  EXPECT_TRUE(engine("block", 10485760, 134217728, minute).ok());
  // Both sizes are at their lowest accepted values, since 2 * 65536 = 131072; one byte less in
  // either is refused below.
  EXPECT_TRUE(engine("detect", 65536, 131072, minute).ok());
  EXPECT_TRUE(engine("monitor", 65536, 131073, Duration::zero()).ok());
  // The rows with -1 also break a minimum, so their messages pin the negative check as the earlier
  // one.
  const struct {
    std::string mode;
    int64_t resp, buf;
    Duration wt;
    std::string err;
  } cases[] = {
      {"Block", 65536, 131072, minute, "mode \"Block\" is not one of block, detect, monitor"},
      {"", 65536, 131072, minute, "mode \"\" is not one of block, detect, monitor"},
      {"block", -1, 131072, minute, "dlp_max_response_bytes must not be negative"},
      {"block", 65535, 131072, minute, "dlp_max_response_bytes 65535 is below the minimum 65536"},
      {"block", 65536, -1, minute, "dlp_max_buffered_bytes must not be negative"},
      {"block", 65536, 131071, minute, "dlp_max_buffered_bytes 131071 must be at least twice dlp_max_response_bytes 65536"},
      {"block", 10485760, 16777216, minute,
       "dlp_max_buffered_bytes 16777216 must be at least twice dlp_max_response_bytes 10485760"},
      {"block", 65536, 131072, -std::chrono::seconds(1), "dlp_write_timeout must not be negative"},
  };
  for (const auto& c : cases) {
    auto r = engine(c.mode, c.resp, c.buf, c.wt);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), pre + c.err);
    // Callers can match the sentinel error without depending on the message text.
    EXPECT_TRUE(r.error().Is(ErrInvalidEngineConfig));
  }
}

TEST(LoadConfig, WriteTimeoutZeroMeansDefaultNegativeIsRefused) {
  EXPECT_TRUE(LoadConfigText("brivel: {engine: {dlp_write_timeout: 0s}}").ok());
  // The text equals that of a direct validate() call, so loading must not add a prefix of its own.
  EXPECT_EQ(LoadConfigText("brivel: {engine: {dlp_write_timeout: -1s}}").error().message(),
            "invalid brivel.engine configuration: dlp_write_timeout must not be negative");
}

}  // namespace
}  // namespace brivel::config
