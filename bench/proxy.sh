#!/usr/bin/env bash
# The proxy against nginx as a plain reverse proxy, in one run: both in front
# of the same origin (nginx serving static 1 KiB and 64 KiB files), both with
# two workers, wrk with 64 keep-alive connections. brivel-proxy always has its
# rule engine, so every response is buffered and judged before it is sent;
# the third argument sets the action of all six detectors (off, log, mask),
# the fourth the rule directory (the core pack by default; an empty
# directory measures the platform alone).
#   bash bench/proxy.sh [build-dir] [seconds] [detector-action] [rules-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
action="${3:-off}"
rules="$(realpath "${4:-rules}")"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
cmake --build "$build" --target brivel-proxy >/dev/null

origin=18591; viaNginx=18592; viaBrivel=18593
. bench/origin.sh
start_origin "$work" "$origin"
cat > "$work/proxy.conf" <<NGINX
worker_processes 2;
pid $work/proxy.pid;
error_log $work/proxy-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  upstream origin { server 127.0.0.1:$origin; keepalive 100; }
  server {
    listen 127.0.0.1:$viaNginx;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_buffering off;
    }
  }
}
NGINX
cat > "$work/brivel.yaml" <<YAML
brivel:
  listen_addr: "127.0.0.1:$viaBrivel"
  upstreams:
    - name: origin
      url: http://127.0.0.1:$origin
      health_check: {path: /1k.txt, interval: 10s}
  engine:
    rules_dir: "$rules"
  dlp:
    default_action: "$action"
YAML
nginx -c "$work/proxy.conf" -g 'daemon off;' &
"$build/brivel-proxy" serve -log-level error -config "$work/brivel.yaml" > "$work/brivel.log" &
sleep 1

run() { # name port file
  local out rps p99
  out=$(wrk -t1 -c64 -d"${secs}s" --latency "http://127.0.0.1:$2/$3" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-7s %-8s requests/s=%-11s p99=%s\n' "$1" "$3" "$rps" "$p99"
  echo "$rps" > "$work/$1-$3"
}
echo "64 connections, ${secs}s per run, detectors: $action, rules: $rules ($(find "$rules" -name '*.yaml' | wc -l) files)"
for f in 1k.txt 64k.txt; do
  run brivel "$viaBrivel" "$f"
  run nginx "$viaNginx" "$f"
  awk -v a="$(cat "$work/brivel-$f")" -v b="$(cat "$work/nginx-$f")" -v f="$f" \
    'BEGIN { printf "ratio brivel/nginx for %s: %.2f\n", f, a / b }'
done
