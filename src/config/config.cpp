/*
 * Turns the YAML text of a configuration into a checked Config. LoadConfigText drives it:
 * environment variables are put into the raw text, the document is decoded record by record
 * through tables of fields, defaults are filled in, and the validators check the result and derive
 * typed values (modes, byte counts, the compression policy) from the words the decoder stored. One
 * KeyNotes object travels down the decoders, so unknown and inert keys become notes in the Config
 * rather than errors. Defaults and checks depend on each other, so their order matters.
 * SettingKeys runs the same decoders on a skeleton document to list the keys they know.
 */
#include "config/config.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <cstdlib>
#include <unordered_set>

#include "base/strings.hpp"
#include "base/url.hpp"

namespace brivel::config {

// The message of this error is the prefix of each failure EngineConfig::validate returns, and the
// error itself goes to Error::Wrap as the cause.
const Error ErrInvalidEngineConfig("invalid brivel.engine configuration");

namespace {

// Each inspected request may hold this much in memory at once.
constexpr int64_t kMaxMaxBodyBytes = int64_t{1} << 30;
// The floor of 64 KiB is for values the operator wrote: LoadConfigText replaces a zero with the
// default before validate compares against this.
constexpr int64_t kMinDLPMaxResponseBytes = 65536;
constexpr int64_t kMaxASN = 4294967295;  // ASNs are 32-bit

using yaml::DecodeMapping;
using yaml::Fields;
using yaml::KeyFn;
using yaml::Node;
using yaml::NodePtr;

// Where the decoder notes the keys worth a warning while it walks the file.
class KeyNotes {
 public:
  // Keeps a reference, and the callbacks made below capture this object, so both the Config and
  // the KeyNotes must outlive the decoding that uses them.
  explicit KeyNotes(Config& cfg) : cfg_(cfg) {}
  // Notes every key of the record at `path` that the record does not name.
  KeyFn UnknownUnder(std::string path) {
    // The path is moved into the callback because the callback runs after this function has
    // returned. The line is stored with the key so that a warning can point into the file.
    return [this, path = std::move(path)](const Node& k) { cfg_.UnknownKeys.push_back({path + "." + k.value, k.line}); };
  }
  // Decodes a setting that is accepted but does nothing, noting it when set.
  template <typename T>
  Fields::Fn Inert(std::string path, T& out) {
    // The path is owned by the callback but out is held by reference, so the record being filled
    // must stay where it is until the mapping is decoded.
    return [this, path = std::move(path), &out](const NodePtr& v) {
      if (!v->IsNull()) cfg_.InertKeys.push_back({path, v->line});
      using yaml::Decode;  // records of this namespace are found by their type
      // The value is still decoded after it is noted, so one of the wrong type is an error even
      // though the setting has no effect.
      return Decode(*v, out);
    };
  }
  // Decodes a record that applies its own defaults when present; an explicit
  // null leaves it as it is, like an absent key.
  template <typename T>
  Fields::Fn Section(std::string path, T& out) {
    // The null test comes first because the UnmarshalYAML overloads replace the whole record,
    // defaults included; skipping them is what leaves out untouched. The path given here also
    // prefixes the unknown keys found inside the record.
    return [this, path = std::move(path), &out](const NodePtr& v) {
      return v->IsNull() ? Ok() : UnmarshalYAML(*v, out, UnknownUnder(path));
    };
  }
  // Notes `key` of the mapping n when it is set, for a record decoded elsewhere.
  void InertIn(const Node& n, std::string_view key, std::string path) {
    // Only looks at the pairs and decodes nothing, so it can run on a mapping that another decoder
    // reads afterwards. A key set to null counts as not set.
    for (const auto& [k, v] : n.pairs) {
      if (k->kind == yaml::Kind::kScalar && k->value == key && !v->IsNull()) cfg_.InertKeys.push_back({path, v->line});
    }
  }

