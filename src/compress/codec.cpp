#include "compress/codec.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace brivel::compress {

namespace {

// A coder's state is a few large blocks (window, hash, ring buffer) of the
// same sizes response after response. glibc maps blocks this large afresh
// and hands them back to the kernel on free, so every response would fault
// its state in page by page: measured, that is ten times the cost of coding
// a 64 KiB page. Each thread keeps up to kMaxCached bytes of freed blocks
// for the next coder instead.
class BlockCache {
 public:
  static constexpr size_t kMinBlock = 16 * 1024;
  static constexpr size_t kMaxCached = 8 << 20;

  ~BlockCache() {
    for (const Entry& e : free_) std::free(e.block);
  }
  void* Take(size_t n) {
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].size != n) continue;
      void* p = free_[i].block;
      bytes_ -= n;
      free_[i] = free_.back();
      free_.pop_back();
      return p;
    }
    return nullptr;
  }
  bool Keep(void* block, size_t n) {
    if (n < kMinBlock || bytes_ + n > kMaxCached) return false;
    free_.push_back({n, block});
    bytes_ += n;
    return true;
  }

 private:
  struct Entry {
    size_t size;
    void* block;
  };
  std::vector<Entry> free_;
  size_t bytes_ = 0;
};

thread_local BlockCache tCache;

// Each codec's allocations go through this, so the memory of a response's
// coder is known (zlib and brotli free without a size: it is kept in front
// of the block).
class CountingAllocator {
 public:
  static void* Alloc(void* self, size_t n) {
    auto* a = static_cast<CountingAllocator*>(self);
    const size_t whole = n + kHeader;
    auto* p = static_cast<unsigned char*>(tCache.Take(whole));
    if (p == nullptr) p = static_cast<unsigned char*>(std::malloc(whole));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &n, sizeof n);
    a->bytes_ += n;
    return p + kHeader;
  }
  static void Free(void* self, void* block) {
    if (block == nullptr) return;
    auto* p = static_cast<unsigned char*>(block) - kHeader;
    size_t n = 0;
    std::memcpy(&n, p, sizeof n);
    static_cast<CountingAllocator*>(self)->bytes_ -= n;
    if (!tCache.Keep(p, n + kHeader)) std::free(p);
  }
  static void* ZAlloc(void* self, uInt items, uInt size) { return Alloc(self, size_t{items} * size); }
  static void ZFree(void* self, void* block) { Free(self, block); }
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kHeader = alignof(std::max_align_t);
  size_t bytes_ = 0;
};

// Output is produced into a chunk of this size and then appended.
constexpr size_t kChunk = 16 * 1024;

Error codecError(std::string_view what, int code) { return Errorf("{} failed ({})", what, code); }

// The smallest window bits (at least `floor`) whose window holds the whole
// body: a 3 KiB page never reaches back further than 3 KiB.
int fitWindow(int bits, int floor, std::optional<uint64_t> sizeHint) {
  if (!sizeHint) return bits;
  while (bits > floor && (uint64_t{1} << (bits - 1)) >= *sizeHint) --bits;
  return bits;
}

// libdeflate's levels search harder than zlib's of the same number (its 8
// and 9 take three times zlib's time on markup, for a smaller result). Each
// zlib level is served by the cheapest libdeflate level that codes both
// sample pages of bench/compress_bench.cpp (64 KiB of markup, 64 KiB of
// prose) no larger than zlib does at that level; from 6 on, that is 6.
constexpr std::array<int, 10> kLibdeflateLevel = {1, 1, 1, 1, 3, 5, 6, 6, 6, 6};

