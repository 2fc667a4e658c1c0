// Any byte string fed to the configuration loader must give a Config or an
// error, never a crash, a hang or a leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)brivel::config::LoadConfigText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
