#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) and runs
# each for the given number of seconds, one after another, from its seed
# corpus in fuzz/corpus/<name>; prints the executions of each target.
#   fuzz/run.sh [seconds=60] [fuzz_target ...]
# A crash leaves its input in build-fuzz/artifacts/ and stops the script.
# FUZZ_JOBS sets the build's parallel jobs (3 by default: the machine is
# shared, and ninja alone would take one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
all=(fuzz_http_request fuzz_http_response fuzz_decompose fuzz_decode fuzz_rules fuzz_config fuzz_forwarded
     fuzz_challenge fuzz_redis_reply fuzz_response_buffer fuzz_response_route fuzz_dlp fuzz_dlp_stream fuzz_netip fuzz_h2_frames
     fuzz_upstream_reuse fuzz_body_form fuzz_body_json fuzz_body_multipart fuzz_body_xml)
targets=("$@")
all+=(fuzz_content_coding)
((${#targets[@]})) || targets=("${all[@]}")

cmake -S . -B build-fuzz -G Ninja -DBRIVEL_FUZZ=ON -DBRIVEL_TESTS=OFF -DBRIVEL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
ninja -C build-fuzz -j"${FUZZ_JOBS:-3}" "${targets[@]}"

mkdir -p build-fuzz/artifacts
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [[ -d fuzz/corpus/$name ]] && seeds=("fuzz/corpus/$name")
  log=build-fuzz/$t.log
  # A rule file of a few rules fits in 1 KiB; larger inputs mostly grow the
  # automaton built while matching (4x slower at 2 KiB) and find nothing new.
  extra=()
  [[ $t == fuzz_rules ]] && extra=(-max_len=1024 -dict=fuzz/rules.dict)
  # Entropic scheduling's bookkeeping was a quarter of this target's time
  # (its inputs are cheap to mutate, dear to run); without it, 3,000 runs
  # from the same corpus took 14.6 s instead of 19.1 s and found more.
  [[ $t == fuzz_h2_frames ]] && extra=(-entropic=0)
  build-fuzz/fuzz/$t "${extra[@]}" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/artifacts/$t-" "$work" "${seeds[@]}" >"$log" 2>&1 || {
    echo "$t: FAILED (see $log and build-fuzz/artifacts/)"
    exit 1
  }
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "$t: $runs executions in ${secs}s, no crash"
done