// One pass of libdeflate over a whole body. Its compressor holds no state
// between calls, so each thread keeps one per level for every response it
// codes (a few hundred KiB at level 1, allocated once), and a scratch block
// for the coded bytes of pages up to kScratchMax, so that a page costs no
// allocation beyond its answer's string.
class WholeGzip {
 public:
  static constexpr size_t kScratchMax = 256 * 1024;
  // libdeflate needs room for its worst case (about the body's size) before
  // it starts. Past this, a whole body goes through zlib's stream instead,
  // whose output grows only as it is produced: an inspected body of
  // several MiB is held in the DLP budget, its coding's room would not be.
  static constexpr size_t kMaxBody = 1 << 20;

  ~WholeGzip() {
    for (libdeflate_compressor* c : compressors_) {
      if (c != nullptr) libdeflate_free_compressor(c);
    }
  }
  // level: zlib's (1-9).
  Result<void> Code(int level, std::string_view in, std::string& out) {
    const int own = kLibdeflateLevel[static_cast<size_t>(std::clamp(level, 1, 9))];
    libdeflate_compressor*& c = compressors_[static_cast<size_t>(own)];
    if (c == nullptr) c = libdeflate_alloc_compressor(own);
    if (c == nullptr) return Error("libdeflate_alloc_compressor failed");
    const size_t bound = libdeflate_gzip_compress_bound(c, in.size());
    // A large body's bound is about its own size: a block of its own, freed
    // at once, so that neither the thread nor the answer keeps it.
    std::unique_ptr<char[]> large;
    char* dst = nullptr;
    if (bound <= kScratchMax) {
      if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kScratchMax);
      dst = scratch_.get();
    } else {
      large = std::make_unique_for_overwrite<char[]>(bound);
      dst = large.get();
    }
    const size_t n = libdeflate_gzip_compress(c, in.data(), in.size(), dst, bound);
    if (n == 0) return Error("libdeflate_gzip_compress failed");
    out.append(dst, n);
    return Ok();
  }

 private:
  std::array<libdeflate_compressor*, 10> compressors_{};  // by libdeflate's level
  std::unique_ptr<char[]> scratch_;
};

thread_local WholeGzip tWholeGzip;

class GzipEncoder final : public Encoder {
 public:
  GzipEncoder() { std::memset(&z_, 0, sizeof z_); }
  ~GzipEncoder() override {
    if (init_) deflateEnd(&z_);
  }
  void Init(const EncoderSettings& s, std::optional<uint64_t> sizeHint) {
    level_ = std::clamp(s.gzipLevel, 1, 9);
    // zlib refuses a window of 8 bits with the gzip wrapper; 9 is its least.
    bits_ = fitWindow(std::clamp(s.gzipWindowBits, 9, 15), 9, sizeHint);
    memLevel_ = std::clamp(std::min(s.gzipMemLevel, bits_ - 6), 1, 9);
  }
  Coding coding() const override { return Coding::kGzip; }
  Result<void> Write(std::string_view in, std::string& out) override {
    if (ended_) return in.empty() ? Ok() : Error("gzip coder written to after its end");
    return run(in, Z_NO_FLUSH, out);
  }
  Result<void> Flush(std::string& out) override {
    if (ended_) return Ok();
    return run({}, Z_SYNC_FLUSH, out);
  }
  Result<void> Finish(std::string& out) override {
    if (ended_) return Ok();
    return run({}, Z_FINISH, out);
  }
  Result<void> WriteWhole(std::string_view in, std::string& out) override {
    if (init_ || ended_ || in.size() > WholeGzip::kMaxBody) return Encoder::WriteWhole(in, out);
    ended_ = true;
    return tWholeGzip.Code(level_, in, out);
  }
  size_t MemoryBytes() const override { return alloc_.bytes(); }

