// Which vector instructions the processor offers beyond the x86-64 baseline
// the build targets. The scans that use them have a baseline path too, and
// tests run both. Header-only for them, so that the dependency-free scanners
// can ask; UsableCPUs is defined in brivel_base.
#pragma once

#include <atomic>

// Defined where functions can be compiled for AVX2 beside the baseline
// (GCC and Clang on x86-64, with __attribute__((target("avx2")))), together
// with the intrinsics they use.
#if defined(__x86_64__) && defined(__GNUC__)
#define BRIVEL_AVX2_TARGET 1
#include <immintrin.h>
#endif

namespace brivel::cpu {

namespace detail {
inline std::atomic<bool>& avx2Allowed() {
  static std::atomic<bool> allowed{true};
  return allowed;
}
}  // namespace detail

// True when AVX2 is there and not switched off.
inline bool UseAVX2() {
#ifdef BRIVEL_AVX2_TARGET
  static const bool have = __builtin_cpu_supports("avx2");
  return have && detail::avx2Allowed().load(std::memory_order_relaxed);
#else
  return false;
#endif
}

// Switches the AVX2 paths off (or back on where the processor has them), so
// that tests can hold the baseline paths to the same results.
inline void AllowAVX2(bool allow) { detail::avx2Allowed().store(allow, std::memory_order_relaxed); }

// The CPUs the calling thread may run on (its affinity mask, which taskset,
// a cpuset or a container's CPU set narrow), or the machine's hardware
// threads when the mask cannot be read; at least 1. A CPU quota without a
// narrower mask (a container's --cpus) is not seen here.
int UsableCPUs();

}  // namespace brivel::cpu
