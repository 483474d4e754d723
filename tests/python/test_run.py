"""quorvel.run and quorvel.describe against the quorvel-sim they drive."""
import math
import os
import pickle
import re
import subprocess
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.result import read_signals, signal_table
from conftest import GENERATOR, MEASURED, ROOT, current_amplitude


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


def test_the_installed_package_carries_the_repository_version():
    assert quorvel.__version__ == metadata.version("quorvel") == (ROOT / "VERSION").read_text().strip()
    # The tests import the installed copy, not the sources beside them.
    assert not Path(quorvel.__file__).resolve().is_relative_to(ROOT / "python")


# Netlists whose runs fill every part of what quorvel.run reads: the
# generator with measurements and a rotor shaken through zero speed whose
# friction range the solver jumps over at hmin, which the plug-in reports
# in notices.
SHAKEN = ("shaken rotor\nXM A B C N N N FREE1 FREE2 0 QUORVEL R1=0.4 L1D=4m L1Q=6m L1ZERO=1m KE=0.25 P=3 J=1m"
          " MCLB=0.1 OMEGACLB=1m MEXT={2*sin(2*pi*50*time)}\nRA A 0 1k\nRB B 0 1k\nRC C 0 1k\nRN N 0 1k\n"
          ".save XM.OMEGA\n.tran 100u 40m\n.options hmin=100u\n.meas tran wmax MAX XM.OMEGA\n")

# Each summary line quorvel-sim prints and the keys of its numbers, in order.
SUMMARY_LINES = [
    ("simulated time", ["simulated_time", "stop_time"]),
    ("unknowns", ["unknowns", "instances"]),
    ("steps accepted", ["steps", "steps_at_hmin", "hmin", "max_step"]),
    ("steps rejected", ["rejected", "rejected_plugin", "rejected_truncation", "rejected_newton", "rejected_event"]),
    ("switch and diode events", ["events"]),  # printed when not zero
    ("held outputs changed", ["held_changes"]),  # printed when not zero
    ("Newton iterations", ["newton_iterations"]),
    ("Evaluate calls", ["evaluate_calls"]),
    ("matrix factorisations", ["factorizations", "factorizations_kept", "earlier_factors", "solves"]),
    ("plug-in messages", ["messages", "notices", "warnings", "errors"]),
    ("wall time", ["wall_time"]),
]
_PRINTED_NUMBER = re.compile(r"(?<![\w.])[-+]?\d+(?:\.\d*)?(?:e[-+]?\d+)?")


def _printed_block(stdout: str, heading: str) -> list:
    """The indented lines below a summary line that starts with `heading`."""
    lines = stdout.splitlines()
    start = next((k for k, line in enumerate(lines) if line.strip().startswith(heading)), None)
    if start is None:
        return []
    block = []
    for line in lines[start + 1:]:
        if not line.startswith("    "):
            break
        block.append(line.strip())
    return block


@pytest.mark.parametrize("text, measured, notices", [
    (MEASURED, ["mavg", "vmax", "late", "ratio"], 0),
    (SHAKEN, ["wmax"], 3),
], ids=["generator with .meas", "shaken rotor with notices"])
def test_summary_messages_and_measurements_are_what_quorvel_sim_printed(tmp_path, recording_simulator, text,
                                                                       measured, notices):
    netlist = tmp_path / "printed.cir"
    netlist.write_text(text)
    simulator, stdout, stderr = recording_simulator

    result = quorvel.run(netlist, simulator=simulator)

    printed = stdout.read_text()
    for label, keys in SUMMARY_LINES:
        line = next((line.strip() for line in printed.splitlines() if line.strip().startswith(label)), None)
        if line is None:
            assert all(result.summary[key] == 0 for key in keys), label
            continue
        numbers = [float(n) for n in _PRINTED_NUMBER.findall(line[len(label):])][:len(keys)]
        assert [result.summary[key] for key in keys] == numbers, line
    assert set(result.summary) == {key for _, keys in SUMMARY_LINES for key in keys}

    echoed = [tuple(line.split(None, 1)) for line in _printed_block(printed, "plug-in messages")]
    assert list(result.messages.itertuples(index=False, name=None)) == echoed
    assert len(echoed) == notices == result.summary["notices"]

    # The summary rounds to 9 digits; the measurements CSV the package reads
    # has 12.
    listed = dict(line.split(None, 1) for line in _printed_block(printed, "measurements"))
    assert list(result.measurements) == list(listed) == measured
    for name, value in result.measurements.items():
        if listed[name].startswith("failed"):
            assert math.isnan(value), name
        else:
            assert value == pytest.approx(float(listed[name]), rel=1e-8), name
    assert stderr.read_text().count("notice: ") == notices


@pytest.fixture(scope="module")
def measured_run(tmp_path_factory) -> quorvel.Result:
    netlist = tmp_path_factory.mktemp("measured") / "measured.cir"
    netlist.write_text(MEASURED)
    return quorvel.run(netlist, params={"RL": 5})