 private:
  Result<void> start() {
    z_.zalloc = &CountingAllocator::ZAlloc;
    z_.zfree = &CountingAllocator::ZFree;
    z_.opaque = &alloc_;
    const int rc = deflateInit2(&z_, level_, Z_DEFLATED, 16 + bits_, memLevel_, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return codecError("deflateInit2", rc);
    init_ = true;
    return Ok();
  }
  Result<void> run(std::string_view in, int flush, std::string& out) {
    if (!init_) {
      if (auto r = start(); !r) return r;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    std::array<unsigned char, kChunk> buf;
    for (;;) {
      z_.next_out = buf.data();
      z_.avail_out = buf.size();
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return codecError("deflate", rc);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return Ok();
      }
      // Room left over means deflate had nothing more to give for this call.
      if (z_.avail_out != 0 && z_.avail_in == 0) return Ok();
    }
  }

  CountingAllocator alloc_;
  z_stream z_;
  int level_ = kDefaultGzipLevel;
  int bits_ = 15;
  int memLevel_ = 8;
  bool init_ = false;
  bool ended_ = false;  // finished, or coded whole in one pass: nothing more to give
};

class BrotliEncoder final : public Encoder {
 public:
  ~BrotliEncoder() override {
    if (s_ != nullptr) BrotliEncoderDestroyInstance(s_);
  }
  Result<void> Init(const EncoderSettings& st, std::optional<uint64_t> sizeHint) {
    s_ = BrotliEncoderCreateInstance(&CountingAllocator::Alloc, &CountingAllocator::Free, &alloc_);
    if (s_ == nullptr) return Error("BrotliEncoderCreateInstance failed");
    const int bits = fitWindow(std::clamp(st.brotliWindowBits, BROTLI_MIN_WINDOW_BITS, BROTLI_MAX_WINDOW_BITS),
                               BROTLI_MIN_WINDOW_BITS, sizeHint);
    bool ok = BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(std::clamp(
                                                                      st.brotliQuality, BROTLI_MIN_QUALITY,
                                                                      BROTLI_MAX_QUALITY))) &&
              BrotliEncoderSetParameter(s_, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(bits)) &&
              BrotliEncoderSetParameter(s_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
    if (ok && sizeHint) {
      ok = BrotliEncoderSetParameter(s_, BROTLI_PARAM_SIZE_HINT,
                                     static_cast<uint32_t>(std::min<uint64_t>(*sizeHint, 1u << 30)));
    }
    if (!ok) return Error("BrotliEncoderSetParameter failed");
    return Ok();
  }
  Coding coding() const override { return Coding::kBrotli; }
  Result<void> Write(std::string_view in, std::string& out) override {
    return run(in, BROTLI_OPERATION_PROCESS, out);
  }
  Result<void> Flush(std::string& out) override { return run({}, BROTLI_OPERATION_FLUSH, out); }
  Result<void> Finish(std::string& out) override { return run({}, BROTLI_OPERATION_FINISH, out); }
  // Brotli takes the whole input with its last operation: one call.
  Result<void> WriteWhole(std::string_view in, std::string& out) override {
    if (started_) return Encoder::WriteWhole(in, out);
    return run(in, BROTLI_OPERATION_FINISH, out);
  }
  size_t MemoryBytes() const override { return alloc_.bytes(); }

 private:
  Result<void> run(std::string_view in, BrotliEncoderOperation op, std::string& out) {
    if (finished_) {
      if (op == BROTLI_OPERATION_PROCESS && !in.empty()) return Error("brotli coder written to after its end");
      return Ok();
    }
    started_ = true;
    finished_ = op == BROTLI_OPERATION_FINISH;
    size_t availIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    std::array<uint8_t, kChunk> buf;
    for (;;) {
      size_t availOut = buf.size();
      uint8_t* nextOut = buf.data();
      if (!BrotliEncoderCompressStream(s_, op, &availIn, &nextIn, &availOut, &nextOut, nullptr)) {
        return Error("BrotliEncoderCompressStream failed");
      }
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - availOut);
      if (availIn == 0 && !BrotliEncoderHasMoreOutput(s_)) {
        if (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(s_)) continue;
        return Ok();
      }
    }
  }

  CountingAllocator alloc_;
  BrotliEncoderState* s_ = nullptr;
  bool started_ = false;
  bool finished_ = false;  // FINISH given: every later call adds nothing
};

}  // namespace

