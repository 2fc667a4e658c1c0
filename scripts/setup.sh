#!/usr/bin/env bash
# Installs every build, test and benchmark dependency of brivel-proxy from
# Debian 12 packages. Safe to run again: it only calls apt-get when a package
# is missing, so a machine that already has everything pays a dpkg query.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config ccache git clang-14 libclang-rt-14-dev clang-format
  # libraries (Boost 1.81 is requested explicitly: it conflicts with 1.74 -dev)
  libboost1.81-dev libboost-system1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libnghttp2-dev libre2-dev libyaml-dev libicu-dev libhiredis-dev
  libmaxminddb-dev mmdb-bin libmaxmind-db-writer-perl prometheus-cpp-dev libfmt-dev
  # content codings: gzip (zlib for streamed bodies, libdeflate for a body coded in one piece)
  # and brotli; the brotli tool checks our output in tests
  zlib1g-dev libdeflate-dev libbrotli-dev brotli
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev redis-server nginx-light wrk prometheus
  # the JSON parser comparison in bench/body_bench.cpp (optional there, not linked into the proxy)
  libsimdjson-dev
  openssl curl ca-certificates python3 procps
  # HTTP/2: frame-level test client, h2load and nghttp for benchmarks and checks
  python3-h2 nghttp2-client nghttp2-server
  # a real browser for the challenge page over HTTP/2
  chromium
  # checks the deployment files: systemd-analyze for the unit (promtool comes with prometheus)
  systemd
  # runs the browser challenge page's script in a test
  nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
