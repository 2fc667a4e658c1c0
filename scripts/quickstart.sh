#!/usr/bin/env bash
# Installs the dependencies, builds the proxy and a small demo origin, starts
# the origin on 127.0.0.1:9000 and the proxy in front of it on
# 127.0.0.1:8080 with examples/quickstart.yaml (Ctrl+C stops both).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths relative to the checkout, so any clone of the project hits the cache.
export CCACHE_BASEDIR="$PWD"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target brivel-proxy demo_origin

./build/brivel-proxy validate -config examples/quickstart.yaml
./build/demo_origin 127.0.0.1:9000 &
origin=$!
trap 'kill $origin 2>/dev/null || true' EXIT

cat <<'TRY'

Try, from another terminal:
  curl -i http://127.0.0.1:8080/hello?name=world         # proxied to the demo origin
  curl -i -X POST --data 'a=1' http://127.0.0.1:8080/form # a body, streamed through
  curl -i "http://127.0.0.1:8080/search?q=%3Cscript%3Ealert(1)%3C/script%3E"  # blocked by the core rule pack (403)
  curl -i "http://127.0.0.1:8080/orders?card=4111-1111-1111-1111"  # the card number the origin echoes comes back masked
  curl -s http://127.0.0.1:9091/metrics | grep brivel_    # the metrics
  curl -i http://127.0.0.1:9091/healthz                   # the probe

TRY
./build/brivel-proxy serve -config examples/quickstart.yaml