 private:
  // The notes go straight into UnknownKeys and InertKeys of this Config; nothing is buffered here.
  Config& cfg_;
};

}  // namespace

// Typed decoders of the records. They live in this namespace (not an unnamed
// one) so the generic list decoder finds them by argument-dependent lookup.
Result<void> Decode(const Node& n, ACMEConfig& out) {
  // Has no Others handler, so a key this table lacks is not noted under brivel.tls.acme. The whole
  // record is inert: decodeTLS reaches it through Inert, which notes the acme key itself.
  return DecodeMapping(n, "brivel.tls.acme", Fields().Field("enabled", out.Enabled).Field("domains", out.Domains));
}

namespace {

// Stores the settings as written. Nothing in LoadConfigText checks the certificate and key paths
// afterwards.
Result<void> decodeTLS(const Node& n, TLSConfig& out, KeyNotes& notes) {
  return DecodeMapping(n, "brivel.tls",
                       Fields()
                           .Field("enabled", out.Enabled)
                           .Field("cert_file", out.CertFile)
                           .Field("key_file", out.KeyFile)
                           .Add("acme", notes.Inert("brivel.tls.acme", out.ACME))
                           .Others(notes.UnknownUnder("brivel.tls")));
}

// A null leaves the list as it was, while a sequence replaces it whole. Each entry is decoded in
// place, and the first entry that fails ends the walk with its error.
Result<void> decodeUpstreams(const Node& n, std::vector<UpstreamConfig>& out, KeyNotes& notes) {
  if (n.IsNull()) return Ok();
  if (n.kind != yaml::Kind::kSequence) return yaml::TypeError(n, "a list");
  // The list gets its full size before the loop because the field table keeps references into
  // out[i]; growing the vector during decoding could move the elements under them.
  out.assign(n.items.size(), UpstreamConfig{});
  for (size_t i = 0; i < n.items.size(); ++i) {
    // Entries are named by index, as their name may be missing or repeated at this point:
    // validateUpstreamNames checks that only after decoding. An unknown key in the second entry is
    // noted as "brivel.upstreams[1].key".
    const std::string path = fmt::format("brivel.upstreams[{}]", i);
    UpstreamConfig& u = out[i];
    // The description "an upstream" is also a key of kPaths in SettingKeys, which turns it into a
    // path. Change both together.
    auto r = DecodeMapping(*n.items[i], "an upstream",
                           Fields()
                               .Field("name", u.Name)
                               .Field("url", u.URL)
                               .Add("health_check", notes.Section(path + ".health_check", u.HealthCheck))
                               .Field("response_header_timeout", u.ResponseHeaderTimeout)
                               .Field("response_idle_timeout", u.ResponseIdleTimeout)
                               .Field("preserve_host", u.PreserveHost)
                               .Others(notes.UnknownUnder(path)));
    if (!r) return r;
  }
  return Ok();
}

Result<void> decodeEngine(const Node& n, EngineConfig& out, KeyNotes& notes) {
  return DecodeMapping(n, "brivel.engine",
                       Fields()
                           .Add("mode",
                                [&out](const NodePtr& v) {
                                  // The mode is read as plain text and then converted, so a
                                  // misspelt word is not a decoding error here. EngineMode keeps
                                  // the word, and validate can quote it next to the accepted ones.
                                  std::string word;
                                  auto r = yaml::Decode(*v, word);
                                  // A null leaves Mode alone, and LoadConfigText later sets an
                                  // empty mode to block.
                                  if (r && !v->IsNull()) out.Mode = word;
                                  return r;
                                })
                           .Field("anomaly_threshold", out.AnomalyThreshold)
                           .Field("max_body_size", out.MaxBodySize)
                           .Field("body_limit_action", out.BodyLimitActionWord)
                           .Field("max_body_fields", out.MaxBodyFields)
                           .Field("max_body_depth", out.MaxBodyDepth)
                           .Field("rules_dir", out.RulesDir)
                           .Add("owasp_crs", notes.Inert("brivel.engine.owasp_crs", out.OWASPCRS))
                           .Field("fail_closed", out.FailClosed)
                           .Field("dlp_max_response_bytes", out.DLPMaxResponseBytes)
                           .Field("dlp_max_buffered_bytes", out.DLPMaxBufferedBytes)
                           .Field("dlp_write_timeout", out.DLPWriteTimeout)
                           .Others(notes.UnknownUnder("brivel.engine")));
}

// Only default_zone applies its own defaults, in its UnmarshalYAML; the other two fields keep what
// the struct holds when their keys are absent.
Result<void> decodeRateLimit(const Node& n, RateLimitConfig& out, KeyNotes& notes) {
  return DecodeMapping(n, "brivel.rate_limit",
                       Fields()
                           .Field("enabled", out.Enabled)
                           .Field("redis_url", out.RedisURL)
                           .Add("default_zone", notes.Section("brivel.rate_limit.default_zone", out.DefaultZone))
                           .Others(notes.UnknownUnder("brivel.rate_limit")));
}

// The mode stays a word here. validateGeo turns it into the GeoMode that Describe reads.
Result<void> decodeGeo(const Node& n, GeoConfig& out, KeyNotes& notes) {
  return DecodeMapping(n, "brivel.geo",
                       Fields()
                           .Field("enabled", out.Enabled)
                           .Field("geoip_db", out.GeoIPDB)
                           .Field("asn_db", out.ASNDB)
                           .Field("mode", out.ModeWord)
                           .Field("countries", out.Countries)
                           .Field("asns", out.ASNs)
                           .Others(notes.UnknownUnder("brivel.geo")));
}

// Fills only the raw settings. Policy, Decode and Encoder are built from them in
// validateCompression, so they do not reflect the file until that has run.
Result<void> decodeCompression(const Node& n, CompressionConfig& out, KeyNotes& notes) {
  return DecodeMapping(n, "brivel.compression",
                       Fields()
                           .Field("enabled", out.Enabled)
                           .Field("encodings", out.Encodings)
                           .Field("gzip_level", out.GzipLevel)
                           .Field("brotli_quality", out.BrotliQuality)
                           .Field("min_size", out.MinSize)
                           .Field("types", out.Types)
                           .Field("decode_max_size", out.DecodeMaxSize)
                           .Field("decode_max_ratio", out.DecodeMaxRatio)
                           .Others(notes.UnknownUnder("brivel.compression")));
}

// The callbacks capture out and notes by reference, which holds because the table is a temporary
// that ends with this statement. A record with its own decode function, or an inline table, needs
// its Others handler to note unknown keys.
Result<void> decodeBrivel(const Node& n, BrivelConfig& out, KeyNotes& notes) {
  return DecodeMapping(
      n, "brivel",
      Fields()
          .Field("listen_addr", out.ListenAddr)
          .Add("tls", [&](const NodePtr& v) { return decodeTLS(*v, out.TLS, notes); })
          .Add("upstreams", [&](const NodePtr& v) { return decodeUpstreams(*v, out.Upstreams, notes); })
          .Add("engine", [&](const NodePtr& v) { return decodeEngine(*v, out.Engine, notes); })
          .Add("rate_limit", [&](const NodePtr& v) { return decodeRateLimit(*v, out.RateLimit, notes); })
          .Add("geo", [&](const NodePtr& v) { return decodeGeo(*v, out.Geo, notes); })
          .Add("bot",
               [&](const NodePtr& v) {
                 return DecodeMapping(*v, "brivel.bot",
                                      Fields()
                                          .Field("enabled", out.Bot.Enabled)
                                          .Field("secret", out.Bot.Secret)
                                          .Field("previous_secrets", out.Bot.PreviousSecrets)
                                          .Others(notes.UnknownUnder("brivel.bot")));
               })
          .Add("reporting",
               [&](const NodePtr& v) {
                 // Null returns early, since UnmarshalYAML would assign a fresh ReportingConfig
                 // over the present one.
                 if (v->IsNull()) return Ok();
                 // UnmarshalYAML decodes grpc_port as an ordinary field and has no KeyNotes, so
                 // the inert note has to be made here, from the mapping itself.
                 notes.InertIn(*v, "grpc_port", "brivel.reporting.grpc_port");
                 return UnmarshalYAML(*v, out.Reporting, notes.UnknownUnder("brivel.reporting"));
               })
          .Add("metrics",
               [&](const NodePtr& v) {
                 return DecodeMapping(*v, "brivel.metrics",
                                      Fields()
                                          .Field("enabled", out.Metrics.Enabled)
                                          .Field("listen_addr", out.Metrics.ListenAddr)
                                          .Field("path", out.Metrics.Path)
                                          .Others(notes.UnknownUnder("brivel.metrics")));
               })
          .Add("logging",
               [&](const NodePtr& v) {
                 return DecodeMapping(*v, "brivel.logging",
                                      Fields()
                                          .Add("level", notes.Inert("brivel.logging.level", out.Logging.Level))
                                          .Field("format", out.Logging.FormatWord)
                                          .Others(notes.UnknownUnder("brivel.logging")));
               })
          .Add("proxy",
               [&](const NodePtr& v) {
                 return DecodeMapping(*v, "brivel.proxy",
                                      Fields()
                                          .Field("trusted_proxies", out.Proxy.TrustedProxies)
                                          .Field("rewrite_redirects", out.Proxy.RewriteRedirects)
                                          .Others(notes.UnknownUnder("brivel.proxy")));
               })
          .Add("compression", [&](const NodePtr& v) { return decodeCompression(*v, out.Compression, notes); })
          .Add("websocket",
               [&](const NodePtr& v) {
                 return DecodeMapping(*v, "brivel.websocket",
                                      Fields()
                                          .Field("enabled", out.WebSocket.Enabled)
                                          .Field("idle_timeout", out.WebSocket.IdleTimeout)
                                          .Field("max_message_size", out.WebSocket.MaxMessageSize)
                                          .Others(notes.UnknownUnder("brivel.websocket")));
               })
          .Add("dlp",
               [&](const NodePtr& v) {
                 // The node is kept undecoded, so errors and unknown keys inside the dlp section
                 // do not show up while this function runs.
                 out.DLP = v;
                 return Ok();
               })
          .Others(notes.UnknownUnder("brivel")));
}

}  // namespace

namespace {

// An empty document is valid and leaves the Config with its initial values; LoadConfigText then
// fills in defaults. The top table has no Others handler, so a key beside "brivel" is not added to
// UnknownKeys.
Result<void> decodeDocument(std::string_view text, Config& out) {
  auto root = yaml::Parse(text);
  if (!root) return root.error();
  if (!*root) return Ok();  // empty document
  KeyNotes notes(out);
  return DecodeMapping(**root, "the configuration",
                       Fields().Add("brivel", [&](const NodePtr& v) { return decodeBrivel(*v, out.Brivel, notes); }));
}

// Only empty text selects the default. A duration written as zero is passed on as zero, which is
// why callers such as LoadConfigText still check the range.
Result<Duration> durationOrDefault(const std::string& text, Duration def) {
  if (text.empty()) return def;
  return ParseDuration(text);
}

// Compares plain ASCII ranges, so the result does not depend on the locale. A digit may come
// first: InterpolateEnv reads "$1" as the variable named 1.
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parsed once, on the first call, and then shared. The parse results are dereferenced unchecked,
// so an entry added here must be a valid prefix.
const std::vector<netip::Prefix>& privateRanges() {
  static const std::vector<netip::Prefix> kRanges = [] {
    std::vector<netip::Prefix> out;
    for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"}) {
      out.push_back(*netip::ParsePrefix(text));
    }
    return out;
  }();
  return kRanges;
}

}  // namespace

