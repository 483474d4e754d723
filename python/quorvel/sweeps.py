"""Many independent runs of one netlist on a Dask cluster: a local one on
this machine's cores, or any cluster a dask.distributed scheduler runs."""
from __future__ import annotations

import itertools
import os
import sys
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import pandas as pd

from .netlist import Bundle
from .result import Result, signal_table
from .runs import prepare, run_bundle
from .simulator import RunCalledOff, SimulationError, SimulationTimeout

if TYPE_CHECKING:
    import distributed


class SweepResult(NamedTuple):
    """What sweep() returns; unpacks as ``data, runs``.

    Attributes
    ----------
    data : pandas.DataFrame
        One long table, a row per saved time point of every run that
        finished: the run number, the swept parameters, time and the
        signals (units in ``data.attrs["units"]``).
    runs : pandas.DataFrame
        One row per run: the run number, its parameters, ``ok``,
        ``exit_code``, ``error``, a column per ``.meas`` of the netlist and
        per name `measure` returned, and the summary counts.
    """
    data: pd.DataFrame
    runs: pd.DataFrame


def grid_points(grid: Mapping[str, Any] | pd.DataFrame | Iterable[Mapping[str, Any]]) -> pd.DataFrame:
    """The points of a grid, one row per run.

    Parameters
    ----------
    grid : dict, DataFrame or iterable of dicts
        A dict of lists is their product (the last name varies fastest; a
        single value counts as a list of one); a DataFrame (Monte Carlo
        draws, say) or a list of dicts gives its rows.

    Returns
    -------
    pandas.DataFrame
        One column per parameter, one row per point, indexed 0, 1, ...

    Raises
    ------
    ValueError
        The grid has no points.
    """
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


def _worker_closing() -> Callable[[], bool] | None:
    """On a Dask worker, a test of whether the worker is closing or the task
    running in this thread was cancelled: quorvel-sim is then stopped rather
    than left running for a result nobody takes. None elsewhere."""
    try:
        from distributed import get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return None
    try:
        from distributed.worker import thread_state
        key = thread_state.key
    except (ImportError, AttributeError):
        key = None
    ending = {"closing", "closed", "failed", "stopping", "stopped"}

    def closing() -> bool:
        if getattr(worker.status, "name", "") in ending:
            return True
        try:
            task = worker.state.tasks.get(key) if key is not None else None
            return task is not None and task.state == "cancelled"
        except AttributeError:  # a distributed without a worker state machine
            return False
    return closing


def run_point(run: int, params: dict, bundle: Bundle, simulator: str | os.PathLike | None = None,
              timeout: float | None = None, measure: Callable[[Result], Mapping[str, Any]] | None = None,
              waveforms: bool = True) -> dict:
    """Runs one point of a sweep on this machine and reports it; a failure
    is reported, not raised, except a run called off because its worker is
    closing (the task fails, and the sweep runs it again).

    Parameters
    ----------
    run : int
        The run's number in the sweep.
    params : dict
        Its parameter values.
    bundle : Bundle
        The netlist and its files.
    simulator, timeout
        As for run().
    measure : callable, optional
        Result -> {name: value}, joining the run's measurements.
    waveforms : bool
        Whether the signals come back.

    Returns
    -------
    dict
        run, ok, exit_code, error, measurements, summary, signals (names
        and one array, time first; None without waveforms) and units.
    """
    outcome = _failed(run)
    try:
        result = run_bundle(bundle, params, simulator, timeout, _worker_closing())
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
    except RunCalledOff:
        raise
    except SimulationTimeout as error:
        outcome.update(exit_code=error.exit_code, error=str(error))
    except SimulationError as error:
        outcome.update(exit_code=error.exit_code, error=error.message)
        if error.result is not None:
            outcome["summary"] = error.result.summary
    except Exception as error:  # a worker without quorvel-sim, a failing measure
        outcome["error"] = f"{type(error).__name__}: {error}"
    return outcome


