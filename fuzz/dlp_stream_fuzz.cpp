// The streamed scan of a body split where the input says must find what Apply
// finds on the whole body, hand on the same bytes, and hold no more than its
// window. Input: one byte n (pieces: n % 16; a byte at a time when n >= 0x80),
// then two bytes per cut, then the body.
//
// Apply's answer is required wherever the streamed scan promises it: bodies
// no longer than kKeyReach (so every key block fits its reach) without a run
// of token characters long enough to pass the token reach. Everywhere, the
// answer must not depend on the split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/stream.hpp"

namespace {

using namespace brivel::dlp;

struct Outcome {
  std::string sent;
  std::vector<Finding> findings;
  bool blocked = false;
  bool enlarged = false;
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome stream(const char* action, std::string_view body, const std::vector<size_t>& cuts) {
  StreamScanner sc(action, DefaultPatterns());
  Outcome o;
  size_t from = 0;
  for (size_t cut : cuts) {
    o.sent.append(sc.Feed(body.substr(from, cut - from)));
    check(sc.Blocked() || sc.Held() <= sc.Window());
    from = cut;
  }
  o.sent.append(sc.Feed(body.substr(from)));
  o.sent.append(sc.Finish());
  o.findings = sc.Findings();
  o.blocked = sc.Blocked();
  o.enlarged = sc.Enlarged();
  return o;
}

bool local(std::string_view body) {
  if (body.size() > kKeyReach) return false;
  size_t run = 0;
  for (char ch : body) {
    const auto c = static_cast<unsigned char>(ch);
    const bool token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    run = token ? run + 1 : 0;
    if (run + 16 >= kTokenReach) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool bytewise = data[0] >= 0x80;
  const size_t pieces = std::min<size_t>(data[0] % 16, (size - 1) / 2);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1 + 2 * pieces, size - 1 - 2 * pieces);
  std::vector<size_t> cuts;
  if (bytewise) {
    for (size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  } else {
    for (size_t k = 0; k < pieces; ++k) {
      cuts.push_back((static_cast<size_t>(data[1 + 2 * k]) << 8 | data[2 + 2 * k]) % (body.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
  }
  const bool exact = local(body);
  for (const char* action : {"log", "mask", "block"}) {
    const Outcome split = stream(action, body, cuts);
    const Outcome whole = stream(action, body, {});
    check(split.findings == whole.findings && split.blocked == whole.blocked && split.enlarged == whole.enlarged);
    if (!split.blocked) check(split.sent == whole.sent);
    check(body.substr(0, split.sent.size()) == split.sent || std::string_view(action) == "mask");
    if (!exact) continue;
    ApplyOptions o;
    o.Action = action;
    o.Patterns = DefaultPatterns();
    o.MaxBytes = static_cast<int64_t>(body.size()) + 1;
    const ApplyResult r = Apply(body, o);
    check(split.findings == r.Findings && split.blocked == r.Blocked && split.enlarged == r.Enlarged);
    if (!r.Blocked) check(split.sent == r.Body());
    if (r.Blocked) {
      // Nothing of a blocked match was sent.
      for (const Pattern& p : DefaultPatterns()) {
        const Match m = nextValid(p, body, 0);
        check(!m.found || split.sent.size() <= m.s);
      }
    }
  }
  return 0;
}
