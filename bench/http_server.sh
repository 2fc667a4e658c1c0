#!/usr/bin/env bash
# Throughput of the HTTP server against nginx serving the same 1 KiB body,
# side by side in one run on loopback ports, with 1 and 256 keep-alive
# connections; then the memory held per 1,000 idle connections.
#   bash bench/http_server.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
secs="${2:-10}"
threads=1   # wrk's own threads; the machine has 2 cores for both sides
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

cmake --build "$build" --target bench_http_server >/dev/null
port_b=18481
port_n=18482

"$build/bench/bench_http_server" "127.0.0.1:$port_b" 1 &
bpid=$!

head -c 1024 /dev/zero | tr '\0' 'x' > "$work/index.txt"
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port_n reuseport;
    location / { root $work; try_files /index.txt =404; default_type text/plain; }
  }
}
NGINX
nginx -c "$work/nginx.conf" -g 'daemon off;' &
sleep 0.5

run() { # name port conns
  local out
  out=$(wrk -t"$threads" -c"$3" -d"${secs}s" --latency "http://127.0.0.1:$2/" 2>&1)
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-8s conns=%-4s requests/s=%-12s p99=%s\n' "$1" "$3" "$rps" "$p99"
  echo "$rps" > "$work/$1-$3"
}

echo "1 worker each, 1 KiB body, ${secs}s per run"
for c in 1 256; do
  run brivel "$port_b" "$c"
  run nginx "$port_n" "$c"
  awk -v a="$(cat "$work/brivel-$c")" -v b="$(cat "$work/nginx-$c")" -v c="$c" \
    'BEGIN { printf "ratio brivel/nginx at %s conns: %.2f\n", c, a / b }'
done

# Memory per idle connection: RSS before and after opening 1,000 keep-alive
# connections that stay idle.
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
before=$(rss $bpid)
python3 - "$port_b" <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    conns.append(s)
for s in conns:
    s.recv(4096)
time.sleep(3)
PY
sleep 2
after=$(rss $bpid)
echo "RSS with 1000 idle keep-alive connections: $(( (after - before) )) KiB more (${before} -> ${after} KiB)"
wait $! 2>/dev/null || true
