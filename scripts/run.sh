#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds Quorvel and simulates the generator
# example: a machine driven at constant speed into a star-connected load.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build --parallel "$(nproc)"
mkdir -p out
./build/host/quorvel-sim run examples/generator_load.cir --csv out/generator_load.csv --plot out/generator_load.png
