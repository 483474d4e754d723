"""One simulation: the netlist prepared and packed on the caller's side, run
wherever the packed netlist is sent."""
from __future__ import annotations

import os
import shutil
import tempfile
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from .netlist import TEXT_NETLIST, Bundle, edit, find_step, name_arguments, pack
from .result import Result
from .simulator import SimulationError, execute, find_simulator


def is_netlist_text(netlist: object) -> bool:
    """Whether `netlist` is the text of a netlist rather than a path.

    Parameters
    ----------
    netlist : object

    Returns
    -------
    bool
        True for a str with a line break.
    """
    return isinstance(netlist, str) and "\n" in netlist


def prepare(netlist: str | os.PathLike, save: Sequence[str] | None = None,
            options: Mapping[str, object] | None = None, plugin: str | os.PathLike | None = None) -> Bundle:
    """The netlist with the .save and .options a call asks for, packed with
    the files it reads.

    Parameters
    ----------
    netlist : str or os.PathLike
        A path, or the text of a netlist, which stands for netlist.cir in
        the current folder: its .include and .plugin paths are relative to
        that folder.
    save : sequence of str, optional
        Signal names in place of the netlist's .save lines.
    options : mapping, optional
        name: value for an added .options line.
    plugin : str or os.PathLike, optional
        Library for model QUORVEL, packed with the netlist.

    Returns
    -------
    Bundle

    Raises
    ------
    FileNotFoundError
        The netlist file does not exist.
    ValueError
        The netlist has a ``.step`` line: quorvel.run makes one run, and
        quorvel.sweep takes its values as a grid.
    """
    if is_netlist_text(netlist):
        path, text = Path.cwd() / TEXT_NETLIST, netlist
    else:
        path = Path(netlist)
        text = path.read_text() if (save is not None or options) else None
    if text is not None:
        text = edit(text, save=save, options=options)
    bundle = pack(path, text=text, plugin=plugin)
    step = find_step(bundle)
    if step is not None:
        raise ValueError(f"{step[0]}:{step[1]}: .step sweeps in quorvel-sim; from Python, remove the .step line "
                         f"and give its values to quorvel.sweep(netlist, {{NAME: [values]}}), which runs every "
                         f"point and returns the long table and the runs table")
    return bundle


# A run's scratch folder is named after the process that made it, so that
# a process started later can tell the folders of one that was killed
# (a Dask worker that got SIGKILL cannot remove its own).
_SCRATCH_PREFIX = "quorvel-run-"
_orphans_removed = False


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def remove_orphaned_scratch() -> None:
    """Removes, once per process, the run scratch folders of processes that
    no longer exist."""
    global _orphans_removed
    if _orphans_removed:
        return
    _orphans_removed = True
    for folder in Path(tempfile.gettempdir()).glob(f"{_SCRATCH_PREFIX}*-*"):
        owner = folder.name[len(_SCRATCH_PREFIX):].split("-", 1)[0]
        if owner.isdigit() and not _alive(int(owner)):
            shutil.rmtree(folder, ignore_errors=True)


def run_bundle(bundle: Bundle, params: Mapping[str, object] | None = None, simulator: str | os.PathLike | None = None,
               timeout: float | None = None, stop_when: Callable[[], bool] | None = None) -> Result:
    """Runs a packed netlist on this machine.

    Parameters
    ----------
    bundle : Bundle
        The netlist and its files, from prepare().
    params, simulator, timeout
        As for run().
    stop_when : callable, optional
        Asked every half second while the run goes on; true stops it (a Dask
        task whose worker is closing).

    Returns
    -------
    Result

    Raises
    ------
    SimulationError
        quorvel-sim did not finish the run.
    SimulationTimeout
        The run outlasted `timeout` and was stopped (a SimulationError).
    RunCalledOff
        stop_when() came true and the run was stopped.
    SimulatorNotFound
        No quorvel-sim on this machine.
    """
    params = dict(params or {})
    root = bundle.materialize()
    executable = find_simulator(simulator)
    remove_orphaned_scratch()
    with tempfile.TemporaryDirectory(prefix=f"{_SCRATCH_PREFIX}{os.getpid()}-") as scratch:
        csv = Path(scratch) / "signals.csv"
        measurements = Path(scratch) / "signals.meas.csv"  # quorvel-sim's name for it beside --csv signals.csv
        done = execute(executable, root / bundle.netlist, csv, params,
                       root / bundle.plugin if bundle.plugin else None, timeout, stop_when)
        stdout, stderr = bundle.to_user(done.stdout, root), name_arguments(bundle.to_user(done.stderr, root), bundle)
        result = None
        if done.csv is not None and os.path.getsize(done.csv) > 0:
            result = Result.from_output(done.csv, stdout, stderr, params, measurements)
    if done.exit_code != 0 or result is None:
        raise SimulationError(done.exit_code, stderr or stdout, result, params)
    return result


def run(netlist: str | os.PathLike, params: Mapping[str, object] | None = None, save: Sequence[str] | None = None,
        options: Mapping[str, object] | None = None, *, simulator: str | os.PathLike | None = None,
        plugin: str | os.PathLike | None = None, timeout: float | None = None) -> Result:
    """Runs one transient simulation of a netlist and returns its Result.

    Parameters
    ----------
    netlist : str or os.PathLike
        A path, or the text of a netlist (a str with a line break), which
        stands for netlist.cir in the current folder.
    params : mapping, optional
        NAME: value in place of the netlist's ``.param NAME`` (a number, or
        an expression of constants as text).
    save : sequence of str, optional
        Signal names in place of the netlist's ``.save`` lines.
    options : mapping, optional
        name: value for ``.options`` (reltol, abstol, hmin, method, ...),
        winning over the netlist's.
    simulator : str or os.PathLike, optional
        quorvel-sim to run (default: QUORVEL_SIM, then PATH).
    plugin : str or os.PathLike, optional
        Library for model QUORVEL (default: quorvel-sim's own).
    timeout : float, optional
        Seconds before the run is stopped: quorvel-sim's process group is
        stopped, its scratch files removed, and SimulationTimeout (a
        SimulationError) is raised.

    Returns
    -------
    Result
        The saved signals indexed by time, with units, summary,
        measurements, messages and params.

    Raises
    ------
    FileNotFoundError
        The netlist file does not exist.
    ValueError
        The netlist has a ``.step`` line; sweep() makes such runs.
    SimulationError
        The run did not reach TSTOP: quorvel-sim's exit code, its errors
        (``str()`` begins with them) and the netlist places it named. An
        error in `save` or `options` names that argument.
    SimulatorNotFound
        No quorvel-sim to run.
    SimulationTimeout
        The run outlasted `timeout` and was stopped.
    """
    return run_bundle(prepare(netlist, save, options, plugin), params, simulator, timeout)
