#!/usr/bin/env bash
# Two builds of the proxy side by side: both in front of the same origin at
# the same moment (one wrk each, -t1 -c32), CPU per request of each and their
# ratio per round. On a shared VM whose speed drifts by tens of percent
# between runs, only a comparison made at the same moment shows changes of a
# few percent; bench/proxy.sh stays the harness for the figures against nginx.
# The first round warms up and is not shown. RULES sets the rule directory
# (none by default), DLP the detectors' YAML (all off by default).
# PIN_PROXY, PIN_WRK and PIN_ORIGIN pin as in bench/proxy.sh: both builds
# share the PIN_PROXY CPUs (each with one worker per CPU), the two wrk
# processes the PIN_WRK ones.
#   bash bench/ab.sh old-binary new-binary [rounds] [path]
set -euo pipefail
cd "$(dirname "$0")/.."
a="$(realpath "$1")"; b="$(realpath "$2")"
rounds="${3:-5}"
path="${4:-1k.txt}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
mkdir -p "$work/norules"

# PORT_BASE moves the ports (the origin's and the two builds'), as in
# bench/proxy.sh.
base="${PORT_BASE:-18681}"
origin=$base; ports=($((base + 2)) $((base + 3)))
. bench/origin.sh
start_origin "$work" "$origin"
dlp='{default_action: "off"}'
[ -n "${DLP:-}" ] && dlp=$DLP
pids=()
for i in 0 1; do
  brivel_config "$work/b$i.yaml" "${ports[$i]}" "$origin" "${RULES:-$work/norules}" "$dlp"
  bin=$a; [ "$i" = 1 ] && bin=$b
  $(pin PIN_PROXY) "$bin" serve -log-level error -config "$work/b$i.yaml" > "$work/b$i.log" 2>&1 &
  pids+=($!)
done
for port in "${ports[@]}"; do
  for _ in $(seq 50); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/1k.txt" && break
    sleep 0.1
  done
done

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
echo "A: $a"
echo "B: $b"
for r in $(seq 0 "$rounds"); do
  a0=$(ticks "${pids[0]}"); b0=$(ticks "${pids[1]}")
  $(pin PIN_WRK) wrk -t1 -c32 -d5s "http://127.0.0.1:${ports[0]}/$path" > "$work/wa" &
  $(pin PIN_WRK) wrk -t1 -c32 -d5s "http://127.0.0.1:${ports[1]}/$path" > "$work/wb"
  wait $!
  a1=$(ticks "${pids[0]}"); b1=$(ticks "${pids[1]}")
  [ "$r" = 0 ] && continue
  na=$(awk '/requests in/ {print $1}' "$work/wa"); nb=$(awk '/requests in/ {print $1}' "$work/wb")
  awk -v ta=$((a1 - a0)) -v tb=$((b1 - b0)) -v na="$na" -v nb="$nb" -v hz="$hz" 'BEGIN {
    ca = ta / hz * 1e6 / na; cb = tb / hz * 1e6 / nb
    printf "A %5.1f us/request (%d/s)  B %5.1f us/request (%d/s)  B/A %.3f\n", ca, na / 5, cb, nb / 5, cb / ca }'
done
