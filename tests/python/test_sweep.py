"""quorvel.sweep and python -m quorvel sweep on a local cluster of two worker
processes."""
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import quorvel
from quorvel.__main__ import parquet_engine
from conftest import MEASURED, ROOT, current_amplitude


def test_sweep_equals_the_runs_made_one_by_one(client, generator):
    data, runs = quorvel.sweep(generator, {"RL": [4, 8], "W": [100, 150]}, client)

    assert runs[["run", "RL", "W", "ok"]].values.tolist() == [[0, 4, 100, True], [1, 4, 150, True],
                                                              [2, 8, 100, True], [3, 8, 150, True]]
    assert list(data.columns[:4]) == ["run", "RL", "W", "time"]
    assert data.attrs["units"]["XG.MI"] == "Nm"
    for point in runs.itertuples():
        alone = quorvel.run(generator, params={"RL": point.RL, "W": point.W})
        swept = data[data["run"] == point.run].set_index("time").drop(columns=["run", "RL", "W"])
        pd.testing.assert_frame_equal(swept, pd.DataFrame(alone), check_exact=True)
        assert point.steps == alone.summary["steps"]


def test_sweeps_of_one_netlist_in_a_row_all_finish(client, generator):
    # Each sweep ships the same files; the release of the earlier sweep's
    # copy must not take the data of the next one.
    for waveforms in (True, False, True):
        _, runs = quorvel.sweep(generator, {"RL": [4, 8]}, client, waveforms=waveforms, progress=False)
        assert runs["ok"].all(), runs["error"].tolist()


def test_sweep_on_a_cluster_of_its_own(generator):
    # No client: the call starts a LocalCluster with its own settings and
    # stops it; the runs still equal the ones made one by one.
    data, runs = quorvel.sweep(generator, {"RL": [4, 8]}, save=["XG.MI"], progress=False)

    assert runs["ok"].all()
    for point in runs.itertuples():
        alone = quorvel.run(generator, params={"RL": point.RL}, save=["XG.MI"])
        swept = data[data["run"] == point.run]
        assert (swept["time"].to_numpy() == alone.index.to_numpy()).all()
        assert (swept["XG.MI"].to_numpy() == alone["XG.MI"].to_numpy()).all()


def test_runs_that_saved_different_signals_share_one_table():
    points = pd.DataFrame({"RL": [4.0, 8.0]})
    outcomes = [{"run": run, "ok": True, "exit_code": 0, "error": "", "measurements": {}, "summary": {},
                 "signals": (names, np.array([[0.0, *range(len(names))], [1e-3, *range(len(names))]])),
                 "units": {"time": "s", **{name: "V" for name in names}}}
                for run, names in [(1, ["V(B)"]), (0, ["V(A)", "V(B)"])]]

    data, runs = quorvel.sweeps._collect(points, outcomes)

    assert runs["run"].tolist() == [0, 1]
    expected = pd.DataFrame({"run": [0, 0, 1, 1], "RL": [4.0, 4.0, 8.0, 8.0], "time": [0.0, 1e-3, 0.0, 1e-3],
                             "V(A)": [0.0, 0.0, np.nan, np.nan], "V(B)": [1.0, 1.0, 0.0, 0.0]})
    pd.testing.assert_frame_equal(data, expected)
    assert data.attrs["units"] == {"time": "s", "V(A)": "V", "V(B)": "V"}


def test_the_long_table_keeps_the_order_and_types_of_the_parameters():
    points = pd.DataFrame({"F": [50.0, 20.0], "N": [1, 2], "CASE": ["a", "b"], "TL": [2.0, 3.0]})
    outcomes = [{"run": run, "ok": True, "exit_code": 0, "error": "", "measurements": {}, "summary": {},
                 "signals": (["V(A)"], np.array([[0.0, 10.0 * run], [1e-3, 10.0 * run + 1]])), "units": {}}
                for run in (1, 0)]

    data, _ = quorvel.sweeps._collect(points, outcomes)

    expected = pd.DataFrame({"run": [0, 0, 1, 1], "F": [50.0, 50.0, 20.0, 20.0], "N": [1, 1, 2, 2],
                             "CASE": ["a", "a", "b", "b"], "TL": [2.0, 2.0, 3.0, 3.0],
                             "time": [0.0, 1e-3, 0.0, 1e-3], "V(A)": [0.0, 1.0, 10.0, 11.0]})
    pd.testing.assert_frame_equal(data, expected, check_exact=True)


