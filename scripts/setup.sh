#!/usr/bin/env bash
# Installs every Debian package the project needs (only the missing ones).
set -euo pipefail

PACKAGES=(
  python3 python3-dev python3-igraph libigraph-dev pybind11-dev python3-pybind11
  nlohmann-json3-dev libwebsocketpp-dev libboost-system-dev libcjson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3-pytest python3-numpy
  cmake g++ make pkg-config clang-14 libclang-rt-14-dev locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
