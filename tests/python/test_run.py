"""quorvel.run and quorvel.describe against the quorvel-sim they drive."""
import os
import subprocess

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.result import read_signals, signal_table
from conftest import current_amplitude


def test_dataframe_matches_the_csv_of_the_same_run(generator, simulator, tmp_path):
    csv = tmp_path / "direct.csv"
    printed = subprocess.run([simulator, "run", str(generator), "--csv", str(csv), "-p", "RL=5"],
                             capture_output=True, text=True, check=True).stdout
    # Each value is the double nearest to its text; pandas' default parser
    # is off by an ulp for some texts, its round_trip parser is exact.
    direct = pd.read_csv(csv, float_precision="round_trip")

    result = quorvel.run(generator, params={"RL": 5})

    assert [f"{c} [{result.units[c]}]" for c in ["time", *result.columns]] == list(direct.columns)
    assert result.index.name == "time"
    assert (result.index.to_numpy() == direct.iloc[:, 0].to_numpy()).all()
    assert (result.to_numpy() == direct.iloc[:, 1:].to_numpy()).all()
    assert f"steps accepted          {result.summary['steps']} " in printed
    assert result.summary["rejected"] >= 0 and result.summary["wall_time"] >= 0
    assert result.measurements == {} and result.messages.empty and result.params == {"RL": 5}
    last = result.iloc[-1]
    assert abs(last["XG.I1D"] + 1j * last["XG.I1Q"]) == pytest.approx(current_amplitude(5), rel=1e-5)


def test_summary_counts_switch_changes_and_clock_ticks(tmp_path):
    netlist = tmp_path / "ticks.cir"
    # A clocked block toggles V(G) every 1 ms; a switch follows it into a
    # resistor divider. Ten ticks in 10 ms, the switch changing at each.
    netlist.write_text("ticks\n.model TS CLOCK(PERIOD=1m)\nAT TS Q={1 - Q} V(G)={Q}\n"
                       "V1 IN 0 1\nR1 IN OUT 1k\nS1 OUT 0 G 0 SW1\n.model SW1 SW(RON=1 ROFF=1MEG VT=0.5)\n"
                       ".tran 0.1m 9.5m\n")
    summary = quorvel.run(netlist).summary
    assert summary["held_changes"] == 10
    assert summary["events"] == 10
    assert summary["rejected_event"] == 0


# CSVs as quorvel-sim writes them (%.12g, titles "name [unit]" quoted when
# they hold a comma) and as a failed write leaves them: the frame read, time
# as the index.
CSVS = [
    # text, columns, rows (time first), units
    ("time [s],XG.MI [Nm]\n0,3.67394039744e-15\n1e-06,-3.32291336701e-12\n", ["XG.MI"],
     [[0.0, 3.67394039744e-15], [1e-6, -3.32291336701e-12]], {"time": "s", "XG.MI": "Nm"}),
    ('time [s],"V(A,B) [V]",XM.OMEGA [rad/s]\n0,nan,inf\n1,-nan,-inf\n', ["V(A,B)", "XM.OMEGA"],
     [[0.0, np.nan, np.inf], [1.0, np.nan, -np.inf]], {"time": "s", "V(A,B)": "V", "XM.OMEGA": "rad/s"}),
    ("time [s],V(A) [V]\n", ["V(A)"], [], {"time": "s", "V(A)": "V"}),
    ("time [s],V(A) [V]\n0,1\n5e-05,2\n1e-4", ["V(A)"], [[0.0, 1.0], [5e-5, 2.0], [1e-4, np.nan]],
     {"time": "s", "V(A)": "V"}),
]


@pytest.mark.parametrize("text, columns, rows, units", CSVS)
def test_signals_are_read_exactly_from_the_csv(tmp_path, text, columns, rows, units):
    csv = tmp_path / "signals.csv"
    csv.write_text(text)

    frame, read_units = read_signals(csv)

    rows = np.array(rows, dtype=float).reshape(-1, 1 + len(columns))
    expected = pd.DataFrame(rows[:, 1:], index=pd.Index(rows[:, 0], name="time"), columns=columns)
    pd.testing.assert_frame_equal(frame, expected, check_exact=True)
    assert read_units == units
    # What a sweep's task sends: time and signals in one array, the array
    # read where the frame is still a view of it, else the frame's values.
    table = signal_table(frame)
    np.testing.assert_array_equal(table, rows)
    assert table.flags.c_contiguous and table.dtype == np.float64
    reversed_columns = [0, *range(len(columns), 0, -1)]
    np.testing.assert_array_equal(signal_table(frame.iloc[:, ::-1]), rows[:, reversed_columns])


