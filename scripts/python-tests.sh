#!/usr/bin/env bash
# The Python package's tests against the quorvel-sim in build/, on a local
# Dask cluster of two worker processes. The package is installed as a user
# installs it, into a virtual environment in build/ on top of Debian's
# python3 (whose site packages give pandas and Dask; Debian's pip installs
# nothing into the system interpreter), and the tests import that copy.
set -euo pipefail
cd "$(dirname "$0")/.."

venv="$PWD/build/python-venv"
if [ ! -x "$venv/bin/python" ]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
# Installed afresh each time, from a clean build folder: the tests see the
# sources as they are now, and no module the sources no longer have.
rm -rf python/build
"$venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-index --force-reinstall ./python

export QUORVEL_SIM="$PWD/build/host/quorvel-sim"
# A stalled local cluster fails the stage within 15 minutes instead of
# holding the whole test command. -rs prints why a test was skipped.
timeout --kill-after=30 900 "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider tests/python "$@"
