#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the test peer and a
# device-side transport exchanging mail over loopback, one JSON line per event.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$(nproc)" --target loopback_demo
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
TOV_DEVICE_ROOT="$root" build/release/tools/testpeer/loopback_demo --seconds 10