Result<void> Encoder::WriteWhole(std::string_view in, std::string& out) {
  if (auto r = Write(in, out); !r) return r;
  return Finish(out);
}

Result<std::unique_ptr<Encoder>> MakeEncoder(Coding coding, const EncoderSettings& settings,
                                             std::optional<uint64_t> sizeHint) {
  switch (coding) {
    case Coding::kGzip: {
      auto e = std::make_unique<GzipEncoder>();
      e->Init(settings, sizeHint);
      return std::unique_ptr<Encoder>(std::move(e));
    }
    case Coding::kBrotli: {
      auto e = std::make_unique<BrotliEncoder>();
      if (auto r = e->Init(settings, sizeHint); !r) return r.error();
      return std::unique_ptr<Encoder>(std::move(e));
    }
    case Coding::kIdentity:
    case Coding::kDeflate:
      break;
  }
  return Errorf("no encoder for {}", CodingName(coding));
}

// ---- Decoding ----------------------------------------------------------------

// One coding undone. Step takes from `in` (advancing it) and writes up to
// out.size() bytes.
class BodyDecoder::Layer {
 public:
  enum class Step : uint8_t {
    kNeedInput,  // took all of in; nothing more to give without more
    kOutFull,    // out is full: call again
    kEnd,        // the coded stream ended (in keeps what follows it)
    kCorrupt,
  };
  virtual ~Layer() = default;
  virtual Step Run(std::string_view& in, std::span<char> out, size_t& produced) = 0;
  // Whether the stream ended (a later byte is corrupt unless the coding
  // allows another member).
  virtual bool Ended() const = 0;
  // Called with input after an end: whether the coding starts a further
  // member there (gzip's concatenated members).
  virtual bool Restart() { return false; }
  size_t MemoryBytes() const { return alloc_.bytes() + kChunk; }

 protected:
  CountingAllocator alloc_;
};

namespace {

// gzip (and its concatenated members), and deflate in the zlib wrapper or
// raw, told apart by the first two bytes.
class InflateLayer final : public BodyDecoder::Layer {
 public:
  explicit InflateLayer(Coding coding) : gzip_(coding == Coding::kGzip) { std::memset(&z_, 0, sizeof z_); }
  ~InflateLayer() override {
    if (init_) inflateEnd(&z_);
  }
  Step Run(std::string_view& in, std::span<char> out, size_t& produced) override {
    produced = 0;
    if (!init_) {
      // Deflate's wrapper is told by two bytes, which may come apart.
      if (!gzip_ && pending_.size() + in.size() < 2) {
        pending_.append(in);
        in = {};
        return Step::kNeedInput;
      }
      if (!start(in)) return Step::kCorrupt;
    }
    if (ended_) return Step::kEnd;
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    if (!pending_.empty()) {
      z_.next_in = reinterpret_cast<Bytef*>(pending_.data());
      z_.avail_in = static_cast<uInt>(pending_.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK || z_.avail_in != 0) return Step::kCorrupt;  // one byte of header cannot end a stream
      pending_.clear();
    }
    const size_t given = std::min<size_t>(in.size(), UINT32_MAX);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(given);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(given - z_.avail_in);
    produced = out.size() - z_.avail_out;
    switch (rc) {
      case Z_STREAM_END:
        ended_ = true;
        return Step::kEnd;
      case Z_OK:
        return z_.avail_out == 0 || z_.avail_in != 0 ? Step::kOutFull : Step::kNeedInput;
      case Z_BUF_ERROR:  // no progress possible: input used up
        return Step::kNeedInput;
      default:  // Z_DATA_ERROR (bad data or checksum), Z_MEM_ERROR, Z_NEED_DICT
        return Step::kCorrupt;
    }
  }
  bool Ended() const override { return ended_; }
  bool Restart() override {
    if (!gzip_ || inflateReset(&z_) != Z_OK) return false;
    ended_ = false;
    return true;
  }

