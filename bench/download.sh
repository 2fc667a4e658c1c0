#!/usr/bin/env bash
# A 100 MiB download through the proxy against nginx as a plain reverse
# proxy, in one run, both in front of the same nginx origin serving the file:
# throughput of one download at a time (curl, median of the rounds) and of
# several at once (as many rounds, medians), and the growth of the proxy's
# resident memory (VmHWM, the peak, against the RSS before the first
# download). brivel-proxy runs the
# core rule pack with every detector masking: the file is
# application/octet-stream, so it streams past them. The first download
# through each proxy is compared with the file by hash. PIN_PROXY, PIN_WRK
# (the downloading curls) and PIN_ORIGIN pin as in bench/proxy.sh; nginx has
# as many workers as the proxy.
#   bash bench/download.sh [build-dir] [rounds] [parallel]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-5}"
parallel="${3:-8}"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
cmake --build "$build" --target brivel-proxy >/dev/null

. bench/origin.sh
origin=$(port 18594); viaNginx=$(port 18595); viaBrivel=$(port 18596)
# The origin labels files by their extension, as a file server does (the
# load benchmarks' origin answers everything as text/plain, which the proxy
# inspects, and refuses over its limit).
head -c $((100 << 20)) /dev/urandom > "$work/big.bin"
head -c 1024 /dev/urandom > "$work/1k.txt"
cat > "$work/origin.conf" <<NGINX
worker_processes 1;
pid $work/origin.pid;
error_log $work/origin-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$origin; root $work; }
}
NGINX
$(pin PIN_ORIGIN) nginx -c "$work/origin.conf" -g 'daemon off;' &
want=$(sha256sum < "$work/big.bin" | cut -d' ' -f1)
workers=$($(pin PIN_PROXY) nproc)   # the proxy's default: one per CPU it may use
nginx_proxy_config "$work/proxy.conf" "$work" "$viaNginx" "$origin" "$workers" \
  "proxy_buffering ${NGINX_BUFFERING:-on};"
brivel_config "$work/brivel.yaml" "$viaBrivel" "$origin" "$(realpath rules)" '{default_action: mask}'
$(pin PIN_PROXY) nginx -c "$work/proxy.conf" -g 'daemon off;' &
start_brivel "$build" "$work/brivel.yaml" "$viaBrivel" "$work/brivel.log"

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
rssBefore=$(kib "$brivelPID" VmRSS)

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
one() { # port -> MB/s
  $(pin PIN_WRK) curl -s --noproxy '*' -o /dev/null -w '%{speed_download}\n' "http://127.0.0.1:$1/big.bin" |
    awk '{printf "%.0f\n", $1 / 1048576}'
}
many() { # port -> aggregate MB/s of $parallel downloads at once
  local start end curls=()
  start=$(date +%s.%N)
  for _ in $(seq "$parallel"); do
    $(pin PIN_WRK) curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$1/big.bin" &
    curls+=($!)
  done
  wait "${curls[@]}"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$parallel" 'BEGIN {printf "%.0f\n", n * 100 / (e - s)}'
}

for port in $viaNginx $viaBrivel; do
  got=$(curl -s --noproxy '*' "http://127.0.0.1:$port/big.bin" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "port $port: the download differs from the file" >&2; exit 1; }
done

declare -A single
for name in nginx brivel; do
  port=$viaNginx; [ "$name" = brivel ] && port=$viaBrivel
  single[$name]=$(for _ in $(seq "$rounds"); do one "$port"; done | median)
done
# Eight downloads last a fraction of a second: one such sample says little,
# so they are taken as many times as the single ones, nginx and the proxy
# in turn, and the medians compared.
for _ in $(seq "$rounds"); do many "$viaNginx" >> "$work/par-nginx"; many "$viaBrivel" >> "$work/par-brivel"; done
parNginx=$(median < "$work/par-nginx")
parBrivel=$(median < "$work/par-brivel")
rssPeak=$(kib "$brivelPID" VmHWM)

echo "workers: $workers each; CPUs: proxy and nginx ${PIN_PROXY:-any}, curl ${PIN_WRK:-any}, origin ${PIN_ORIGIN:-any}; $(uptime | sed 's/.*load/load/')"
printf '| workload | nginx MB/s | brivel MB/s | ratio |\n|---|---|---|---|\n'
awk -v n="${single[nginx]}" -v b="${single[brivel]}" 'BEGIN {printf "| one 100 MiB download (median of '"$rounds"') | %d | %d | %.2f |\n", n, b, b / n}'
awk -v n="$parNginx" -v b="$parBrivel" 'BEGIN {printf "| '"$parallel"' downloads at once (aggregate, median of '"$rounds"') | %d | %d | %.2f |\n", n, b, b / n}'
printf '\nbrivel-proxy RSS: %d KiB before, peak %d KiB, growth %d KiB\n' "$rssBefore" "$rssPeak" $((rssPeak - rssBefore))
