/*
 * Splits header field values into trimmed items and derives three results from them: the coding a
 * client gets, whether a response body should be coded, and the Vary value to send.
 * NegotiateCoding collects one weight per slot from all field values and chooses only afterwards,
 * since a later element can lower a weight or bring in "*". Media type entries are checked and
 * lower-cased once, in MediaTypeList::Parse, and MatchesMediaType then compares a response's type
 * with them. The default type list is the only state that outlives a call; it is built on first
 * use and only read after that.
 */
#include "compress/coding.hpp"

#include <algorithm>
#include <array>

#include "base/strings.hpp"

namespace brivel::compress {

namespace {

// Optional white space of a header field: spaces and tabs only.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  // The size test must come first: this form of std::equal reads as many characters from b as a
  // has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool tokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}

template <typename F>
void forEachItem(std::string_view list, char sep, F&& f) {
  size_t pos = 0;
  // The <= yields a last empty item after a trailing separator, and one empty item for an empty
  // list, so callbacks must cope with empty text. "gzip," gives "gzip" (pos 0), then "" (pos 5),
  // and ends at pos 6.
  while (pos <= list.size()) {
    size_t end = list.find(sep, pos);
    if (end == std::string_view::npos) end = list.size();
    f(trimOWS(list.substr(pos, end - pos)));
    pos = end + 1;
  }
}

// A weight in thousandths: "0", "0.5", "0.125", "1", "1.000"; nothing
// for anything else (RFC 9110 12.4.2).
std::optional<int> parseWeight(std::string_view v) {
  // Five characters are "0." plus three decimals, so scale below never runs out before the digits
  // do.
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  const bool one = v[0] == '1';
  int q = one ? 1000 : 0;
  if (v.size() == 1) return q;
  if (v[1] != '.') return std::nullopt;
  int scale = 100;
  for (char c : v.substr(2)) {
    // After a leading 1 only zeros may follow, which keeps the result within 0 to 1000.
    if (c < '0' || c > '9' || (one && c != '0')) return std::nullopt;
    // "0.125" adds 100, 20 and 5 to reach 125; "0." has no digits to add and stays 0.
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

// Index into the weights table: the three codings a client may name,
// identity, and "*".
enum Slot : size_t { kSlotGzip, kSlotBrotli, kSlotDeflate, kSlotIdentity, kSlotAny, kSlots };

std::optional<Slot> slotOf(std::string_view coding) {
  // ParseCoding does not know "*", so it has to be caught before that call.
  if (coding == "*") return kSlotAny;
  const auto c = ParseCoding(coding);
  if (!c) return std::nullopt;
  switch (*c) {
    case Coding::kGzip: return kSlotGzip;
    case Coding::kBrotli: return kSlotBrotli;
    case Coding::kDeflate: return kSlotDeflate;
    case Coding::kIdentity: return kSlotIdentity;
  }
  return std::nullopt;
}

}  // namespace

// Does not trim: " gzip" is unknown here, so NegotiateCoding strips the space first. Both gzip
// names give one Coding and therefore share one weight.
std::optional<Coding> ParseCoding(std::string_view token) {
  if (equalFold(token, "gzip") || equalFold(token, "x-gzip")) return Coding::kGzip;
  if (equalFold(token, "br")) return Coding::kBrotli;
  if (equalFold(token, "deflate")) return Coding::kDeflate;
  if (equalFold(token, "identity")) return Coding::kIdentity;
  return std::nullopt;
}

std::string_view CodingName(Coding c) {
  switch (c) {
    case Coding::kGzip: return "gzip";
    case Coding::kBrotli: return "br";
    case Coding::kDeflate: return "deflate";
    case Coding::kIdentity: return "identity";
  }
  return "identity";
}

Coding NegotiateCoding(const std::vector<std::string_view>& acceptEncoding, CodingSet enabled) {
  if (acceptEncoding.empty()) return Coding::kIdentity;
  // -1: not named.
  std::array<int, kSlots> weight;
  // Zero cannot mark an unnamed coding, because "q=0" is an explicit refusal that "*" must not
  // replace.
  weight.fill(-1);
  for (std::string_view value : acceptEncoding) {
    forEachItem(value, ',', [&](std::string_view element) {
      if (element.empty()) return;
      const size_t semi = element.find(';');
      const auto slot = slotOf(trimOWS(element.substr(0, semi)));
      if (!slot) return;
      int q = 1000;
      bool malformed = false;
      if (semi != std::string_view::npos) {
        // "gzip;" hands the callback one empty parameter, whose empty name marks the element
        // malformed.
        forEachItem(element.substr(semi + 1), ';', [&](std::string_view param) {
          const size_t eq = param.find('=');
          const std::string_view name = trimOWS(param.substr(0, eq));
          if (!equalFold(name, "q")) {
            // Other parameters mean nothing to a content coding, but a
            // broken one makes the element suspect.
            malformed = malformed || name.empty() || !std::all_of(name.begin(), name.end(), tokenChar);
            return;
          }
          const auto w = eq == std::string_view::npos ? std::nullopt : parseWeight(trimOWS(param.substr(eq + 1)));
          if (w) {
            q = *w;
          } else {
            malformed = true;
          }
        });
      }
      // A dropped element leaves its slot untouched, so in "br;q=x, *;q=0.5" brotli still gets 500
      // from "*".
      if (malformed) return;
      int& w = weight[*slot];
      w = w < 0 ? q : std::min(w, q);
    });
  }
  // With neither the coding nor "*" named this gives -1, which can never beat the starting
  // bestWeight of 0.
  auto weightOf = [&](Slot s) { return weight[s] >= 0 ? weight[s] : weight[kSlotAny]; };
  // Preference on equal weights, best first.
  static constexpr std::pair<Coding, Slot> kPreference[] = {{Coding::kBrotli, kSlotBrotli},
                                                           {Coding::kGzip, kSlotGzip}};
  Coding best = Coding::kIdentity;
  int bestWeight = 0;
  for (const auto& [coding, slot] : kPreference) {
    if (!enabled.Has(coding)) continue;
    const int w = weightOf(slot);
    // Strictly greater, so a tie keeps the earlier entry of kPreference and a weight of 0 is never
    // chosen. "gzip;q=0.8, *;q=0.5" gives brotli 500, then gzip wins with 800.
    if (w > bestWeight) {
      best = coding;
      bestWeight = w;
    }
  }
  // Identity wins only when weighted explicitly above the best coding; left
  // unnamed it is acceptable but least preferred.
  if (best != Coding::kIdentity && weight[kSlotIdentity] > bestWeight) return Coding::kIdentity;
  return best;
}

Result<MediaTypeList> MediaTypeList::Parse(const std::vector<std::string>& entries) {
  MediaTypeList out;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& e = entries[i];
    // Rejecting empty entries here also guards the front() calls, below and in MatchesMediaType.
    // The first bad entry fails the whole list.
    const bool chars = !e.empty() && std::all_of(e.begin(), e.end(), [](char c) { return tokenChar(c) || c == '/'; });
    const bool shape = chars && (e.front() == '+' ? e.size() > 1 && e.find('/') == std::string::npos
                                        : std::count(e.begin(), e.end(), '/') == 1 && e.front() != '/' &&
                                              e.back() != '/');
    if (!shape) {
      return Errorf("[{}]: {} is not a media type (\"type/subtype\", \"type/*\" or \"+suffix\")", i, Quote(e));
    }
    out.entries_.push_back(ToLowerASCII(e));
  }
  return out;
}

bool MatchesMediaType(const std::vector<std::string>& entries, std::string_view contentType) {
  const std::string_view media = trimOWS(contentType.substr(0, contentType.find(';')));
  if (media.empty()) return false;
  const size_t slash = media.find('/');
  for (const std::string& t : entries) {
    if (t.front() == '+') {
      // The suffix must be strictly shorter than the media type: "+json" matches
      // "application/ld+json" but not a bare "+json".
      if (media.size() > t.size() && equalFold(media.substr(media.size() - t.size()), t)) return true;
    } else if (t.size() > 2 && t.ends_with("/*")) {
      if (slash != std::string_view::npos && equalFold(media.substr(0, slash + 1), t.substr(0, t.size() - 1))) {
        return true;
      }
    } else if (equalFold(media, t)) {
      return true;
    }
  }
  return false;
}

const std::vector<std::string>& DefaultCompressTypes() {
  static const std::vector<std::string> kTypes = {
      "text/html",       "text/plain",         "text/css",          "text/javascript",
      "text/xml",        "text/csv",           "text/markdown",     "application/javascript",
      "application/x-javascript", "application/json", "+json",      "application/xml",
      "+xml",
  };
  return kTypes;
}

// The order of the checks decides which reason is reported: a 206 of length 0 is kNoBody, not
// kPartial.
CompressDecision Compressible(const CompressionPolicy& policy, const ResponseFacts& r) {
  if (!policy.enabled || policy.codings.Empty()) return CompressDecision::kDisabled;
  if (r.headRequest || r.status < 200 || r.status == 204 || r.status == 304) return CompressDecision::kNoBody;
  if (r.length && *r.length == 0) return CompressDecision::kNoBody;
  if (r.status == 206) return CompressDecision::kPartial;
  for (std::string_view v : r.contentEncoding) {
    bool coded = false;
    // Any name other than "identity" counts as coded, even one ParseCoding does not know, so an
    // unfamiliar coding is not wrapped in a second one.
    forEachItem(v, ',', [&](std::string_view c) { coded = coded || (!c.empty() && !equalFold(c, "identity")); });
    if (coded) return CompressDecision::kEncoded;
  }
  for (std::string_view v : r.cacheControl) {
    bool noTransform = false;
    forEachItem(v, ',', [&](std::string_view d) { noTransform = noTransform || equalFold(d, "no-transform"); });
    if (noTransform) return CompressDecision::kNoTransform;
  }
  if (!policy.types.Matches(r.contentType)) return CompressDecision::kType;
  // The minimum itself is compressed: with minBytes at 1024, a length of 1023 is kSmall and 1024
  // passes.
  if (r.length && *r.length < policy.minBytes) return CompressDecision::kSmall;
  return CompressDecision::kCompress;
}

std::string VaryWithAcceptEncoding(std::string_view vary) {
  bool has = false;
  forEachItem(vary, ',', [&](std::string_view f) { has = has || f == "*" || equalFold(f, "accept-encoding"); });
  if (has) return std::string(vary);
  // Trimming first makes a blank value count as empty, so the result never starts with a stray
  // comma; "Origin" becomes "Origin, Accept-Encoding".
  const std::string_view v = trimOWS(vary);
  return v.empty() ? std::string("Accept-Encoding") : std::string(v) + ", Accept-Encoding";
}

}  // namespace brivel::compress