@pytest.mark.parametrize("arrivals, lengths", [
    ([2, 0, 1], [3, 3, 3]),  # placed as they come, in any order
    ([2, 0], [3, 3, 3]),  # run 1 failed: the rows of run 2 move up
    ([0, 2, 1], [3, 5, 3]),  # a run of another length
    ([1, 2, 0], [4, 3, 3]),  # the first run to finish is the odd one
])
def test_the_long_table_is_in_run_order_whatever_order_runs_finish_in(arrivals, lengths):
    points = pd.DataFrame({"N": [7, 8, 9], "TL": [1.0, 2.0, 3.0]})

    def table(run):
        time = np.arange(lengths[run]) * 1e-3
        return np.column_stack((time, 100.0 * run + time))

    outcomes = [{"run": run, "ok": True, "exit_code": 0, "error": "", "measurements": {}, "summary": {},
                 "signals": (["V(A)"], table(run)), "units": {"time": "s", "V(A)": "V"}} for run in arrivals]

    data, _ = quorvel.sweeps._collect(points, outcomes)

    expected = pd.concat([pd.DataFrame({"run": run, "N": points["N"][run], "TL": points["TL"][run],
                                        "time": table(run)[:, 0], "V(A)": table(run)[:, 1]})
                          for run in sorted(arrivals)], ignore_index=True)
    pd.testing.assert_frame_equal(data, expected, check_exact=True)


@pytest.mark.parametrize("per_task", [1, 2])  # alone, and in a task with a good run
def test_a_failing_point_is_recorded_and_the_others_finish(client, generator, per_task):
    data, runs = quorvel.sweep(generator, {"RL": [4, -1, 8]}, client, save=["XG.I1Q"],
                               measure=lambda r: {"I1Q": r["XG.I1Q"].iloc[-1]}, per_task=per_task)

    assert runs["ok"].tolist() == [True, False, True]
    failed = runs.iloc[1]
    assert failed["exit_code"] == 1 and failed["RL"] == -1
    assert f"{generator}:5:8: error: the resistance must be positive" in failed["error"]
    assert sorted(data["run"].unique()) == [0, 2]
    assert list(data.columns) == ["run", "RL", "time", "XG.I1Q"]
    assert runs.loc[[0, 2], "I1Q"].tolist() == data.groupby("run")["XG.I1Q"].last().tolist()


def test_measurements_of_each_run_join_the_runs_table(client, tmp_path):
    netlist = tmp_path / "measured.cir"
    netlist.write_text(MEASURED)

    _, runs = quorvel.sweep(netlist, {"RL": [4, -1, 8]}, client, waveforms=False, progress=False,
                            measure=lambda r: {"last_mi": r["XG.MI"].iloc[-1]})

    assert runs["ok"].tolist() == [True, False, True]
    for point in runs.itertuples():
        if not point.ok:
            assert runs.loc[point.Index, ["mavg", "vmax", "late", "ratio", "last_mi"]].isna().all()
            continue
        alone = quorvel.run(netlist, params={"RL": point.RL})
        assert list(alone.measurements) == ["mavg", "vmax", "late", "ratio"]
        row = runs.loc[point.Index]
        np.testing.assert_equal([row[name] for name in alone.measurements], list(alone.measurements.values()))
        assert row["last_mi"] == alone["XG.MI"].iloc[-1]
    assert runs["late"].isna().all()


def test_a_task_that_fails_records_each_of_its_runs(client, generator):
    # Not an Exception: run_point lets it through and Dask fails the task of
    # runs 2 and 3 as a whole; the other tasks are not affected.
    class Interrupted(BaseException):
        pass

    def measure(result):
        if result.params["RL"] == 2:
            raise Interrupted("stopped in measure")
        return {}

    data, runs = quorvel.sweep(generator, {"RL": [8, 7, 2, 6, 5]}, client, save=["XG.I1Q"], measure=measure,
                               per_task=2, progress=False)

    assert runs["ok"].tolist() == [True, True, False, False, True]
    assert runs.loc[[2, 3], "RL"].tolist() == [2, 6]
    assert all("Interrupted: stopped in measure" in error for error in runs.loc[[2, 3], "error"])
    assert sorted(data["run"].unique()) == [0, 1, 4]


