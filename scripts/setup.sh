#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building and testing
# Quorvel. As root it runs apt-get itself; otherwise it prints the command.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config dpkg-dev file
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libsuitesparse-dev libcli11-dev gnuplot-nox ngspice
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 wine64
  wine32:i386 qemu-user
  python3 python3-pandas python3-numpy python3-dask python3-distributed python3-matplotlib python3-pytest
  python3-venv python3-pip python3-setuptools python3-wheel
)

# CPack's Debian package takes its Depends field from dpkg-shlibdeps
# (dpkg-dev), which asks file what each binary is; the tests load raw files
# with ngspice.
# 32-bit wine runs the 32-bit Windows builds; it comes from the i386
# architecture, which needs adding (and a fresh package list) once. Where
# the kernel runs no 32-bit programs, qemu-user runs wine's i386 loader
# (scripts/windows-tests.sh registers it with binfmt_misc).
add_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then add_i386=1; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

command="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$add_i386" -eq 1 ]; then command="dpkg --add-architecture i386 && $command"; fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$add_i386" -eq 1 ]; then dpkg --add-architecture i386; fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "Missing packages. Run as root:" >&2
  echo "  $command" >&2
  exit 1
fi