// Lists the settings in the order the decoders first ask for them, by listening to their field
// tables rather than keeping a second list. A new nested record must be added to the skeleton
// document below, or its table is never consulted; if its description is not its path, it needs an
// entry in kPaths too.
std::vector<std::string> SettingKeys() {
  // Records whose description is not their path.
  static const std::map<std::string_view, std::string_view> kPaths = {
      {"the configuration", ""},
      {"an upstream", "brivel.upstreams[]"},
      {"a health check", "brivel.upstreams[].health_check"},
  };
  std::vector<std::string> out;
  yaml::SetKeyListener([&out](std::string_view what, std::string_view key) {
    // For example, "an upstream" with key "url" gives "brivel.upstreams[].url", while "brivel.geo"
    // has no entry and is used as the path itself.
    const auto it = kPaths.find(what);
    const std::string_view path = it != kPaths.end() ? it->second : what;
    std::string full = path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
    // The same key may be reported more than once; only its first appearance is kept.
    if (std::find(out.begin(), out.end(), full) == out.end()) out.push_back(std::move(full));
  });
  // Every record present once, so every table is consulted.
  Config cfg;
  (void)decodeDocument(
      "brivel: {tls: {acme: {}}, upstreams: [{health_check: {}}], engine: {}, rate_limit: {default_zone: {}}, "
      "geo: {}, bot: {}, reporting: {}, metrics: {}, logging: {}, proxy: {}, compression: {}, websocket: {}, dlp: {}}",
      cfg);
  // The listener refers to the local list, so it must be removed before this function returns; a
  // later decode would otherwise write through a dangling reference.
  yaml::SetKeyListener({});
  // The root table has the empty path, so its one key arrives as plain "brivel". That is the
  // enclosing record, not a setting.
  std::erase_if(out, [](const std::string& k) { return k == "brivel"; });
  return out;
}