def run_points(runs: Sequence[int], params: Sequence[dict], bundle: Bundle, simulator: str | os.PathLike | None = None,
               timeout: float | None = None, measure: Callable[[Result], Mapping[str, Any]] | None = None,
               waveforms: bool = True) -> list[dict]:
    """One task of several runs, each reported on its own.

    Parameters
    ----------
    runs : sequence of int
        The runs' numbers.
    params : sequence of dict
        Their parameter values, in the same order.
    bundle, simulator, timeout, measure, waveforms
        As for run_point().

    Returns
    -------
    list of dict
        run_point()'s report of each run, in the order of `runs`.
    """
    return [run_point(run, point, bundle, simulator, timeout, measure, waveforms)
            for run, point in zip(runs, params)]


# A sweep's runs go to Dask in tasks of several runs, so that Dask's own
# cost per task (a few milliseconds of scheduler, client and worker time)
# is shared by them: enough tasks that every worker thread gets about
# _TASKS_PER_THREAD of them (the last task of a thread is what it may
# finish late by), and at most _MOST_RUNS_PER_TASK runs per task, so that
# results and the progress line still come as a stream.
_TASKS_PER_THREAD = 4
_MOST_RUNS_PER_TASK = 8
# A task lost with its worker runs again, up to this many times in all; the
# wait for a worker to run it on is at most _WORKER_WAIT seconds.
_ATTEMPTS = 3
_WORKER_WAIT = 120


