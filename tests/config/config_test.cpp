/*
 * Checks how YAML text becomes a Config: defaults, values per section, notes on unread keys, exact
 * error texts, environment substitution and file reading. The helpers mustLoad and loadError both
 * parse through LoadConfigText and put the input text in the failure message, so the tests that
 * loop over tables show which input broke. Many error strings are compared whole, so rewording a
 * message in the loader means changing it here too. Tests that need environment variables set or
 * unset them in the process itself and do not restore them, so a new test should prepare every
 * name it refers to. The closing tests compare the documented setting names with those the decoder
 * reads, and check the engine mode's words.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "base/strings.hpp"

namespace brivel::config {
namespace {

using namespace std::chrono_literals;

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. A failed
// load therefore marks the test failed and hands back a default Config, and the caller's checks go
// on against that. The streamed error text is evaluated only when the expectation fails, so
// r.error() is not touched after a good load.
Config mustLoad(std::string_view text) {
  auto r = LoadConfigText(text);
  EXPECT_TRUE(r.ok()) << r.error().message() << "\n" << text;
  return r.ok() ? *r : Config{};
}

// If the text loads after all, the result is an empty string, so a comparison with an expected
// message fails as well and names the input a second time.
std::string loadError(std::string_view text) {
  auto r = LoadConfigText(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().message();
}

TEST(LoadConfig, DefaultsForEmptyAndMinimalFiles) {
  // Five ways of saying nothing: no text, only a comment, an empty mapping, a null section, and a
  // file that holds only some other program's key. They must all give the same Config.
  for (const char* text : {"", "# nothing\n", "brivel: {}\n", "brivel:\n", "other: 1\n"}) {
    const Config c = mustLoad(text);
    const BrivelConfig& b = c.Brivel;
    EXPECT_EQ(b.ListenAddr, ":8443");
    EXPECT_EQ(b.Engine.Mode, "block");
    EXPECT_EQ(b.Engine.AnomalyThreshold, 15);
    EXPECT_EQ(b.Engine.RulesDir, "./rules/");
    // 10485760 is 10 MiB (10 * 1024 * 1024), and the 134217728 below it is 128 MiB.
    EXPECT_EQ(b.Engine.DLPMaxResponseBytes, 10485760);
    EXPECT_EQ(b.Engine.DLPMaxBufferedBytes, 134217728);
    EXPECT_EQ(b.Engine.DLPWriteTimeout, 60s);
    // The answer comes from the mode, block by default, while the stored optional stays empty.
    // That keeps "not written" distinct from an explicit false.
    EXPECT_TRUE(b.Engine.FailClosedEnabled());
    EXPECT_FALSE(b.Engine.FailClosed.has_value());
    EXPECT_TRUE(b.Upstreams.empty());
    EXPECT_EQ(b.Reporting.BatchSize, 100);
    EXPECT_EQ(b.Reporting.FlushInterval, 5s);
    EXPECT_EQ(b.Metrics.ListenAddr, ":9091");
    EXPECT_EQ(b.Metrics.Path, "/metrics");
    EXPECT_EQ(b.Logging.Format, LogFormat::kText);
    EXPECT_EQ(b.Geo.Mode, GeoMode::kDeny);
    EXPECT_FALSE(b.Geo.HasPolicy());
    EXPECT_TRUE(c.UnknownKeys.empty());
    EXPECT_TRUE(c.InertKeys.empty());
    EXPECT_EQ(b.DLP, nullptr);
  }
}

TEST(LoadConfig, FullExampleWithEnvironment) {
  ::setenv("REDIS_URL", "redis://10.0.0.7:6379/0", 1);
  ::setenv("BOT_SECRET", "s3cret value", 1);
  const Config c = mustLoad(R"(brivel:
  listen_addr: ":8443"
  tls:
    enabled: true
    cert_file: /etc/brivel/tls.crt
    key_file: /etc/brivel/tls.key
    acme: {enabled: false, domains: [a.example, b.example]}
  upstreams:
    - name: app
      url: http://10.0.0.5:8080
      health_check:
        path: /healthz
        interval: 10s
        timeout: 3s
    - name: api
      url: http://10.0.0.6:8080/base
  engine:
    mode: detect
    anomaly_threshold: 20
    rules_dir: ./rules/
    fail_closed: true
    dlp_write_timeout: 90s
    max_body_size: 10MB
    owasp_crs: on
  rate_limit:
    enabled: true
    redis_url: ${REDIS_URL}
    default_zone:
      requests: 100
      window: 30s
      burst: 20
  geo: {enabled: true, geoip_db: /var/lib/geoip/country.mmdb}
  bot:
    enabled: true
    secret: "${BOT_SECRET}"
    previous_secrets: [old1, old2]
  reporting:
    grpc_endpoint: http://10.0.0.9:9000/events
    grpc_port: 9000
    batch_size: 50
    flush_interval: 2s
  metrics: {enabled: true, listen_addr: ":9091", path: /metrics}
  logging: {level: debug, format: json}
  proxy:
    trusted_proxies:
      - 10.0.0.0/8
  dlp:
    default_action: log
    detectors:
      private_key: block
)");
  const BrivelConfig& b = c.Brivel;
  EXPECT_TRUE(b.TLS.Enabled);
  EXPECT_EQ(b.TLS.KeyFile, "/etc/brivel/tls.key");
  EXPECT_EQ(b.TLS.ACME.Domains, (std::vector<std::string>{"a.example", "b.example"}));
  ASSERT_EQ(b.Upstreams.size(), 2u);
  EXPECT_EQ(b.Upstreams[0].HealthCheck.Interval, 10s);
  // The app upstream gives a path, interval and timeout but no thresholds; because its
  // health_check section is present, the missing ones are filled in as 2 and 3.
  EXPECT_EQ(b.Upstreams[0].HealthCheck.HealthyThreshold, 2);
  EXPECT_EQ(b.Upstreams[0].HealthCheck.UnhealthyThreshold, 3);
  EXPECT_EQ(b.Upstreams[1].URL, "http://10.0.0.6:8080/base");
  EXPECT_EQ(b.Upstreams[1].HealthCheck.Interval, 0s);  // no health_check: zeros
  EXPECT_EQ(b.Engine.Mode, "detect");
  // Mode detect alone would give false; the explicit fail_closed: true in the text overrides it.
  EXPECT_TRUE(b.Engine.FailClosedEnabled());
  EXPECT_EQ(b.Engine.DLPWriteTimeout, 90s);
  // The size is kept here as the word that was written; the parsed byte count is in MaxBodyBytes.
  EXPECT_EQ(b.Engine.MaxBodySize, "10MB");
  EXPECT_TRUE(b.Engine.OWASPCRS);
  EXPECT_EQ(b.RateLimit.RedisURL, "redis://10.0.0.7:6379/0");
  EXPECT_EQ(b.RateLimit.DefaultZone.Requests, 100);
  EXPECT_EQ(b.RateLimit.DefaultZone.Window, 30s);
  EXPECT_EQ(b.RateLimit.DefaultZone.Burst, 20);
  EXPECT_EQ(b.Geo.GeoIPDB, "/var/lib/geoip/country.mmdb");
  // The reference stands inside quotes in the text and is replaced before parsing, so the space in
  // the value stays part of one scalar.
  EXPECT_EQ(b.Bot.Secret, "s3cret value");
  EXPECT_EQ(b.Bot.PreviousSecrets.size(), 2u);
  EXPECT_EQ(b.Reporting.GRPCPort, 9000);
  EXPECT_EQ(b.Reporting.BatchSize, 50);
  EXPECT_EQ(b.Reporting.FlushInterval, 2s);
  EXPECT_TRUE(b.Metrics.Enabled);
  EXPECT_EQ(b.Logging.Format, LogFormat::kJSON);
  EXPECT_EQ(b.Proxy.TrustedProxies, (std::vector<std::string>{"10.0.0.0/8"}));
  // The dlp section is kept as a YAML node and not decoded into fields. ASSERT stops the test
  // before the null pointer would be followed.
  ASSERT_NE(b.DLP, nullptr);
  EXPECT_EQ(b.DLP->kind, yaml::Kind::kMapping);
  EXPECT_EQ(b.DLP->line, 48);  // the mapping starts on the line after "dlp:"
  EXPECT_EQ(b.DLP->pairs[1].second->pairs[0].first->line, 50);
}

TEST(LoadConfig, SectionHooksApplyTheirDefaultsOnlyWhenPresent) {
  const Config c = mustLoad(R"(brivel:
  upstreams:
    - {name: a, url: http://a, health_check: {}}
    - {name: b, url: http://b, health_check: ~}
    - {name: c, url: http://c, health_check: {interval: 0, timeout: -1s, healthy_threshold: -2, path: /up}}
  rate_limit: {default_zone: {requests: 5}}
  reporting: {batch_size: -1}
)");
  const auto& u = c.Brivel.Upstreams;
  // An empty mapping counts as a present section, so it gets every default. The null in the second
  // upstream counts as absent and leaves the fields empty or zero.
  EXPECT_EQ(u[0].HealthCheck.Path, "/healthz");
  EXPECT_EQ(u[0].HealthCheck.Interval, 10s);
  EXPECT_EQ(u[0].HealthCheck.Timeout, 3s);
  EXPECT_EQ(u[0].HealthCheck.HealthyThreshold, 2);
  EXPECT_EQ(u[0].HealthCheck.UnhealthyThreshold, 3);
  EXPECT_EQ(u[1].HealthCheck.Path, "");
  EXPECT_EQ(u[1].HealthCheck.Interval, 0s);
  EXPECT_EQ(u[2].HealthCheck.Path, "/up");
  EXPECT_EQ(u[2].HealthCheck.Interval, 0s);  // a bare 0 is zero for the text-decoded durations
  // A duration that was written is kept even when negative, whereas the threshold of -2 on the
  // next line is replaced by its default of 2.
  EXPECT_EQ(u[2].HealthCheck.Timeout, -1s);
  EXPECT_EQ(u[2].HealthCheck.HealthyThreshold, 2);
  // Defaults are filled in field by field: the zone sets only requests, so that 5 is kept and the
  // window becomes 60s.
  EXPECT_EQ(c.Brivel.RateLimit.DefaultZone.Window, 60s);
  EXPECT_EQ(c.Brivel.RateLimit.DefaultZone.Requests, 5);
  // A negative batch size is replaced by 100 and not refused.
  EXPECT_EQ(c.Brivel.Reporting.BatchSize, 100);
  EXPECT_EQ(c.Brivel.Reporting.FlushInterval, 5s);
}

TEST(LoadConfig, EngineDefaultsAndFailClosed) {
  // Engine numbers that make no sense as limits fall back to the default instead of failing: -3
  // becomes 15, and a timeout of 0s becomes 60s. A zero here therefore cannot switch the write
  // timeout off, unlike the health check interval, where a written zero stays zero.
  EXPECT_EQ(mustLoad("brivel: {engine: {anomaly_threshold: -3}}").Brivel.Engine.AnomalyThreshold, 15);
  EXPECT_EQ(mustLoad("brivel: {engine: {dlp_write_timeout: 0s}}").Brivel.Engine.DLPWriteTimeout, 60s);
  const struct {
    const char* engine;
    bool want;
  } cases[] = {
      {"{mode: block}", true},      {"{mode: detect}", false},          {"{mode: monitor}", false},
      {"{}", true},                 {"{mode: block, fail_closed: false}", false},
      {"{mode: monitor, fail_closed: true}", true}, {"{mode: block, fail_closed: ~}", true},
  };
  // An explicit true or false wins over the mode. When fail_closed is absent or null, block gives
  // true and detect and monitor give false.
  for (const auto& c : cases) {
    EXPECT_EQ(mustLoad(std::string("brivel: {engine: ") + c.engine + "}").Brivel.Engine.FailClosedEnabled(), c.want)
        << c.engine;
  }
}

TEST(LoadConfig, RequestBodyLimit) {
  // With no size written, the limit is 10 << 20, that is 10485760 bytes.
  EXPECT_EQ(mustLoad("brivel: {}").Brivel.Engine.MaxBodyBytes, 10 << 20);
  EXPECT_EQ(mustLoad("brivel: {}").Brivel.Engine.OnBodyLimit, BodyLimitAction::kReject);
  const struct {
    const char* text;
    int64_t want;
  } sizes[] = {{"4096", 4096}, {"512KB", 512 << 10}, {"512KiB", 512 << 10}, {"2MB", 2 << 20},
               {"3 MiB", 3 << 20}, {"1GB", 1 << 30}, {"1GiB", 1 << 30}};
  // KB and KiB mean the same here, a factor of 1024: 512KB and 512KiB both give 512 << 10 =
  // 524288. A space before the unit is allowed.
  for (const auto& c : sizes) {
    EXPECT_EQ(mustLoad(std::string("brivel: {engine: {max_body_size: \"") + c.text + "\"}}").Brivel.Engine.MaxBodyBytes,
              c.want)
        << c.text;
  }
  EXPECT_EQ(mustLoad("brivel: {engine: {body_limit_action: forward}}").Brivel.Engine.OnBodyLimit,
            BodyLimitAction::kForward);
  // A zero size is refused here and does not mean "no limit" or "default". 1GiB passes above while
  // 2GiB fails, so there is an upper bound, and the twenty-digit number exceeds 64 bits and must
  // be refused rather than wrap round to some small value.
  for (const char* bad : {"ten", "10XB", "-1", "1.5MB", "MB", "0", "2GiB", "99999999999999999999"}) {
    const std::string err = loadError(std::string("brivel: {engine: {max_body_size: \"") + bad + "\"}}");
    // rfind with position 0 can only match at the start, so this is a prefix test. The wording
    // after the key name is left open.
    EXPECT_EQ(err.rfind("invalid brivel.engine configuration: brivel.engine.max_body_size", 0), 0u) << bad << ": " << err;
  }
  EXPECT_EQ(loadError("brivel: {engine: {body_limit_action: drop}}"),
            "invalid brivel.engine configuration: brivel.engine.body_limit_action \"drop\" is not one of reject, forward");
  // Body parsing limits: 0 or absent is the default, the bounds hold.
  const Config limits = mustLoad("brivel: {engine: {max_body_fields: 100, max_body_depth: 512}}");
  // 512 is the largest depth accepted, so the bound is inclusive. The failing field count below,
  // 1048577, is one past its own maximum of 1048576.
  EXPECT_EQ(limits.Brivel.Engine.MaxBodyFields, 100);
  EXPECT_EQ(limits.Brivel.Engine.MaxBodyDepth, 512);
  EXPECT_EQ(loadError("brivel: {engine: {max_body_fields: 1048577}}"),
            "invalid brivel.engine configuration: brivel.engine.max_body_fields 1048577 must be between 0 (the default) "
            "and 1048576");
  EXPECT_EQ(loadError("brivel: {engine: {max_body_depth: -1}}"),
            "invalid brivel.engine configuration: brivel.engine.max_body_depth -1 must be between 0 (the default) and 512");
}

TEST(LoadConfig, UnknownAndInertKeysAreNotedWithTheirLines) {
  const Config c = mustLoad(R"(brivel:
  rate_limt: {enabled: true}
  engine:
    anomaly_treshold: 5
    owasp_crs: true
  upstreams:
    - name: a
      url: http://127.0.0.1:1
      health_check: {intervall: 5s}
  rate_limit: {default_zone: {reqests: 3}}
  tls: {acme: {enabled: true}}
  reporting: {grpc_port: 9000, batchsize: 10}
  logging: {level: debug}
  geo: {country: [CN]}
  dlp: {}
)");
  // The notes are turned into plain pairs so that whole vectors can be compared. Order counts: the
  // notes must come in the order of the keys in the file.
  std::vector<std::pair<std::string, int>> unknown, inert;
  for (const KeyNote& k : c.UnknownKeys) unknown.emplace_back(k.Key, k.Line);
  for (const KeyNote& k : c.InertKeys) inert.emplace_back(k.Key, k.Line);
  EXPECT_EQ(unknown, (std::vector<std::pair<std::string, int>>{{"brivel.rate_limt", 2},
                                                                {"brivel.engine.anomaly_treshold", 4},
                                                                {"brivel.upstreams[0].health_check.intervall", 9},
                                                                {"brivel.rate_limit.default_zone.reqests", 10},
                                                                {"brivel.reporting.batchsize", 12},
                                                                {"brivel.geo.country", 14}}));
  // Inert keys are ones the decoder knows, so they are listed apart from misspelled ones. For
  // tls.acme the section is noted once, not each key within it.
  EXPECT_EQ(inert, (std::vector<std::pair<std::string, int>>{{"brivel.engine.owasp_crs", 5},
                                                              {"brivel.tls.acme", 11},
                                                              {"brivel.reporting.grpc_port", 12},
                                                              {"brivel.logging.level", 13}}));
  // Keys outside brivel belong to other programs sharing the file.
  EXPECT_TRUE(mustLoad("other: {x: 1}\nbrivel: {}\n").UnknownKeys.empty());
}

TEST(LoadConfig, GeoPolicyAndLogFormat) {
  const Config c = mustLoad("brivel: {geo: {mode: allow, countries: [US, DE], asns: [15169, 4294967295]}}");
  EXPECT_EQ(c.Brivel.Geo.Mode, GeoMode::kAllow);
  EXPECT_EQ(c.Brivel.Geo.Countries, (std::vector<std::string>{"US", "DE"}));
  // 4294967295 is 2^32 - 1, the highest number accepted. The 64-bit element type also holds
  // 4294967296, which lets the refusal below quote the value as written.
  EXPECT_EQ(c.Brivel.Geo.ASNs, (std::vector<int64_t>{15169, 4294967295}));
  EXPECT_TRUE(c.Brivel.Geo.HasPolicy());
  // One entry in a list is enough to make a policy, as is mode allow. Mode deny with both lists
  // empty denies nobody and so does not count as one.
  EXPECT_TRUE(mustLoad("brivel: {geo: {mode: deny, asns: [1]}}").Brivel.Geo.HasPolicy());
  EXPECT_FALSE(mustLoad("brivel: {geo: {mode: deny}}").Brivel.Geo.HasPolicy());
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"brivel: {geo: {mode: block}}", "brivel.geo.mode \"block\" is not one of deny, allow"},
      {"brivel: {geo: {countries: [US, us]}}",
       "brivel.geo.countries[1]: \"us\" is not an ISO 3166-1 alpha-2 country code in upper case"},
      {"brivel: {geo: {countries: [UK]}}",
       "brivel.geo.countries[0]: \"UK\" is not an ISO 3166-1 alpha-2 country code in upper case"},
      {"brivel: {geo: {countries: [USA]}}",
       "brivel.geo.countries[0]: \"USA\" is not an ISO 3166-1 alpha-2 country code in upper case"},
      {"brivel: {geo: {asns: [0]}}", "brivel.geo.asns[0]: 0 is not an autonomous system number (1 to 4294967295)"},
      {"brivel: {geo: {asns: [4294967296]}}",
       "brivel.geo.asns[0]: 4294967296 is not an autonomous system number (1 to 4294967295)"},
      {"brivel: {geo: {enabled: true, countries: [CN]}}",
       "brivel.geo.geoip_db must name a database when a geo policy (countries, asns or mode allow) is set"},
      {"brivel: {logging: {format: logfmt}}", "brivel.logging.format \"logfmt\" is not one of text, json"},
  };
  // The index in a message is that of the first bad entry: in [US, us] the first passes and entry
  // 1 is reported. Lower case is refused, not converted.
  for (const auto& b : bad) EXPECT_EQ(loadError(b.text), b.error) << b.text;
  // XK is accepted although ISO 3166-1 leaves it to users to assign. UK and EU are refused even
  // though they are familiar, since the country code for the United Kingdom is GB.
  for (const char* code : {"AD", "GB", "ZW", "SS", "XK"}) EXPECT_TRUE(IsCountryCode(code)) << code;
  for (const char* code : {"UK", "EU", "ZZ", "A", "", "gb", "G1"}) EXPECT_FALSE(IsCountryCode(code)) << code;
}

TEST(LoadConfig, RateLimitWindowMustBePositive) {
  EXPECT_EQ(mustLoad("brivel: {}").Brivel.RateLimit.DefaultZone.Window, 60s);
  // An empty string counts as not written and gives the default of 60s.
  EXPECT_EQ(mustLoad("brivel: {rate_limit: {default_zone: {window: \"\"}}}").Brivel.RateLimit.DefaultZone.Window, 60s);
  // A written zero is an error here, where the engine's write timeout would quietly take its
  // default. The check also runs when rate limiting has not been enabled.
  EXPECT_EQ(loadError("brivel: {rate_limit: {default_zone: {window: 0s}}}"),
            "brivel.rate_limit.default_zone.window \"0s\" must be positive");
  EXPECT_EQ(loadError("brivel: {rate_limit: {enabled: true, default_zone: {window: -5s}}}"),
            "brivel.rate_limit.default_zone.window \"-5s\" must be positive");
}

TEST(LoadConfig, ShortenedYAMLErrors) {
  // Whatever the decoder complained about, only the line number survives into the message, and
  // only if the decoder's text held one. A wrong dlp_write_timeout is reported with its line,
  // while a wrong rate limit window, health check interval or flush interval comes without. For a
  // duplicate key the line is that of the second occurrence.
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"brivel:\n  engine:\n    dlp_write_timeout: 30\n", "invalid YAML configuration near line 3"},
      {"brivel:\n  engine:\n    dlp_write_timeout: 0\n", "invalid YAML configuration near line 3"},
      {"brivel:\n  engine:\n    dlp_write_timeout: soon\n", "invalid YAML configuration near line 3"},
      {"brivel:\n  rate_limit:\n    default_zone:\n      window: 30\n", "invalid YAML configuration"},
      {"brivel:\n  upstreams:\n    - name: a\n      url: http://a\n      health_check: {interval: fast}\n",
       "invalid YAML configuration"},
      {"brivel:\n  reporting: {flush_interval: 5}\n", "invalid YAML configuration"},
      {"brivel:\n\tlisten_addr: x\n", "invalid YAML configuration near line 2"},
      {"brivel:\n  engine:\n    mode: block\n    mode: detect\n", "invalid YAML configuration near line 4"},
      {"brivel:\n  listen_addr: [a]\n", "invalid YAML configuration near line 2"},
      {"brivel:\n  engine:\n    anomaly_threshold: \"15\"\n", "invalid YAML configuration near line 3"},
      {"brivel:\n  engine:\n    anomaly_threshold: 99999999999999999999\n", "invalid YAML configuration near line 3"},
      {"brivel:\n  tls:\n    enabled: \"yes\"\n", "invalid YAML configuration near line 3"},
      {"brivel: 5\n", "invalid YAML configuration near line 1"},
      {"- a\n- b\n", "invalid YAML configuration near line 1"},
      {"brivel:\n  upstreams: {name: a}\n", "invalid YAML configuration near line 2"},
      {"a: 1\nb: \"oops\nc: 3\n", "invalid YAML configuration near line 2"},
      {"\x7f" "ELF\x02\x01\x01", "invalid YAML configuration near line 1"},
      // A hook's error text is searched like any other decoder message.
      {"brivel:\n  reporting: {flush_interval: \"line 7\"}\n", "invalid YAML configuration near line 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.text), c.err) << c.text;
}

TEST(LoadConfig, ValidationErrorsPassThroughUnchanged) {
  EXPECT_EQ(loadError("brivel: {engine: {dlp_max_response_bytes: -1}}"),
            "invalid brivel.engine configuration: dlp_max_response_bytes must not be negative");
  EXPECT_EQ(loadError("brivel: {proxy: {trusted_proxies: [0.0.0.0/0]}}"),
            "brivel.proxy.trusted_proxies[0]: prefix \"0.0.0.0/0\" is too wide (minimum /16 for IPv4 or /32 for "
            "IPv6, or /8 and /16 inside a private range)");
  // The later of two upstreams with the same name is the one reported, hence index 1.
  EXPECT_EQ(loadError("brivel: {upstreams: [{name: a, url: http://a}, {name: a, url: http://b}]}"),
            "brivel.upstreams[1]: duplicate upstream name");
  // Trusted proxies are checked before upstreams, and both before the engine.
  EXPECT_EQ(loadError("brivel: {engine: {mode: x}, upstreams: [{name: ''}], proxy: {trusted_proxies: ['']}}"),
            "brivel.proxy.trusted_proxies[0]: ParseAddr(\"\"): unable to parse IP");
  // The same text as above without the proxy fault: the empty upstream name now surfaces, still
  // ahead of the unknown engine mode.
  EXPECT_EQ(loadError("brivel: {engine: {mode: x}, upstreams: [{name: ''}]}"),
            "brivel.upstreams[0]: name must not be empty");
  auto r = LoadConfigText("brivel: {engine: {mode: x}}");
  ASSERT_FALSE(r.ok());
  // The error can also be recognised by identity, so callers need not compare its text.
  EXPECT_TRUE(r.error().Is(ErrInvalidEngineConfig));
}

TEST(LoadConfig, Compression) {
  // With no compression section, the policy and coder settings equal the constants of the compress
  // namespace, so changing one of those changes what is expected here too.
  const CompressionConfig d = mustLoad("brivel: {}").Brivel.Compression;
  EXPECT_TRUE(d.Policy.enabled);
  EXPECT_EQ(d.Policy.codings, compress::kResponseCodings);
  EXPECT_EQ(d.Policy.minBytes, 1024);
  EXPECT_EQ(d.Policy.types.Entries(), compress::DefaultCompressTypes());
  EXPECT_EQ(d.Encoder.gzipLevel, compress::kDefaultGzipLevel);
  EXPECT_EQ(d.Encoder.brotliQuality, compress::kDefaultBrotliQuality);
  EXPECT_EQ(d.Decode.maxBytes, compress::kDefaultDecodeMaxBytes);
  EXPECT_EQ(d.Decode.maxRatio, compress::kDefaultDecodeMaxRatio);

  const CompressionConfig c = mustLoad(R"(brivel:
  compression:
    enabled: false
    encodings: [gzip]
    gzip_level: 6
    brotli_quality: 11
    min_size: 4KiB
    types: [text/html, "+JSON"]
    decode_max_size: 64MiB
    decode_max_ratio: 50
)").Brivel.Compression;
  EXPECT_FALSE(c.Policy.enabled);
  EXPECT_EQ(c.Policy.codings, compress::CodingSet{compress::Coding::kGzip});
  EXPECT_EQ(c.Policy.minBytes, 4096);
  // Types are lowered when read, so "+JSON" comes back as "+json". Encodings are not: GZIP is
  // refused in the table below.
  EXPECT_EQ(c.Policy.types.Entries(), (std::vector<std::string>{"text/html", "+json"}));
  EXPECT_EQ(c.Encoder.gzipLevel, 6);
  EXPECT_EQ(c.Encoder.brotliQuality, 11);
  EXPECT_EQ(c.Decode.maxBytes, 64 << 20);
  EXPECT_EQ(c.Decode.maxRatio, 50);
  // An empty list is a choice of its own and leaves no codings, whereas leaving the key out gives
  // the full default set.
  EXPECT_TRUE(mustLoad("brivel: {compression: {encodings: []}}").Brivel.Compression.Policy.codings.Empty());
  // Zero is kept as written and does not fall back to 1024. The bare number also shows that a size
  // need not be quoted.
  EXPECT_EQ(mustLoad("brivel: {compression: {min_size: 0}}").Brivel.Compression.Policy.minBytes, 0);

  const std::pair<const char*, const char*> bad[] = {
      {"encodings: [zstd]", "brivel.compression.encodings[0]: \"zstd\" is not one of br, gzip"},
      {"encodings: [br, deflate]", "brivel.compression.encodings[1]: \"deflate\" is not one of br, gzip"},
      {"encodings: [GZIP]", "brivel.compression.encodings[0]: \"GZIP\" is not one of br, gzip"},
      {"encodings: [identity]", "brivel.compression.encodings[0]: \"identity\" is not one of br, gzip"},
      {"gzip_level: 0", "brivel.compression.gzip_level 0 is not between 1 and 9"},
      {"gzip_level: 10", "brivel.compression.gzip_level 10 is not between 1 and 9"},
      {"brotli_quality: 12", "brivel.compression.brotli_quality 12 is not between 0 and 11"},
      {"brotli_quality: -1", "brivel.compression.brotli_quality -1 is not between 0 and 11"},
      {"min_size: lots", "brivel.compression.min_size: \"lots\" is not a size (a byte count, or a number with KB, MB, GB, KiB, MiB or GiB)"},
      {"types: [text/html, image]",
       "brivel.compression.types[1]: \"image\" is not a media type (\"type/subtype\", \"type/*\" or \"+suffix\")"},
      {"decode_max_size: 512KiB", "brivel.compression.decode_max_size \"512KiB\" is below the minimum 1MiB"},
      {"decode_max_ratio: 9", "brivel.compression.decode_max_ratio 9 is below the minimum 10"},
  };
  // Each fragment is placed in a one-line flow mapping under compression. The numeric cases sit
  // just outside their ranges, such as gzip levels 0 and 10 for a range of 1 to 9, so a bound that
  // moves by one shows up.
  for (const auto& [section, want] : bad) {
    EXPECT_EQ(loadError(std::string("brivel: {compression: {") + section + "}}"), want);
  }
  // A word that is no boolean, and a single word where a list is expected, fail the load. Only the
  // failure is checked, not the message.
  EXPECT_FALSE(LoadConfigText("brivel: {compression: {enabled: maybe}}").ok());
  EXPECT_FALSE(LoadConfigText("brivel: {compression: {encodings: gzip}}").ok());
  const Config u = mustLoad("brivel: {compression: {level: 5}}");
  ASSERT_EQ(u.UnknownKeys.size(), 1u);
  EXPECT_EQ(u.UnknownKeys[0].Key, "brivel.compression.level");
}

TEST(LoadConfig, MetricsPathMustBeARoutableOtherPath) {
  // The first lacks the leading slash; the other two are paths the error message itself reserves.
  for (const char* bad : {"metrics", "/healthz", "/readyz"}) {
    EXPECT_EQ(loadError(std::string("brivel: {metrics: {enabled: true, path: '") + bad + "'}}"),
              "brivel.metrics.path \"" + std::string(bad) +
                  "\" must start with \"/\" and must not be \"/healthz\" or \"/readyz\"");
  }
  // The returned Config is not needed: mustLoad fails the test by itself if the text is refused.
  mustLoad("brivel: {metrics: {enabled: true, path: /stats}}");
  // The path is checked only when metrics are enabled, so a path that would be refused above loads
  // here.
  mustLoad("brivel: {metrics: {enabled: false, path: metrics}}");
}

TEST(InterpolateEnv, ReferencesAndWhatStaysLiteral) {
  ::setenv("DB_FILE", "geo.mmdb", 1);
  ::setenv("MULTI", "a\nb", 1);
  ::setenv("EMPTY_VAR", "", 1);
  ::setenv("REF", "${DB_FILE}", 1);
  ::unsetenv("PORT_SPEC");
  ::unsetenv("DB_FILE_X");
  ::unsetenv("b");
  // A name after a bare $ runs as far as it can: $DB_FILE_X looks up DB_FILE_X, which is unset and
  // gives nothing, and does not read DB_FILE followed by "_X". A $ that no name follows stays, so
  // "$$" is no escape: in "a$$b" the first $ is kept and $b is replaced by nothing, leaving "a$".
  // Braces holding anything but a plain name stay as written, including the shell's ":-" form.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/data/$DB_FILE", "/data/geo.mmdb"},
      {"/data/${DB_FILE}/x", "/data/geo.mmdb/x"},
      {"$DB_FILE_X", ""},
      {"${PORT_SPEC}", ""},
      {"a$$b", "a$"},
      {"$$DB_FILE", "$geo.mmdb"},
      {"cost: $", "cost: $"},
      {"${}", "${}"},
      {"${DB_FILE:-x}", "${DB_FILE:-x}"},
      {"${ DB_FILE }", "${ DB_FILE }"},
      {"${DB_FILE", "${DB_FILE"},
      {"$EMPTY_VAR.", "."},
      {"$REF", "${DB_FILE}"},  // replacements are not scanned again
      {"# ${MULTI}", "# a\nb"},
      {"\xc3\xa9$DB_FILE\xc3\xa9", "\xc3\xa9geo.mmdb\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterpolateEnv(c.in), c.want) << c.in;
}

TEST(LoadConfig, InterpolationHappensBeforeParsing) {
  ::unsetenv("PORT_SPEC");
  // The unset variable leaves "listen_addr:" with no value, which YAML reads as null, so the
  // default address applies.
  EXPECT_EQ(mustLoad("brivel:\n  listen_addr: ${PORT_SPEC}\n").Brivel.ListenAddr, ":8443");
  ::setenv("INJECT", "x\n  listen_addr: \":9000\"", 1);
  // The replacement is plain text put in before the parser runs. The newline and two spaces inside
  // the variable end the rules_dirx entry and start a second key at the same depth, which sets the
  // address.
  EXPECT_EQ(mustLoad("brivel:\n  rules_dirx: $INJECT\n").Brivel.ListenAddr, ":9000");
  ::setenv("HIDDEN", "1\nbrivel: {listen_addr: ':7000'}", 1);
  // The newline in the value ends the comment, so the rest of it is read as a top-level brivel
  // section.
  EXPECT_EQ(mustLoad("# ${HIDDEN}\n").Brivel.ListenAddr, ":7000");
}

TEST(yamlError, FirstLineNumberOrNothing) {
  EXPECT_EQ(yamlError(Error("yaml: line 4: bad")).message(), "invalid YAML configuration near line 4");
  EXPECT_EQ(yamlError(Error("x line 0: y line 5")).message(), "invalid YAML configuration");
  EXPECT_EQ(yamlError(Error("time: invalid duration")).message(), "invalid YAML configuration");
  // The first "line <digits>" anywhere counts, even inside another word.
  EXPECT_EQ(yamlError(Error("deadline 3, line 12")).message(), "invalid YAML configuration near line 3");
  // A number too large to be read is dropped, leaving the message without a line.
  EXPECT_EQ(yamlError(Error("line 99999999999999999999")).message(), "invalid YAML configuration");
}

// Gives each test a directory of its own. gtest calls TearDown even when an ASSERT has ended the
// test early, so the directory goes away in that case too.
class LoadConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test name does so
    // for tests within one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("brivel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(LoadConfigFile, ReadsFilesAndReportsPlatformErrors) {
  const auto path = dir_ / "config.yaml";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before LoadConfig opens it; a named stream would have to be closed first.
  std::ofstream(path) << "brivel:\n  listen_addr: \":9443\"\n";
  auto ok = LoadConfig(path.string());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Brivel.ListenAddr, ":9443");

  auto missing = LoadConfig((dir_ / "nope.yaml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + (dir_ / "nope.yaml").string() + ": no such file or directory");
  // Opening a directory for reading succeeds on Linux and only the read fails, so the message
  // begins with "read" where the missing file's begins with "open".
  auto dir = LoadConfig(dir_.string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + dir_.string() + ": is a directory");
}

TEST(LoadConfig, HostileInputNeverCrashes) {
  std::string garbage;
  // A fixed seed makes the 65536 bytes the same on each run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition, and the shift by 16 skips the low bits, which repeat
  // quickly in a generator of this kind.
  uint32_t x = 12345;
  for (int i = 0; i < 1 << 16; ++i) {
    x = x * 1103515245 + 12345;
    garbage += static_cast<char>(x >> 16);
  }
  EXPECT_FALSE(LoadConfigText(garbage).ok());
  std::string nested = "brivel:\n";
  for (int i = 0; i < 2000; ++i) nested += std::string(2 * (i + 1), ' ') + "k" + std::to_string(i) + ":\n";
  EXPECT_EQ(loadError(nested), "invalid YAML configuration near line 513");
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list refers twice to the previous one. Written out, b0 would hold 20 elements, b1 40, and
  // b29 10 * 2^30, over ten billion.
  for (int i = 0; i < 30; ++i) {
    bomb += "b" + std::to_string(i) + ": &b" + std::to_string(i) + " [*" + (i ? "b" + std::to_string(i - 1) : "a") +
            ", *" + (i ? "b" + std::to_string(i - 1) : "a") + "]\n";
  }
  mustLoad(bomb);  // aliases share nodes: nothing is expanded
}

}  // namespace
}  // namespace brivel::config

namespace brivel::config {
namespace {

// The reference names every setting the decoder reads, and nothing else.
TEST(ConfigurationDocument, NamesEverySettingTheDecoderReadsAndNoOther) {
  auto doc = ReadFile(std::string(BRIVEL_SOURCE_DIR) + "/docs/configuration.md");
  ASSERT_TRUE(doc.ok());
  std::set<std::string> documented;
  // Matches names in backquotes made of lower-case letters, underscores, dots and square brackets;
  // the group leaves the backquotes out. A setting with a digit or capital in its name would not
  // be found in the document until this pattern allows for it.
  const std::regex key("`(brivel\\.[a-z_.\\[\\]]+)`");
  for (auto it = std::sregex_iterator(doc->begin(), doc->end(), key); it != std::sregex_iterator(); ++it) {
    documented.insert((*it)[1]);
  }
  const std::vector<std::string> keys = SettingKeys();
  // Guards against a short or empty list, with which the first loop would pass without checking
  // much.
  ASSERT_GT(keys.size(), 50u);
  for (const std::string& k : keys) EXPECT_TRUE(documented.count(k)) << k << " is read but not documented";
  for (const std::string& k : documented) {
    if (k.rfind("brivel.dlp.", 0) == 0) continue;  // decoded by the DLP section's own parser
    EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k << " is documented but not read";
  }
}

// The engine mode is decoded once, when it is read: each word gives its
// mode and back; an unknown word is kept for the error; an empty one, or
// none, is block.
TEST(LoadConfig, EngineModeIsDecodedFromItsWord) {
  for (const EngineModeKind k : {EngineModeKind::kBlock, EngineModeKind::kDetect, EngineModeKind::kMonitor}) {
    // Going from the kind to its word and back must return both unchanged. The same word is then
    // loaded through YAML, so the table and the config decoder cannot drift apart.
    const EngineMode m(kEngineModeWords[k]);
    EXPECT_EQ(m.kind(), k);
    EXPECT_EQ(m.word(), kEngineModeWords[k]);
    const std::string text = "brivel: {engine: {mode: " + std::string(kEngineModeWords[k]) + "}}";
    EXPECT_EQ(mustLoad(text).Brivel.Engine.Mode, k) << text;
  }
  EXPECT_TRUE(kEngineModeWords.unique());
  // Words are matched with their case, so "Detect" has no kind. The text is kept because the load
  // error has to quote it.
  const EngineMode unknown("Detect");
  EXPECT_FALSE(unknown.kind().has_value());
  EXPECT_EQ(unknown.word(), "Detect");
  EXPECT_TRUE(EngineMode().empty());
  EXPECT_TRUE(EngineMode("").empty());
  for (const char* text : {"brivel: {engine: {mode: ''}}", "brivel: {engine: {mode: ~}}", "brivel: {engine: {}}"}) {
    EXPECT_EQ(mustLoad(text).Brivel.Engine.Mode, EngineModeKind::kBlock) << text;
  }
  // A list is refused even though its only element is a valid word.
  EXPECT_FALSE(LoadConfigText("brivel: {engine: {mode: [block]}}").ok());
}

}  // namespace
}  // namespace brivel::config
