#!/usr/bin/env bash
# Builds the libFuzzer target for the client's frame dispatch with clang-14 and runs
# it for a bounded time over the committed seed corpus; fails on any crash, escaped
# exception or sanitizer report. FUZZ_SECONDS (default 60) bounds the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-60}

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DPYTHON_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTOR_BUILD_FUZZ=ON -DVELTOR_BUILD_PYTHON=OFF \
  -DVELTOR_BUILD_TESTS=OFF -DVELTOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_dispatch

# New inputs go to a scratch folder, so the committed seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$build/fuzz_dispatch.log"
status=0
(cd "$build" && UBSAN_OPTIONS=print_stacktrace=1 "$build/bin/fuzz_dispatch" \
   -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
   -dict="$root/fuzz/dispatch.dict" "$work" "$root/fuzz/corpus") >"$log" 2>&1 || status=$?
tail -n 25 "$log"
if [ "$status" -ne 0 ] || grep -qE "ERROR: (AddressSanitizer|libFuzzer|UndefinedBehaviorSanitizer)|runtime error:" "$log"; then
  echo "fuzz_dispatch FAILED (exit $status); full log: $log" >&2
  exit 1
fi
echo "fuzz_dispatch: $(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}') executions, no crash"
