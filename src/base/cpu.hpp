// Which vector instructions the processor offers beyond the x86-64 baseline
// the build targets. The scans that use them have a baseline path too, and
// tests run both.
#pragma once

namespace brivel::cpu {

// True when AVX2 is there and not switched off.
bool UseAVX2();
// Switches the AVX2 paths off (or back on where the processor has them), so
// that tests can hold the baseline paths to the same results.
void AllowAVX2(bool allow);

}  // namespace brivel::cpu
