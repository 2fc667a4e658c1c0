/*
 * Tells callers whether AVX2 code may run, combining a processor check made once per process with
 * a process-wide switch that can change at run time.
 */
#include "base/cpu.hpp"

#include <atomic>

namespace brivel::cpu {
namespace {

bool haveAVX2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

std::atomic<bool> allowed{true};

}  // namespace

bool UseAVX2() { return haveAVX2() && allowed.load(std::memory_order_relaxed); }

void AllowAVX2(bool allow) { allowed.store(allow, std::memory_order_relaxed); }

}  // namespace brivel::cpu
