#!/usr/bin/env bash
# Installs what is missing, builds and runs every test twice (normal build and
# ASan+UBSan build), then runs each fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
# The house rules first: a misplaced include fails in a second, not after a build.
python3 scripts/layer_check
bash scripts/deps.sh
jobs=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON -DTOV_BENCH=OFF
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DTOV_FUZZ=ON -DTOV_TESTS=OFF -DTOV_BENCH=OFF
cmake --build build/fuzz -j "$jobs"
bash scripts/fuzz.sh build/fuzz "$FUZZ_SECONDS"
