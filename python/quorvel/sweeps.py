"""Many independent runs of one netlist on a Dask cluster: a local one on
this machine's cores, or any cluster a dask.distributed scheduler runs."""
from __future__ import annotations

import itertools
import os
import sys
import time
from typing import NamedTuple

import numpy as np
import pandas as pd

from .result import signal_table
from .runs import prepare, run_bundle
from .simulator import SimulationError


class SweepResult(NamedTuple):
    """data: one long DataFrame, a row per saved time point of every run that
    finished: the run number, the swept parameters, time and the signals
    (units in data.attrs["units"]). runs: one row per run: the run number,
    its parameters, ok, exit_code, error, its measurements and its summary
    counts."""
    data: pd.DataFrame
    runs: pd.DataFrame


def grid_points(grid) -> pd.DataFrame:
    """The points of a grid: a dict of lists is their product (the last name
    varies fastest), a DataFrame (Monte Carlo draws, say) or a list of dicts
    gives its rows."""
    if isinstance(grid, pd.DataFrame):
        points = grid.reset_index(drop=True)
    elif isinstance(grid, dict):
        names = list(grid)
        values = [list(grid[name]) if not isinstance(grid[name], (str, bytes)) and hasattr(grid[name], "__iter__")
                  else [grid[name]] for name in names]
        points = pd.DataFrame(list(itertools.product(*values)), columns=names)
    else:
        points = pd.DataFrame(list(grid))
    if points.empty:
        raise ValueError("the grid has no points")
    return points


def _failed(run: int, error: str = "") -> dict:
    return {"run": run, "ok": False, "exit_code": None, "error": error, "measurements": {}, "summary": {},
            "signals": None, "units": {}}


def run_point(run: int, params: dict, bundle, simulator=None, timeout=None, measure=None, waveforms=True) -> dict:
    """One task: runs one point and reports it; a failure is reported, not raised."""
    outcome = _failed(run)
    try:
        result = run_bundle(bundle, params, simulator, timeout)
        outcome["summary"] = result.summary
        outcome["measurements"] = dict(result.measurements)
        if measure is not None:
            outcome["measurements"].update(measure(result))
        if waveforms:
            # One C-ordered array, time in its first column, rather than a
            # DataFrame: Dask sends it as a buffer without pickling its
            # contents, and the client copies it into the long table's block.
            table = signal_table(result)
            outcome["signals"] = (list(result.columns), table)
            outcome["units"] = result.units
        outcome.update(ok=True, exit_code=0)
    except SimulationError as error:
        outcome.update(exit_code=error.exit_code, error=error.message)
        if error.result is not None:
            outcome["summary"] = error.result.summary
    except Exception as error:  # a worker without quorvel-sim, a timeout, a failing measure
        outcome["error"] = f"{type(error).__name__}: {error}"
    return outcome


class _Progress:
    """One line on stderr for the whole sweep, redrawn as runs finish."""

    def __init__(self, total: int, enabled: bool):
        self.total, self.enabled = total, enabled
        self.done = self.failed = 0
        self.start = time.monotonic()

    def update(self, ok: bool) -> None:
        self.done += 1
        self.failed += not ok
        if not self.enabled:
            return
        width = 30
        filled = width * self.done // self.total
        elapsed = time.monotonic() - self.start
        left = elapsed / self.done * (self.total - self.done)
        failed = f", {self.failed} failed" if self.failed else ""
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} runs{failed},"
                         f" {elapsed:.0f} s, {left:.0f} s left ")
        if self.done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()


# Dask's settings that a LocalCluster started by quorvel (sweep() without a
# client, python -m quorvel sweep --workers) changes; a cluster the caller
# passes runs as it is. The worker's thread only waits on quorvel-sim and
# reads its CSV, so the statistical profiler (a sample every 10 ms) has
# nothing to show; the health checks (every 20 ms), the system monitor
# (every 0.5 s) and the memory monitor (every 0.1 s) run less often. Dask's
# MALLOC_TRIM_THRESHOLD_=65536 for the worker processes is left out: it
# hands every freed buffer back to the system, and each run's megabytes of
# CSV buffers and arrays then cost page faults again. Nor do the workers
# compress what they send: on one machine that only costs CPU time.
_LOCAL_CLUSTER = {
    "distributed.worker.profile.enabled": False,
    "distributed.comm.compression": None,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.worker.memory.monitor-interval": "1s",
}


def local_cluster(n_workers: int | None = None):
    """A LocalCluster on this machine for sweeps: one single-threaded worker
    process per core (default), with the settings above. Each run is a
    process of its own, so threads would only wait on it."""
    import dask
    from dask.distributed import LocalCluster

    environ = {name: value for name, value in dask.config.get("distributed.nanny.pre-spawn-environ").items()
               if name != "MALLOC_TRIM_THRESHOLD_"}
    with dask.config.set({**_LOCAL_CLUSTER, "distributed.nanny.pre-spawn-environ": environ}):
        return LocalCluster(n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                            dashboard_address=None)


def _connect(client):
    """The client to submit to, and whether this call owns it (and closes it)."""
    from dask.distributed import Client

    if client is None:
        return Client(local_cluster()), True
    if isinstance(client, str):
        return Client(client), True
    if isinstance(client, Client):
        return client, False
    return Client(client), True  # a cluster object


