#!/usr/bin/env bash
# Two bounded fuzzing runs; each fails on any crash, escaped exception or sanitizer
# report, and FUZZ_SECONDS (default 60) bounds each of them.
# 1. The libFuzzer target for the client's frame dispatch, built with clang-14, over
#    the committed seed corpus.
# 2. The circuit-graph fuzzer (fuzz/graph_fuzz.py) against the Python module of the
#    address-sanitizer build (build-asan), both backends, NMR at a refusing port.
#    GRAPH_FUZZ_SEED (default 1) and GRAPH_FUZZ_CLASSES (default all generator
#    classes) choose the cases; a finding prints the command that reproduces it.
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

# --- circuit graphs through the Python module, under ASan+UBSan -----------------
asan="$root/build-asan"
cmake -S "$root" -B "$asan" -DPYTHON_EXECUTABLE=/usr/bin/python3 -DVELTOR_SANITIZE=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$asan" -j"$(nproc)" --target veltor_backends
# The runtimes are preloaded into the uninstrumented interpreter as for the Python
# tests (tests/python/CMakeLists.txt says why libstdc++ comes too).
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
rm -rf "$asan/graph_fuzz"
status=0
LD_PRELOAD="$preload" PYTHONPATH="$asan/lib" OMP_WAIT_POLICY=passive \
  ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:suppressions=$root/tests/python/python-igraph.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  /usr/bin/python3 "$root/fuzz/graph_fuzz.py" --seconds "$seconds" --seed "${GRAPH_FUZZ_SEED:-1}" \
  --classes "${GRAPH_FUZZ_CLASSES:-base,mutate,nesting,memory}" --out "$asan/graph_fuzz" || status=$?
if [ "$status" -ne 0 ]; then
  echo "graph_fuzz FAILED (exit $status); crash logs and report.json in $asan/graph_fuzz" >&2
  exit 1
fi
