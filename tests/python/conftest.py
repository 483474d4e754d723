"""Fixtures of the Python package's tests: the built quorvel-sim, a local
Dask cluster of two worker processes, and the generator of the examples.
The package under test is the one installed for the interpreter that runs
the tests (scripts/python-tests.sh installs it into a virtual environment)."""
import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session", autouse=True)
def simulator() -> str:
    """The quorvel-sim under test, also for the workers, which inherit QUORVEL_SIM."""
    path = os.environ.get("QUORVEL_SIM") or str(ROOT / "build" / "host" / "quorvel-sim")
    assert os.access(path, os.X_OK), f"build quorvel-sim first (cmake --build build): {path}"
    os.environ["QUORVEL_SIM"] = path
    return path


@pytest.fixture(scope="session")
def client(simulator):
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    client = Client(cluster)
    yield client
    client.close()
    cluster.close()


# A generator held at W rad/s by a speed source feeds a star of resistors RL.
# In the d/q steady state, with w = P·W the electrical speed, psi = KE/P and
# R = R1 + RL, the phase current's amplitude is
#   |I| = w·psi·sqrt(R² + (w·L1Q)²) / (R² + w²·L1D·L1Q).
MACHINE = dict(R1=0.4, L1D=4e-3, L1Q=6e-3, KE=0.25, P=3)

GENERATOR = """generator into a star of resistors
.param W=150 RL=8
VDRIVE SHAFT 0 DC {W}
XG A B C N N N SHAFT FREE 0 QUORVEL R1=0.4 L1D=4m L1Q=6m L1ZERO=1m KE=0.25 P=3 J=0.02 OMEGA0=W
RA A 0 {RL}
RB B 0 {RL}
RC C 0 {RL}
.options reltol=1e-6
.tran 50u 20m
.save V(A) XG.I1D XG.I1Q XG.MI I(VDRIVE)
.end
"""

# The generator with measurements, one of which fails (its window lies
# after TSTOP).
MEASURED = GENERATOR.replace(".end\n", ".meas tran mavg AVG XG.MI FROM=10m TO=20m\n.meas tran vmax MAX V(A)\n"
                             ".meas tran late AVG V(A) FROM=30m TO=40m\n.meas tran ratio PARAM='mavg/vmax'\n.end\n")



def current_amplitude(rl, w=150.0):
    import numpy as np

    m = MACHINE
    omega, psi, r = m["P"] * w, m["KE"] / m["P"], m["R1"] + np.asarray(rl, dtype=float)
    return omega * psi * np.hypot(r, omega * m["L1Q"]) / (r**2 + omega**2 * m["L1D"] * m["L1Q"])


@pytest.fixture
def generator(tmp_path) -> Path:
    path = tmp_path / "generator.cir"
    path.write_text(GENERATOR)
    return path


@pytest.fixture
def recording_simulator(simulator, tmp_path):
    """A quorvel-sim that keeps what it printed: the package runs it as it
    runs any, and the test reads the same run's stdout and stderr from
    the files this returns."""
    stdout, stderr = tmp_path / "printed.out", tmp_path / "printed.err"
    script = tmp_path / "recording-quorvel-sim"
    script.write_text(f"""#!/bin/sh
"{simulator}" "$@" >"{stdout}" 2>"{stderr}"
code=$?
cat "{stdout}"
cat "{stderr}" >&2
exit $code
""")
    script.chmod(0o755)
    return script, stdout, stderr
