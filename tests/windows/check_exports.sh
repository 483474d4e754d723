#!/usr/bin/env bash
# Usage: check_exports.sh OBJDUMP DLL
#
# Passes when DLL is a 32-bit x86 PE DLL whose export table names exactly
# UDMInit, GetVersionNumber, UDCmodelOpt, ListNodeInfo2 and UDMMain (no
# leading underscore, no @N suffix, no other name or nameless ordinal) and
# whose imports are all DLLs that every Windows installation has.
set -euo pipefail

objdump=$1
dll=$2
expected="GetVersionNumber ListNodeInfo2 UDCmodelOpt UDMInit UDMMain"

fail() {
  echo "check_exports: $dll: $*" >&2
  exit 1
}

dump=$("$objdump" -p "$dll") || fail "objdump could not read it"

grep -q "file format pei-i386" <<<"$dump" || fail "not a 32-bit x86 PE image"
awk '/^Characteristics/ { inFlags = 1; next }
     inFlags && /^\tDLL$/ { found = 1 }
     inFlags && !/^\t/ { exit }
     END { exit !found }' <<<"$dump" || fail "not a DLL"

# The name table follows the line "[Ordinal/Name Pointer] Table"; each entry
# reads "[   n] Name" (older binutils: "[n] +base[m] ... Name").
names=$(awk '
  /^\[Ordinal\/Name Pointer\] Table/ { inTable = 1; next }
  inTable && /^[[:space:]]*$/ { exit }
  inTable { print $NF }
' <<<"$dump" | sort | tr '\n' ' ' | sed 's/ $//')
[ "$names" = "$expected" ] || fail "exported names are '$names', expected '$expected'"

# Every export has a name: the address table holds as many entries as names.
count=$(awk '/Export Address Table[[:space:]]+[0-9a-fA-F]+$/ { print $NF; exit }' <<<"$dump")
[ -n "$count" ] || fail "no export address table"
[ $((16#$count)) -eq 5 ] || fail "export address table has $((16#$count)) entries, expected 5"

imports=$(awk '/DLL Name:/ { print $3 }' <<<"$dump")
for name in $imports; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-crt-*.dll | ucrtbase.dll) ;;
    *) fail "imports $name, which Windows does not provide" ;;
  esac
done

echo "check_exports: $dll: exports $expected; imports $(tr '\n' ' ' <<<"$imports")"
