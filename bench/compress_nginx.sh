#!/usr/bin/env bash
# What `gzip on; gzip_comp_level N` costs nginx per 64 KiB page, on one
# worker (one core): requests/s for the page from bench/origin.sh and for
# the licence prose, uncoded and gzip-coded, with wrk. The difference of the
# per-request times is nginx's price of coding one page; compare it with
# bench_compress's time per page for the same level (both are zlib with a
# 32 KiB window and memLevel 8).
#   bench/compress_nginx.sh [level=1] [seconds=5]
set -euo pipefail
cd "$(dirname "$0")/.."
level=${1:-1}
secs=${2:-5}
work=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
. bench/origin.sh
cleanup() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -f "$work/origin.pid" ] && kill "$(cat "$work/origin.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# The origin's pages only; its own nginx is not needed.
start_origin "$work" "$port" >/dev/null 2>&1
for _ in $(seq 50); do [ -f "$work/origin.pid" ] && break; sleep 0.1; done
kill "$(cat "$work/origin.pid")" 2>/dev/null || true
rm -f "$work/origin.pid"

cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  types { text/html html; }
  gzip on;
  gzip_comp_level $level;
  server { listen 127.0.0.1:$port; root $work; }
}
NGINX
nginx -c "$work/nginx.conf" -g 'daemon off;' &
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/64k.html" && break; sleep 0.1; done

rps() {  # path, extra wrk header
  wrk -t1 -c8 -d"${secs}s" ${2:+-H "$2"} "http://127.0.0.1:$port/$1" | awk '/Requests\/sec/ { print $2 }'
}
for page in 64k.html prose64k.html; do
  plain=$(rps "$page")
  coded=$(rps "$page" "Accept-Encoding: gzip")
  size=$(curl -fs -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/$page" | wc -c)
  awk -v p="$page" -v a="$plain" -v b="$coded" -v s="$size" -v l="$level" 'BEGIN {
    printf "%s gzip_comp_level %d: %.0f req/s plain, %.0f req/s gzip (%d bytes coded); coding costs %.0f us per page\n",
      p, l, a, b, s, (1e6 / b - 1e6 / a) }'
done
