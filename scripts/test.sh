#!/usr/bin/env bash
# Installs, builds and runs every test: the main build (C++ and Python tests), the
# C++ and Python tests again under AddressSanitizer+UBSan, the client library's under
# ThreadSanitizer, and short bounded fuzzing runs of the message dispatch and of the
# circuit graphs that the Python module reads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4   # real-time tests mostly sleep: run them side by side
# Tests run side by side: OpenMP threads that spin while they wait would take the
# cores of the other tests.
export OMP_WAIT_POLICY=passive

"$root/scripts/setup.sh"

echo "=== main build ==="
"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest -j"$jobs" --output-on-failure)

# The Python tests here get the sanitizer runtimes and their options from their own
# CTest environment (tests/python/CMakeLists.txt).
echo "=== AddressSanitizer + UBSan ==="
"$root/scripts/build.sh" "$root/build-asan" -DVELTOR_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j"$jobs" --output-on-failure)

echo "=== ThreadSanitizer (client library) ==="
"$root/scripts/build.sh" "$root/build-tsan" -DVELTOR_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest -j"$jobs" --output-on-failure -R '^(interface|backends)\.')

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "=== fuzzing ==="
  "$root/scripts/fuzz.sh"
fi
