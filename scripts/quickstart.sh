#!/usr/bin/env bash
# Installs the dependencies, builds the proxy, checks the example
# configuration and starts the proxy with it (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVEL_TESTS=OFF -DBRIVEL_BENCH=OFF >/dev/null
cmake --build build --target brivel-proxy

./build/brivel-proxy validate -config examples/quickstart.yaml
echo
echo "Starting brivel-proxy with examples/quickstart.yaml (Ctrl+C to stop)"
exec ./build/brivel-proxy serve -config examples/quickstart.yaml
