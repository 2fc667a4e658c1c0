#!/usr/bin/env bash
# HTTP/2 over TLS: the proxy against nginx terminating TLS with HTTP/2, both
# in front of the same plain-HTTP origin (nginx serving static 1 KiB and
# 64 KiB files), both with as many workers as the CPUs they may run on, in
# one run. h2load opens 4 connections with 16 concurrent streams each (64
# streams). Then the memory an idle h2 connection costs the proxy
# (connections that did the h2 handshake and wait).
# PIN_PROXY, PIN_WRK and PIN_ORIGIN (taskset lists) pin the proxy and nginx
# (the same CPUs, each in its turn), h2load and the origin, as in
# bench/proxy.sh, e.g.
#   PIN_PROXY=0-1 PIN_WRK=2 PIN_ORIGIN=3 bash bench/h2.sh
# h2load runs one thread per CPU of PIN_WRK (one when unpinned), at most one
# per connection.
#   bash bench/h2.sh [build-dir] [requests-per-run] [rules-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
requests="${2:-200000}"
rules="$(realpath "${3:-rules}")"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; sleep 0.2; rm -rf "$work"' EXIT
cmake --build "$build" --target brivel-proxy >/dev/null

origin=18691; viaNginx=18692; viaBrivel=18693
. bench/origin.sh
start_origin "$work" "$origin"
workers=$($(pin PIN_PROXY) nproc)   # the proxy's default: one per CPU it may use
h2loadThreads=1; [ -n "${PIN_WRK:-}" ] && h2loadThreads=$($(pin PIN_WRK) nproc)
if ((h2loadThreads > 4)); then h2loadThreads=4; fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
cat > "$work/proxy.conf" <<NGINX
worker_processes $workers;
pid $work/proxy.pid;
error_log $work/proxy-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  upstream origin { server 127.0.0.1:$origin; keepalive 100; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$viaNginx ssl http2 reuseport;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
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
brivel_config "$work/brivel.yaml" "$viaBrivel" "$origin" "$rules" '{default_action: "off"}' \
  "{enabled: true, cert_file: \"$work/cert.pem\", key_file: \"$work/key.pem\"}"
$(pin PIN_PROXY) nginx -c "$work/proxy.conf" -g 'daemon off;' &
$(pin PIN_PROXY) "$build/brivel-proxy" serve -log-level error -config "$work/brivel.yaml" > "$work/brivel.log" &
brivel=$!
for _ in $(seq 50); do
  curl -sk --noproxy '*' -o /dev/null "https://127.0.0.1:$viaBrivel/1k.txt" && break
  sleep 0.1
done

run() { # name port file
  local out rps
  out=$($(pin PIN_WRK) h2load -n "$requests" -c 4 -m 16 -t "$h2loadThreads" "https://127.0.0.1:$2/$3" 2>&1)
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  printf '%-7s %-8s requests/s=%-10s %s\n' "$1" "$3" "$rps" "$(grep -E '^requests:' <<<"$out")"
  echo "$rps" > "$work/$1-$3"
}
echo "h2load: $requests requests per run, 4 connections x 16 streams, $h2loadThreads thread(s); $workers workers each; rules: $rules"
for f in 1k.txt 64k.txt; do
  run brivel "$viaBrivel" "$f"
  run nginx "$viaNginx" "$f"
  awk -v a="$(cat "$work/brivel-$f")" -v b="$(cat "$work/nginx-$f")" -v f="$f" \
    'BEGIN { printf "ratio brivel/nginx for %s: %.2f\n", f, a / b }'
done

# Idle connections: RSS of the proxy before and after opening them.
rss() { awk '/VmRSS/ {print $2}' "/proc/$brivel/status"; }
before=$(rss)
/usr/bin/python3 - "$viaBrivel" 1000 "$work/idle-ready" <<'PY' &
import socket, ssl, sys, time
port, n, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
ctx.set_alpn_protocols(["h2"])
conns = []
for _ in range(n):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
    conns.append(s)
time.sleep(1)
open(ready, "w").close()
time.sleep(30)
PY
while [ ! -e "$work/idle-ready" ]; do sleep 0.2; done
after=$(rss)
echo "idle h2 connections: 1000, proxy RSS ${before} KiB -> ${after} KiB, $(( (after - before) * 1024 / 1000 )) bytes each"