# pandas operations that keep a Result's attributes.
KEEPING = {
    "loc slice": lambda r: r.loc[0.005:0.01],
    "iloc": lambda r: r.iloc[10:20],
    "columns": lambda r: r[["XG.MI", "V(A)"]],
    "mask": lambda r: r[r["V(A)"] > 0],
    "head": lambda r: r.head(3),
    "copy": lambda r: r.copy(),
    "resample": lambda r: r.set_axis(pd.to_timedelta(r.index, unit="s")).resample("1ms").mean(),
    "groupby": lambda r: r.groupby((r.index // 0.005).astype(int)).mean(),
    "pickle": lambda r: pickle.loads(pickle.dumps(r)),
    "concat of pieces": lambda r: pd.concat([r.iloc[:5], r.iloc[-5:]]),
}


@pytest.mark.parametrize("operation", KEEPING.values(), ids=KEEPING.keys())
def test_pandas_operations_keep_the_attributes_of_the_run(measured_run, operation):
    derived = operation(measured_run)

    assert isinstance(derived, quorvel.Result) and len(derived) > 0
    for name in ["units", "measurements", "summary", "params"]:
        np.testing.assert_equal(getattr(derived, name), getattr(measured_run, name), err_msg=name)  # NaN == NaN
    pd.testing.assert_frame_equal(derived.messages, measured_run.messages)
    assert list(measured_run.measurements) == ["mavg", "vmax", "late", "ratio"]


def test_concat_of_different_runs_keeps_no_attributes(measured_run, generator):
    other = quorvel.run(generator, params={"RL": 7}, save=["XG.MI", "V(A)"])
    joined = pd.concat([measured_run[["XG.MI", "V(A)"]], other])
    assert not hasattr(joined, "params") and not hasattr(joined, "units")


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


# Broken netlists and calls, and how str(SimulationError) begins: with the
# first error as quorvel-sim printed it ({file} is the netlist's path).
BROKEN = [
    # netlist line changed, call's arguments, first line of str(), also in str(), not in str()
    (("QUORVEL R1", "QUORVELX R1"), {}, "{file}:4:1: error: unknown model 'QUORVELX'; close names: QUORVEL",
     "quorvel-sim: 1 error in {file}; nothing was simulated (exit code 1)", None),
    (("RC C 0 {RL}", "RC C 0 {RL}\nRD C 0 1x2\nRE C 0 1x3\nRF C 0 1x4\nRG C 0 1x5\nRH C 0 1x6"), {},
     "{file}:8:8: error: '1x2' is not a number", "{file}:10:8: error: '1x4' is not a number\n... and 2 more",
     "1x5"),
    (None, {"options": {"reltol": 1e-4, "method": "euler"}},
     "options method=euler: error: method is trap or gear, not 'euler'", "(exit code 1)", ".end"),
    (None, {"save": ["XG.MI", "V(Q)"]}, "save V(Q): error: unknown node 'Q'", "(exit code 1)", None),
    (None, {"params": {"RX": 2}}, "quorvel-sim: -p RX=2: {file} has no .param RX; close names: RL", "(exit code 1)",
     None),
    (("VDRIVE SHAFT 0 DC {W}", "VDRIVE SHAFT 0 {time > 5m ? sqrt(-1) : W}"), {},
     "quorvel-sim: not a finite number: the value of source VDRIVE is NaN at t = 0.005",
     "quorvel-sim: the run failed at t = 0.005", None),
]


@pytest.mark.parametrize("change, arguments, first, also, absent", BROKEN)
def test_a_simulation_error_says_first_what_quorvel_sim_printed_first(generator, change, arguments, first, also,
                                                                      absent):
    if change:
        generator.write_text(generator.read_text().replace(*change))
    with pytest.raises(quorvel.SimulationError) as caught:
        quorvel.run(generator, **arguments)

    text = str(caught.value)
    assert text.splitlines()[0].startswith(first.format(file=generator)), text
    assert also.format(file=generator) in text
    assert len(text.splitlines()) <= 5
    if absent:
        assert absent not in text


# Netlists refused before quorvel-sim runs, with the exception and what it says.
REFUSED = [
    # files to write (name: text), netlist to run, exception, words in its text
    ({}, "missing.cir", FileNotFoundError, ["missing.cir"]),
    ({"stepped.cir": GENERATOR.replace(".end", ".step param RL list 4 8\n.end")}, "stepped.cir", ValueError,
     ["stepped.cir:11:", "quorvel.sweep"]),
    ({"top.cir": GENERATOR.replace(".end", ".include steps.inc\n.end"), "steps.inc": "* the load\n.STEP RL 4 8 2\n"},
     "top.cir", ValueError, ["steps.inc:2:", "quorvel.sweep"]),
]


@pytest.mark.parametrize("files, netlist, exception, words", REFUSED)
def test_a_netlist_that_cannot_run_as_one_run_is_refused_with_its_name(tmp_path, files, netlist, exception, words):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    for call in (lambda: quorvel.run(tmp_path / netlist),
                 lambda: quorvel.sweep(tmp_path / netlist, {"W": [100]}, client="tcp://127.0.0.1:9")):
        with pytest.raises(exception) as caught:
            call()
        assert all(word in str(caught.value) for word in words), str(caught.value)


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
