#!/usr/bin/env bash
# The proxy against nginx as a plain reverse proxy, in one run: both in front
# of the same origin (nginx serving static 1 KiB and 64 KiB HTML pages: a
# realistic page and English prose), both with as many workers as the CPUs
# they may run on, wrk with 64 keep-alive connections, several rounds per
# workload and the median reported: requests/s, CPU per request
# (user+system time of the proxy's processes over the round) and p99.
# PIN_PROXY, PIN_WRK and PIN_ORIGIN (taskset lists) pin the proxy and nginx
# (the same CPUs, each in its turn), wrk and the origin; the fair form on a
# machine with more cores than the product's, e.g.
#   PIN_PROXY=0-1 PIN_WRK=2 PIN_ORIGIN=3 bash bench/proxy.sh
# wrk runs one thread per CPU of PIN_WRK (two when unpinned); the CPU it
# used is shown after the table, so that a saturated load is seen.
# nginx is configured as its users run it: a SO_REUSEPORT listener per
# worker (as the proxy's), upstream keep-alive without a request limit, and
# proxy buffers that hold a 64 KiB page. wrk sends what a browser sends: a
# Host name, a browser User-Agent, Accept; the 1 KiB pages carry a short
# query string.
# brivel-proxy always has its rule engine, so every response is buffered and
# judged before it is sent. The third argument sets the detectors: "off",
# "log" or "mask" for all six, or "mixed" (card numbers masked, private keys
# blocked, the rest logged); the fourth the rule directory (the core pack by
# default; an empty directory measures the platform alone). The last workload
# is a blocked SQL injection (nginx forwards it). nginx keeps its default
# response buffering; NGINX_BUFFERING=off makes it stream instead (slower for
# it at 64 KiB on this machine). CONNS sets wrk's connections (64 by default).
# GZIP=1 has wrk send "Accept-Encoding: gzip" and nginx code its answers
# with `gzip on` at the proxy's default level (1), for text/html (always in
# nginx's list) and the other text types the proxy codes by default; the
# proxy compresses by default. Both then code gzip level 1.
#   bash bench/proxy.sh [build-dir] [seconds] [detectors] [rules-dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-8}"
action="${3:-off}"
rules="$(realpath "${4:-rules}")"
rounds="${5:-3}"
conns="${CONNS:-64}"  # keep-alive connections of wrk
nginxGzip=""; acceptEncoding=()
if [ "${GZIP:-0}" = 1 ]; then
  nginxGzip="gzip on; gzip_comp_level 1; gzip_proxied any; gzip_vary on; gzip_min_length 1024; gzip_types text/plain text/css application/json application/javascript text/xml application/xml;"
  acceptEncoding=(-H "Accept-Encoding: gzip")
fi
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
# A directory holding only a brivel-proxy binary (no CMake build) is used as
# it is: an earlier build, for figures before and after a change.
[ -f "$build/CMakeCache.txt" ] && cmake --build "$build" --target brivel-proxy >/dev/null

. bench/origin.sh
origin=$(port 18591); viaNginx=$(port 18592); viaBrivel=$(port 18593)
start_origin "$work" "$origin"
workers=$($(pin PIN_PROXY) nproc)   # the proxy's default: one per CPU it may use
wrkThreads=2; [ -n "${PIN_WRK:-}" ] && wrkThreads=$($(pin PIN_WRK) nproc)
nginx_proxy_config "$work/proxy.conf" "$work" "$viaNginx" "$origin" "$workers" \
  "proxy_set_header X-Forwarded-For \$remote_addr; proxy_buffering ${NGINX_BUFFERING:-on};
      proxy_buffer_size 16k; proxy_buffers 16 16k; ${nginxGzip}"
brivel_config "$work/brivel.yaml" "$viaBrivel" "$origin" "$rules" "$(dlp_yaml "$action")"
$(pin PIN_PROXY) nginx -c "$work/proxy.conf" -g 'daemon off;' &
start_brivel "$build" "$work/brivel.yaml" "$viaBrivel" "$work/brivel.log"

