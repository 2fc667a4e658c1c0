// The configuration model, its loading and its validation.
//
// A Config is built once by LoadConfig and never changed afterwards; every
// reload builds a new one, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/names.hpp"
#include "base/netip.hpp"
#include "compress/codec.hpp"
#include "compress/coding.hpp"
#include "config/yaml.hpp"

namespace brivel::config {

// Defaults, each defined once: the loader fills them in, and components that
// are built without a loaded file (tests, tools) fall back to the same values.
inline constexpr int64_t kDefaultAnomalyThreshold = 15;
inline constexpr int64_t kDefaultMaxBodyBytes = 10 * 1024 * 1024;
// Bounds of max_body_fields and max_body_depth (a deeper document costs the
// parser stack, more fields a rule pass each).
inline constexpr int64_t kMaxMaxBodyFields = 1 << 20;
inline constexpr int64_t kMaxMaxBodyDepth = 512;
inline constexpr int64_t kDefaultDLPMaxResponseBytes = 10 * 1024 * 1024;
inline constexpr int64_t kDefaultDLPMaxBufferedBytes = 128 * 1024 * 1024;
inline constexpr Duration kDefaultDLPWriteTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultRateLimitWindow = std::chrono::seconds(60);
inline constexpr Duration kDefaultResponseHeaderTimeout = std::chrono::seconds(60);
inline constexpr Duration kDefaultResponseIdleTimeout = std::chrono::seconds(60);
inline constexpr int64_t kDefaultBatchSize = 100;
inline constexpr Duration kDefaultWebSocketIdleTimeout = std::chrono::seconds(60);
inline constexpr int64_t kDefaultWebSocketMaxMessageBytes = 1 << 20;
inline constexpr Duration kDefaultFlushInterval = std::chrono::seconds(5);
inline constexpr std::string_view kDefaultListenAddr = ":8443";
inline constexpr std::string_view kDefaultMetricsAddr = ":9091";
inline constexpr std::string_view kDefaultMetricsPath = "/metrics";

struct ACMEConfig {
  bool Enabled = false;
  std::vector<std::string> Domains;
};

struct TLSConfig {
  bool Enabled = false;
  std::string CertFile;
  std::string KeyFile;
  ACMEConfig ACME;
};

struct HealthCheckConfig {
  std::string Path;
  Duration Interval{0};
  Duration Timeout{0};
  int64_t HealthyThreshold = 0;
  int64_t UnhealthyThreshold = 0;
};

// What an upstream without a health_check section probes with, and what
// fills in the fields a section leaves out.
inline const HealthCheckConfig kDefaultHealthCheck{"/healthz", std::chrono::seconds(10), std::chrono::seconds(3), 2, 3};

struct UpstreamConfig {
  std::string Name;
  std::string URL;
  HealthCheckConfig HealthCheck;
  // How long the response head may take once the request is sent (then
  // 504), and how long a response body may go without a byte (then the
  // response is cut off). Zero: no limit.
  Duration ResponseHeaderTimeout{kDefaultResponseHeaderTimeout};
  Duration ResponseIdleTimeout{kDefaultResponseIdleTimeout};
  // Send the client's Host instead of the upstream URL's.
  bool PreserveHost = false;
};

// What the pipeline does, in mode "block", with a request body longer than
// the inspection limit.
enum class BodyLimitAction { kReject, kForward };

// "1048576", "512KB", "10MB", "1GiB": a byte count, or a number with a
// binary unit (KB/KiB, MB/MiB, GB/GiB all powers of 1024).
Result<int64_t> ParseByteSize(std::string_view text);

// What the engine does with a request its rules refuse: block refuses it,
// detect and monitor only log it.
enum class EngineModeKind : uint8_t { kBlock, kDetect, kMonitor };
inline constexpr NameTable<EngineModeKind, 3> kEngineModeWords{{"block", "detect", "monitor"}};

// brivel.engine.mode, decoded from its word when it is set. A word outside
// the set is kept as written, for the error of EngineConfig::validate; unset
// (or empty), the load makes it block.
class EngineMode {
 public:
  EngineMode() = default;
  EngineMode(EngineModeKind k) : kind_(k) {}  // NOLINT: implicit by design
  EngineMode(std::string_view word);          // NOLINT
  EngineMode(const std::string& word) : EngineMode(std::string_view(word)) {}  // NOLINT
  EngineMode(const char* word) : EngineMode(std::string_view(word)) {}         // NOLINT

