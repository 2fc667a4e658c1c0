#include "base/cpu.hpp"

#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <thread>

namespace brivel::cpu {

int UsableCPUs() {
  // The mask may be wider than the default cpu_set_t on very large
  // machines: sched_getaffinity then answers EINVAL, and a bigger set is
  // tried.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0 && count > 0) return count;
    if (rc != 0 && errno != EINVAL) break;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace brivel::cpu
