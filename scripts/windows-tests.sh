#!/usr/bin/env bash
# Windows builds and tests, run from the repository root or anywhere else:
#   1. build-win32: quorvel.dll, the test suite and quorvel-check for 32-bit
#      Windows (GoogleTest cross-built for them), with a check of the DLL's
#      export table and imports (and of that check, on small DLLs that it
#      must reject), of its version resource, and of the zip archive CPack
#      makes of it;
#   2. build-win64: the plug-in and the whole test suite for 64-bit Windows;
#   3. under wine: the 64-bit suite; the 32-bit suite as the process starts
#      and again with the x87 precision control at 53 bits; quorvel-check on
#      the built quorvel.dll; its listing of parameter values and Evaluate
#      results, at both precision controls, compared with the listing of the
#      native libquorvel.so (parameter values equal to the bit).
# 32-bit programs run under 32-bit wine. Where the kernel runs no 32-bit
# code, the i386 ELF programs of wine go through qemu-i386 (binfmt_misc),
# which takes about a minute per program start.
# Exits non-zero on the first failure. Build directories are kept, so a
# second run only rebuilds what changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
gtest_source=/usr/src/googletest
i686=i686-w64-mingw32
x64=x86_64-w64-mingw32
timeout_s=${QUORVEL_WINDOWS_TEST_TIMEOUT:-900}