 private:
  // Chooses the wrapper from the first bytes (pending_ and then in, two
  // together at least) and sets up zlib.
  bool start(std::string_view in) {
    int bits = 16 + 15;
    if (!gzip_) {
      // Deflate is the zlib format, but servers also send it raw: a zlib
      // header is a deflate method byte (window at most 32 KiB) whose pair
      // with the flags byte is a multiple of 31.
      const std::string head = pending_ + std::string(in.substr(0, 2 - pending_.size()));
      const auto b0 = static_cast<unsigned char>(head[0]);
      const auto b1 = static_cast<unsigned char>(head[1]);
      const bool zlibHeader = (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
      bits = zlibHeader ? 15 : -15;
    }
    z_.zalloc = &CountingAllocator::ZAlloc;
    z_.zfree = &CountingAllocator::ZFree;
    z_.opaque = &alloc_;
    init_ = inflateInit2(&z_, bits) == Z_OK;
    return init_;
  }

  z_stream z_;
  std::string pending_;
  bool gzip_;
  bool init_ = false;
  bool ended_ = false;
};

class BrotliLayer final : public BodyDecoder::Layer {
 public:
  BrotliLayer() : s_(BrotliDecoderCreateInstance(&CountingAllocator::Alloc, &CountingAllocator::Free, &alloc_)) {}
  ~BrotliLayer() override {
    if (s_ != nullptr) BrotliDecoderDestroyInstance(s_);
  }
  Step Run(std::string_view& in, std::span<char> out, size_t& produced) override {
    produced = 0;
    if (s_ == nullptr) return Step::kCorrupt;
    size_t availIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    size_t availOut = out.size();
    auto* nextOut = reinterpret_cast<uint8_t*>(out.data());
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(s_, &availIn, &nextIn, &availOut, &nextOut, nullptr);
    in.remove_prefix(in.size() - availIn);
    produced = out.size() - availOut;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        ended_ = true;
        return Step::kEnd;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        return Step::kOutFull;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Step::kNeedInput;
      default:
        return Step::kCorrupt;
    }
  }
  bool Ended() const override { return ended_; }

