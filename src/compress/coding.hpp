// Content codings as the response path sees them: which one a client gets
// (negotiated from its Accept-Encoding and what the operator enabled), and
// whether a response is worth compressing at all. Pure functions of header
// values, so every rule is tested on text alone; the codecs themselves are
// in compress/codec.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace brivel::compress {

// The codings this proxy reads or writes. Deflate is only ever read: an
// upstream may send it, but clients never get it (browsers disagree on
// whether "deflate" means the zlib format or raw deflate).
enum class Coding : uint8_t { kIdentity, kGzip, kDeflate, kBrotli };

// "gzip" (and its old alias "x-gzip"), "deflate", "br", "identity", any
// letter case; nothing for a coding this proxy does not know.
std::optional<Coding> ParseCoding(std::string_view token);
// The token a Content-Encoding field carries: "gzip", "deflate", "br",
// "identity".
std::string_view CodingName(Coding c);

// A small set of codings (the ones the operator enabled towards clients).
class CodingSet {
 public:
  constexpr CodingSet() = default;
  constexpr CodingSet(std::initializer_list<Coding> cs) {
    for (Coding c : cs) bits_ |= bit(c);
  }
  constexpr void Add(Coding c) { bits_ |= bit(c); }
  constexpr bool Has(Coding c) const { return (bits_ & bit(c)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  friend constexpr bool operator==(CodingSet, CodingSet) = default;

 private:
  static constexpr uint8_t bit(Coding c) { return static_cast<uint8_t>(1u << static_cast<unsigned>(c)); }
  uint8_t bits_ = 0;
};

// What clients may get when they ask for it: brotli and gzip.
inline constexpr CodingSet kResponseCodings{Coding::kBrotli, Coding::kGzip};

// The coding a response gets, from the values of the request's
// Accept-Encoding fields (each a comma-separated list, as RFC 9110 12.5.3
// writes it) and the codings enabled. Identity when the request has no
// Accept-Encoding (old clients and tools that would not decode), when no
// enabled coding is acceptable, and when identity is weighted above every
// acceptable coding. A "*" weighs every coding the list does not name;
// the same coding named twice counts with its lowest weight, so an
// explicit "q=0" is never overridden. An element with a malformed weight
// (q=2, q=0.5555, q=x) is ignored, as if it were not written. Among equal
// weights brotli goes before gzip: a client announces "br" only when it
// decodes it, and at the levels used here brotli's output is smaller for
// the same cost. Deflate is never chosen.
Coding NegotiateCoding(const std::vector<std::string_view>& acceptEncoding, CodingSet enabled);

// Whether the media type of a Content-Type value (parameters, surrounding
// space and case aside) is one of entries, each "type/subtype", "type/*" or
// "+suffix"; a missing type never is. The one matcher of every media type
// list: compression, and the DLP inspection and masking lists.
bool MatchesMediaType(const std::vector<std::string>& entries, std::string_view contentType);

// A list of media types: "type/subtype", "type/*" or "+suffix", matched
// by MatchesMediaType.
class MediaTypeList {
 public:
  MediaTypeList() = default;
  // Errors name the offending entry by its index.
  static Result<MediaTypeList> Parse(const std::vector<std::string>& entries);

  // Whether the media type of a Content-Type value is in the list; a
  // missing type never is.
  bool Matches(std::string_view contentType) const { return MatchesMediaType(entries_, contentType); }
  const std::vector<std::string>& Entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;  // lower case
};

// Text formats that shrink several times under compression. Not images,
// audio, video, fonts, archives or PDF (compressed already, or binary);
// not text/event-stream (each event must reach the client as it is sent).
// SVG is XML text and is covered by "+xml".
const std::vector<std::string>& DefaultCompressTypes();

// The settings the compressibility decision reads.
struct CompressionPolicy {
  bool enabled = true;
  CodingSet codings = kResponseCodings;
  MediaTypeList types = MediaTypeList::Parse(DefaultCompressTypes()).value();
  int64_t minBytes = 1024;
};

// The facts of one response that decide whether it is compressed.
struct ResponseFacts {
  int status = 200;
  bool headRequest = false;
  std::string_view contentType;                   // the Content-Type value, "" when absent
  std::vector<std::string_view> contentEncoding;  // every Content-Encoding value
  std::vector<std::string_view> cacheControl;     // every Cache-Control value
  std::optional<int64_t> length;                  // the body's length when known
};

// Why a response is or is not compressed (the first reason that applies,
// in this order).
enum class CompressDecision : uint8_t {
  kCompress,
  kDisabled,     // compression is off, or no coding is enabled
  kNoBody,       // HEAD, 1xx, 204, 304, an empty body: there is nothing to code
  kPartial,      // 206: the byte ranges are of the identity representation
  kEncoded,      // the upstream coded it already
  kNoTransform,  // Cache-Control: no-transform
  kType,         // the media type is not in the list
  kSmall,        // shorter than the minimum (an unknown length is not)
};

CompressDecision Compressible(const CompressionPolicy& policy, const ResponseFacts& r);

// The Vary value after adding "Accept-Encoding" to it (unchanged when it
// names it already or is "*"). Every response whose type is compressible
// carries it, also when it goes out uncoded: a cache must not hand the
// identity copy to a client that asked for gzip, nor the reverse.
std::string VaryWithAcceptEncoding(std::string_view vary);

}  // namespace brivel::compress