# Tools and the Debian packages that bring them.
missing=()
need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then missing+=("$2"); fi
}
need cmake cmake
need "$i686-g++-posix" g++-mingw-w64-i686
need "$i686-objdump" binutils-mingw-w64-i686
need "$i686-windres" binutils-mingw-w64-i686
need cpack cmake
need "$i686-gcc-posix" gcc-mingw-w64-i686
need "$x64-g++-posix" g++-mingw-w64-x86-64
need "$wine64" wine64
need "$wine32" wine32:i386
need qemu-i386 qemu-user
[ -f "$gtest_source/CMakeLists.txt" ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "windows-tests: missing packages: ${missing[*]}" >&2
  echo "Install them with (wine32 needs the i386 architecture):" >&2
  echo "  dpkg --add-architecture i386 && apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

start=$SECONDS
step() { echo "== windows-tests: $* ($((SECONDS - start)) s)"; }

# GoogleTest for a mingw target, installed where the project's CMake file
# looks for it: <build dir>/googletest-install.
build_gtest() {
  local build=$1 toolchain=$2
  if [ ! -f "$build/googletest-install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    step "GoogleTest for $build"
    cmake -S "$gtest_source" -B "$build/googletest" "${generator[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
      -DCMAKE_INSTALL_PREFIX="$root/$build/googletest-install" >/dev/null
    cmake --build "$build/googletest" --target install >/dev/null
  fi
}

# 1. The 32-bit DLL, its tests and the checker.
build_gtest build-win32 mingw-i686.cmake
step "32-bit quorvel.dll, tests and quorvel-check"
cmake -S . -B build-win32 "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >build-win32.log 2>&1 ||
  { cat build-win32.log; exit 1; }
rm -f build-win32.log
cmake --build build-win32

step "export check rejects faulty DLLs"
variants=build-win32/export-variants
mkdir -p "$variants"
check=tests/windows/check_exports.sh
src=tests/windows/export_variants.c
"$i686-gcc-posix" -std=c11 -Wall -Werror -shared -o "$variants/good.dll" "$src"
"$check" "$i686-objdump" "$variants/good.dll" >/dev/null
for fault in EXTRA_NAME STDCALL MISSING RUNTIME_DLL ORDINAL_ONLY; do
  extra=()
  [ "$fault" = RUNTIME_DLL ] && extra=(-shared-libgcc)
  [ "$fault" = ORDINAL_ONLY ] && extra=(tests/windows/export_variants_ordinal.def)
  "$i686-gcc-posix" -std=c11 -Wall -Werror -shared -D"$fault" -o "$variants/$fault.dll" "$src" "${extra[@]}"
  if "$check" "$i686-objdump" "$variants/$fault.dll" 2>/dev/null; then
    echo "windows-tests: the export check accepted a DLL with the fault $fault" >&2
    exit 1
  fi
done

step "export table of build-win32/quorvel.dll"
"$check" "$i686-objdump" build-win32/quorvel.dll

step "version resource of build-win32/quorvel.dll"
version_check=tests/windows/check_version_resource.sh
"$version_check" "$i686-windres" build-win32/quorvel.dll VERSION
# ... and of that check, on a DLL without one.
if "$version_check" "$i686-windres" "$variants/good.dll" VERSION 2>/dev/null; then
  echo "windows-tests: the version check accepted a DLL without a version resource" >&2
  exit 1
fi

# The archive a Windows user gets: the DLL, the checker and README.txt in
# one folder, the DLL as shipped (exports and version) once unpacked.
step "archive of the 32-bit build"
rm -rf build-win32/package
cpack --config build-win32/CPackConfig.cmake -B build-win32/package >/dev/null
archive=$(ls build-win32/package/quorvel-*-win32.zip)
folder=$(basename "$archive" .zip)
listing=$(cmake -E tar tf "$archive" | LC_ALL=C sort | tr '\n' ' ')
if [ "$listing" != "$folder/README.txt $folder/quorvel-check.exe $folder/quorvel.dll " ]; then
  echo "windows-tests: $archive holds $listing" >&2
  exit 1
fi
(cd build-win32/package && cmake -E tar xf "$(basename "$archive")")
"$check" "$i686-objdump" "build-win32/package/$folder/quorvel.dll"
"$version_check" "$i686-windres" "build-win32/package/$folder/quorvel.dll" VERSION

# 2. The 64-bit plug-in and test suite.
build_gtest build-win64 mingw-x86_64.cmake
step "64-bit plug-in and tests"
cmake -S . -B build-win64 "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null
cmake --build build-win64

# The native plug-in and checker for the reference listing.
step "native libquorvel.so and quorvel-check"
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build --target quorvel quorvel-check

# 3. Under wine. One prefix serves both loaders.
prefix="$root/build-wine/prefix"
wine_env=(WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
stop_wine() { env WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT

# Lets the kernel start i386 programs through qemu-i386 when it cannot run
# them itself (a kernel without IA-32 emulation answers ENOEXEC).
if ! "$wine32" --version >/dev/null 2>&1; then
  step "i386 programs through qemu-i386"
  binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -f "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  fi
  if [ ! -e "$binfmt/qemu-i386" ]; then
    if [ ! -w "$binfmt/register" ]; then
      echo "windows-tests: this kernel runs no 32-bit programs and $binfmt/register is not writable;" >&2
      echo "  as root this script registers qemu-i386 for i386 ELF files there" >&2
      exit 1
    fi
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf '%s' ":qemu-i386:M::$magic:$mask:$(command -v qemu-i386):" >"$binfmt/register"
  fi
  "$wine32" --version >/dev/null 2>&1 ||
    { echo "windows-tests: the 32-bit wine loader $wine32 does not start" >&2; exit 1; }
fi

# A prefix is whole once its system DLLs are in place: a wineboot that ends
# early (seen now and then) still leaves the registry files behind, and every
# program then fails to load kernel32.dll. Such a prefix is made again, once.
prefix_whole() { [ -f "$prefix/system.reg" ] && [ -f "$prefix/drive_c/windows/system32/kernel32.dll" ]; }
for _ in 1 2; do
  prefix_whole && break
  step "wine prefix"
  stop_wine
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  env "${wine_env[@]}" "$wine64" wineboot --init >/dev/null 2>&1 || true
  # The registry files appear once the wine server has saved them.
  stop_wine
  env WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
done
prefix_whole || { echo "windows-tests: wine could not create $prefix" >&2; exit 1; }

# Runs a Windows program; "timeout" when it does not end in time.
run() {
  local loader=$1
  shift
  timeout "$timeout_s" env "${wine_env[@]}" "$loader" "$@"
}

# A test program under wine, judged by its XML report.
suite() {
  local name=$1 loader=$2 dir=$3
  shift 3
  step "$name"
  local xml="$dir/$name.xml" status=0
  rm -f "$xml"
  (cd "$dir" && run "$loader" tests/quorvel_tests.exe --gtest_brief=1 --gtest_output="xml:$name.xml" "$@") ||
    status=$?
  if [ "$status" -eq 124 ]; then
    echo "windows-tests: $name did not finish within $timeout_s s" >&2
    exit 1
  fi
  if [ ! -f "$xml" ]; then
    echo "windows-tests: $name ended (status $status) without a report" >&2
    exit 1
  fi
  local total failed disabled
  read -r total failed disabled < <(sed -n 's/^<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="\([0-9]*\)".*/\1 \2 \3/p' "$xml")
  if [ -z "${total:-}" ]; then
    echo "windows-tests: cannot read $xml" >&2
    exit 1
  fi
  echo "$name: $((total - failed - disabled)) passed, $failed failed"
  [ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
}

suite win64-tests "$wine64" build-win64
suite win32-tests "$wine32" build-win32
suite win32-tests-x87-53 "$wine32" build-win32 --x87-precision=53

# The cells of column 8 (GND) differ by design; see check/CMakeLists.txt.
accept=0:8,1:8,2:8,3:8,4:8,5:8,8:8,12:8,13:8,21:8
step "quorvel-check of build-win32/quorvel.dll"
run "$wine32" build-win32/check/quorvel-check.exe build-win32/quorvel.dll --accept "$accept" --cycles 5000 \
  --params "" --params "0.7,0.03,0.05,0.01,1.3,2,1,-0.5,-0.5,0.2,0.1,0.5,1.5"

texts=tests/windows/listing_parameters.txt
build/check/quorvel-check list build/libquorvel.so --params-file "$texts" >build-win32/listing-native.txt
for precision in default 53; do
  step "listing of quorvel.dll, x87 precision control $precision"
  option=()
  [ "$precision" = 53 ] && option=(--x87-precision=53)
  run "$wine32" build-win32/check/quorvel-check.exe list build-win32/quorvel.dll --params-file "$texts" "${option[@]}" \
    >"build-win32/listing-$precision.txt"
  build/check/quorvel-check compare build-win32/listing-native.txt "build-win32/listing-$precision.txt"
done
step "done"
