// Streaming encoders towards the client (gzip, brotli) and a bounded
// streaming decoder for bodies an upstream sent coded. Neither holds more
// than its codec's state and one chunk: a response of any length passes
// through in bounded memory. Neither is thread-safe; each belongs to one
// response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "compress/coding.hpp"

namespace brivel::compress {

// ---- Encoding --------------------------------------------------------------

inline constexpr int kDefaultGzipLevel = 1;
inline constexpr int kDefaultBrotliQuality = 2;

struct EncoderSettings {
  int gzipLevel = kDefaultGzipLevel;          // 1-9
  int brotliQuality = kDefaultBrotliQuality;  // 0-11
  // The window is what a coder's memory grows with. Gzip: 2^bits bytes of
  // window and as many of hash chains (15 is the format's largest, 32 KiB).
  // Brotli: 2^bits bytes of ring buffer (its default of 22 would be 4 MiB
  // of window and more of hash per response).
  int gzipWindowBits = 15;  // 9-15
  int gzipMemLevel = 8;     // 1-9, the hash table is 2^(memLevel+9) bytes
  int brotliWindowBits = 18;  // 10-24
};

// One response's coder. Every call appends the output that is ready to
// `out` and never consumes anything twice.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Coding coding() const = 0;
  // Takes in; output may lag behind (the coder looks for matches first).
  virtual Result<void> Write(std::string_view in, std::string& out) = 0;
  // Everything written so far becomes decodable by the client (a streamed
  // response flushes where the upstream paused). Costs a few bytes of ratio.
  virtual Result<void> Flush(std::string& out) = 0;
  // Ends the stream (trailer, checksum). Nothing may be written after it.
  virtual Result<void> Finish(std::string& out) = 0;
  // The whole body at once, to a coder given nothing before: Write and
  // Finish in one call (a later Flush or Finish adds nothing; a Write is an
  // error). Gzip codes a body of up to 1 MiB in one pass with libdeflate
  // (faster than zlib at the levels it is mapped to, and without zlib's
  // stream state); a longer body, or a coder already written to, goes
  // through Write and Finish.
  virtual Result<void> WriteWhole(std::string_view in, std::string& out);
  // The bytes the coder allocated (its window, hash tables, buffers).
  virtual size_t MemoryBytes() const = 0;
};

// A coder for gzip or brotli. sizeHint (the body's length when known)
// shrinks the window of a short body: nothing of the window past the body
// is ever used. Identity and deflate have no coder (an error). A gzip
// coder takes its zlib state at its first Write, Flush or Finish: one that
// only codes a whole body never has any.
Result<std::unique_ptr<Encoder>> MakeEncoder(Coding coding, const EncoderSettings& settings,
                                             std::optional<uint64_t> sizeHint = std::nullopt);

// ---- Bounded decoding ------------------------------------------------------

inline constexpr int64_t kDefaultDecodeMaxBytes = int64_t{1} << 30;
inline constexpr int64_t kDefaultDecodeMaxRatio = 200;
// Below this many decoded bytes the ratio is not consulted: a short page of
// repeated markup legitimately decodes at several hundred to one.
inline constexpr int64_t kDecodeRatioFloor = int64_t{1} << 20;

struct DecodeLimits {
  int64_t maxBytes = kDefaultDecodeMaxBytes;  // decoded bytes, at every layer
  int64_t maxRatio = kDefaultDecodeMaxRatio;  // decoded bytes per coded byte, at every layer
};

enum class DecodeStatus : uint8_t {
  kOk,             // all given input taken; more may come
  kDone,           // (Finish) the body ended where its coding ends
  kOverLimit,      // decoded size or ratio past the limits: a bomb, or just too large
  kCorrupt,        // not the coding it claims: bad header, checksum, truncated, trailing bytes
  kUnknownCoding,  // a coding this proxy cannot read, or more layers than it unwraps
};

// At most this many codings stacked in one Content-Encoding ("gzip, br"
// undoes br, then gzip); more is refused as unknown.
inline constexpr size_t kMaxStackedCodings = 2;

// Undoes the codings one Content-Encoding names, as the body arrives (feed
// each read as it comes: the ratio compares with the coded bytes given so
// far). Decoded bytes are appended to the caller's buffer 16 KiB at most at
// a time, and the limits are checked before each piece is appended, so a
// bomb is stopped having appended no more than the limit, with its state
// and one piece per layer as the only other memory. The first refusal is
// final: every later call returns it.
class BodyDecoder {
 public:
  // contentEncoding: every value of the response's Content-Encoding fields.
  // "identity" entries are skipped; none left means the body passes
  // through unchanged (still counted against maxBytes).
  BodyDecoder(const std::vector<std::string_view>& contentEncoding, const DecodeLimits& limits);
  ~BodyDecoder();
  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;

  DecodeStatus Write(std::string_view in, std::string& out);
  // The body ended: kDone when every coding ended exactly there (or the
  // body was empty), kCorrupt when it was cut short.
  DecodeStatus Finish(std::string& out);

  // kOk until a refusal (kUnknownCoding from the start for an unreadable
  // coding, before any Write).
  DecodeStatus status() const { return status_; }
  // The codings to undo, outermost first (the last one applied first).
  const std::vector<Coding>& Layers() const { return codings_; }
  int64_t DecodedBytes() const { return decoded_; }
  size_t MemoryBytes() const;

  class Layer;  // one coding's decoder

 private:
  DecodeStatus pump(size_t layer, std::string_view in, bool finish, std::string& out);
  DecodeStatus deliver(size_t layer, std::string_view chunk, std::string& out);

  DecodeLimits limits_;
  std::vector<Coding> codings_;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::vector<int64_t> produced_;  // per layer
  int64_t consumed_ = 0;           // coded bytes given
  int64_t decoded_ = 0;
  DecodeStatus status_ = DecodeStatus::kOk;
};

// The text of a status for logs: "ok", "done", "over the decode limit",
// "corrupt coded body", "unknown content coding".
std::string_view DecodeStatusText(DecodeStatus s);

}  // namespace brivel::compress
