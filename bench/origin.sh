# Sourced by the load benchmarks: the origin both proxies stand in front of,
# nginx serving static 1 KiB and 64 KiB files from the work directory (as
# text/plain .txt and text/html .html) and 1 KiB and 64 KiB of prose.
#   start_origin WORK PORT

# The command prefix that runs a program on the CPUs a variable names (a
# taskset list such as "0-1"), or nothing when it is unset or empty, so that
# the program runs wherever the scheduler likes. The benchmarks read
# PIN_PROXY (the proxy under test, and nginx in its turn), PIN_WRK (the load)
# and PIN_ORIGIN (the origin): on a machine with more cores than the
# product's, the fair form gives both proxies the same few cores and keeps
# the load and the origin off them. Used unquoted, as a prefix of a simple
# command, so that a program started with & is the job itself (taskset
# executes it in place) and $! is its process.
#   $(pin VARIABLE) command...
pin() {
  local cpus=${!1:-}
  if [ -n "$cpus" ]; then echo "taskset -c $cpus"; fi
}

# A benchmark's port moved by PORT_SHIFT (0 unless set). Runs on two sets of
# cores at once must not share ports: nginx and the proxy listen with
# SO_REUSEPORT, so a second run's listeners would bind beside the first's
# and take part of its load without an error.
#   port NUMBER
port() { echo $(($1 + ${PORT_SHIFT:-0})); }
start_origin() {
  local work=$1 port=$2
  # Pages of the kind real sites answer with (markup, links with query
  # strings, references, digits, a little non-ASCII text), not one repeated
  # letter: inspection and the detectors see what they would in service.
  local row n=0 page=""
  while [ ${#page} -lt 72000 ]; do
    n=$((n + 1))
    row="<div class=\"order-row\" data-id=\"$n\"><a href=\"/orders/view?id=$n&amp;tab=items\">Order #$n</a>"
    row+="<span class=\"status\">Shipped 2026-12-$((n % 28 + 1))</span><p>Delivered to M\xc3\xbcller GmbH, "
    row+="Hauptstra\xc3\x9fe $n, on Monday. Questions? Call +49 30 1234 $((1000 + n)).</p></div>\n"
    page+=$row
  done
  printf '%b' "$page" > "$work/page.html"
  head -c 1024 "$work/page.html" > "$work/1k.txt"
  head -c 65536 "$work/page.html" > "$work/64k.txt"
  # The same pages as HTML, as a site serves them, and English prose that
  # nobody here wrote (the licence texts every Debian system ships) in
  # paragraphs: the literal gate's cost depends on the text it looks at.
  cp "$work/1k.txt" "$work/1k.html"
  cp "$work/64k.txt" "$work/64k.html"
  cat /usr/share/common-licenses/{GPL-3,GFDL-1.3,Apache-2.0,LGPL-3,MPL-2.0} |
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' |
    awk 'BEGIN { printf "<html><body>\n<p>" } /^[ \t]*$/ { printf "</p>\n<p>"; next } { print } END { print "</p></body></html>" }' \
    > "$work/prose.html"
  head -c 1024 "$work/prose.html" > "$work/prose1k.html"
  head -c 65536 "$work/prose.html" > "$work/prose64k.html"
  cat > "$work/origin.conf" <<NGINX
worker_processes 1;
pid $work/origin.pid;
error_log $work/origin-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  types { text/html html; text/plain txt; }
  # The origin is not what is measured: its files stay open, so that one
  # core of it outpaces either proxy on two.
  open_file_cache max=64 inactive=1h; open_file_cache_valid 1h;
  server { listen 127.0.0.1:$port reuseport; root $work; default_type text/plain; }
}
NGINX
  $(pin PIN_ORIGIN) nginx -c "$work/origin.conf" -g 'daemon off;' &
}

# nginx as a plain reverse proxy in front of that origin, configured as its
# users run it: a SO_REUSEPORT listener per worker, upstream keep-alive
# without a request limit. LOCATION holds the location's further lines.
#   nginx_proxy_config FILE WORK LISTEN_PORT ORIGIN_PORT WORKERS LOCATION
nginx_proxy_config() {
  cat > "$1" <<NGINX
worker_processes $5;
pid $2/proxy.pid;
error_log $2/proxy-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $2; proxy_temp_path $2; fastcgi_temp_path $2; uwsgi_temp_path $2; scgi_temp_path $2;
  upstream origin { server 127.0.0.1:$4; keepalive 64; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$3 reuseport;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      $6
    }
  }
}
NGINX
}

# The proxy's DLP section for the load scripts' detector argument: "off",
# "log" or "mask" for all six, or "mixed" (card numbers masked, private keys
# blocked, the rest logged).
#   dlp_yaml ACTION
dlp_yaml() {
  if [ "$1" = mixed ]; then
    echo '{default_action: log, detectors: {payment_card: mask, private_key: block}}'
  else
    echo "{default_action: \"$1\"}"
  fi
}

# The proxy's configuration in front of that origin.
#   brivel_config FILE LISTEN_PORT ORIGIN_PORT RULES_DIR DLP_YAML [TLS_YAML]
brivel_config() {
  {
    printf 'brivel:\n  listen_addr: "127.0.0.1:%s"\n' "$2"
    [ -n "${6:-}" ] && printf '  tls: %s\n' "$6"
    printf '  upstreams:\n    - name: origin\n      url: http://127.0.0.1:%s\n' "$3"
    printf '      health_check: {path: /1k.txt, interval: 10s}\n'
    printf '  engine:\n    rules_dir: "%s"\n  dlp: %s\n' "$4" "$5"
  } > "$1"
}

# The proxy on such a configuration (on the PIN_PROXY CPUs, one worker per
# CPU), once it answers; sets brivelPID.
#   start_brivel BUILD_DIR CONFIG_FILE LISTEN_PORT LOG_FILE
start_brivel() {
  $(pin PIN_PROXY) "$1/brivel-proxy" serve -log-level error -config "$2" > "$4" &
  brivelPID=$!
  for _ in $(seq 50); do
    curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$3/1k.txt" && break
    sleep 0.1
  done
}