// Both spellings of a unit are powers of 1024: "10 MB" and "10MiB" each give 10 * 1048576 =
// 10485760. Units are matched by exact case, and a negative number, a fraction or a missing number
// is an error.
Result<int64_t> ParseByteSize(std::string_view text) {
  // The empty unit matches any text, so it must stay last; placed earlier it would take "10KB" and
  // fail on the letters.
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"KiB", 1 << 10}, {"MiB", 1 << 20}, {"GiB", 1 << 30}, {"KB", 1 << 10}, {"MB", 1 << 20}, {"GB", 1 << 30}, {"", 1},
  };
  const std::string_view t = TrimSpace(text);
  for (const auto& [unit, scale] : kUnits) {
    // At least one character must precede the unit. So "KB" alone falls through to the empty unit
    // and fails as a number, and empty text matches no unit at all.
    if (t.size() <= unit.size() || t.substr(t.size() - unit.size()) != unit) continue;
    std::string_view digits = TrimSpace(t.substr(0, t.size() - unit.size()));
    int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Comparing ptr with the end refuses leftovers such as the ".5" of "1.5MB". The division tests
    // for overflow before multiplying: with GiB the largest number accepted is 8589934591, as one
    // more would give 2^63.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 0 ||
        n > INT64_MAX / scale) {
      // The first unit that matches decides. Trying the remaining ones could not make a bad number
      // valid, so the loop ends and the common error is returned.
      break;
    }
    return n * scale;
  }
  return Errorf("{} is not a size (a byte count, or a number with KB, MB, GB, KiB, MiB or GiB)", Quote(text));
}

// The text is kept only for a word that is not in the table, so that validate can quote it; a
// known word is represented by its kind alone.
EngineMode::EngineMode(std::string_view word) : kind_(kEngineModeWords.find(word)) {
  if (!kind_) unknown_ = word;
}

std::ostream& operator<<(std::ostream& os, const EngineMode& m) { return os << m.word(); }

// An explicit fail_closed wins in either direction. Without one, the engine fails closed in block
// mode only, so the answer depends on Mode having been defaulted.
bool EngineConfig::FailClosedEnabled() const {
  return FailClosed.has_value() ? *FailClosed : Mode == EngineModeKind::kBlock;
}

// Stops at the first problem and changes nothing. It expects the defaults of LoadConfigText to be
// in place: a DLP limit still at zero would be refused as below the minimum.
Result<void> EngineConfig::validate() const {
  auto fail = [](const std::string& detail) {
    return Error::Wrap(ErrInvalidEngineConfig.message() + ": " + detail, ErrInvalidEngineConfig);
  };
  if (!Mode.kind()) {
    std::string words;
    for (std::string_view w : kEngineModeWords.words) words += (words.empty() ? "" : ", ") + std::string(w);
    return fail(fmt::format("mode {} is not one of {}", Quote(Mode.word()), words));
  }
  if (DLPMaxResponseBytes < 0) return fail("dlp_max_response_bytes must not be negative");
  if (DLPMaxResponseBytes < kMinDLPMaxResponseBytes) {
    return fail(fmt::format("dlp_max_response_bytes {} is below the minimum {}", DLPMaxResponseBytes,
                            kMinDLPMaxResponseBytes));
  }
  if (DLPMaxBufferedBytes < 0) return fail("dlp_max_buffered_bytes must not be negative");
  // Halving the right side avoids the overflow that doubling the left could cause. With a response
  // limit of 65536, a buffer of 131072 passes, while 131071 halves to 65535 and is refused.
  if (DLPMaxResponseBytes > DLPMaxBufferedBytes / 2) {
    return fail(fmt::format("dlp_max_buffered_bytes {} must be at least twice dlp_max_response_bytes {}",
                            DLPMaxBufferedBytes, DLPMaxResponseBytes));
  }
  if (DLPWriteTimeout < Duration::zero()) return fail("dlp_write_timeout must not be negative");
  // An empty size means the default and is skipped. LoadConfigText parses the same text again
  // without checking the result, and relies on this check having passed.
  if (!MaxBodySize.empty()) {
    auto n = ParseByteSize(MaxBodySize);
    if (!n) return fail("brivel.engine.max_body_size: " + n.error().message());
    if (*n <= 0 || *n > kMaxMaxBodyBytes) {
      return fail(fmt::format("brivel.engine.max_body_size {} must be between 1 byte and 1GiB", Quote(MaxBodySize)));
    }
  }
  if (MaxBodyFields < 0 || MaxBodyFields > kMaxMaxBodyFields) {
    return fail(fmt::format("brivel.engine.max_body_fields {} must be between 0 (the default) and {}", MaxBodyFields,
                            kMaxMaxBodyFields));
  }
  if (MaxBodyDepth < 0 || MaxBodyDepth > kMaxMaxBodyDepth) {
    return fail(fmt::format("brivel.engine.max_body_depth {} must be between 0 (the default) and {}", MaxBodyDepth,
                            kMaxMaxBodyDepth));
  }
  // An empty word is accepted and ends up as reject in LoadConfigText.
  if (!BodyLimitActionWord.empty() && BodyLimitActionWord != "reject" && BodyLimitActionWord != "forward") {
    return fail(fmt::format("brivel.engine.body_limit_action {} is not one of reject, forward",
                            Quote(BodyLimitActionWord)));
  }
  return Ok();
}

