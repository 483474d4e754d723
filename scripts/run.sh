#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Quorvel and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
./build/host/quorvel-sim describe