def runs_per_task(runs: int, threads: int) -> int:
    """Runs per Dask task for a sweep.

    Parameters
    ----------
    runs : int
        The sweep's runs.
    threads : int
        The cluster's worker threads.

    Returns
    -------
    int
        1 to 8: about four tasks per thread.
    """
    return max(1, min(_MOST_RUNS_PER_TASK, runs // (_TASKS_PER_THREAD * max(threads, 1))))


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
# (every 0.5 s) and the memory monitor (every 0.1 s) run less often. The
# workers do not compress what they send: on one machine that only costs
# CPU time. Every run reads megabytes of CSV into fresh arrays; in place of
# Dask's MALLOC_TRIM_THRESHOLD_=65536, which hands every freed buffer back
# to the system, the worker processes keep what they freed for the next
# run (_WORKER_MALLOC), so its arrays do not fault in new pages again
# (about 350 faults and 4 ms of CPU time per run at TSTOP 2 on a virtual
# machine).
_LOCAL_CLUSTER = {
    "distributed.worker.profile.enabled": False,
    "distributed.comm.compression": None,
    "distributed.admin.tick.interval": "1s",
    "distributed.admin.system-monitor.interval": "2s",
    "distributed.worker.memory.monitor-interval": "1s",
}


# glibc's settings for the worker processes: blocks below 32 MiB come from
# the heap, not from mappings of their own (32 MiB is the most glibc's own
# adaptive threshold rises to), and up to 64 MiB free at the heap's top
# stay mapped (twice the threshold, as glibc pairs them).
_WORKER_MALLOC = {"MALLOC_MMAP_THRESHOLD_": str(32 << 20), "MALLOC_TRIM_THRESHOLD_": str(64 << 20)}


def local_cluster(n_workers: int | None = None) -> distributed.LocalCluster:
    """A LocalCluster on this machine for sweeps, with the settings above.

    Each run is a process of its own, so a worker's threads would only wait
    on it: the workers are single-threaded processes.

    Parameters
    ----------
    n_workers : int, optional
        Worker processes (default: one per core).

    Returns
    -------
    distributed.LocalCluster
        Started; the caller closes it.
    """
    import dask
    from dask.distributed import LocalCluster

    environ = {**dask.config.get("distributed.nanny.pre-spawn-environ"), **_WORKER_MALLOC}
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


def sweep(netlist: str | os.PathLike, grid: Mapping[str, Any] | pd.DataFrame | Iterable[Mapping[str, Any]],
          client: distributed.Client | distributed.deploy.Cluster | str | None = None, *,
          save: Sequence[str] | None = None, options: Mapping[str, Any] | None = None,
          simulator: str | os.PathLike | None = None, plugin: str | os.PathLike | None = None,
          measure: Callable[[Result], Mapping[str, Any]] | None = None, waveforms: bool = True,
          progress: bool | None = None, timeout: float | None = None, per_task: int | None = None) -> SweepResult:
    """Runs the netlist at every point of `grid`, in Dask tasks of a few runs.

    The netlist and the files it reads travel with the tasks, and
    quorvel-sim is looked up on each worker. A failed run is recorded in the
    runs table and does not stop the others.

    Parameters
    ----------
    netlist : str or os.PathLike
        A path, or the text of a netlist, as for run().
    grid : dict, DataFrame or iterable of dicts
        {NAME: [values]} for their product, or the points as rows (see
        grid_points()); the names are ``.param`` names of the netlist.
    client : distributed.Client, cluster, str or None
        None: a LocalCluster on all cores for this call (local_cluster());
        a Client, a cluster or a scheduler address ("tcp://host:8786"):
        that cluster, with its own settings.
    save, options, simulator, plugin, timeout
        As for run().
    measure : callable, optional
        Result -> {name: value}, run on the worker; its values join the
        runs table next to the netlist's ``.meas`` results.
    waveforms : bool
        False: only the runs table comes back, no signals.
    progress : bool, optional
        A progress line on stderr (default: when stderr is a terminal).
    per_task : int, optional
        Runs per Dask task (default: runs_per_task() for the cluster's
        threads when the sweep starts).

    Returns
    -------
    SweepResult
        ``data``, the long table of signals, and ``runs``, a row per run.

    Raises
    ------
    FileNotFoundError
        The netlist file does not exist.
    ValueError
        The grid has no points, `per_task` is below 1, or the netlist has a
        ``.step`` line (the grid takes its place).
    """
    points = grid_points(grid)
    if per_task is not None and per_task < 1:
        raise ValueError(f"per_task is a number of runs, 1 or more, not {per_task}")
    bundle = prepare(netlist, save, options, plugin)
    client, owned = _connect(client)
    progress = _Progress(len(points), sys.stderr.isatty() if progress is None else progress)
    outcomes = []
    signals = _SignalTable(points)
    try:
        from dask.distributed import LocalCluster, as_completed

        # A key of its own for every sweep: under the key of the bundle's
        # contents, a sweep right after one of the same netlist scatters the
        # bundle again while the scheduler may still get the release of the
        # earlier one's, forget the data and cancel every run.
        shipped = client.scatter(bundle, broadcast=True, hash=False)
        token = os.urandom(6).hex()
        if per_task is None:
            per_task = runs_per_task(len(points), sum(client.nthreads().values()))
        records = points.to_dict("records")
        tasks = [range(first, min(first + per_task, len(points))) for first in range(0, len(points), per_task)]
        # One map for all tasks: Dask's cost per call is then paid once.
        submitted = client.map(run_points, [list(runs) for runs in tasks],
                               [records[runs.start:runs.stop] for runs in tasks], bundle=shipped,
                               simulator=simulator, timeout=timeout, measure=measure, waveforms=waveforms,
                               key=[f"quorvel-runs-{token}-{runs.start}" for runs in tasks])
        futures = dict(zip(submitted, tasks))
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
        pending = as_completed(futures)
        attempts = {}
        for batch in pending.batches():
            finished = [future for future in batch if future.status == "finished"]
            lost = [future for future in batch if future.status != "finished"]
            done = [outcome for task in client.gather(finished, direct=direct) for outcome in task]
            for future in lost:
                # The task itself failed or was cancelled: its worker died or
                # closed, or the one worker holding the shipped netlist did.
                # It runs again, on a worker that is there then, up to
                # _ATTEMPTS times in all.
                runs = futures.pop(future)
                error = future.exception() if future.status == "error" else None
                reason = (f"{type(error).__name__}: {error}" if error is not None
                          else "its Dask worker was lost (Dask cancelled the task)")
                attempts[runs.start] = attempts.get(runs.start, 1) + 1
                if attempts[runs.start] > _ATTEMPTS:
                    done += [_failed(run, f"{reason}; tried {_ATTEMPTS} times") for run in runs]
                    continue
                if shipped.status != "finished":
                    try:
                        client.wait_for_workers(1, timeout=_WORKER_WAIT)
                        shipped = client.scatter(bundle, broadcast=True, hash=False)
                    except Exception as error:  # no worker came back
                        done += [_failed(run, f"{reason}; not run again: {type(error).__name__}: {error}")
                                 for run in runs]
                        continue
                again = client.submit(run_points, list(runs), records[runs.start:runs.stop], bundle=shipped,
                                      simulator=simulator, timeout=timeout, measure=measure, waveforms=waveforms,
                                      key=f"quorvel-runs-{token}-{runs.start}-{attempts[runs.start]}")
                futures[again] = runs
                pending.add(again)
            for outcome in done:
                signals.add(outcome)
                progress.update(outcome["ok"])
                outcomes.append(outcome)
            for future in batch:
                future.release()
    finally:
        if owned:
            _close(client)
    return _collect(points, outcomes, signals)


def _close(client) -> None:
    """Closes a client that _connect made, and the cluster it started."""
    cluster = client.cluster
    client.close()
    if cluster is not None:
        cluster.close()


def _collect(points: pd.DataFrame, outcomes: list, signals: _SignalTable | None = None) -> SweepResult:
    """The sweep's two tables from its outcomes; `signals` holds the signals
    already taken out of them as they came."""
    if signals is None:
        signals = _SignalTable(points)
        for outcome in outcomes:
            signals.add(outcome)
    outcomes.sort(key=lambda outcome: outcome["run"])
    rows = []
    for outcome in outcomes:
        row = {"run": outcome["run"], **points.iloc[outcome["run"]].to_dict(), "ok": outcome["ok"],
               "exit_code": outcome["exit_code"], "error": outcome["error"]}
        row.update(outcome["measurements"])
        row.update(outcome["summary"])
        rows.append(row)
    return SweepResult(signals.frame(), pd.DataFrame(rows))


class _SignalTable:
    """The long table, filled as runs finish. A run that saved the same
    signals at as many points as the first one to finish (one .tran, one
    TSTOP: the usual sweep) is copied at once to its run's place in the
    table's blocks, and the message it came in is freed: the next message is
    received into that memory instead of fresh pages, whose first writes
    cost more than the copy (about 2.5 ms per MB on a virtual machine).
    Other runs are kept as they came and placed when the table is made."""

    def __init__(self, points: pd.DataFrame):
        self.points = points
        self.units = {}
        self.blocks = None  # room for every point at the length of the first run
        self.length = 0
        self.placed = []
        self.kept = []  # (run, names, table)

    def add(self, outcome: dict) -> None:
        """Takes the signals out of a finished run's outcome."""
        signals, outcome["signals"] = outcome["signals"], None
        if signals is None:
            return
        self.units.update(outcome["units"])
        names, table = signals
        run = outcome["run"]
        if self.blocks is None:
            self.blocks, self.length = _Blocks(self.points, names, len(table) * len(self.points)), len(table)
        if names == self.blocks.names and len(table) == self.length:
            self.blocks.place(run, table, run * self.length)
            self.placed.append(run)
        else:
            self.kept.append((run, names, table))

    def frame(self) -> pd.DataFrame:
        self.placed.sort()
        if self.blocks is not None and not self.kept and self.placed == list(range(len(self.placed))):
            frame = self.blocks.frame(len(self.placed) * self.length)
        else:  # runs of other lengths or signals, or a failed run before the last: placed once more
            signals = [(run, self.blocks.names, self.blocks.table(run * self.length, self.length))
                       for run in self.placed] + self.kept
            frame = _long_table(self.points, sorted(signals, key=lambda run: run[0]))
        frame.attrs["units"] = self.units
        return frame


class _Blocks:
    """The columns of a long table in two blocks, a row per column: int64
    for the run number and the integer parameters, float64 for the float
    parameters, time and the signals. The frame keeps the float block and
    the run number with the integer parameters before the first float one
    as they are (pd.concat of frames, or of columns, copied all of them).
    Pandas copies a column it inserts, so the other parameters (integers
    after a float one, text) cost one copy each, at their place in the
    grid's order."""

    def __init__(self, points: pd.DataFrame, names: list, capacity: int):
        self.points, self.names = points, names
        columns = list(points.columns)
        self.floats = [name for name in columns if points[name].dtype == np.float64]
        self.integers = [name for name in columns if points[name].dtype == np.int64]
        first_float = columns.index(self.floats[0]) if self.floats else len(columns)
        self.leading = sum(columns.index(name) < first_float for name in self.integers)
        self.integer_values = points[self.integers].to_numpy(np.int64)
        self.float_values = points[self.floats].to_numpy(np.float64)
        self.integer_block = np.empty((1 + len(self.integers), capacity), np.int64)
        self.float_block = np.empty((len(self.floats) + 1 + len(names), capacity))

    def place(self, run: int, table: np.ndarray, start: int) -> None:
        """A run's table (time in its first column) at rows start onwards."""
        end = start + len(table)
        self.integer_block[0, start:end] = run
        self.integer_block[1:, start:end] = self.integer_values[run][:, np.newaxis]
        self.float_block[:len(self.floats), start:end] = self.float_values[run][:, np.newaxis]
        self.float_block[len(self.floats):, start:end] = table.T

    def table(self, start: int, length: int) -> np.ndarray:
        return self.float_block[len(self.floats):, start:start + length].T

    def frame(self, end: int) -> pd.DataFrame:
        """The rows before `end`."""
        leading = self.integer_block[:1 + self.leading, :end]
        frame = pd.concat([pd.DataFrame(leading.T, columns=["run", *self.integers[:self.leading]], copy=False),
                           pd.DataFrame(self.float_block[:, :end].T, columns=[*self.floats, "time", *self.names],
                                        copy=False)], axis=1, copy=False)
        late = {name: row for name, row in zip(self.integers[self.leading:], self.integer_block[1 + self.leading:])}
        runs = self.integer_block[0, :end]
        for position, name in enumerate(self.points.columns, start=1):  # in order: the earlier ones are in place
            if name in late:
                frame.insert(position, name, late[name][:end], allow_duplicates=True)
            elif name not in self.integers and name not in self.floats:
                frame.insert(position, name, self.points[name].to_numpy()[runs], allow_duplicates=True)
        return frame


def _long_table(points: pd.DataFrame, signals: list) -> pd.DataFrame:
    """One row per time point of every run: the run number, its parameters,
    time and the signals. signals: (run, names, table) per run in the order
    of the rows, the table's first column time."""
    if not signals:
        return pd.DataFrame(columns=["run", *points.columns, "time"])
    names = signals[0][1]
    if any(other != names for _, other, _ in signals):  # runs that saved different signals
        return pd.concat([_long_table(points, [run]) for run in signals], ignore_index=True)
    lengths = [len(table) for _, _, table in signals]
    blocks = _Blocks(points, names, sum(lengths))
    for (run, _, table), start in zip(signals, np.cumsum([0, *lengths[:-1]])):
        blocks.place(run, table, start)
    return blocks.frame(sum(lengths))