// Decodes into locals and assigns out only at the end, so a failed record leaves out unchanged. On
// success the record is rebuilt from kDefaultHealthCheck, whatever out held before.
Result<void> UnmarshalYAML(const Node& n, HealthCheckConfig& out, const KeyFn& unknown) {
  std::string path, interval, timeout;
  int64_t healthy = 0, unhealthy = 0;
  if (auto r = DecodeMapping(n, "a health check",
                             Fields()
                                 .Field("path", path)
                                 .Field("interval", interval)
                                 .Field("timeout", timeout)
                                 .Field("healthy_threshold", healthy)
                                 .Field("unhealthy_threshold", unhealthy)
                                 .Others(unknown));
      !r) {
    return r;
  }
  HealthCheckConfig hc = kDefaultHealthCheck;
  // Empty text, and below a threshold of zero or less, count as not set and keep the default.
  if (!path.empty()) hc.Path = path;
  auto iv = durationOrDefault(interval, hc.Interval);
  if (!iv) return iv.error();
  hc.Interval = *iv;
  auto to = durationOrDefault(timeout, hc.Timeout);
  if (!to) return to.error();
  hc.Timeout = *to;
  if (healthy > 0) hc.HealthyThreshold = healthy;
  if (unhealthy > 0) hc.UnhealthyThreshold = unhealthy;
  out = hc;
  return Ok();
}

// Requests and Burst decode directly into a fresh DefaultZoneLimit, so absent keys keep the
// defaults of the struct. The window takes a detour through text, because empty must mean the
// default; a window that is not positive is refused later, in LoadConfigText.
Result<void> UnmarshalYAML(const Node& n, DefaultZoneLimit& out, const KeyFn& unknown) {
  std::string window;
  DefaultZoneLimit lim;
  if (auto r = DecodeMapping(n, "brivel.rate_limit.default_zone",
                             Fields()
                                 .Field("requests", lim.Requests)
                                 .Field("window", window)
                                 .Field("burst", lim.Burst)
                                 .Others(unknown));
      !r) {
    return r;
  }
  auto w = durationOrDefault(window, lim.Window);
  if (!w) return w.error();
  lim.Window = *w;
  out = lim;
  return Ok();
}

// Starts from a fresh ReportingConfig and replaces out only on success. The batch size goes
// through a local so that zero or a negative number leaves the default in place.
Result<void> UnmarshalYAML(const Node& n, ReportingConfig& out, const KeyFn& unknown) {
  std::string flush;
  ReportingConfig rep;
  int64_t batchSize = 0;
  if (auto r = DecodeMapping(n, "brivel.reporting",
                             Fields()
                                 .Field("grpc_endpoint", rep.GRPCEndpoint)
                                 .Field("grpc_port", rep.GRPCPort)
                                 .Field("batch_size", batchSize)
                                 .Field("flush_interval", flush)
                                 .Others(unknown));
      !r) {
    return r;
  }
  if (batchSize > 0) rep.BatchSize = batchSize;
  auto f = durationOrDefault(flush, rep.FlushInterval);
  if (!f) return f.error();
  rep.FlushInterval = *f;
  out = rep;
  return Ok();
}

// Replaces $NAME and ${NAME} in a single pass over the raw text, before any YAML is parsed, so
// references inside comments and quoted strings are replaced as well. Inserted values are not
// scanned again, and an unset variable becomes nothing. There is no escape: "$$A" gives a "$"
// followed by the value of A.
std::string InterpolateEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    // A next of zero means no reference was found. It cannot be confused with a real match, which
    // ends at least two characters after i.
    size_t nameStart = 0;
    size_t nameEnd = 0;
    size_t next = 0;
    if (i + 1 < text.size() && text[i + 1] == '{') {
      size_t j = i + 2;
      while (j < text.size() && isWordChar(text[j])) ++j;
      // The braces must hold a non-empty name of word characters and be closed. "${A-b}" and "${}"
      // do not qualify and are copied as they are.
      if (j > i + 2 && j < text.size() && text[j] == '}') {
        nameStart = i + 2;
        nameEnd = j;
        next = j + 1;
      }
    }
    // After a failed "${" this finds nothing either, because "{" is not a word character, so the
    // text falls through to the literal copy. For "$HOST:80" the name ends before the colon.
    if (next == 0) {
      size_t j = i + 1;
      while (j < text.size() && isWordChar(text[j])) ++j;
      if (j > i + 1) {
        nameStart = i + 1;
        nameEnd = j;
        next = j;
      }
    }
    if (next == 0) {
      // Copies only the "$"; the characters after it are looked at again as ordinary text.
      out += text[i++];
      continue;
    }
    // getenv needs a terminated string, which a view into the middle of the text does not provide.
    const std::string name(text.substr(nameStart, nameEnd - nameStart));
    if (const char* v = std::getenv(name.c_str())) out += v;
    i = next;
  }
  return out;
}