@pytest.mark.parametrize("grid", [{"RL": []}, []])
def test_a_grid_of_no_points_is_refused_before_any_cluster_starts(generator, grid):
    with pytest.raises(ValueError, match="no points"):
        quorvel.sweep(generator, grid)


@pytest.mark.parametrize("per_task", [0, -2])
def test_tasks_of_no_runs_are_refused_before_any_cluster_starts(generator, per_task):
    with pytest.raises(ValueError, match="per_task"):
        quorvel.sweep(generator, {"RL": [4, 8]}, per_task=per_task)


def test_monte_carlo_current_follows_the_closed_form(client, generator):
    # RL uniform on [a, b]; |I| falls as RL rises, so P(|I| <= i) is
    # (b - RL(i)) / (b - a), with RL(i) the closed form inverted.
    # Forty draws: enough for the distribution's test below to reject a
    # wrong law, and each one checked against the closed form.
    a, b, count = 4.0, 12.0, 40
    draws = pd.DataFrame({"RL": np.random.default_rng(13).uniform(a, b, count)})

    data, runs = quorvel.sweep(generator, draws, client, save=["XG.I1D", "XG.I1Q"])

    assert runs["ok"].all()
    last = data.groupby("run").last()
    amplitude = np.hypot(last["XG.I1D"], last["XG.I1Q"])
    np.testing.assert_allclose(amplitude, current_amplitude(last["RL"]), rtol=1e-5)
    resistances = np.linspace(a, b, 2001)
    currents = current_amplitude(resistances)
    closed_form = lambda i: (b - np.interp(i, currents[::-1], resistances[::-1])) / (b - a)  # noqa: E731
    ordered = np.sort(amplitude)
    empirical_above = np.arange(1, count + 1) / count
    kolmogorov_smirnov = max(np.max(empirical_above - closed_form(ordered)),
                             np.max(closed_form(ordered) - empirical_above + 1 / count))
    assert kolmogorov_smirnov < 1.95 / np.sqrt(count)  # rejected at 0.1 % for a wrong distribution


def test_netlist_and_libraries_travel_with_the_tasks(client, tmp_path, simulator):
    # A second model from a library beside the netlist, and the library of
    # QUORVEL given to the call: both are gone from disk before the runs.
    built = ROOT / "build" / "libquorvel.so"
    study = tmp_path / "study"
    (study / "lib").mkdir(parents=True)
    shutil.copy(built, study / "lib" / "motor.so")
    shutil.copy(built, tmp_path / "quorvel-copy.so")
    netlist = study / "pair.cir"
    netlist.write_text(
        "two machines from two libraries\n.param W=150\n.plugin MOTOR lib/motor.so\nVDRIVE SHAFT 0 {W}\n"
        "XG A B C A2 B2 C2 SHAFT FREE 0 QUORVEL KE=0.25 P=3 OMEGA0=W\nRG1 A2 0 1\nRG2 B2 0 1\nRG3 C2 0 1\n"
        "XM A B C N N N SHAFT FREE2 0 MOTOR KE=0.25 P=3 OMEGA0=W\nRN N 0 1k\n.tran 50u 5m\n.save XG.MI XM.MI\n")
    bundle_source = quorvel.runs.prepare(netlist, plugin=tmp_path / "quorvel-copy.so")
    assert sorted(name for name, _ in bundle_source.files) == ["quorvel-copy.so", "study/lib/motor.so", "study/pair.cir"]
    shutil.rmtree(study)
    (tmp_path / "quorvel-copy.so").unlink()

    outcome = quorvel.sweeps.run_point(0, {"W": 120}, bundle_source)
    assert outcome["ok"], outcome["error"]
    for outcome in client.gather(client.map(quorvel.sweeps.run_point, [0, 1], [{"W": 100}, {"W": 200}],
                                            bundle=bundle_source)):
        assert outcome["ok"], outcome["error"]


