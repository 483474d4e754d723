#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) in build-fuzz/ and runs each for a bounded
# time. Any crash, sanitizer report, leak or trap fails the script; the input
# that caused it is left in build-fuzz/artifacts/.
#
#   FUZZ_SECONDS   time per target (default 60)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"

cxx=""
for candidate in clang++ clang++-14; do
  if command -v "${candidate}" >/dev/null 2>&1; then cxx="${candidate}"; break; fi
done
if [ -z "${cxx}" ]; then
  echo "fuzz.sh: clang++ is missing; install it with: apt-get install -y clang libclang-rt-14-dev" >&2
  exit 1
fi

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -I"${root}" -I"${root}/host" -Wall -Wextra -Werror
       -fsanitize=address,undefined -fno-sanitize-recover=all)
mkdir -p "${build}/objects" "${build}/artifacts"

# The plug-in's sources and the global-memory stand-in, instrumented for
# coverage but without libFuzzer's main.
sources=()
for dir in plugin abi component electrical mechanics; do
  for f in "${root}/${dir}"/*.cpp; do sources+=("${f}"); done
done
sources+=("${root}/platform/global_memory.cpp")
# quorvel-sim's netlist reader with its checks, and the parsers of the
# .step and .meas lines, for the netlist target only.
host_sources=(expressions/expressions expressions/circuit_expression
              netlist/netlist netlist/waveform
              devices/device devices/resistor devices/capacitor devices/inductor devices/voltage_source
              devices/current_source devices/vcvs devices/vccs devices/cccs devices/ccvs devices/voltage_switch
              devices/diode devices/ideal_diode devices/junction_diode devices/behavioral_source
              devices/clocked devices/clocked_block devices/modulator devices/controller
              plugins/controller_library plugins/shared_library
              kinds/element_kinds
              checks/step_check checks/structure_check
              reader/lines reader/device_lines reader/statement_reader reader/definitions reader/element_lines
              reader/directives reader/preprocess reader/parser
              studies/measure studies/step_lines)
for f in "${host_sources[@]}"; do sources+=("${root}/host/${f}.cpp"); done
# The check of a library file before it is loaded (a controller's LIBRARY=).
sources+=("${root}/hostside/library_file.cpp")

objects=()
host_objects=()
for f in "${sources[@]}"; do
  rel="${f#"${root}"/}"
  if [[ "${rel}" == host/* || "${rel}" == hostside/* ]]; then
    host_objects+=("${build}/objects/${rel//\//_}.o")
  else
    objects+=("${build}/objects/${rel//\//_}.o")
  fi
done
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} bash -c '
  f="$1"; shift; root="$1"; shift; out="$1"; shift; cxx="$1"; shift
  rel="${f#"${root}"/}"
  "${cxx}" "$@" -fsanitize=fuzzer-no-link -c "${f}" -o "${out}/${rel//\//_}.o"
' _ {} "${root}" "${build}/objects" "${cxx}" "${flags[@]}"

targets=(number_parser parameter_text outputs netlist)
for t in "${targets[@]}"; do
  extra=()
  if [ "${t}" = netlist ]; then extra=("${host_objects[@]}"); fi
  "${cxx}" "${flags[@]}" -fsanitize=fuzzer "${root}/tests/fuzz/${t}_fuzz.cpp" "${objects[@]}" "${extra[@]}" \
    -o "${build}/${t}_fuzz"
done

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in "${targets[@]}"; do
  corpus="${build}/corpus/${t}"
  mkdir -p "${corpus}"
  dict=()
  seeds=()
  max_len=512
  if [ -f "${root}/tests/fuzz/number.dict" ]; then dict=(-dict="${root}/tests/fuzz/number.dict"); fi
  if [ "${t}" = netlist ]; then
    dict=(-dict="${root}/tests/fuzz/netlist.dict")
    seeds=("${root}/tests/fuzz/netlist_seeds")
    max_len=4096
  fi
  echo "== ${t}: ${seconds} s"
  "${build}/${t}_fuzz" "${corpus}" "${seeds[@]}" "${dict[@]}" -max_total_time="${seconds}" -max_len="${max_len}" \
    -artifact_prefix="${build}/artifacts/${t}-" -print_final_stats=1 2>"${build}/${t}.log" \
    || { tail -60 "${build}/${t}.log" >&2; echo "fuzz.sh: ${t} found a fault" >&2; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "${build}/${t}.log" || true
done
echo "fuzz.sh: no findings"