// Reduces a decoding error to its line number. Any content of the file that the message quotes,
// which may include interpolated environment values, is dropped along the way.
Error yamlError(const Error& err) {
  const std::string& m = err.message();
  for (size_t pos = m.find("line "); pos != std::string::npos; pos = m.find("line ", pos + 1)) {
    size_t j = pos + 5;
    int64_t n = 0;
    bool any = false;
    bool overflow = false;
    while (j < m.size() && m[j] >= '0' && m[j] <= '9') {
      any = true;
      // Digits are still consumed once the number passes INT32_MAX, but n stops growing, so the
      // int64_t itself cannot overflow.
      if (!overflow) n = n * 10 + (m[j] - '0');
      overflow = overflow || n > INT32_MAX;
      ++j;
    }
    if (!any) continue;
    if (!overflow && n > 0) return Errorf("invalid YAML configuration near line {}", n);
    break;  // only the first "line <digits>" counts
  }
  return Error("invalid YAML configuration");
}

Result<void> CheckTrustedPrefix(const netip::Prefix& p) {
  netip::Addr a = p.Address();
  int bits = p.Bits();
  if (a.Is4In6()) {
    if (bits < 96) return Errorf("prefix {} is too wide", Quote(p.String()));
    a = a.Unmap();
    bits -= 96;
  }
  const bool v4 = a.Is4();
  const int minAnywhere = v4 ? 16 : 32;
  const int minPrivate = v4 ? 8 : 16;
  if (bits >= minAnywhere) return Ok();
  if (bits >= minPrivate) {
    for (const netip::Prefix& r : privateRanges()) {
      if (r.Address().Is4() == v4 && r.Bits() <= bits && r.Contains(a)) return Ok();
    }
  }
  // These numbers repeat minAnywhere and minPrivate for both families; keep them in step.
  return Errorf("prefix {} is too wide (minimum /{} for IPv4 or /{} for IPv6, or /{} and /{} inside a private range)",
                Quote(p.String()), 16, 32, 8, 16);
}

// Only checks the entries and leaves the strings as written, so surrounding space is accepted here
// but still present for whoever reads them later.
Result<void> validateTrustedProxies(const std::vector<std::string>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = TrimSpace(entries[i]);
    auto wrap = [&](const Error& e) {
      return Error::Wrap(fmt::format("brivel.proxy.trusted_proxies[{}]: {}", i, e.message()), e);
    };
    // Without a slash the entry is a single address, so there is no width to check.
    if (entry.find('/') == std::string_view::npos) {
      if (auto a = netip::ParseAddr(entry); !a) return wrap(a.error());
      continue;
    }
    auto p = netip::ParsePrefix(entry);
    if (!p) return wrap(p.error());
    if (auto r = CheckTrustedPrefix(*p); !r) return wrap(r.error());
  }
  return Ok();
}

Result<void> validateUpstreamNames(const std::vector<UpstreamConfig>& upstreams) {
  // The views point into the names of the upstreams, which stay in place for the length of the
  // loop.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < upstreams.size(); ++i) {
    const UpstreamConfig& u = upstreams[i];
    if (u.Name.empty()) return Errorf("brivel.upstreams[{}]: name must not be empty", i);
    // The insert is both test and record: it reports false when the name was already there. The
    // comparison is exact, so names differing only in case are distinct.
    if (!seen.insert(u.Name).second) return Errorf("brivel.upstreams[{}]: duplicate upstream name", i);
    if (!ParseURLReference(u.URL)) return Errorf("brivel.upstreams[{}]: url cannot be parsed", i);
    // Zero passes for both timeouts; only negative values are refused.
    if (u.ResponseHeaderTimeout < Duration::zero() || u.ResponseIdleTimeout < Duration::zero()) {
      return Errorf("brivel.upstreams[{}]: response timeouts must not be negative", i);
    }
  }
  return Ok();
}

Result<void> validateMetricsPath(const MetricsConfig& m) {
  // The path is only a route when the listener exists; empty means the default.
  if (!m.Enabled || m.Path.empty()) return Ok();
  // Reading the first character relies on the empty path having returned above. The two reserved
  // names are matched exactly.
  if (m.Path[0] != '/' || m.Path == "/healthz" || m.Path == "/readyz") {
    return Errorf("brivel.metrics.path {} must start with \"/\" and must not be \"/healthz\" or \"/readyz\"",
                  Quote(m.Path));
  }
  return Ok();
}

bool IsCountryCode(std::string_view code) {
  // Officially assigned ISO 3166-1 alpha-2 codes, and "XK" (Kosovo), which
  // GeoIP databases use. Reserved codes such as "UK" and "EU" are not
  // countries a database answers with, so a list naming them would never
  // match.
  static constexpr std::string_view kCodes =
      "AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY "
      "BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK "
      "FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR "
      "IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK "
      "ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM "
      "PN PR PS PT PW PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF "
      "TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS XK YE YT ZA ZM ZW";
  // Codes must be written in upper case; "de" is refused instead of being converted.
  if (code.size() != 2 || code[0] < 'A' || code[0] > 'Z' || code[1] < 'A' || code[1] > 'Z') return false;
  // Each code takes three characters with its space, so stepping by three compares whole codes and
  // never the end of one with the start of the next. That is why each literal above except the
  // last must end in a space. The bound i + 2 lets the last code match without a space after it.
  for (size_t i = 0; i + 2 <= kCodes.size(); i += 3) {
    if (kCodes.substr(i, 2) == code) return true;
  }
  return false;
}

