#!/usr/bin/env bash
# Windows builds and tests, run from the repository root or anywhere else:
#   1. build-win32: quorvel.dll for 32-bit Windows, with a check of its
#      export table and imports (and of that check, on small DLLs that it
#      must reject);
#   2. build-win64: the plug-in and the whole test suite for 64-bit Windows,
#      run under wine64 against the system's own global memory.
# Exits non-zero on the first failure. Build directories are kept, so a
# second run only rebuilds what changed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

wine64=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
gtest_source=/usr/src/googletest
i686=i686-w64-mingw32
x64=x86_64-w64-mingw32

# Tools and the Debian packages that bring them.
missing=()
need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then missing+=("$2"); fi
}
need cmake cmake
need "$i686-g++-posix" g++-mingw-w64-i686
need "$i686-objdump" binutils-mingw-w64-i686
need "$i686-gcc-posix" gcc-mingw-w64-i686
need "$x64-g++-posix" g++-mingw-w64-x86-64
need "$wine64" wine64
[ -f "$gtest_source/CMakeLists.txt" ] || missing+=(googletest)
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  echo "windows-tests: missing packages: ${missing[*]}" >&2
  echo "Install them with:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi

start=$SECONDS
step() { echo "== windows-tests: $* ($((SECONDS - start)) s)"; }

# 1. The 32-bit DLL. x86 programs cannot run on this kernel: the DLL is
#    built and inspected, not loaded.
step "32-bit quorvel.dll"
cmake -S . -B build-win32 "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF >build-win32.log 2>&1 ||
  { cat build-win32.log; exit 1; }
rm -f build-win32.log
cmake --build build-win32 --target quorvel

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

# 2. The 64-bit plug-in and test suite under wine64.
prefix="$root/build-win64/wineprefix"
wine_env=(WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")

gtest_install="$root/build-win64/googletest-install"
if [ ! -f "$gtest_install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  step "GoogleTest for 64-bit Windows"
  cmake -S "$gtest_source" -B build-win64/googletest "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -DCMAKE_INSTALL_PREFIX="$gtest_install" >/dev/null
  cmake --build build-win64/googletest --target install >/dev/null
fi

step "64-bit plug-in and tests"
emulator="/usr/bin/env;${wine_env[0]};${wine_env[1]};${wine_env[2]};$wine64"
cmake -S . -B build-win64 "${generator[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DGTest_DIR="$gtest_install/lib/cmake/GTest" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" >/dev/null
cmake --build build-win64

if [ ! -f "$prefix/system.reg" ]; then
  step "wine prefix"
  env "${wine_env[@]}" "$wine64" wineboot --init >/dev/null 2>&1 || true
  # The registry files appear once the wine server has saved them.
  env WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  env WINEPREFIX="$prefix" "$wineserver" -w 2>/dev/null || true
  [ -f "$prefix/system.reg" ] || { echo "windows-tests: wine64 could not create $prefix" >&2; exit 1; }
fi

step "test suite under wine64"
rm -f build-win64/windows-tests.xml
status=0
(cd build-win64 && timeout "${QUORVEL_WINDOWS_TEST_TIMEOUT:-600}" env "${wine_env[@]}" "$wine64" \
  tests/quorvel_tests.exe --gtest_brief=1 --gtest_output=xml:windows-tests.xml) || status=$?
# Ends the wine server of this prefix and the service processes that
# wineboot started in it; nothing outside the prefix is touched.
env WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
if [ "$status" -eq 124 ]; then
  echo "windows-tests: the test program did not finish within ${QUORVEL_WINDOWS_TEST_TIMEOUT:-600} s" >&2
  exit 1
fi

xml=build-win64/windows-tests.xml
if [ ! -f "$xml" ]; then
  echo "windows-tests: the test program ended (status $status) without a report" >&2
  exit 1
fi
read -r total failed disabled < <(sed -n 's/^<testsuites tests="\([0-9]*\)" failures="\([0-9]*\)" disabled="\([0-9]*\)".*/\1 \2 \3/p' "$xml")
if [ -z "${total:-}" ]; then
  echo "windows-tests: cannot read $xml" >&2
  exit 1
fi
step "done"
echo "windows: $((total - failed - disabled)) passed, $failed failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