# Clock ticks (user + system) of the given processes and their threads.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
pids() { # name
  case $1 in
    brivel) echo "$brivelPID" ;;
    origin) pgrep -P "$(cat "$work/origin.pid")" ;;
    *) pgrep -P "$(cat "$work/proxy.pid")" ;;
  esac
}
hz=$(getconf CLK_TCK)

round() { # name port path -> "rps cpu-us-per-request p99-ms"
  local out before after rps p99 n used o0 o1
  o0=$(ticks $(pids origin))
  before=$(ticks $(pids "$1"))
  out=$( { TIMEFORMAT='wrk-cpu %U %S'; time $(pin PIN_WRK) wrk -t"$wrkThreads" -c"$conns" -d"${secs}s" --latency -H "Host: app.example" \
    -H "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0" \
    -H "Accept: text/html,application/xhtml+xml" "${acceptEncoding[@]}" "http://127.0.0.1:$2/$3"; } 2>&1)
  after=$(ticks $(pids "$1"))
  o1=$(ticks $(pids origin))
  awk -v t=$((o1 - o0)) -v hz="$hz" -v s="$secs" 'BEGIN {printf "%.0f\n", t / hz / s * 100}' >> "$work/origin-cpu"
  used=$(awk -v s="$secs" -v t="$wrkThreads" '$1=="wrk-cpu" {printf "%.0f", ($2 + $3) / s / t * 100}' <<<"$out")
  echo "$used" >> "$work/wrk-cpu"  # percent of its CPUs wrk used
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  n=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) sub(/ms/,"",v); else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  awk -v r="$rps" -v t=$((after - before)) -v hz="$hz" -v n="$n" -v p="$p99" \
    'BEGIN { printf "%.0f %.1f %.2f\n", r, t / hz * 1e6 / n, p }'
}
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

measure() { # name port path -> "rps cpu p99" (medians over the rounds)
  local r
  for r in $(seq "$rounds"); do round "$@"; done > "$work/rounds"
  echo "$(awk '{print $1}' "$work/rounds" | median) $(awk '{print $2}' "$work/rounds" | median) $(awk '{print $3}' "$work/rounds" | median)"
}

echo "wrk -t$wrkThreads -c$conns, $rounds rounds of ${secs}s, medians; detectors: $action; rules: $rules ($(find "$rules" -name '*.yaml' | wc -l) files)"
echo "workers: $workers each; CPUs: proxy and nginx ${PIN_PROXY:-any}, wrk ${PIN_WRK:-any}, origin ${PIN_ORIGIN:-any}; $(uptime | sed 's/.*load/load/')"
printf '| %-24s | %-22s | %-38s |\n' workload "nginx req/s, CPU, p99" "brivel req/s (ratio), CPU (ratio), p99 (ratio)"
attack="search?q=1%27%20UNION%20SELECT%20password%20FROM%20users--"
for path in "1k.html?q=hello&page=2" 64k.html "prose1k.html?q=hello&page=2" prose64k.html "$attack"; do
  read -r nr nc np <<<"$(measure nginx "$viaNginx" "$path")"
  read -r br bc bp <<<"$(measure brivel "$viaBrivel" "$path")"
  name=$path; [ "$path" = "$attack" ] && name="SQL injection (blocked)"
  awk -v w="$name" -v nr="$nr" -v nc="$nc" -v np="$np" -v br="$br" -v bc="$bc" -v bp="$bp" 'BEGIN {
    printf "| %-24s | %6d, %5.1f us, %5.2f ms | %6d (%.2fx), %5.1f us (%.2fx), %5.2f ms (%.2fx) |\n",
      w, nr, nc, np, br, br / nr, bc, bc / nc, bp, bp / np }'
done
echo "wrk used at most $(sort -n "$work/wrk-cpu" | tail -1)% of its CPUs in a round (100%: the load, not the proxy, set the pace), the origin at most $(sort -n "$work/origin-cpu" | tail -1)% of one CPU"
