#!/usr/bin/env bash
# Builds the project with ThreadSanitizer and runs the tests of the parts
# where threads meet: the HTTP server and transport, the upstream pool, the
# rate limiter, the configuration watcher, the event buffer, the DLP scan
# pool and the sharded counters, and the end-to-end proxy tests.
#   scripts/tsan.sh [ctest -R regex]
# Not part of CI (a third full build); run it after changing anything that
# shares state between threads.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVEL_TSAN=ON -DBRIVEL_BENCH=OFF >/dev/null
cmake --build build-tsan
# Boost.Asio's coroutine frames hop between threads only through posted
# handlers; TSan sees those as synchronisation through the io_context's lock.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure --timeout 600 -j "$(nproc)" \
  -R "${1:-Server|Transport|Client|UpstreamPool|RateLimit|Redis|Breaker|LocalLimiter|ConfigWatcher|EventBuffer|InspectedPath|ProxyHandler|ShardedCounter|ProxyE2E|Reload}"
