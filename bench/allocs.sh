#!/usr/bin/env bash
# Heap allocations per proxied request: a uprobe on glibc's malloc (operator
# new ends there too) counts the proxy's calls while wrk sends the browser's
# request of bench/proxy.sh through it, no rules and detectors off by
# default. With SITES=1 a second run records where they are made (perf
# record on the uprobe, DWARF call graphs) and prints the callers that make
# them, each with its share of all calls. Needs root (uprobes). Pinned like
# bench/proxy.sh through PIN_PROXY, PIN_WRK and PIN_ORIGIN.
#   bash bench/allocs.sh [build-dir] [seconds] [detectors] [rules-dir] [path]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-3}"
action="${3:-off}"
work="$(mktemp -d)"
mkdir -p "$work/norules"
rules="$(realpath "${4:-$work/norules}")"
path="${5:-1k.html?q=hello&page=2}"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
[ -f "$build/CMakeCache.txt" ] && cmake --build "$build" --target brivel-proxy >/dev/null  # or a directory holding only a binary

libc=$(ldd "$build/brivel-proxy" | awk '$1 ~ /^libc\.so/ {print $3}')
perf probe -q -x "$libc" malloc 2>/dev/null || true  # kept once made: probe_libc:malloc

. bench/origin.sh
origin=$(port 18871); viaBrivel=$(port 18873)
start_origin "$work" "$origin"
brivel_config "$work/brivel.yaml" "$viaBrivel" "$origin" "$rules" "$(dlp_yaml "$action")"
start_brivel "$build" "$work/brivel.yaml" "$viaBrivel" "$work/brivel.log"
wrkThreads=1; [ -n "${PIN_WRK:-}" ] && wrkThreads=$($(pin PIN_WRK) nproc)

load() { # seconds -> requests
  $(pin PIN_WRK) wrk -t"$wrkThreads" -c64 -d"$1s" -H "Host: app.example" \
    -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0" \
    -H "Accept: text/html,application/xhtml+xml" "http://127.0.0.1:$viaBrivel/$path" | awk '/requests in/ {print $1}'
}
kill -0 "$brivelPID" || { cat "$work/brivel.log"; exit 1; }
load 1 >/dev/null  # warm: connections to the origin open, caches filled

perf stat -e probe_libc:malloc -x, -o "$work/stat" -p "$brivelPID" -- sleep "$((secs + 1))" &
statPID=$!
sleep 0.5
n=$(load "$secs")
wait "$statPID" || true
calls=$(awk -F, '$3 == "probe_libc:malloc" {print $1}' "$work/stat")
echo "$path, detectors $action, rules $rules; CPUs: proxy ${PIN_PROXY:-any}, wrk ${PIN_WRK:-any}, origin ${PIN_ORIGIN:-any}"
awk -v c="$calls" -v n="$n" 'BEGIN { printf "%d malloc calls, %d requests: %.1f allocations per request\n", c, n, c / n }'
echo "(the calls of the 0.5 s idle around the load are in the count: the health check's and the timers')"

if [ "${SITES:-0}" = 1 ]; then
  perf record -q -e probe_libc:malloc --call-graph dwarf,16384 -o "${PERF_DATA:-$work/perf.data}" -p "$brivelPID" -- sleep 2 2>/dev/null &
  recPID=$!
  sleep 0.3
  load 1 >/dev/null
  wait "$recPID" || true
  # The first caller outside the allocator and the standard library names
  # the site.
  perf script -i "${PERF_DATA:-$work/perf.data}" -F ip,sym 2>/dev/null | awk '
    /^$/ { if (site != "") n[site]++; total++; site = ""; depth = 0; next }
    { depth++; $1 = ""; s = substr($0, 2)
      if (site == "" && depth > 1 && s !~ /^(operator new|malloc|__libc_malloc|std::|__gnu_cxx::|void std::|boost::asio::detail::thread_info_base|boost::asio::aligned_new|\[unknown\])/) site = s }
    END { for (s in n) printf "%6.1f %%  %s\n", n[s] * 100 / total, substr(s, 1, 150) }' | sort -rn | head -40
fi
