"""quorvel.frequency_response against closed forms: an RL circuit, a loop
of an integrator and two lags, the machine at standstill, and the current
loop of the averaged and the switched drive."""
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.frequency_responses import common_period
from conftest import ROOT

R, L = 1.0, 1e-3
CORNER = R / (2 * np.pi * L)

# One R and one L, driven through the source the sine is added to, each
# with a waveform of its own that the sine must leave in place; both
# responses are R/(R + jwL): a V source in series, V(OUT)/V(IN), and an I
# source (or a B source of I=) into R parallel to L, the current divider
# I(L1)/(I(RP) + I(L1)).
DIVIDER = """RL current divider
SOURCE
RP IN 0 {R}
L1 IN 0 {L}
BREF REF 0 V={I(RP) + I(L1)}
.param L=1m R=1
.tran 10u 10m
.end
"""
RL_CASES = {
    "V in series": ("""RL low-pass
VIN IN 0 DC 0.5
L1 IN OUT {L}
R1 OUT 0 {R}
.param L=1m R=1
.tran 10u 10m
.end
""", "VIN", "V(IN)", "V(OUT)"),
    "I in parallel": (DIVIDER.replace("SOURCE", "IIN 0 IN PULSE(0 0.2 0 1u)"), "IIN", "V(REF)", "I(L1)"),
    "B current in parallel": (DIVIDER.replace("SOURCE", "BIN 0 IN I={0.2*V(ON)}\nVON ON 0 1"), "BIN", "V(REF)",
                              "I(L1)"),
}


@pytest.mark.parametrize("case", RL_CASES)
def test_rl_circuit_within_1e3_and_a_tenth_of_a_degree(case, tmp_path):
    text, injection, signal_in, signal_out = RL_CASES[case]
    netlist = tmp_path / "rl.cir"
    netlist.write_text(text)
    frequencies = CORNER * np.array([0.1, 0.3, 1, 3, 10])

    response = quorvel.frequency_response(netlist, injection, signal_in, signal_out, frequencies, amplitude=0.1,
                                          kind="transfer", settle=1e-5, client="synchronous")

    exact = R / (R + 2j * np.pi * response.index.to_numpy() * L)
    assert response["settled"].all(), response
    np.testing.assert_allclose(response["magnitude"], np.abs(exact), rtol=1e-3)
    np.testing.assert_allclose(response["phase"], np.degrees(np.angle(exact)), atol=0.1)
    np.testing.assert_allclose(response.index, frequencies)


LOOP = """integrator and two lags in a loop
* L(s) = K / (s (1 + s/P)^2), closed through VINJ: V(E) = V(X) + injection
.param K=250 P=1000
VINJ E X 0
BI 0 NI I={-K*V(E)}
CI NI 0 1
R1 NI N1 1
C1 N1 0 {1/P}
E1 B1 0 N1 0 1
R2 B1 N2 1
C2 N2 0 {1/P}
E2 X 0 N2 0 1
.tran 10u 10m
.end
"""


def test_margins_of_a_loop_around_an_integrator(tmp_path):
    netlist = tmp_path / "loop.cir"
    netlist.write_text(LOOP)
    k, p = 250.0, 1000.0
    # |L(jw)| = 1 where w^3/p^2 + w - K = 0; the phase is -180 deg at w = p,
    # where |L| = K/(2p).
    roots = np.roots([1 / p**2, 0, 1, -k])
    crossover = roots[np.isreal(roots)].real.max()
    frequencies = np.array([34, 37, 40, 145, 159, 175], dtype=float)

    response = quorvel.frequency_response(netlist, "VINJ", "V(E)", "V(X)", frequencies, amplitude=1e-3,
                                          client="synchronous")
    margins = quorvel.margins(response)

    assert response["settled"].all(), response
    assert margins.crossover == pytest.approx(crossover / (2 * np.pi), rel=3e-3)
    assert margins.phase_margin == pytest.approx(90 - 2 * np.degrees(np.arctan(crossover / p)), abs=0.2)
    assert margins.phase_crossover == pytest.approx(p / (2 * np.pi), rel=3e-3)
    assert margins.gain_margin == pytest.approx(20 * np.log10(2 * p / k), abs=0.05)


@pytest.mark.parametrize("axis, inductance", [("D", 4e-3), ("Q", 6e-3)])
def test_machine_at_standstill_is_r_plus_jwl(axis, inductance):
    frequencies = np.array([10.0, 100.0, 1000.0])

    response = quorvel.frequency_response(ROOT / "examples" / "standstill_impedance.cir", f"V{axis}",
                                          f"XM.I1{axis}", f"V({axis})", frequencies, amplitude=1.0,
                                          kind="transfer", client="synchronous")

    exact = 0.5 + 2j * np.pi * frequencies * inductance
    assert response["settled"].all(), response
    np.testing.assert_allclose(response["magnitude"], np.abs(exact), rtol=1e-3)
    np.testing.assert_allclose(response["phase"], np.degrees(np.angle(exact)), atol=0.1)


