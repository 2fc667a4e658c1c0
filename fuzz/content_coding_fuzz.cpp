// The bounded decoder on any bytes, under any Content-Encoding and any
// chunking: the output never passes the limit, a refusal is final, and
// without a ratio limit the chunking changes neither the verdict nor the
// bytes. Plain input also goes through each encoder and back. The
// negotiation reads the same bytes as an Accept-Encoding list.
//   input: [coding list][chunk size][limit] coded bytes...
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compress/codec.hpp"
#include "compress/coding.hpp"

namespace {

using brivel::compress::BodyDecoder;
using brivel::compress::DecodeLimits;
using brivel::compress::DecodeStatus;

struct Run {
  DecodeStatus status;
  std::string out;
};

Run decode(const std::vector<std::string_view>& ce, std::string_view in, size_t chunk, const DecodeLimits& limits) {
  BodyDecoder d(ce, limits);
  Run r{d.status(), {}};
  for (size_t pos = 0; pos < in.size() && r.status == DecodeStatus::kOk; pos += chunk) {
    r.status = d.Write(in.substr(pos, chunk), r.out);
    if (r.status == DecodeStatus::kDone) std::abort();  // only Finish says done
  }
  if (r.status == DecodeStatus::kOk) r.status = d.Finish(r.out);
  // Refusals are final.
  if (r.status != DecodeStatus::kDone && r.status != DecodeStatus::kOk) {
    std::string more;
    if (d.Write("x", more) != r.status || !more.empty()) std::abort();
  }
  if (static_cast<int64_t>(r.out.size()) > limits.maxBytes) std::abort();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const std::vector<std::vector<std::string_view>> kCodings = {
      {"gzip"}, {"deflate"}, {"br"}, {"gzip, br"}, {"br", "gzip"}, {"deflate, gzip"}, {"identity"}, {"x-gzip"},
  };
  const auto& ce = kCodings[data[0] % kCodings.size()];
  const size_t chunk = 1 + data[1] % 64 * (data[1] & 0x80 ? 997 : 1);
  const std::string_view in(reinterpret_cast<const char*>(data + 3), size - 3);

  // Size limit only: the verdict and bytes do not depend on the chunking.
  const DecodeLimits sizeOnly{int64_t{64} << 10 << (data[2] % 6), int64_t{1} << 50};
  const Run whole = decode(ce, in, in.size() + 1, sizeOnly);
  const Run split = decode(ce, in, chunk, sizeOnly);
  if (whole.status != split.status) std::abort();
  if (whole.status == DecodeStatus::kDone && whole.out != split.out) std::abort();
  // With the ratio as well: only the bound.
  (void)decode(ce, in, chunk, DecodeLimits{sizeOnly.maxBytes, 10 + data[2] % 100});

  // The input as a body: through each coder and back, whole.
  if (data[0] & 0x80) {
    for (auto c : {brivel::compress::Coding::kGzip, brivel::compress::Coding::kBrotli}) {
      brivel::compress::EncoderSettings s;
      s.gzipLevel = 1 + data[2] % 9;
      s.brotliQuality = data[2] % 12;
      auto enc = brivel::compress::MakeEncoder(c, s, data[2] & 1 ? std::optional<uint64_t>(in.size()) : std::nullopt);
      if (!enc.ok()) std::abort();
      std::string coded;
      for (size_t pos = 0; pos < in.size(); pos += chunk) {
        if (!(*enc)->Write(in.substr(pos, chunk), coded).ok()) std::abort();
        if (data[1] & 0x40 && !(*enc)->Flush(coded).ok()) std::abort();
      }
      if (!(*enc)->Finish(coded).ok()) std::abort();
      const Run back = decode({brivel::compress::CodingName(c)}, coded, chunk, DecodeLimits{int64_t{1} << 30, int64_t{1} << 50});
      if (back.status != DecodeStatus::kDone || back.out != in) std::abort();
    }
  }

  // The same bytes as Accept-Encoding values and Content-Type.
  const auto chosen = brivel::compress::NegotiateCoding({in}, brivel::compress::kResponseCodings);
  if (chosen == brivel::compress::Coding::kDeflate) std::abort();
  (void)brivel::compress::CompressionPolicy().types.Matches(in);
  return 0;
}