def sweep(netlist, grid, client=None, *, save=None, options=None, simulator=None, plugin=None,
          measure=None, waveforms=True, progress=None, timeout=None) -> SweepResult:
    """Runs the netlist at every point of `grid`, each run a Dask task.

    grid       {NAME: [values]} for their product, or a DataFrame (list of
               dicts) of points; the names are .param names of the netlist
    client     None: a LocalCluster on all cores for this call
               (local_cluster()); a dask.distributed.Client, a cluster or
               a scheduler address ("tcp://host:8786"): that cluster, with
               its own settings
    measure    result -> {name: value}, run on the worker; its values join
               the runs table (with the .meas values quorvel-sim printed)
    waveforms  False: only the runs table comes back, no signals
    progress   a progress line on stderr (default: when stderr is a terminal)

    save, options, simulator, plugin and timeout are those of run(); the
    netlist and the files it reads travel with the tasks, and quorvel-sim is
    looked up on each worker. A failed run is recorded in the runs table and
    does not stop the others.
    """
    points = grid_points(grid)
    bundle = prepare(netlist, save, options, plugin)
    client, owned = _connect(client)
    progress = _Progress(len(points), sys.stderr.isatty() if progress is None else progress)
    outcomes = []
    try:
        from dask.distributed import LocalCluster, as_completed

        # A key of its own for every sweep: under the key of the bundle's
        # contents, a sweep right after one of the same netlist scatters the
        # bundle again while the scheduler may still get the release of the
        # earlier one's, forget the data and cancel every run.
        shipped = client.scatter(bundle, broadcast=True, hash=False)
        token = os.urandom(6).hex()
        numbers = list(range(len(points)))
        # One map for all runs: Dask's cost per call is then paid once.
        submitted = client.map(run_point, numbers, points.to_dict("records"), bundle=shipped, simulator=simulator,
                               timeout=timeout, measure=measure, waveforms=waveforms,
                               key=[f"quorvel-run-{token}-{run}" for run in numbers])
        futures = dict(zip(submitted, numbers))
        # From the workers of a LocalCluster, which this machine reaches,
        # the results come straight rather than through the scheduler: the
        # scheduler's connections pickle with protocol 4, which copies every
        # array into the message, and it would pass the megabytes on once
        # more. Elsewhere the client's own choice (by default, the scheduler).
        direct = True if isinstance(getattr(client, "cluster", None), LocalCluster) else None
        # Finished runs are fetched in batches, one gather each: fetching
        # them one by one from this thread (Future.result) or on the event
        # loop (as_completed with_results) trips races in the client with
        # Python 3.11 (distributed 2022.12).
        for batch in as_completed(futures).batches():
            finished = [future for future in batch if future.status == "finished"]
            lost = [future for future in batch if future.status != "finished"]
            done = client.gather(finished, direct=direct)
            for future in lost:  # the task itself failed (a worker died, say) or was cancelled
                error = future.exception() if future.status == "error" else None
                reason = f"{type(error).__name__}: {error}" if error is not None else f"Dask {future.status} the task"
                done.append(_failed(futures[future], reason))
            for outcome in done:
                progress.update(outcome["ok"])
                outcomes.append(outcome)
            for future in batch:
                future.release()
    finally:
        if owned:
            cluster = client.cluster
            client.close()
            if cluster is not None:
                cluster.close()
    return _collect(points, outcomes)


def _collect(points: pd.DataFrame, outcomes: list) -> SweepResult:
    outcomes.sort(key=lambda outcome: outcome["run"])
    rows = []
    for outcome in outcomes:
        row = {"run": outcome["run"], **points.iloc[outcome["run"]].to_dict(), "ok": outcome["ok"],
               "exit_code": outcome["exit_code"], "error": outcome["error"]}
        row.update(outcome["measurements"])
        row.update(outcome["summary"])
        rows.append(row)
    runs = pd.DataFrame(rows)

    units, signals = {}, []
    for outcome in outcomes:
        if outcome["signals"] is not None:
            units.update(outcome["units"])
            signals.append((outcome["run"], *outcome["signals"]))
    data = _long_table(points, signals)
    data.attrs["units"] = units
    return SweepResult(data, runs)


def _long_table(points: pd.DataFrame, signals: list) -> pd.DataFrame:
    """One row per time point of every run: the run number, its parameters,
    time and the signals. signals: (run, names, table) per run, the table's
    first column time."""
    head = ["run", *points.columns, "time"]
    if not signals:
        return pd.DataFrame(columns=head)
    names = signals[0][1]
    if any(other != names for _, other, _ in signals):  # runs that saved different signals
        return pd.concat([_long_table(points, [run]) for run in signals], ignore_index=True)
    runs = np.array([run for run, _, _ in signals])
    lengths = np.array([len(table) for _, _, table in signals])
    ends = np.cumsum(lengths)
    starts = ends - lengths
    # The float parameters, time and the signals in one float64 block, a
    # row per column, that pandas keeps as it is: no column is copied again
    # (pd.concat of the parts copied all of them), and the block is large
    # enough for numpy to ask for huge pages, whose first writes cost far
    # less than those of small pages.
    floats = [name for name in points.columns if points[name].dtype == np.float64]
    block = np.empty((len(floats) + 1 + len(names), ends[-1]))
    for (_, _, table), values, start, end in zip(signals, points[floats].to_numpy()[runs], starts, ends):
        block[:len(floats), start:end] = values[:, np.newaxis]
        block[len(floats):, start:end] = table.T
    frame = pd.DataFrame(block.T, columns=[*floats, "time", *names], copy=False)
    frame.insert(0, "run", np.repeat(runs, lengths), allow_duplicates=True)
    for position, name in enumerate(points.columns, start=1):  # in order, so that the earlier ones are in place
        if name not in floats:
            frame.insert(position, name, np.repeat(points[name].to_numpy()[runs], lengths), allow_duplicates=True)
    return frame