  std::optional<EngineModeKind> kind() const { return kind_; }
  bool empty() const { return !kind_ && unknown_.empty(); }
  // The mode's word, or the word as written when it is none.
  std::string_view word() const { return kind_ ? kEngineModeWords[*kind_] : std::string_view(unknown_); }
  friend bool operator==(const EngineMode& m, EngineModeKind k) { return m.kind_ == k; }
  friend bool operator==(const EngineMode& m, std::string_view word) { return m.word() == word; }

 private:
  std::optional<EngineModeKind> kind_;
  std::string unknown_;
};
std::ostream& operator<<(std::ostream& os, const EngineMode& m);

struct EngineConfig {
  EngineMode Mode;
  int64_t AnomalyThreshold = 0;
  std::string MaxBodySize;     // as written; MaxBodyBytes holds its value
  int64_t MaxBodyBytes = 0;    // the request body inspection limit, 10 MiB unless set
  std::string BodyLimitActionWord;  // "reject" (or empty) or "forward"
  BodyLimitAction OnBodyLimit = BodyLimitAction::kReject;
  // The most names and values a parsed request body may hold, and how deep
  // its JSON or XML may nest; 0 means the default. A body beyond either is
  // refused (400 in mode block).
  int64_t MaxBodyFields = 0;
  int64_t MaxBodyDepth = 0;
  std::string RulesDir;
  bool OWASPCRS = false;    // decoded, not consulted
  std::optional<bool> FailClosed;
  int64_t DLPMaxResponseBytes = 0;
  int64_t DLPMaxBufferedBytes = 0;
  Duration DLPWriteTimeout{0};

  // The value of fail_closed when it is set, otherwise true exactly in mode
  // "block".
  bool FailClosedEnabled() const;
  Result<void> validate() const;
};

struct DefaultZoneLimit {
  int64_t Requests = 0;
  Duration Window{kDefaultRateLimitWindow};  // also when the section is absent
  int64_t Burst = 0;
};

struct RateLimitConfig {
  bool Enabled = false;
  std::string RedisURL;
  DefaultZoneLimit DefaultZone;
};

// Whether the geo lists name who is refused or who is admitted.
enum class GeoMode { kDeny, kAllow };

struct GeoConfig {
  bool Enabled = false;
  std::string GeoIPDB;
  std::string ASNDB;      // a separate ASN database, optional
  std::string ModeWord;   // "deny" (or empty) or "allow", as written
  GeoMode Mode = GeoMode::kDeny;
  std::vector<std::string> Countries;  // ISO 3166-1 alpha-2, upper case
  std::vector<int64_t> ASNs;           // positive

  // True when the configuration names anyone to refuse or to admit.
  bool HasPolicy() const { return !Countries.empty() || !ASNs.empty() || Mode == GeoMode::kAllow; }
  // "deny countries [CN RU] asns [4134]", "none" without a policy.
  std::string Describe() const;
};

struct BotConfig {
  bool Enabled = false;
  std::string Secret;
  std::vector<std::string> PreviousSecrets;
};

struct ReportingConfig {
  std::string GRPCEndpoint;
  int64_t GRPCPort = 0;  // decoded, not consulted
  int64_t BatchSize = kDefaultBatchSize;
  Duration FlushInterval{kDefaultFlushInterval};
};

struct MetricsConfig {
  bool Enabled = false;
  std::string ListenAddr;
  std::string Path;
};

// How each log record is written.
enum class LogFormat { kText, kJSON };

struct LoggingConfig {
  std::string Level;       // decoded, not consulted: the level comes from the command line
  std::string FormatWord;  // "text" (or empty) or "json", as written
  LogFormat Format = LogFormat::kText;
};

struct ProxyConfig {
  std::vector<std::string> TrustedProxies;
  // Redirects and cookies that name an upstream's own origin are made to
  // name the client's.
  bool RewriteRedirects = true;
};

// Compression towards the client and the decoding of coded upstream
// bodies. The words as written are decoded into the typed settings by
// validateCompression (also when the section is absent: then the defaults).
struct CompressionConfig {
  bool Enabled = true;
  std::vector<std::string> Encodings = {"br", "gzip"};
  int64_t GzipLevel = compress::kDefaultGzipLevel;
  int64_t BrotliQuality = compress::kDefaultBrotliQuality;
  std::string MinSize;  // as written; empty means 1KiB
  std::vector<std::string> Types = compress::DefaultCompressTypes();
  std::string DecodeMaxSize;  // as written; empty means 1GiB
  int64_t DecodeMaxRatio = compress::kDefaultDecodeMaxRatio;

