#!/usr/bin/env bash
# Builds the plug-in, quorvel-sim and the whole test suite with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/ and runs
# every test once. Any finding (out-of-bounds access, use after free, leak,
# undefined behaviour) fails the run; quorvel-sim's tests run the sanitized
# executable, whose findings abort it and so fail the test that ran it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build-asan"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

cmake -S "${root}" -B "${build}" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_SANITIZE=ON \
  -DQUORVEL_BUILD_BENCH=OFF \
  -DQUORVEL_BUILD_HOST=ON \
  -DQUORVEL_BUILD_TESTS=ON
cmake --build "${build}" --parallel "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "${build}" --output-on-failure --parallel "$(nproc)" --timeout 300