// Gives one line such as "deny countries [FR DE] asns [64500]". It reads Mode, not ModeWord, so it
// is right only after validateGeo has run.
std::string GeoConfig::Describe() const {
  if (!HasPolicy()) return "none";
  std::vector<std::string> asns;
  for (int64_t a : ASNs) asns.push_back(std::to_string(a));
  return fmt::format("{} countries [{}] asns [{}]", Mode == GeoMode::kAllow ? "allow" : "deny", Join(Countries, " "),
                     Join(asns, " "));
}

// Sets Mode from its word, with empty meaning deny, and then checks the lists. The lists are
// checked even when geo is disabled; only the need for a database depends on Enabled.
Result<void> validateGeo(GeoConfig& g) {
  if (g.ModeWord.empty() || g.ModeWord == "deny") {
    g.Mode = GeoMode::kDeny;
  } else if (g.ModeWord == "allow") {
    g.Mode = GeoMode::kAllow;
  } else {
    return Errorf("brivel.geo.mode {} is not one of deny, allow", Quote(g.ModeWord));
  }
  for (size_t i = 0; i < g.Countries.size(); ++i) {
    if (!IsCountryCode(g.Countries[i])) {
      return Errorf("brivel.geo.countries[{}]: {} is not an ISO 3166-1 alpha-2 country code in upper case",
                    i, Quote(g.Countries[i]));
    }
  }
  for (size_t i = 0; i < g.ASNs.size(); ++i) {
    if (g.ASNs[i] <= 0 || g.ASNs[i] > kMaxASN) {
      return Errorf("brivel.geo.asns[{}]: {} is not an autonomous system number (1 to {})", i, g.ASNs[i], kMaxASN);
    }
  }
  if (g.Enabled && g.HasPolicy() && g.GeoIPDB.empty()) {
    return Error("brivel.geo.geoip_db must name a database when a geo policy (countries, asns or mode allow) is set");
  }
  return Ok();
}

// Writes MaxMessageBytes from the text when there is one; otherwise the value already in the
// struct stays and goes through the same range check.
Result<void> validateWebSocket(WebSocketConfig& w) {
  // Zero is refused here, unlike the upstream response timeouts, where it passes.
  if (w.IdleTimeout <= Duration::zero()) {
    return Error("brivel.websocket.idle_timeout must be positive");
  }
  if (!w.MaxMessageSize.empty()) {
    auto n = ParseByteSize(w.MaxMessageSize);
    if (!n) return Errorf("brivel.websocket.max_message_size: {}", n.error().message());
    w.MaxMessageBytes = *n;
  }
  // Below a control frame's 125 bytes nothing useful fits; above 64 MiB one
  // connection could hold more than the whole DLP budget.
  if (w.MaxMessageBytes < 125 || w.MaxMessageBytes > (int64_t{64} << 20)) {
    return Errorf("brivel.websocket.max_message_size {} is not between 125 bytes and 64MiB", Quote(w.MaxMessageSize));
  }
  return Ok();
}

// Checks the settings and builds Policy, Decode and Encoder from them. Policy is written in place
// as the checks go, so after an error it is half built and must not be used; LoadConfigText drops
// the whole Config in that case.
Result<void> validateCompression(CompressionConfig& c) {
  compress::CompressionPolicy& p = c.Policy;
  p.enabled = c.Enabled;
  // A default CompressionPolicy starts with brotli and gzip enabled. Without this reset, a list
  // naming only one of them would leave the other on. An empty list leaves no coding at all.
  p.codings = {};
  for (size_t i = 0; i < c.Encodings.size(); ++i) {
    const auto coding = compress::ParseCoding(c.Encodings[i]);
    // ParseCoding alone is too lenient: it also takes "GZIP" and "x-gzip", which the comparison
    // with the canonical name refuses. The last test refuses "deflate" and "identity", which are
    // known codings but not ones offered to clients.
    if (!coding || CodingName(*coding) != c.Encodings[i] || !compress::kResponseCodings.Has(*coding)) {
      return Errorf("brivel.compression.encodings[{}]: {} is not one of br, gzip", i, Quote(c.Encodings[i]));
    }
    p.codings.Add(*coding);
  }
  if (c.GzipLevel < 1 || c.GzipLevel > 9) {
    return Errorf("brivel.compression.gzip_level {} is not between 1 and 9", c.GzipLevel);
  }
  if (c.BrotliQuality < 0 || c.BrotliQuality > 11) {
    return Errorf("brivel.compression.brotli_quality {} is not between 0 and 11", c.BrotliQuality);
  }
  auto types = compress::MediaTypeList::Parse(c.Types);
  // No separator is added, since the message from Parse identifies the entry by its index and is
  // joined directly to the key.
  if (!types) return Error("brivel.compression.types" + types.error().message());
  p.types = std::move(*types);
  // Empty text gives the default, and a parse error gets the full key in front. Ranges are left to
  // the caller, as the two sizes differ: min_size may be zero, decode_max_size may not go below 1
  // MiB.
  auto size = [](const std::string& text, int64_t def, std::string_view key) -> Result<int64_t> {
    if (text.empty()) return def;
    auto n = ParseByteSize(text);
    if (!n) return Errorf("brivel.compression.{}: {}", key, n.error().message());
    return *n;
  };
  // The 1024 repeats the initial value of CompressionPolicy::minBytes; change both together.
  auto minBytes = size(c.MinSize, 1024, "min_size");
  if (!minBytes) return minBytes.error();
  p.minBytes = *minBytes;
  auto maxBytes = size(c.DecodeMaxSize, compress::kDefaultDecodeMaxBytes, "decode_max_size");
  if (!maxBytes) return maxBytes.error();
  if (*maxBytes < (int64_t{1} << 20)) {
    return Errorf("brivel.compression.decode_max_size {} is below the minimum 1MiB", Quote(c.DecodeMaxSize));
  }
  if (c.DecodeMaxRatio < 10) {
    return Errorf("brivel.compression.decode_max_ratio {} is below the minimum 10", c.DecodeMaxRatio);
  }
  c.Decode = {*maxBytes, c.DecodeMaxRatio};
  // The narrowing casts lose nothing, because the levels were limited above to 1 to 9 and 0 to 11.
  c.Encoder.gzipLevel = static_cast<int>(c.GzipLevel);
  c.Encoder.brotliQuality = static_cast<int>(c.BrotliQuality);
  return Ok();
}

