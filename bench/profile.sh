#!/usr/bin/env bash
# Where the CPU of a proxied request goes, for the proxy and for nginx in
# front of the same origin, one after the other under the same load (wrk,
# as in bench/proxy.sh, pinned the same way through PIN_PROXY, PIN_WRK and
# PIN_ORIGIN). Per request: system calls by name (strace -c -f, in a run of
# their own since tracing slows the process), context switches and CPU
# migrations (perf stat, software events: this VM exposes no hardware
# counters), and the CPU time of each thread (/proc/PID/task). With
# PERF_RECORD=1 a call graph of the proxy (perf record, cpu-clock, unwound
# with DWARF: the build keeps no frame pointers) is
# kept in the output directory as perf.data, with its top entries printed.
# GZIP=1 asks for gzip as bench/proxy.sh does (nginx with `gzip on` at the
# proxy's default level 1).
#   bash bench/profile.sh [build-dir] [seconds] [detectors] [rules-dir] [path] [out-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-5}"
action="${3:-off}"
rules="$(realpath "${4:-rules}")"
path="${5:-1k.html?q=hello&page=2}"
out="$(realpath -m "${6:-$(mktemp -d)}")"
mkdir -p "$out"
nginxGzip=""; acceptEncoding=()
if [ "${GZIP:-0}" = 1 ]; then
  nginxGzip="gzip on; gzip_comp_level 1; gzip_proxied any; gzip_vary on; gzip_min_length 1024; gzip_types text/plain text/css application/json application/javascript text/xml application/xml;"
  acceptEncoding=(-H "Accept-Encoding: gzip")
fi
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
cmake --build "$build" --target brivel-proxy >/dev/null

. bench/origin.sh
origin=$(port 18751); viaNginx=$(port 18752); viaBrivel=$(port 18753)
start_origin "$work" "$origin"
workers=$($(pin PIN_PROXY) nproc)
wrkThreads=2; [ -n "${PIN_WRK:-}" ] && wrkThreads=$($(pin PIN_WRK) nproc)
nginx_proxy_config "$work/proxy.conf" "$work" "$viaNginx" "$origin" "$workers" \
  "proxy_set_header X-Forwarded-For \$remote_addr; proxy_buffer_size 16k; proxy_buffers 16 16k; ${nginxGzip}"
brivel_config "$work/brivel.yaml" "$viaBrivel" "$origin" "$rules" "$(dlp_yaml "$action")"
$(pin PIN_PROXY) nginx -c "$work/proxy.conf" -g 'daemon off;' &
start_brivel "$build" "$work/brivel.yaml" "$viaBrivel" "$work/brivel.log"

load() { # port seconds -> requests
  $(pin PIN_WRK) wrk -t"$wrkThreads" -c64 -d"$2s" -H "Host: app.example" \
    -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0" \
    -H "Accept: text/html,application/xhtml+xml" "${acceptEncoding[@]}" "http://127.0.0.1:$1/$path" | awk '/requests in/ {print $1}'
}
pids() { # name -> the processes that serve
  if [ "$1" = brivel ]; then echo "$brivelPID"; else pgrep -P "$(cat "$work/proxy.pid")"; fi
}
hz=$(getconf CLK_TCK)

echo "$path, detectors $action, rules $rules; workers: $workers each; CPUs: proxy ${PIN_PROXY:-any}, wrk ${PIN_WRK:-any}, origin ${PIN_ORIGIN:-any}; $(uptime | sed 's/.*load/load/')"
for name in nginx brivel; do
  port=$viaNginx; [ "$name" = brivel ] && port=$viaBrivel
  load "$port" 2 >/dev/null  # warm: connections to the origin open
  procs=$(pids "$name")

  # Per-thread CPU and the software events over one load run.
  declare -A t0=()
  for p in $procs; do for t in /proc/$p/task/*; do t0[$t]=$(awk '{print $14 + $15}' "$t/stat"); done; done
  perfArgs=(); for p in $procs; do perfArgs+=(-p "$p"); done
  perf stat -e context-switches,cpu-migrations,page-faults,task-clock -x, -o "$work/stat" \
    --pid "$(echo $procs | tr ' ' ,)" -- sleep "$((secs + 1))" &
  statPID=$!
  sleep 0.5
  n=$(load "$port" "$secs")
  wait "$statPID" || true
  echo "## $name: $n requests in ${secs}s"
  awk -F, -v n="$n" '$3 ~ /^[a-z-]+$/ && $1 ~ /^[0-9.]+$/ {
    if ($3 == "task-clock") printf "  %-18s %8.2f us per request\n", "cpu (task-clock)", $1 * 1000 / n
    else printf "  %-18s %8.3f per request\n", $3, $1 / n }' "$work/stat"
  echo "  threads (CPU share of the run, busiest first):"
  for p in $procs; do for t in /proc/$p/task/*; do
    [ -n "${t0[$t]:-}" ] || continue
    awk -v b="${t0[$t]}" -v hz="$hz" -v s="$((secs + 1))" -v tid="${t##*/}" '{
      c = ($14 + $15 - b) / hz; if (c > 0) printf "    %5.1f %%  %s %s\n", c / s * 100, tid, $2 }' "$t/stat"
  done; done | sort -rn
  unset t0

  # System calls per request, in a run of their own.
  straceArgs=(); for p in $procs; do straceArgs+=(-p "$p"); done
  strace -c -f "${straceArgs[@]}" -o "$work/strace" &
  stracePID=$!
  sleep 1
  n=$(load "$port" "$secs")
  kill -INT "$stracePID"; wait "$stracePID" 2>/dev/null || true
  echo "  system calls per request ($n requests under strace):"
  awk -v n="$n" '$4 ~ /^[0-9]+$/ && $NF ~ /^[a-z_0-9]+$/ && $NF != "total" { printf "    %-14s %6.3f\n", $NF, $4 / n }' "$work/strace" | sort -k2 -rn | head -12 || true

  if [ "${PERF_RECORD:-0}" = 1 ] && [ "$name" = brivel ]; then
    perf record --call-graph dwarf,16384 -e cpu-clock -o "$out/perf.data" -p "$brivelPID" -- sleep "$((secs + 1))" 2>/dev/null &
    recPID=$!
    sleep 0.5
    load "$port" "$secs" >/dev/null
    wait "$recPID" || true
    perf report -i "$out/perf.data" --no-children --sort dso,symbol -g none --stdio 2>/dev/null | grep -E '^ +[0-9]' | cut -c1-120 | head -40 > "$out/top.txt" || true
    echo "  perf: $out/perf.data, top entries:"; sed "s/^/  /" "$out/top.txt" | head -25 || true
  fi
done