def test_pack_follows_includes_libraries_and_plugins(tmp_path):
    (tmp_path / "models" / "drive").mkdir(parents=True)
    (tmp_path / "study").mkdir()
    (tmp_path / "study" / "top.cir").write_text(
        "title .include not.read\n.include ../models/blocks.inc\n.lib '../models/drive/parts.lib' inverter\n"
        ".include missing.inc\n.include /absolute/left.inc\n")
    (tmp_path / "models" / "blocks.inc").write_text(".include blocks.inc\n.plugin M drive/m.so\n")  # a cycle
    (tmp_path / "models" / "drive" / "parts.lib").write_text(".lib inverter\n.include \"leg.inc\"\n.endl\n")
    (tmp_path / "models" / "drive" / "leg.inc").write_text("R1 a 0 1\n")
    (tmp_path / "models" / "drive" / "m.so").write_bytes(b"\x7fELF")

    bundle = quorvel.netlist.pack(tmp_path / "study" / "top.cir")

    assert bundle.netlist == "study/top.cir" and bundle.origin == str(tmp_path)
    assert sorted(name for name, _ in bundle.files) == [
        "models/blocks.inc", "models/drive/leg.inc", "models/drive/m.so", "models/drive/parts.lib", "study/top.cir"]
    root = bundle.materialize(tmp_path / "worker")
    assert (root / "models" / "drive" / "m.so").read_bytes() == b"\x7fELF"
    assert bundle.materialize(tmp_path / "worker") == root


def test_command_line_sweep_on_a_scheduler(client, generator, tmp_path):
    generator.write_text(generator.read_text().replace(".end", ".meas tran mi_max MAX XG.MI\n.end"))
    grid = tmp_path / "grid.csv"
    pd.DataFrame({"RL": [4, -1, 8], "W": [150, 150, 100]}).to_csv(grid, index=False)
    output = tmp_path / "results.csv"

    # The console script the package installs beside the interpreter.
    done = subprocess.run([Path(sys.executable).parent / "quorvel", "sweep", str(generator), "--grid", str(grid),
                           "--scheduler", client.scheduler.address, "-o", str(output), "--save", "XG.MI"],
                          capture_output=True, text=True, cwd=tmp_path)

    assert done.returncode == 1, done.stderr
    assert f"run 1 failed (exit code 1): {generator}:5:8: error: the resistance must be positive" in done.stderr
    data = pd.read_csv(output)
    assert list(data.columns) == ["run", "RL", "W", "time [s]", "XG.MI [Nm]"]
    runs = pd.read_csv(tmp_path / "results.runs.csv")
    assert runs["ok"].tolist() == [True, False, True]
    alone = [quorvel.run(generator, params=p, save=["XG.MI"]) for p in ({"RL": 4}, {"RL": 8, "W": 100})]
    assert data.groupby("run")["XG.MI [Nm]"].last().tolist() == [result["XG.MI"].iloc[-1] for result in alone]
    assert runs.loc[[0, 2], "mi_max"].tolist() == [result.measurements["mi_max"] for result in alone]


def _sweep_to_parquet(client, generator, tmp_path):
    return subprocess.run([sys.executable, "-m", "quorvel", "sweep", str(generator), "--values", "RL=4",
                           "--scheduler", client.scheduler.address, "-o", str(tmp_path / "r.parquet")],
                          capture_output=True, text=True, cwd=tmp_path)


@pytest.mark.skipif(parquet_engine() is not None, reason="a parquet writer is installed")
def test_parquet_output_without_a_writer_is_refused(client, generator, tmp_path):
    done = _sweep_to_parquet(client, generator, tmp_path)
    assert done.returncode == 2 and "neither is installed" in done.stderr
    assert not (tmp_path / "r.parquet").exists()


@pytest.mark.skipif(parquet_engine() is None,
                    reason="no parquet writer: Debian 12 packages neither pyarrow nor fastparquet")
def test_parquet_output(client, generator, tmp_path):
    done = _sweep_to_parquet(client, generator, tmp_path)
    assert done.returncode == 0, done.stderr
    assert len(pd.read_parquet(tmp_path / "r.parquet")) > 0