namespace {

// The word stays in FormatWord and the typed Format is derived from it; empty means text.
Result<void> validateLogging(LoggingConfig& l) {
  if (l.FormatWord.empty() || l.FormatWord == "text") {
    l.Format = LogFormat::kText;
  } else if (l.FormatWord == "json") {
    l.Format = LogFormat::kJSON;
  } else {
    return Errorf("brivel.logging.format {} is not one of text, json", Quote(l.FormatWord));
  }
  return Ok();
}

}  // namespace

// Returns either a complete Config or the first error. Decoding errors are cut down by yamlError,
// while those of the validators are returned with their full text, including the key concerned.
Result<Config> LoadConfigText(std::string_view raw) {
  const std::string text = InterpolateEnv(raw);
  Config cfg;
  if (auto r = decodeDocument(text, cfg); !r) return yamlError(r.error());
  BrivelConfig& b = cfg.Brivel;
  if (auto r = validateTrustedProxies(b.Proxy.TrustedProxies); !r) return r.error();
  if (auto r = validateUpstreamNames(b.Upstreams); !r) return r.error();

  if (b.ListenAddr.empty()) b.ListenAddr = kDefaultListenAddr;
  EngineConfig& e = b.Engine;
  // The engine defaults must come before e.validate(), which refuses an unset mode and DLP limits
  // of zero.
  if (e.Mode.empty()) e.Mode = EngineModeKind::kBlock;
  if (e.AnomalyThreshold <= 0) e.AnomalyThreshold = kDefaultAnomalyThreshold;
  if (e.RulesDir.empty()) e.RulesDir = "./rules/";
  // Only an exact zero is replaced. A negative DLP value is kept so that validate can refuse it,
  // whereas a negative anomaly threshold above simply becomes the default.
  if (e.DLPMaxResponseBytes == 0) e.DLPMaxResponseBytes = kDefaultDLPMaxResponseBytes;
  if (e.DLPMaxBufferedBytes == 0) e.DLPMaxBufferedBytes = kDefaultDLPMaxBufferedBytes;
  if (e.DLPWriteTimeout == Duration::zero()) e.DLPWriteTimeout = kDefaultDLPWriteTimeout;

  if (auto r = e.validate(); !r) return r.error();
  // A window of zero would expire every entry at once: a limit that limits
  // nothing. Absent or empty means the default.
  if (b.RateLimit.DefaultZone.Window <= Duration::zero()) {
    return Errorf("brivel.rate_limit.default_zone.window {} must be positive",
                  Quote(FormatDuration(b.RateLimit.DefaultZone.Window)));
  }
  // Dereferencing the parse result is valid only because e.validate() has already parsed the same
  // text and checked its range.
  e.MaxBodyBytes = e.MaxBodySize.empty() ? kDefaultMaxBodyBytes : *ParseByteSize(e.MaxBodySize);
  // Any word other than "forward" gives reject; validate has already limited the choice to that,
  // "reject" or empty.
  e.OnBodyLimit = e.BodyLimitActionWord == "forward" ? BodyLimitAction::kForward : BodyLimitAction::kReject;
  if (auto r = validateGeo(b.Geo); !r) return r.error();
  if (auto r = validateLogging(b.Logging); !r) return r.error();
  if (auto r = validateCompression(b.Compression); !r) return r.error();
  if (auto r = validateWebSocket(b.WebSocket); !r) return r.error();
  // The metrics defaults are filled in even when metrics are disabled, and before the path check,
  // so the check sees the path that will be used.
  if (b.Metrics.ListenAddr.empty()) b.Metrics.ListenAddr = kDefaultMetricsAddr;
  if (b.Metrics.Path.empty()) b.Metrics.Path = kDefaultMetricsPath;
  if (auto r = validateMetricsPath(b.Metrics); !r) return r.error();
  return cfg;
}

// A file that cannot be read gives the error of ReadFile unchanged; the rest is the same path as
// for text already in memory.
Result<Config> LoadConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  return LoadConfigText(*text);
}

}  // namespace brivel::config
