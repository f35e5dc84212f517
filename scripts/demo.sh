#!/usr/bin/env bash
# Installs, builds and runs the demo: the engine on its own, the Python examples on the
# local simulator, and one circuit on the NMR backend (against the device service
# emulator on loopback) beside the simulator.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"

export PYTHONPATH="$root/build/lib"
py=/usr/bin/python3

echo "=== engine ==="
"$root/build/bin/engine_demo"

for example in bell ghz measure_condition composite; do
  echo; echo "=== examples/$example.py ==="
  "$py" "$root/examples/$example.py"
done

echo; echo "=== NMR (device service emulator) beside the simulator ==="
log=$(mktemp)
"$root/build/bin/device_emulator" --port 0 --account demo:demo-secret --quiet >"$log" &
emulator=$!
trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true; rm -f "$log"' EXIT
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/^device_emulator listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the device service emulator did not start" >&2; exit 1; }
"$py" "$root/examples/nmr_side_by_side.py" "$port"
