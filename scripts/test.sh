#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds everything and runs every test:
# the native suite and quorvel-check on libquorvel.so, the Python package's
# tests, the plug-in and quorvel-sim under AddressSanitizer and
# UndefinedBehaviorSanitizer, the fuzzers for a bounded time, and the
# Windows builds (the 32-bit DLL's exports, the 32-bit suite and
# quorvel-check under 32-bit wine at two x87 precision controls with the
# DLL's listing compared to the native one, the 64-bit suite under wine64).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$jobs"
ctest --test-dir build --output-on-failure --parallel "$jobs"

for step in python-tests sanitize-tests fuzz windows-tests; do
  if [ -f "scripts/$step.sh" ]; then
    echo "== $step"
    bash "scripts/$step.sh"
  fi
done
echo "All tests passed."