  compress::CompressionPolicy Policy;
  compress::EncoderSettings Encoder;
  compress::DecodeLimits Decode;
};

// WebSocket connections through the proxy. Off: an upgrade to WebSocket is
// refused like any other protocol switch on an inspected path.
struct WebSocketConfig {
  bool Enabled = false;
  // No message either way for this long closes both sides (1001).
  Duration IdleTimeout{kDefaultWebSocketIdleTimeout};
  std::string MaxMessageSize;  // as written; MaxMessageBytes holds its value
  int64_t MaxMessageBytes = kDefaultWebSocketMaxMessageBytes;
};

struct BrivelConfig {
  std::string ListenAddr;
  TLSConfig TLS;
  std::vector<UpstreamConfig> Upstreams;
  EngineConfig Engine;
  RateLimitConfig RateLimit;
  GeoConfig Geo;
  BotConfig Bot;
  ReportingConfig Reporting;
  MetricsConfig Metrics;
  LoggingConfig Logging;
  ProxyConfig Proxy;
  CompressionConfig Compression;
  WebSocketConfig WebSocket;
  // The dlp section, undecoded, with its line numbers; null when absent.
  yaml::NodePtr DLP;
};

// A key of the file worth a warning: its dotted path and its line.
struct KeyNote {
  std::string Key;
  int Line = 0;
};

struct Config {
  BrivelConfig Brivel;
  // Keys under brivel that name no setting (a typo, most likely); accepted so
  // that older files keep loading, and reported.
  std::vector<KeyNote> UnknownKeys;
  // Settings that are accepted and set but change nothing.
  std::vector<KeyNote> InertKeys;
};

// Every error of EngineConfig::validate wraps this one.
extern const Error ErrInvalidEngineConfig;

// Reads, interpolates, decodes, fills in defaults and validates a file.
Result<Config> LoadConfig(const std::string& path);
// The same, from text already read.
Result<Config> LoadConfigText(std::string_view text);

// Every setting the decoder reads, as dotted paths ("brivel.engine.mode";
// list entries as "brivel.upstreams[].name"), in decoding order. The dlp
// section is decoded on its own and appears as "brivel.dlp".
std::vector<std::string> SettingKeys();

// Replaces ${NAME} and $NAME (NAME of ASCII letters, digits and "_") with the
// variable's value, the empty text when unset. Replacements are not rescanned.
std::string InterpolateEnv(std::string_view text);

// Shortens a decoding error to "invalid YAML configuration near line N", or
// "invalid YAML configuration" when its text names no line.
Error yamlError(const Error& err);

// Decoding hooks of the three sections that apply their own defaults when the
// section is present. `unknown` receives each key the section does not name.
Result<void> UnmarshalYAML(const yaml::Node& n, HealthCheckConfig& out, const yaml::KeyFn& unknown = {});
Result<void> UnmarshalYAML(const yaml::Node& n, DefaultZoneLimit& out, const yaml::KeyFn& unknown = {});
Result<void> UnmarshalYAML(const yaml::Node& n, ReportingConfig& out, const yaml::KeyFn& unknown = {});

Result<void> validateTrustedProxies(const std::vector<std::string>& entries);
// Refuses prefixes wider than /16 (IPv4) or /32 (IPv6), or /8 and /16 when
// they lie inside a private range.
Result<void> CheckTrustedPrefix(const netip::Prefix& p);
Result<void> validateUpstreamNames(const std::vector<UpstreamConfig>& upstreams);
Result<void> validateMetricsPath(const MetricsConfig& m);
Result<void> validateGeo(GeoConfig& g);
// Checks the words and numbers as written and fills in the typed settings.
Result<void> validateCompression(CompressionConfig& c);
Result<void> validateWebSocket(WebSocketConfig& w);

// True for an assigned ISO 3166-1 alpha-2 code, upper case.
bool IsCountryCode(std::string_view code);

}  // namespace brivel::config