def test_a_point_that_cannot_settle_within_the_bound_is_marked(tmp_path):
    # L/R = 1 s: the offset the injection starts decays over hundreds of
    # periods of 100 Hz; 12 periods leave it far from settled.
    text, injection, signal_in, signal_out = RL_CASES["V in series"]
    netlist = tmp_path / "slow.cir"
    netlist.write_text(text.replace(".param L=1m R=1", ".param L=1 R=1"))

    response = quorvel.frequency_response(netlist, injection, signal_in, signal_out, [100.0], amplitude=0.1,
                                          kind="transfer", periods=12, client="synchronous")

    point = response.iloc[0]
    assert not point["settled"]
    assert point["settling"] > 1e-3
    assert point["periods"] <= 12
    assert point["runs"] == 3  # 3, 6 and then the bound of 12 windows


@pytest.mark.parametrize("frequency, excitations", [
    (130.0, [50.0]),
    (16.2, [50.0, 10e3]),
    (999.0, [47.5, 10e3]),
    (3.0, [50.0]),
    (123.4, []),
])
def test_windows_hold_whole_periods_of_the_injection_and_the_excitations(frequency, excitations):
    moved, window = common_period(frequency, excitations)

    assert moved == pytest.approx(frequency, rel=0.05)
    for f in [moved, *excitations]:
        assert window * f == pytest.approx(round(window * f), abs=1e-9)
        assert round(window * f) >= 1


def test_current_loops_of_the_averaged_and_the_switched_drive_agree(client):
    # Designed for a crossover at KPI/LQ = 1000 rad/s and a phase margin of
    # 90 deg; the switched drive, below a tenth of its carrier, within a
    # few degrees and a fraction of a dB of the averaged one.
    frequencies = [100.0, 200.0, 1000.0]
    setting = dict(injection="VINJ", input="V(IQM)", output="V(IQM0)", frequencies=frequencies, amplitude=0.5,
                   start=20e-3)
    averaged = quorvel.frequency_response(ROOT / "examples" / "current_loop_averaged.cir", client="synchronous",
                                          **setting)
    switched = quorvel.frequency_response(ROOT / "examples" / "current_loop_switched.cir", client=client,
                                          excitations=[50, 10e3], settle=1e-2, **setting)

    assert averaged["settled"].all() and switched["settled"].all(), (averaged, switched)
    design = quorvel.margins(averaged)
    assert design.crossover == pytest.approx(1000 / (2 * np.pi), rel=0.01)
    assert design.phase_margin == pytest.approx(90, abs=1)
    np.testing.assert_allclose(switched["phase"], averaged["phase"], atol=3)
    np.testing.assert_allclose(switched["magnitude_db"], averaged["magnitude_db"], atol=0.5)
    assert quorvel.margins(switched).crossover == pytest.approx(design.crossover, rel=0.05)


def _fra(netlist, *arguments):
    return subprocess.run([sys.executable, "-m", "quorvel", "fra", str(netlist), "--input", "V(E)", "--output",
                           "V(X)", "--amplitude", "1m", "--synchronous", *arguments],
                          capture_output=True, text=True, cwd=netlist.parent)


def test_command_line_writes_the_table_and_prints_the_margins(tmp_path):
    netlist = tmp_path / "loop.cir"
    netlist.write_text(LOOP)
    table, picture = tmp_path / "fra.csv", tmp_path / "fra.png"

    done = _fra(netlist, "--injection", "VINJ", "--frequencies", "30,40,150,170", "--csv", str(table),
                "--plot", str(picture))

    assert done.returncode == 0, done.stderr
    assert "phase margin" in done.stdout and "gain margin" in done.stdout
    written = pd.read_csv(table, index_col="frequency")
    assert written.index.tolist() == [30, 40, 150, 170]
    assert {"magnitude_db", "phase", "real", "imag", "settled", "settling", "periods"} <= set(written.columns)
    assert picture.stat().st_size > 0


_UNEVEN = np.sort(np.random.default_rng(1).uniform(0, 3, 3000))


@pytest.mark.parametrize("time, values, window, expected", [
    # A square wave, +1 then -1 (a sine's sign), its jumps written as two
    # points at one instant: the fundamental is 4/pi, 90 deg behind a cosine.
    (np.array([0, 0.5, 0.5, 1, 1, 1.5, 1.5, 2]), np.array([1, 1, -1, -1, 1, 1, -1, -1.0]), (0.0, 2.0),
     -4j / np.pi),
    # A cosine on uneven points, over a window that starts between them.
    (_UNEVEN, np.cos(2 * np.pi * _UNEVEN + 0.3), (0.5, 2.5), np.exp(0.3j)),
])
def test_fourier_coefficient_over_whole_periods(time, values, window, expected):
    from quorvel.frequency_responses import fourier

    assert fourier(time, values, 1.0, *window) == pytest.approx(expected, rel=1e-4)


def test_command_line_refuses_a_source_the_netlist_lacks(tmp_path):
    netlist = tmp_path / "loop.cir"
    netlist.write_text(LOOP)

    done = _fra(netlist, "--injection", "VNONE", "--frequencies", "30", "--csv", str(tmp_path / "fra.csv"))

    assert done.returncode == 2
    assert "no source VNONE" in done.stderr
    assert not (tmp_path / "fra.csv").exists()
