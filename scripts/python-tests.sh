#!/usr/bin/env bash
# The Python package's tests against the quorvel-sim in build/, on a local
# Dask cluster of two worker processes. Debian's python3, which sees Debian's
# pandas and Dask, whatever python3 comes first on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

export QUORVEL_SIM="$PWD/build/host/quorvel-sim"
export PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
# A stalled local cluster fails the stage within 15 minutes instead of
# holding the whole test command.
timeout --kill-after=30 900 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python "$@"
