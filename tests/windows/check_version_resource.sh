#!/usr/bin/env bash
# Usage: check_version_resource.sh WINDRES DLL VERSION_FILE
#
# Passes when DLL carries a version resource whose binary FILEVERSION and
# PRODUCTVERSION are MAJOR, MINOR, PATCH, 0 and whose FileVersion and
# ProductVersion strings are the version in VERSION_FILE. windres reads the
# resource back out of the PE file as resource-script text.
set -euo pipefail

windres=$1
dll=$2
version=$(head -n 1 "$3" | tr -d '[:space:]')

fail() {
  echo "check_version_resource: $dll: $*" >&2
  exit 1
}

[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "VERSION holds '$version', not MAJOR.MINOR.PATCH"
numbers="${BASH_REMATCH[1]}, ${BASH_REMATCH[2]}, ${BASH_REMATCH[3]}, 0"
script=$("$windres" -i "$dll" -O rc 2>/dev/null) || fail "windres could not read its resources"
grep -q "VERSIONINFO" <<<"$script" || fail "no version resource"
for field in FILEVERSION PRODUCTVERSION; do
  grep -Eq "^ *$field $numbers\$" <<<"$script" || fail "$field is not $numbers: $(grep -E "^ *$field" <<<"$script")"
done
for field in FileVersion ProductVersion; do
  grep -q "VALUE \"$field\", \"$version\"" <<<"$script" || fail "$field is not \"$version\""
done
echo "check_version_resource: $dll: version $version"
