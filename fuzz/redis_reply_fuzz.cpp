// Bytes from a Redis server, hostile or broken, fed in two pieces: the
// reader stays within its bounds and never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ratelimit/redis_client.hpp"

using brivel::ratelimit::ReplyReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ReplyReader r;
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  for (std::string_view piece : {in.substr(0, cut), in.substr(cut)}) {
    if (!r.Feed(piece)) return 0;
    for (;;) {
      auto next = r.Next();
      if (!next) return 0;
      if (!*next) break;
      if ((*next)->elements.size() > ReplyReader::kMaxElements) std::abort();
    }
  }
  return 0;
}