# Each failure with quorvel-sim's exit code and the netlist place it named,
# in the file the user wrote (not in the copy that ran).
FAILURES = [
    # params, netlist line changed, exit code, places (line, column), message
    ({"RL": -1}, None, 1, [(5, 8), (6, 8), (7, 8)], "the resistance must be positive"),
    ({"RX": 2}, None, 1, [], "has no .param RX; close names: RL"),
    ({}, ("RC C 0 {RL}", "RC C 0 {RL}\nRD C 0 1x2"), 1, [(8, 8)], "'1x2' is not a number"),
    ({}, ("VDRIVE SHAFT 0 DC {W}", "VDRIVE SHAFT 0 {time > 5m ? sqrt(-1) : W}"), 3, [], "the run failed at t = 0.005"),
]


@pytest.mark.parametrize("params, change, exit_code, places, message", FAILURES)
def test_a_failed_run_raises_with_exit_code_and_place(generator, params, change, exit_code, places, message):
    if change:
        generator.write_text(generator.read_text().replace(*change))
    with pytest.raises(quorvel.SimulationError) as caught:
        quorvel.run(generator, params=params)
    error = caught.value
    assert error.exit_code == exit_code
    assert message in error.message
    assert [(e.file, e.line, e.column) for e in error.locations] == [(str(generator), *p) for p in places]
    if exit_code == 3:  # the signals up to the failure
        assert 0.004 < error.result.index[-1] <= 0.005


def test_save_and_options_keep_the_line_numbers_of_the_netlist(generator):
    text = generator.read_text().replace(".save V(A) XG.I1D", ".save V(A)\n+ XG.I1D")
    result = quorvel.run(text, save=["XG.MI", "V(B)"], options={"reltol": 1e-4})
    assert list(result.columns) == ["XG.MI", "V(B)"]

    broken = text.replace("RB B 0 {RL}", "RB B 0 {RL")
    with pytest.raises(quorvel.SimulationError) as caught:
        quorvel.run(broken, save=["XG.MI"], options={"reltol": 1e-4})
    assert [(e.line, e.column) for e in caught.value.locations] == [(6, 8)]
    assert caught.value.locations[0].file.endswith("netlist.cir")


def test_simulator_is_found_by_path_environment_and_path_variable(simulator, tmp_path, monkeypatch):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "quorvel-sim").symlink_to(simulator)
    not_executable = tmp_path / "quorvel-sim.txt"
    not_executable.write_text("")

    monkeypatch.setenv("QUORVEL_SIM", str(not_executable))
    assert quorvel.find_simulator(simulator) == simulator  # the path given wins
    with pytest.raises(quorvel.SimulatorNotFound, match="QUORVEL_SIM"):
        quorvel.find_simulator()
    monkeypatch.delenv("QUORVEL_SIM")
    monkeypatch.setenv("PATH", str(bin_dir))
    assert quorvel.find_simulator() == str(bin_dir / "quorvel-sim")
    with pytest.raises(quorvel.SimulatorNotFound, match="the path given"):
        quorvel.find_simulator(tmp_path / "missing")


def test_describe_lists_pins_parameters_and_outputs_in_instance_order():
    description = quorvel.describe()
    assert list(description.pins["pin"]) == ["A11", "B11", "C11", "A12", "B12", "C12", "ROT1", "ROT2", "GND"]
    assert list(description.pins["nature"][-3:]) == ["ROTATIONAL_V"] * 3
    parameters = description.parameters.set_index("parameter")
    assert len(parameters) == 26 and parameters.index[-1] == "PHIL"
    assert parameters.loc["R1", ["default", "unit"]].tolist() == [1.0, "Ohm"]
    assert parameters.loc["MFRCCH", "unit"] == "Nm" and parameters.loc["P", "unit"] == ""
    assert len(description.outputs) == 77
    assert description.outputs.set_index("output").loc["MI", "unit"] == "Nm"
    assert os.path.isfile(description.library)
