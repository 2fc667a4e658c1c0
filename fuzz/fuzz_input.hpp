// Splits one fuzz input into fields at NUL bytes, so a target can take
// several independent texts (a query, a cookie, a body...) from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brivel::fuzz {

inline std::vector<std::string_view> Fields(const uint8_t* data, size_t size, size_t want) {
  std::vector<std::string_view> out;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (out.size() + 1 < want) {
    const size_t nul = in.find('\0');
    if (nul == std::string_view::npos) break;
    out.push_back(in.substr(0, nul));
    in.remove_prefix(nul + 1);
  }
  out.push_back(in);
  out.resize(want);
  return out;
}

}  // namespace brivel::fuzz