 private:
  BrotliDecoderState* s_;
  bool ended_ = false;
};

// No coding left to undo: bytes pass as they are.
class IdentityLayer final : public BodyDecoder::Layer {
 public:
  Step Run(std::string_view& in, std::span<char> out, size_t& produced) override {
    produced = std::min(in.size(), out.size());
    if (produced > 0) std::memcpy(out.data(), in.data(), produced);
    in.remove_prefix(produced);
    return in.empty() ? Step::kNeedInput : Step::kOutFull;
  }
  bool Ended() const override { return true; }
  bool Restart() override { return true; }
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

BodyDecoder::BodyDecoder(const std::vector<std::string_view>& contentEncoding, const DecodeLimits& limits)
    : limits_(limits) {
  bool unknown = false;
  for (std::string_view value : contentEncoding) {
    size_t pos = 0;
    while (pos <= value.size()) {
      size_t end = std::min(value.find(',', pos), value.size());
      const std::string_view token = trimOWS(value.substr(pos, end - pos));
      pos = end + 1;
      if (token.empty()) continue;
      const auto c = ParseCoding(token);
      if (!c) {
        unknown = true;
      } else if (*c != Coding::kIdentity) {
        codings_.push_back(*c);
      }
    }
  }
  if (unknown || codings_.size() > kMaxStackedCodings) {
    status_ = DecodeStatus::kUnknownCoding;
    return;
  }
  // The last coding applied is the first undone.
  std::reverse(codings_.begin(), codings_.end());
  for (Coding c : codings_) {
    if (c == Coding::kBrotli) {
      layers_.push_back(std::make_unique<BrotliLayer>());
    } else {
      layers_.push_back(std::make_unique<InflateLayer>(c));
    }
  }
  if (layers_.empty()) layers_.push_back(std::make_unique<IdentityLayer>());
  produced_.assign(layers_.size(), 0);
}

BodyDecoder::~BodyDecoder() = default;
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;

size_t BodyDecoder::MemoryBytes() const {
  size_t n = 0;
  for (const auto& l : layers_) n += l->MemoryBytes();
  return n;
}

DecodeStatus BodyDecoder::Write(std::string_view in, std::string& out) {
  if (status_ != DecodeStatus::kOk) return status_;
  consumed_ += static_cast<int64_t>(in.size());
  status_ = pump(0, in, false, out);
  return status_;
}

DecodeStatus BodyDecoder::Finish(std::string& out) {
  if (status_ != DecodeStatus::kOk) return status_;
  // An empty body is empty whatever its coding claims.
  if (consumed_ == 0) return DecodeStatus::kDone;
  status_ = pump(0, {}, true, out);
  if (status_ != DecodeStatus::kOk) return status_;
  for (const auto& l : layers_) {
    if (!l->Ended()) return status_ = DecodeStatus::kCorrupt;
  }
  return DecodeStatus::kDone;
}

// Runs layer `i` over `in` until it has taken all of it and given all it
// can, handing each chunk to the next layer (or the caller).
DecodeStatus BodyDecoder::pump(size_t i, std::string_view in, bool finish, std::string& out) {
  Layer& layer = *layers_[i];
  std::array<char, kChunk> buf;
  for (;;) {
    if (layer.Ended() && !in.empty() && !layer.Restart()) return DecodeStatus::kCorrupt;
    size_t produced = 0;
    const Layer::Step step = layer.Run(in, buf, produced);
    // What came before an error is delivered first, so the verdict does
    // not depend on where the body was split into reads.
    if (produced > 0) {
      if (auto s = deliver(i, std::string_view(buf.data(), produced), out); s != DecodeStatus::kOk) return s;
    }
    // A layer that asks for more while input is left would drop bytes
    // unread: never let that pass as a body.
    if (step == Layer::Step::kCorrupt || (step == Layer::Step::kNeedInput && !in.empty())) {
      return DecodeStatus::kCorrupt;
    }
    if (step == Layer::Step::kOutFull) continue;
    if (step == Layer::Step::kEnd && !in.empty()) continue;  // trailing bytes: another member, or corrupt
    break;
  }
  // The next layer's own buffered output is drained by its own pump; at
  // the end of the body each later layer runs once more with no input.
  if (finish && i + 1 < layers_.size()) return pump(i + 1, {}, true, out);
  return DecodeStatus::kOk;
}

DecodeStatus BodyDecoder::deliver(size_t i, std::string_view chunk, std::string& out) {
  // Every layer is held to the limits, so an inner bomb cannot grow while
  // the outer layer's output looks modest, nor the reverse.
  const int64_t total = produced_[i] + static_cast<int64_t>(chunk.size());
  if (total > limits_.maxBytes) return DecodeStatus::kOverLimit;
  if (total > kDecodeRatioFloor && limits_.maxRatio > 0 && total / limits_.maxRatio > consumed_) {
    return DecodeStatus::kOverLimit;
  }
  produced_[i] = total;
  if (i + 1 < layers_.size()) return pump(i + 1, chunk, false, out);
  decoded_ = total;
  out.append(chunk);
  return DecodeStatus::kOk;
}

std::string_view DecodeStatusText(DecodeStatus s) {
  switch (s) {
    case DecodeStatus::kOk: return "ok";
    case DecodeStatus::kDone: return "done";
    case DecodeStatus::kOverLimit: return "over the decode limit";
    case DecodeStatus::kCorrupt: return "corrupt coded body";
    case DecodeStatus::kUnknownCoding: return "unknown content coding";
  }
  return "unknown";
}

}  // namespace brivel::compress
