# Sourced by the load benchmarks: the origin both proxies stand in front of,
# nginx serving static 1 KiB and 64 KiB files from the work directory.
#   start_origin WORK PORT
start_origin() {
  local work=$1 port=$2
  head -c 1024 /dev/zero | tr '\0' 'a' > "$work/1k.txt"
  head -c 65536 /dev/zero | tr '\0' 'b' > "$work/64k.txt"
  cat > "$work/origin.conf" <<NGINX
worker_processes 1;
pid $work/origin.pid;
error_log $work/origin-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$port; root $work; default_type text/plain; }
}
NGINX
  nginx -c "$work/origin.conf" -g 'daemon off;' &
}
